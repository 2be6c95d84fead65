// The figures of a benchmark run: Stats collects every sample of every case
// and contender, and reports them as one table of medians (times, and beside
// them the instructions per call where they were counted) with the
// library's ratios to each other contender, the goals the ratios are held
// to, and the whole as JSON. Used by one thread.
#ifndef ORVADEVICEDB_BENCH_STATS_H_
#define ORVADEVICEDB_BENCH_STATS_H_

#include <json/value.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "contender.h"

namespace bench {

// What a case's samples mean and how its line reads.
enum class Report {
  kPerOperation,  // time per iteration, in us
  kPerRow,        // time per iteration, shown per row of the case, in ns
  kThroughput,    // time per operation of all processes, shown as ops/s
  kPeakMemory,    // resident memory of a fresh process, peak and growth
};

// A bound on the library's value over the contender named `over` (for a
// throughput, the library's over the contender's: higher is better).
struct Goal {
  const char* over;
  double bound;
  bool at_least;
};

// What the report needs to know of a case.
struct CaseReport {
  std::string name;
  int rows;  // in the case's database when it starts
  Report report;
  std::vector<Goal> goals;
};

// The run, for the table's heading and the JSON.
struct RunInfo {
  std::string machine;
  // The load averages (1, 5 and 15 minutes) when the run began and ended:
  // other work on the machine moves the times.
  std::string load_at_start;
  std::string load_at_end;
  std::string date;
  std::string revision;
  int rounds;
  bool smoke;
};

class Stats {
 public:
  // `contenders` are the columns, in order; the first is the library.
  explicit Stats(std::vector<const ContenderInfo*> contenders);

  // One measurement: the mean time of its calls, and the minor page faults
  // per call over them.
  void AddTime(const std::string& case_name, const ContenderInfo& contender, double micros);
  void AddFaults(const std::string& case_name, const ContenderInfo& contender, double per_call);
  // Instructions per call, counted over `calls` calls.
  void AddInstructions(const std::string& case_name, const ContenderInfo& contender,
                       double per_call, long calls);
  void AddMemory(const std::string& case_name, const ContenderInfo& contender, long before_kb,
                 long peak_kb);
  void AddError(const std::string& error);
  // A line printed under the table (and kept in the JSON).
  void AddNote(const std::string& note);
  const std::vector<std::string>& errors() const { return errors_; }

  // The table of `cases`, then the goals and how far each is met, as
  // Markdown.
  void PrintReport(std::FILE* out, const RunInfo& run, const std::vector<CaseReport>& cases) const;
  // The same, with every sample, as JSON. False when the file cannot be
  // written.
  bool WriteJson(const std::string& path, const RunInfo& run,
                 const std::vector<CaseReport>& cases) const;
  // The instruction counts alone: case, contender, per call, calls, per row.
  void PrintCounts(std::FILE* out, const std::vector<CaseReport>& cases) const;

 private:
  struct Line {
    std::string label;
    std::string unit;
    std::vector<double> values;  // per contender; NaN where none was measured
    bool higher_is_better;
    std::vector<Goal> goals;
    // The instructions per call (per row) beside the times; empty when none
    // were counted.
    std::vector<double> instructions;
  };
  struct Count {
    double per_call;
    long calls;
  };
  struct MemorySample {
    long before_kb;
    long peak_kb;
  };

  std::vector<Line> Lines(const std::vector<CaseReport>& cases) const;
  double Median(const std::string& case_name, const ContenderInfo& contender) const;
  double MedianMemory(const std::string& case_name, const ContenderInfo& contender,
                      bool growth) const;
  // Instructions per call of the case (per row for a per-row case); NaN
  // when not counted.
  double Instructions(const CaseReport& c, const ContenderInfo& contender) const;
  // The library's value over the contender named `name` in `values`; NaN
  // when either is missing.
  double Ratio(const std::vector<double>& values, const std::string& name) const;

  std::vector<const ContenderInfo*> contenders_;
  // All keyed "<case>/<contender>".
  std::map<std::string, std::vector<double>> micros_;
  std::map<std::string, std::vector<double>> faults_;
  std::map<std::string, Count> instructions_;
  std::map<std::string, std::vector<MemorySample>> memory_;
  std::vector<std::string> errors_;
  std::vector<std::string> notes_;
};

// The name of a case run by a contender: "<case>/<contender>".
std::string SampleKey(const std::string& case_name, const ContenderInfo& contender);

}  // namespace bench

#endif  // ORVADEVICEDB_BENCH_STATS_H_
