/*
 * Keeps raw samples in maps under a case and contender key, and computes nothing until a report is
 * asked for. Lines() then takes the medians, converts the units and yields one or two table lines
 * per case; PrintReport and WriteJson both start from it, so their figures agree, while
 * PrintCounts reads the instruction counts directly. Vectors of values run parallel to
 * contenders_, with the library at index 0 as the numerator of each ratio. A missing measurement
 * travels as NaN through the arithmetic and surfaces as "-" in text and null in JSON.
 */
#include "stats.h"

#include <json/json.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <limits>

namespace bench {
namespace {

// Test for it with std::isnan: NaN compares unequal even to itself.
constexpr double kNone = std::numeric_limits<double>::quiet_NaN();

// Takes its argument by value because it sorts: the stored samples stay in the order they were
// added, which is how WriteJson lists them.
double MedianOf(std::vector<double> values) {
  if (values.empty()) return kNone;
  std::sort(values.begin(), values.end());
  const size_t middle = values.size() / 2;
  // An even count averages the two middle values: 4, 1, 3, 2 sorts to 1, 2, 3, 4, `middle` is 2,
  // and the result is (2 + 3) / 2 = 2.5.
  return values.size() % 2 == 1 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

// `format` must hold exactly one conversion, for a double. Text beyond 63 characters is cut off.
std::string Format(const char* format, double value) {
  if (std::isnan(value)) return "-";
  char text[64];
  std::snprintf(text, sizeof text, format, value);
  return text;
}

// For `over` "x", a bound of 1.1 and `at_least` false this gives "lib/x <= 1.10".
std::string GoalText(const Goal& goal) {
  return std::string("lib/") + goal.over + (goal.at_least ? " >= " : " <= ") +
         Format("%.2f", goal.bound);
}

// A ratio equal to the bound meets the goal; an unmeasured one does not, whichever way the bound
// points.
bool Met(const Goal& goal, double ratio) {
  return !std::isnan(ratio) && (goal.at_least ? ratio >= goal.bound : ratio <= goal.bound);
}

// JSON has no NaN, so a default Json::Value, which is null, stands for it.
Json::Value Number(double value) { return std::isnan(value) ? Json::Value() : Json::Value(value); }

}  // namespace

std::string SampleKey(const std::string& case_name, const ContenderInfo& contender) {
  return case_name + "/" + contender.name;
}

// The pointers are kept but not owned: the ContenderInfo objects must outlive this one. Their
// order fixes the index used in each vector of values.
Stats::Stats(std::vector<const ContenderInfo*> contenders) : contenders_(std::move(contenders)) {}

void Stats::AddTime(const std::string& case_name, const ContenderInfo& contender, double micros) {
  micros_[SampleKey(case_name, contender)].push_back(micros);
}

void Stats::AddFaults(const std::string& case_name, const ContenderInfo& contender,
                      double per_call) {
  faults_[SampleKey(case_name, contender)].push_back(per_call);
}

void Stats::AddInstructions(const std::string& case_name, const ContenderInfo& contender,
                            double per_call, long calls) {
  // Unlike the times, faults and memory, which append, a second count for the same key replaces
  // the first.
  instructions_[SampleKey(case_name, contender)] = Count{per_call, calls};
}

void Stats::AddMemory(const std::string& case_name, const ContenderInfo& contender, long before_kb,
                      long peak_kb) {
  memory_[SampleKey(case_name, contender)].push_back({before_kb, peak_kb});
}

void Stats::AddError(const std::string& error) { errors_.push_back(error); }

void Stats::AddNote(const std::string& note) { notes_.push_back(note); }

double Stats::Median(const std::string& case_name, const ContenderInfo& contender) const {
  const auto found = micros_.find(SampleKey(case_name, contender));
  return found == micros_.end() ? kNone : MedianOf(found->second);
}

double Stats::MedianMemory(const std::string& case_name, const ContenderInfo& contender,
                           bool growth) const {
  const auto found = memory_.find(SampleKey(case_name, contender));
  if (found == memory_.end()) return kNone;
  std::vector<double> megabytes;
  for (const MemorySample& sample : found->second) {
    // Growth is taken within each sample, before the median, so it can differ from the difference
    // of two medians. With 10240 KB before and a peak of 30720 KB, the sample counts as 20 MB of
    // growth or 30 MB of peak.
    megabytes.push_back((growth ? sample.peak_kb - sample.before_kb : sample.peak_kb) / 1024.0);
  }
  return MedianOf(megabytes);
}

double Stats::Instructions(const CaseReport& c, const ContenderInfo& contender) const {
  const auto found = instructions_.find(SampleKey(c.name, contender));
  if (found == instructions_.end()) return kNone;
  // For a per-row case `rows` must not be zero. 50000 instructions per call over 100 rows give 500
  // per row.
  return c.report == Report::kPerRow ? found->second.per_call / c.rows : found->second.per_call;
}

std::vector<Stats::Line> Stats::Lines(const std::vector<CaseReport>& cases) const {
  std::vector<Line> lines;
  for (const CaseReport& c : cases) {
    // Calls `value_of` for each contender in column order, which is what keeps a line's values
    // parallel to contenders_.
    auto values = [&](auto value_of) {
      std::vector<double> values;
      for (const ContenderInfo* contender : contenders_) values.push_back(value_of(*contender));
      return values;
    };
    switch (c.report) {
      case Report::kPerOperation:
        lines.push_back({c.name,
                         "us/op",
                         values([&](const ContenderInfo& k) { return Median(c.name, k); }),
                         false,
                         c.goals,
                         {}});
        break;
      case Report::kPerRow:
        // Microseconds per call become nanoseconds per row: a median of 250 us over 100 rows is
        // 250 * 1000 / 100 = 2500 ns/row.
        lines.push_back(
            {c.name + " (per row)",
             "ns/row",
             values([&](const ContenderInfo& k) { return Median(c.name, k) * 1000 / c.rows; }),
             false,
             c.goals,
             {}});
        break;
      case Report::kThroughput:
        // The samples are times, so the rate is their inverse: a median of 20 us gives 1e6 / 20 =
        // 50000 ops/s. The inversion also makes higher better, hence the flag.
        lines.push_back({c.name + " Create+GetUser",
                         "ops/s",
                         values([&](const ContenderInfo& k) { return 1e6 / Median(c.name, k); }),
                         true,
                         c.goals,
                         {}});
        break;
      case Report::kPeakMemory:
        lines.push_back(
            {c.name + " peak RSS",
             "MB",
             values([&](const ContenderInfo& k) { return MedianMemory(c.name, k, false); }),
             false,
             c.goals,
             {}});
        // The case's goals stay with the peak line above; repeating them here would count each
        // goal twice.
        lines.push_back(
            {c.name + " RSS growth",
             "MB",
             values([&](const ContenderInfo& k) { return MedianMemory(c.name, k, true); }),
             false,
             {},
             {}});
        break;
    }
    const std::vector<double> counted =
        values([&](const ContenderInfo& k) { return Instructions(c, k); });
    // One counted contender is enough to attach the vector; the others stay NaN in it. Each case
    // above pushes a line, so back() belongs to this case; for peak memory it is the growth line.
    if (std::any_of(counted.begin(), counted.end(), [](double v) { return !std::isnan(v); })) {
      lines.back().instructions = counted;
    }
  }
  return lines;
}

double Stats::Ratio(const std::vector<double>& values, const std::string& name) const {
  if (values.empty()) return kNone;
  // The search starts at 1, so a name that is unknown, or the library's own, gives NaN. With
  // values 40 and 50 the ratio is 0.8.
  for (size_t i = 1; i < contenders_.size(); ++i) {
    if (name == contenders_[i]->name) return values[0] / values[i];
  }
  return kNone;
}

void Stats::PrintReport(std::FILE* out, const RunInfo& run,
                        const std::vector<CaseReport>& cases) const {
  const std::vector<Line> lines = Lines(cases);
  const std::string library = contenders_.empty() ? "" : contenders_[0]->name;
  std::fprintf(out, "\n%s\n", run.machine.c_str());
  std::fprintf(out, "Load average (1, 5, 15 min): %s at the start, %s at the end.\n",
               run.load_at_start.c_str(), run.load_at_end.c_str());
  std::fprintf(out,
               "%s, revision %s; %d round%s, interleaved, each contender in a process of its "
               "own; medians%s.\n",
               run.date.c_str(), run.revision.c_str(), run.rounds, run.rounds == 1 ? "" : "s",
               run.smoke ? " (smoke run: the times mean nothing)" : "");
  std::fprintf(out,
               "Ratios: %s over each other contender (for ops/s higher is better); \"K instr\" "
               "lines: instructions per call (per row), counted by callgrind.\n\n",
               library.c_str());

  std::vector<std::string> ratio_heads;
  for (size_t i = 1; i < contenders_.size(); ++i) {
    ratio_heads.push_back(std::string("lib/") + contenders_[i]->name);
  }
  // The heading, the rule and the cells of a ratio column all take their width from here, so they
  // stay aligned when a contender's name is long.
  auto width = [](const std::string& head) {
    return static_cast<int>(std::max<size_t>(9, head.size()));
  };
  std::fprintf(out, "| %-36s | %-11s |", "operation", "unit");
  for (const ContenderInfo* contender : contenders_) std::fprintf(out, " %10s |", contender->label);
  for (const std::string& head : ratio_heads)
    std::fprintf(out, " %*s |", width(head), head.c_str());
  // Each rule covers the cell's width plus its two spaces: 36 + 2 = 38 and 11 + 2 = 13. In the
  // numeric columns a colon takes the last place, which right-aligns them in Markdown.
  std::fprintf(out, "\n|%s|%s|", std::string(38, '-').c_str(), std::string(13, '-').c_str());
  for (size_t i = 0; i < contenders_.size(); ++i)
    std::fprintf(out, "%s:|", std::string(11, '-').c_str());
  for (const std::string& head : ratio_heads) {
    std::fprintf(out, "%s:|", std::string(width(head) + 1, '-').c_str());
  }
  std::fprintf(out, "\n");
  // `scale` applies to the printed values alone, since it would cancel out in a ratio: 12500
  // instructions with a scale of 1000 print as 12.50.
  auto row = [&](const std::string& label, const std::string& unit,
                 const std::vector<double>& values, const char* number, double scale) {
    std::fprintf(out, "| %-36s | %-11s |", label.c_str(), unit.c_str());
    for (const double value : values) {
      std::fprintf(out, " %10s |", Format(number, value / scale).c_str());
    }
    for (size_t i = 1; i < contenders_.size(); ++i) {
      // The library has no ratio column, so contender i finds its heading at i - 1.
      std::fprintf(out, " %*s |", width(ratio_heads[i - 1]),
                   Format("%.3f", values[0] / values[i]).c_str());
    }
    std::fprintf(out, "\n");
  };
  for (const Line& line : lines) {
    row(line.label, line.unit, line.values, line.unit == "ops/s" ? "%.0f" : "%.2f", 1);
    if (!line.instructions.empty()) {
      row(line.label, line.unit == "ns/row" ? "K instr/row" : "K instr/op", line.instructions,
          "%.2f", 1000);
    }
  }

  std::fprintf(out, "\nGoals (met by the times; the instructions' ratio beside them):\n\n");
  std::fprintf(out, "| %-36s | %-17s | %8s | %8s | %-4s |\n", "operation", "goal", "time", "instr",
               "met");
  std::fprintf(out, "|%s|%s|%s|%s|%s|\n", std::string(38, '-').c_str(),
               std::string(19, '-').c_str(), std::string(10, '-').c_str(),
               std::string(10, '-').c_str(), std::string(6, '-').c_str());
  int met = 0;
  int total = 0;
  for (const Line& line : lines) {
    for (const Goal& goal : line.goals) {
      const double ratio = Ratio(line.values, goal.over);
      // An unmeasured goal is left out of both the table and the total, so "3 of 3 goals met"
      // speaks of the measured goals alone.
      if (std::isnan(ratio)) continue;
      ++total;
      met += Met(goal, ratio) ? 1 : 0;
      // The instruction ratio is shown for comparison and does not affect `met`. It reads "-" for
      // a line without counts, because Ratio gives NaN for an empty vector.
      std::fprintf(out, "| %-36s | %-17s | %8s | %8s | %-4s |\n", line.label.c_str(),
                   GoalText(goal).c_str(), Format("%.3f", ratio).c_str(),
                   Format("%.3f", Ratio(line.instructions, goal.over)).c_str(),
                   Met(goal, ratio) ? "yes" : "no");
    }
  }
  std::fprintf(out, "\n%d of %d goals met.\n", met, total);
  for (const std::string& note : notes_) std::fprintf(out, "Note: %s\n", note.c_str());
}

void Stats::PrintCounts(std::FILE* out, const std::vector<CaseReport>& cases) const {
  std::fprintf(out, "%-22s %-10s %14s %8s %14s\n", "case", "contender", "instr/op", "calls",
               "instr/row");
  for (const CaseReport& c : cases) {
    for (const ContenderInfo* contender : contenders_) {
      const auto found = instructions_.find(SampleKey(c.name, *contender));
      if (found == instructions_.end()) continue;
      const Count& count = found->second;
      // The string Format returns lives until the end of this full expression, so its c_str()
      // stays valid during the call.
      std::fprintf(
          out, "%-22s %-10s %14.0f %8ld %14s\n", c.name.c_str(), contender->name, count.per_call,
          count.calls,
          c.report == Report::kPerRow ? Format("%.0f", count.per_call / c.rows).c_str() : "");
    }
  }
  for (const std::string& note : notes_) std::fprintf(out, "Note: %s\n", note.c_str());
}

bool Stats::WriteJson(const std::string& path, const RunInfo& run,
                      const std::vector<CaseReport>& cases) const {
  Json::Value report(Json::objectValue);
  report["machine"] = run.machine;
  report["load_at_start"] = run.load_at_start;
  report["load_at_end"] = run.load_at_end;
  report["date"] = run.date;
  report["revision"] = run.revision;
  report["smoke"] = run.smoke;
  report["rounds"] = run.rounds;
  Json::Value names(Json::arrayValue);
  for (const ContenderInfo* contender : contenders_) names.append(contender->name);
  report["contenders"] = names;

  Json::Value table(Json::arrayValue);
  for (const Line& line : Lines(cases)) {
    Json::Value entry(Json::objectValue);
    entry["operation"] = line.label;
    entry["unit"] = line.unit;
    entry["higher_is_better"] = line.higher_is_better;
    Json::Value values(Json::objectValue);
    Json::Value ratios(Json::objectValue);
    for (size_t i = 0; i < contenders_.size(); ++i) {
      values[contenders_[i]->name] = Number(line.values[i]);
      // The library gets no entry under "library_over", as its ratio to itself would tell nothing.
      if (i > 0) ratios[contenders_[i]->name] = Number(line.values[0] / line.values[i]);
    }
    entry["values"] = values;
    entry["library_over"] = ratios;
    if (!line.instructions.empty()) {
      Json::Value counted(Json::objectValue);
      Json::Value counted_ratios(Json::objectValue);
      for (size_t i = 0; i < contenders_.size(); ++i) {
        counted[contenders_[i]->name] = Number(line.instructions[i]);
        if (i > 0) {
          counted_ratios[contenders_[i]->name] =
              Number(line.instructions[0] / line.instructions[i]);
        }
      }
      // The key follows the line's unit, so a reader of the JSON must look for either name.
      entry[line.unit == "ns/row" ? "instructions_per_row" : "instructions_per_op"] = counted;
      entry["instructions_library_over"] = counted_ratios;
    }
    Json::Value goals(Json::arrayValue);
    for (const Goal& goal : line.goals) {
      const double ratio = Ratio(line.values, goal.over);
      Json::Value g(Json::objectValue);
      g["over"] = goal.over;
      g["bound"] = goal.bound;
      g["at_least"] = goal.at_least;
      g["measured"] = Number(ratio);
      // A goal without a measurement stays in the JSON, with "measured" null and "met" false,
      // whereas PrintReport leaves it out.
      g["met"] = Met(goal, ratio);
      goals.append(g);
    }
    entry["goals"] = goals;
    table.append(entry);
  }
  report["table"] = table;

  // From here on the maps are written whole, including samples of cases that are not in `cases`.
  // Their keys are the joined case and contender names.
  Json::Value samples(Json::objectValue);
  for (const auto& entry : micros_) {
    Json::Value list(Json::arrayValue);
    for (const double micros : entry.second) list.append(micros);
    samples[entry.first] = list;
  }
  report["samples_us"] = samples;
  Json::Value faults(Json::objectValue);
  for (const auto& entry : faults_) {
    Json::Value list(Json::arrayValue);
    for (const double per_call : entry.second) list.append(per_call);
    faults[entry.first] = list;
  }
  report["minor_faults_per_call"] = faults;
  Json::Value counts(Json::objectValue);
  for (const auto& entry : instructions_) {
    Json::Value count(Json::objectValue);
    count["per_call"] = entry.second.per_call;
    // Json::Value has no constructor for plain long, so the cast picks the 64-bit one rather than
    // leaving the choice ambiguous where the types differ.
    count["calls"] = static_cast<Json::Int64>(entry.second.calls);
    counts[entry.first] = count;
  }
  report["instructions"] = counts;
  Json::Value memory(Json::objectValue);
  for (const auto& entry : memory_) {
    Json::Value list(Json::arrayValue);
    for (const MemorySample& sample : entry.second) {
      Json::Value pair(Json::objectValue);
      pair["before_kb"] = static_cast<Json::Int64>(sample.before_kb);
      pair["peak_kb"] = static_cast<Json::Int64>(sample.peak_kb);
      list.append(pair);
    }
    memory[entry.first] = list;
  }
  report["memory"] = memory;
  Json::Value errors(Json::arrayValue);
  for (const std::string& error : errors_) errors.append(error);
  report["errors"] = errors;
  Json::Value notes(Json::arrayValue);
  for (const std::string& note : notes_) notes.append(note);
  report["notes"] = notes;

  std::ofstream out(path);
  out << report << "\n";
  // A stream that failed to open stays failed through the writes, so this one test also covers a
  // bad path.
  return static_cast<bool>(out);
}

}  // namespace bench
