// The benchmark: every operation of the library beside the same work done
// by hand on SQLite's C API (with SQLite's defaults, and with the query
// library's file-level settings) and by SQLiteCpp, measured in one run.
//
// Shaped like LevelDB's db_bench: the options are parsed in one place, the
// Benchmark has one method per case and one per step of the run, and Stats
// collects the samples and reports them. Each timed case runs as a Google
// Benchmark with a fixed number of iterations; the rounds interleave the
// contenders (their order turns from round to round) and the table shows the
// median of the rounds. Peak memory is taken in a fresh child process per
// measurement.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <map>
#include <memory>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "contender.h"
#include "fixture.h"
#include "stats.h"

namespace bench {
namespace {

// ---------------------------------------------------------------- options

struct Options {
  bool smoke = false;
  int rounds = 7;
  int op_iterations = 300;  // Create, GetUser, Update, Delete, empty session
  int setup_iterations = 40;
  int small_rows = 1000;
  int medium_rows = 10000;
  int large_rows = 100000;
  int small_list_iterations = 100;
  int medium_list_iterations = 20;
  int large_list_iterations = 3;
  int processes = 16;
  int process_ops = 60;  // per process, Create and GetUser in turn
  int memory_runs = 3;
  std::string json_path = "bench-results.json";
  std::string dir;  // empty: a fresh folder, removed at the end
  bool keep = false;
  std::string only;      // a regular expression on case names
  std::string revision;  // of the tree measured, for the report
  std::vector<const ContenderInfo*> contenders;

  // The short run of CI: every case and contender works; times mean nothing.
  void MakeSmoke() {
    smoke = true;
    rounds = 1;
    op_iterations = 10;
    setup_iterations = 3;
    medium_rows = 2000;
    large_rows = 5000;
    small_list_iterations = medium_list_iterations = large_list_iterations = 2;
    process_ops = 6;
    memory_runs = 1;
  }
};

constexpr const char kUsage[] =
    "usage: %s [--smoke] [--rounds=N] [--only=REGEX] [--contenders=NAME,...] [--json=FILE]\n"
    "          [--dir=DIR] [--keep] [--revision=TEXT] [Google Benchmark flags]\n"
    "  --smoke        a short run that shows every case works (times mean nothing)\n"
    "  --only         the cases whose names match REGEX\n"
    "  --contenders   some of: library, raw, tuned, sqlitecpp (default: all)\n"
    "  --dir, --keep  the work folder to use (left as it is), or keep the fresh one\n";

// Fills `options` from the command line (Google Benchmark's own flags are
// gone by then). False, with the reason in `error`, for anything else.
bool ParseOptions(int argc, char** argv, Options& options, std::string& error) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--smoke") == 0) options.MakeSmoke();
  }
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    auto value = [&arg](const char* prefix) -> const char* {
      const size_t length = std::strlen(prefix);
      return arg.compare(0, length, prefix) == 0 ? arg.c_str() + length : nullptr;
    };
    if (arg == "--smoke") {
      continue;
    } else if (arg == "--keep") {
      options.keep = true;
    } else if (const char* v = value("--json=")) {
      options.json_path = v;
    } else if (const char* v = value("--dir=")) {
      options.dir = v;
    } else if (const char* v = value("--only=")) {
      options.only = v;
    } else if (const char* v = value("--revision=")) {
      options.revision = v;
    } else if (const char* v = value("--rounds=")) {
      options.rounds = std::max(1, std::atoi(v));
    } else if (const char* v = value("--contenders=")) {
      std::stringstream names(v);
      std::string name;
      while (std::getline(names, name, ',')) {
        const ContenderInfo* contender = FindContender(name);
        if (contender == nullptr) {
          error = "no contender named \"" + name + "\"";
          return false;
        }
        options.contenders.push_back(contender);
      }
    } else {
      error = "unknown argument \"" + arg + "\"";
      return false;
    }
  }
  if (options.contenders.empty()) {
    for (const ContenderInfo& contender : kContenders) options.contenders.push_back(&contender);
  }
  // The table's columns keep their order whatever the command line's.
  std::sort(options.contenders.begin(), options.contenders.end());
  options.contenders.erase(std::unique(options.contenders.begin(), options.contenders.end()),
                           options.contenders.end());
  if (options.revision.empty()) options.revision = "unknown";
  return true;
}

// ---------------------------------------------------------------- cases

// The databases of the run: each case works on one of them.
enum class Database { kSmall, kMedium, kLarge, kConcurrent, kSetup };

class Benchmark;

struct Case : CaseReport {
  Database database;
  int iterations;
  // The timed body, run by Google Benchmark; none for a memory case.
  void (Benchmark::*body)(benchmark::State& state, Contender& contender, const Case& c);
};

// The goals the library's ratios are held to.
const Goal kWriteGoal{"raw", 0.90, false};
const Goal kReadGoal{"raw", 0.85, false};
const Goal kListGoal{"raw", 1.10, false};
const Goal kMemoryGoal{"raw", 1.05, false};
const Goal kConcurrentGoal{"raw", 1.3, true};
const Goal kSetupGoal{"raw", 1.0, false};
const Goal kTunedGoal{"tuned", 1.05, false};

// Hands Google Benchmark's results of the case being run to the Stats.
class Collector : public benchmark::BenchmarkReporter {
 public:
  explicit Collector(Stats& stats) : stats_(stats) {}

  void Start(const Case& c, const ContenderInfo& contender) {
    case_ = &c;
    contender_ = &contender;
  }
  bool ReportContext(const Context&) override { return true; }
  void ReportRuns(const std::vector<Run>& runs) override {
    const std::string key = SampleKey(case_->name, *contender_);
    for (const Run& run : runs) {
      if (run.run_type != Run::RT_Iteration) continue;
      if (run.error_occurred) {
        stats_.AddError(key + ": " + run.error_message);
        continue;
      }
      double micros = run.GetAdjustedRealTime();
      const auto ops = run.counters.find("ops");
      if (ops != run.counters.end() && ops->second.value > 0) micros /= ops->second.value;
      stats_.AddTime(case_->name, *contender_, micros);
      std::fprintf(stderr, "  %-36s %12.2f us\n", key.c_str(), micros);
    }
  }

 private:
  Stats& stats_;
  const Case* case_ = nullptr;
  const ContenderInfo* contender_ = nullptr;
};

// The resident high-water mark of this process, in kB; -1 when unknown.
long PeakResidentKb() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return -1;
}

// In a fresh process: one GetUserList of a database by one contender; prints
// the resident high-water mark before and after it, in kB, and the rows.
// Arguments: --memory-child CONTENDER ROOT ACCOUNT PATH.
int MemoryChild(int argc, char** argv) {
  if (argc != 6) return 2;
  const ContenderInfo* info = FindContender(argv[2]);
  if (info == nullptr) return 2;
  std::unique_ptr<Contender> contender = info->make(Target{argv[3], argv[4], argv[5]});
  const long before = PeakResidentKb();
  Json::Value users;
  if (!contender->GetUserList(users)) return 1;
  const long after = PeakResidentKb();
  std::printf("%ld %ld %u\n", before, after, users.size());
  return 0;
}

// The machine, for the report.
std::string MachineDescription(const std::string& dir) {
  std::string cpu = "unknown CPU";
  std::ifstream cpuinfo("/proc/cpuinfo");
  std::string line;
  while (std::getline(cpuinfo, line)) {
    if (line.rfind("model name", 0) == 0) {
      cpu = line.substr(line.find(':') + 2);
      break;
    }
  }
  struct utsname name;
  uname(&name);
  long memory_kb = 0;
  {
    std::ifstream meminfo("/proc/meminfo");
    std::string key;
    meminfo >> key >> memory_kb;
  }
  std::ostringstream text;
  text << cpu << ", " << sysconf(_SC_NPROCESSORS_ONLN) << " cores, " << memory_kb / (1024 * 1024)
       << " GiB; Linux " << name.release << "; SQLite " << sqlite3_libversion() << "; databases in "
       << dir;
  return text.str();
}

std::string UtcNow() {
  const std::time_t now = std::time(nullptr);
  struct tm utc;
  gmtime_r(&now, &utc);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M UTC", &utc);
  return text;
}

// ---------------------------------------------------------------- benchmark

class Benchmark {
 public:
  explicit Benchmark(const Options& options)
      : options_(options),
        folder_(options.dir, options.keep),
        stats_(options.contenders),
        collector_(stats_),
        cases_(MakeCases()) {}

  // The whole run; 0 when every case of every contender worked.
  int Run() {
    PrepareDatabases();
    RegisterCases();
    RunRounds();
    MeasureMemory();
    ReportResults();
    for (const std::string& error : stats_.errors()) {
      std::fprintf(stderr, "error: %s\n", error.c_str());
    }
    return stats_.errors().empty() ? 0 : 1;
  }

 private:
  // Where a database lives under the work folder, and its rows; below 0 it
  // is only named (the SetupDB case makes it).
  struct DatabasePlace {
    const char* folder;
    int rows;
  };
  DatabasePlace PlaceOf(Database database) const {
    switch (database) {
      case Database::kSmall:
        return {"small", options_.small_rows};
      case Database::kMedium:
        return {"medium", options_.medium_rows};
      case Database::kLarge:
        return {"large", options_.large_rows};
      case Database::kConcurrent:
        return {"concurrent", options_.small_rows};
      case Database::kSetup:
        break;
    }
    return {"setup", -1};
  }

  // The cases of the run, in the order of the table; those that --only
  // leaves out are not made.
  std::vector<Case> MakeCases() const {
    using B = Benchmark;
    const Options& o = options_;
    const std::vector<Goal> write{kWriteGoal, kTunedGoal};
    const std::vector<Goal> read{kReadGoal, kTunedGoal};
    const std::vector<Goal> list{kListGoal, kTunedGoal};
    const std::regex only(o.only);
    std::vector<Case> cases;
    auto add = [&](const std::string& name, Database database, Report report, int iterations,
                   const std::vector<Goal>& goals, decltype(Case::body) body) {
      if (!o.only.empty() && !std::regex_search(name, only)) return;
      const int rows = std::max(0, PlaceOf(database).rows);
      cases.push_back({{name, rows, report, goals}, database, iterations, body});
    };
    const std::string small = std::to_string(o.small_rows);
    const std::string medium = std::to_string(o.medium_rows);
    const std::string large = std::to_string(o.large_rows);
    const int n = o.op_iterations;
    add("Create", Database::kSmall, Report::kPerOperation, n, write, &B::Create);
    add("GetUser/" + small, Database::kSmall, Report::kPerOperation, n, read, &B::GetUser);
    add("GetUser/" + large, Database::kLarge, Report::kPerOperation, n, read, &B::GetUser);
    add("Update", Database::kSmall, Report::kPerOperation, n, write, &B::Update);
    add("Delete", Database::kSmall, Report::kPerOperation, n, write, &B::Delete);
    add("EmptySession", Database::kSmall, Report::kPerOperation, n, read, &B::EmptySession);
    add("GetUserList/" + small, Database::kSmall, Report::kPerRow, o.small_list_iterations, list,
        &B::GetUserList);
    add("GetUserList/" + medium, Database::kMedium, Report::kPerRow, o.medium_list_iterations, list,
        &B::GetUserList);
    add("GetUserList/" + large, Database::kLarge, Report::kPerRow, o.large_list_iterations, list,
        &B::GetUserList);
    add("SetupDB", Database::kSetup, Report::kPerOperation, o.setup_iterations,
        {kSetupGoal, kTunedGoal}, &B::SetupDB);
    add("Concurrent/" + std::to_string(o.processes), Database::kConcurrent, Report::kThroughput, 1,
        {kConcurrentGoal}, &B::Concurrent);
    add("Memory/GetUserList/" + large, Database::kLarge, Report::kPeakMemory, o.memory_runs,
        {kMemoryGoal}, nullptr);
    return cases;
  }

  // ---- the steps of the run

  // Makes the databases the chosen cases use, and their contenders.
  void PrepareDatabases() {
    const std::string account = CurrentAccount();
    std::fprintf(stderr, "preparing databases in %s\n", folder_.path().c_str());
    for (const Case& c : cases_) {
      if (targets_.count(c.database) != 0) continue;
      const DatabasePlace place = PlaceOf(c.database);
      const Target& target = targets_[c.database] =
          MakeTarget(folder_.path() + "/" + place.folder, account, place.rows);
      for (const ContenderInfo* info : options_.contenders) {
        contenders_[{c.database, info}] = info->make(target);
      }
    }
  }

  // Registers every timed case once per contender, as "<case>/<contender>".
  void RegisterCases() {
    for (const Case& c : cases_) {
      if (c.body == nullptr) continue;
      for (const ContenderInfo* info : options_.contenders) {
        Contender* contender = contenders_.at({c.database, info}).get();
        benchmark::internal::Benchmark* b = benchmark::RegisterBenchmark(
            SampleKey(c.name, *info).c_str(), [this, &c, contender](benchmark::State& state) {
              try {
                (this->*c.body)(state, *contender, c);
              } catch (const std::exception& error) {
                state.SkipWithError(error.what());
              }
            });
        b->Iterations(c.iterations)->Unit(benchmark::kMicrosecond);
        if (c.report == Report::kThroughput) {
          b->UseManualTime();
        } else {
          b->UseRealTime();
        }
      }
    }
  }

  // Runs every timed case of every contender once per round, the
  // contenders' order turning from case to case and round to round.
  void RunRounds() {
    const size_t count = options_.contenders.size();
    for (int round = 0; round < options_.rounds; ++round) {
      std::fprintf(stderr, "round %d of %d\n", round + 1, options_.rounds);
      for (size_t i = 0; i < cases_.size(); ++i) {
        if (cases_[i].body == nullptr) continue;
        for (size_t k = 0; k < count; ++k) {
          const ContenderInfo& info = *options_.contenders[(k + round + i) % count];
          collector_.Start(cases_[i], info);
          benchmark::RunSpecifiedBenchmarks(&collector_,
                                            "^" + SampleKey(cases_[i].name, info) + "/");
        }
      }
    }
  }

  // The memory cases: each measurement in a fresh process, contenders in
  // turn.
  void MeasureMemory() {
    const size_t count = options_.contenders.size();
    for (const Case& c : cases_) {
      if (c.report != Report::kPeakMemory) continue;
      for (int run = 0; run < c.iterations; ++run) {
        for (size_t k = 0; k < count; ++k) {
          const ContenderInfo& info = *options_.contenders[(k + run) % count];
          long before_kb = 0;
          long peak_kb = 0;
          if (!MeasureInChild(c, info, before_kb, peak_kb)) {
            stats_.AddError(SampleKey(c.name, info) + ": the measuring process failed");
            continue;
          }
          stats_.AddMemory(c.name, info, before_kb, peak_kb);
          std::fprintf(stderr, "  %-36s %12.1f MB peak\n", SampleKey(c.name, info).c_str(),
                       peak_kb / 1024.0);
        }
      }
    }
  }

  bool MeasureInChild(const Case& c, const ContenderInfo& info, long& before_kb, long& peak_kb) {
    const Target& target = targets_.at(c.database);
    int out[2];
    if (pipe(out) != 0) return false;
    const pid_t pid = fork();
    if (pid == 0) {
      dup2(out[1], STDOUT_FILENO);
      close(out[0]);
      close(out[1]);
      const char* args[] = {
          "orvadevicedb_bench",   "--memory-child",    info.name, target.root.c_str(),
          target.account.c_str(), target.path.c_str(), nullptr};
      execv("/proc/self/exe", const_cast<char* const*>(args));
      _exit(127);
    }
    close(out[1]);
    std::string text;
    char buffer[256];
    ssize_t got;
    while ((got = read(out[0], buffer, sizeof buffer)) > 0) {
      text.append(buffer, static_cast<size_t>(got));
    }
    close(out[0]);
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status) ||
        WEXITSTATUS(status) != 0) {
      return false;
    }
    long listed = 0;
    std::istringstream fields(text);
    fields >> before_kb >> peak_kb >> listed;
    return !fields.fail() && listed == c.rows;
  }

  // The table on standard output, the figures as JSON.
  void ReportResults() {
    const RunInfo run{MachineDescription(folder_.path()), UtcNow(), options_.revision,
                      options_.rounds, options_.smoke};
    const std::vector<CaseReport> reports(cases_.begin(), cases_.end());
    stats_.PrintReport(stdout, run, reports);
    if (stats_.WriteJson(options_.json_path, run, reports)) {
      std::printf("\nfigures written to %s\n", options_.json_path.c_str());
    } else {
      stats_.AddError("cannot write " + options_.json_path);
    }
  }

  // ---- the cases, one method each

  void Create(benchmark::State& state, Contender& contender, const Case& c) {
    RemoveAddedRows(Path(c));
    int i = 0;
    for (auto _ : state) {
      if (!contender.Create(AddedId(i++), "Created User", "device-created")) {
        return state.SkipWithError("Create failed");
      }
    }
  }

  void GetUser(benchmark::State& state, Contender& contender, const Case& c) {
    int i = 0;
    for (auto _ : state) {
      const std::string id = BaseId(static_cast<int>((i++ * 7919L) % c.rows));
      Json::Value entry;
      if (!contender.GetUser(id, entry) || entry["id"].asString() != id) {
        return state.SkipWithError("GetUser failed");
      }
    }
  }

  // SQLite leaves a page untouched when a row is rewritten with the bytes it
  // holds, so every update of the whole run writes an mtime not used before.
  void Update(benchmark::State& state, Contender& contender, const Case& c) {
    int i = 0;
    for (auto _ : state) {
      if (!contender.Update(BaseId(i++ % c.rows), "Renamed User", "device-renamed",
                            ++next_mtime_)) {
        return state.SkipWithError("Update failed");
      }
    }
  }

  void Delete(benchmark::State& state, Contender& contender, const Case& c) {
    RemoveAddedRows(Path(c));
    AddRows(Path(c), c.iterations);
    int i = 0;
    for (auto _ : state) {
      if (!contender.Delete(AddedId(i++))) return state.SkipWithError("Delete failed");
    }
  }

  void EmptySession(benchmark::State& state, Contender& contender, const Case&) {
    for (auto _ : state) {
      if (!contender.EmptySession()) return state.SkipWithError("empty session failed");
    }
  }

  void GetUserList(benchmark::State& state, Contender& contender, const Case& c) {
    RemoveAddedRows(Path(c));
    for (auto _ : state) {
      Json::Value users;
      const bool ok = contender.GetUserList(users);
      state.PauseTiming();  // the caller's value is not the operation's
      const bool complete = ok && users.size() == static_cast<unsigned>(c.rows);
      users = Json::Value();
      state.ResumeTiming();
      if (!complete) return state.SkipWithError("GetUserList failed");
    }
  }

  void SetupDB(benchmark::State& state, Contender& contender, const Case& c) {
    for (auto _ : state) {
      state.PauseTiming();
      RemoveDatabase(Path(c));
      state.ResumeTiming();
      if (!contender.SetupDB()) return state.SkipWithError("SetupDB failed");
    }
    if (CountRows(Path(c)) != 0) state.SkipWithError("SetupDB made no table");
  }

  // The processes start together, each doing its operations, Create and
  // GetUser in turn; the time is from the start signal to the last exit.
  void Concurrent(benchmark::State& state, Contender& contender, const Case& c) {
    const int processes = options_.processes;
    const int ops = options_.process_ops;
    RemoveAddedRows(Path(c));
    for (auto _ : state) {
      int gate[2];
      if (pipe(gate) != 0) return state.SkipWithError("pipe failed");
      std::vector<pid_t> children;
      for (int p = 0; p < processes; ++p) {
        const pid_t pid = fork();
        if (pid == 0) {
          close(gate[1]);
          char byte;
          (void)!read(gate[0], &byte, 1);  // end of file: start
          _exit(RunConcurrentChild(contender, p, ops, c.rows) ? 0 : 1);
        }
        if (pid < 0) break;
        children.push_back(pid);
      }
      close(gate[0]);
      const auto start = std::chrono::steady_clock::now();
      close(gate[1]);
      bool ok = children.size() == static_cast<size_t>(processes);
      for (const pid_t pid : children) {
        int status = 0;
        ok = waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0 && ok;
      }
      const std::chrono::duration<double> wall = std::chrono::steady_clock::now() - start;
      state.SetIterationTime(wall.count());
      if (!ok) return state.SkipWithError("a concurrent process failed");
    }
    state.counters["ops"] = static_cast<double>(processes) * ops;
    if (CountRows(Path(c)) != c.rows + static_cast<long>(processes) * (ops / 2 + ops % 2)) {
      state.SkipWithError("concurrent creates were lost");
    }
  }

  // One process of the concurrent case. Nothing raises out of it: a child
  // that unwound would run its parent's destructors.
  static bool RunConcurrentChild(Contender& contender, int process, int ops, int rows) noexcept {
    try {
      char id[32];
      for (int j = 0; j < ops; ++j) {
        bool ok;
        if (j % 2 == 0) {
          std::snprintf(id, sizeof id, "xc%02d-%06d", process, j);
          ok = contender.Create(id, "Concurrent User", "device-concurrent");
        } else {
          Json::Value entry;
          ok = contender.GetUser(BaseId((process * 131 + j * 17) % rows), entry);
        }
        if (!ok) return false;
      }
      return true;
    } catch (...) {
      return false;
    }
  }

  const std::string& Path(const Case& c) const { return targets_.at(c.database).path; }

  const Options options_;
  const WorkFolder folder_;
  Stats stats_;
  Collector collector_;
  const std::vector<Case> cases_;
  std::map<Database, Target> targets_;
  std::map<std::pair<Database, const ContenderInfo*>, std::unique_ptr<Contender>> contenders_;
  std::int64_t next_mtime_ = 1000;  // the last mtime an update wrote
};

}  // namespace
}  // namespace bench

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "--memory-child") == 0) {
    return bench::MemoryChild(argc, argv);
  }
  benchmark::Initialize(&argc, argv);
  bench::Options options;
  std::string error;
  if (!bench::ParseOptions(argc, argv, options, error)) {
    std::fprintf(stderr, "%s\n", error.c_str());
    std::fprintf(stderr, bench::kUsage, argv[0]);
    return 2;
  }
  try {
    bench::Benchmark benchmark(options);
    return benchmark.Run();
  } catch (const std::exception& error) {
    std::fprintf(stderr, "benchmark failed: %s\n", error.what());
    return 1;
  }
}
