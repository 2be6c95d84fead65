#include "stats.h"

#include <json/json.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <limits>

namespace bench {
namespace {

constexpr double kNone = std::numeric_limits<double>::quiet_NaN();

double MedianOf(std::vector<double> values) {
  if (values.empty()) return kNone;
  std::sort(values.begin(), values.end());
  const size_t middle = values.size() / 2;
  return values.size() % 2 == 1 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

std::string Format(const char* format, double value) {
  if (std::isnan(value)) return "-";
  char text[64];
  std::snprintf(text, sizeof text, format, value);
  return text;
}

std::string GoalText(const Goal& goal) {
  return std::string("lib/") + goal.over + (goal.at_least ? " >= " : " <= ") +
         Format("%.2f", goal.bound);
}

bool Met(const Goal& goal, double ratio) {
  return !std::isnan(ratio) && (goal.at_least ? ratio >= goal.bound : ratio <= goal.bound);
}

Json::Value Number(double value) { return std::isnan(value) ? Json::Value() : Json::Value(value); }

}  // namespace

std::string SampleKey(const std::string& case_name, const ContenderInfo& contender) {
  return case_name + "/" + contender.name;
}

Stats::Stats(std::vector<const ContenderInfo*> contenders) : contenders_(std::move(contenders)) {}

void Stats::AddTime(const std::string& case_name, const ContenderInfo& contender, double micros) {
  micros_[SampleKey(case_name, contender)].push_back(micros);
}

void Stats::AddMemory(const std::string& case_name, const ContenderInfo& contender, long before_kb,
                      long peak_kb) {
  memory_[SampleKey(case_name, contender)].push_back({before_kb, peak_kb});
}

void Stats::AddError(const std::string& error) { errors_.push_back(error); }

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
    megabytes.push_back((growth ? sample.peak_kb - sample.before_kb : sample.peak_kb) / 1024.0);
  }
  return MedianOf(megabytes);
}

std::vector<Stats::Line> Stats::Lines(const std::vector<CaseReport>& cases) const {
  std::vector<Line> lines;
  for (const CaseReport& c : cases) {
    auto values = [&](auto value_of) {
      std::vector<double> values;
      for (const ContenderInfo* contender : contenders_) values.push_back(value_of(*contender));
      return values;
    };
    switch (c.report) {
      case Report::kPerOperation:
        lines.push_back({c.name, "us/op",
                         values([&](const ContenderInfo& k) { return Median(c.name, k); }), false,
                         c.goals});
        break;
      case Report::kPerRow:
        lines.push_back({c.name + " (per row)", "ns/row", values([&](const ContenderInfo& k) {
                           return Median(c.name, k) * 1000 / c.rows;
                         }),
                         false, c.goals});
        break;
      case Report::kThroughput:
        lines.push_back({c.name + " Create+GetUser", "ops/s",
                         values([&](const ContenderInfo& k) { return 1e6 / Median(c.name, k); }),
                         true, c.goals});
        break;
      case Report::kPeakMemory:
        lines.push_back({c.name + " peak RSS", "MB", values([&](const ContenderInfo& k) {
                           return MedianMemory(c.name, k, false);
                         }),
                         false, c.goals});
        lines.push_back(
            {c.name + " RSS growth",
             "MB",
             values([&](const ContenderInfo& k) { return MedianMemory(c.name, k, true); }),
             false,
             {}});
        break;
    }
  }
  return lines;
}

double Stats::Ratio(const Line& line, const std::string& name) const {
  for (size_t i = 1; i < contenders_.size(); ++i) {
    if (name == contenders_[i]->name) return line.values[0] / line.values[i];
  }
  return kNone;
}

void Stats::PrintReport(std::FILE* out, const RunInfo& run,
                        const std::vector<CaseReport>& cases) const {
  const std::vector<Line> lines = Lines(cases);
  const std::string library = contenders_.empty() ? "" : contenders_[0]->name;
  std::fprintf(out, "\n%s\n", run.machine.c_str());
  std::fprintf(out, "%s, revision %s; %d round%s, interleaved; medians%s.\n", run.date.c_str(),
               run.revision.c_str(), run.rounds, run.rounds == 1 ? "" : "s",
               run.smoke ? " (smoke run: the times mean nothing)" : "");
  std::fprintf(out, "Ratios: %s over each other contender (for ops/s higher is better).\n\n",
               library.c_str());

  std::vector<std::string> ratio_heads;
  for (size_t i = 1; i < contenders_.size(); ++i) {
    ratio_heads.push_back(std::string("lib/") + contenders_[i]->name);
  }
  auto width = [](const std::string& head) {
    return static_cast<int>(std::max<size_t>(9, head.size()));
  };
  std::fprintf(out, "| %-36s | %-6s |", "operation", "unit");
  for (const ContenderInfo* contender : contenders_) std::fprintf(out, " %10s |", contender->label);
  for (const std::string& head : ratio_heads)
    std::fprintf(out, " %*s |", width(head), head.c_str());
  std::fprintf(out, "\n|%s|%s|", std::string(38, '-').c_str(), std::string(8, '-').c_str());
  for (size_t i = 0; i < contenders_.size(); ++i)
    std::fprintf(out, "%s:|", std::string(11, '-').c_str());
  for (const std::string& head : ratio_heads) {
    std::fprintf(out, "%s:|", std::string(width(head) + 1, '-').c_str());
  }
  std::fprintf(out, "\n");
  for (const Line& line : lines) {
    const char* number = line.unit == "ops/s" ? "%.0f" : "%.2f";
    std::fprintf(out, "| %-36s | %-6s |", line.label.c_str(), line.unit.c_str());
    for (const double value : line.values) {
      std::fprintf(out, " %10s |", Format(number, value).c_str());
    }
    for (size_t i = 1; i < contenders_.size(); ++i) {
      std::fprintf(out, " %*s |", width(ratio_heads[i - 1]),
                   Format("%.3f", line.values[0] / line.values[i]).c_str());
    }
    std::fprintf(out, "\n");
  }

  std::fprintf(out, "\nGoals:\n\n| %-36s | %-17s | %8s | %-4s |\n", "operation", "goal", "measured",
               "met");
  std::fprintf(out, "|%s|%s|%s|%s|\n", std::string(38, '-').c_str(), std::string(19, '-').c_str(),
               std::string(10, '-').c_str(), std::string(6, '-').c_str());
  int met = 0;
  int total = 0;
  for (const Line& line : lines) {
    for (const Goal& goal : line.goals) {
      const double ratio = Ratio(line, goal.over);
      if (std::isnan(ratio)) continue;
      ++total;
      met += Met(goal, ratio) ? 1 : 0;
      std::fprintf(out, "| %-36s | %-17s | %8s | %-4s |\n", line.label.c_str(),
                   GoalText(goal).c_str(), Format("%.3f", ratio).c_str(),
                   Met(goal, ratio) ? "yes" : "no");
    }
  }
  std::fprintf(out, "\n%d of %d goals met.\n", met, total);
}

bool Stats::WriteJson(const std::string& path, const RunInfo& run,
                      const std::vector<CaseReport>& cases) const {
  Json::Value report(Json::objectValue);
  report["machine"] = run.machine;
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
      if (i > 0) ratios[contenders_[i]->name] = Number(line.values[0] / line.values[i]);
    }
    entry["values"] = values;
    entry["library_over"] = ratios;
    Json::Value goals(Json::arrayValue);
    for (const Goal& goal : line.goals) {
      const double ratio = Ratio(line, goal.over);
      Json::Value g(Json::objectValue);
      g["over"] = goal.over;
      g["bound"] = goal.bound;
      g["at_least"] = goal.at_least;
      g["measured"] = Number(ratio);
      g["met"] = Met(goal, ratio);
      goals.append(g);
    }
    entry["goals"] = goals;
    table.append(entry);
  }
  report["table"] = table;

  Json::Value samples(Json::objectValue);
  for (const auto& entry : micros_) {
    Json::Value list(Json::arrayValue);
    for (const double micros : entry.second) list.append(micros);
    samples[entry.first] = list;
  }
  report["samples_us"] = samples;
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

  std::ofstream out(path);
  out << report << "\n";
  return static_cast<bool>(out);
}

}  // namespace bench
