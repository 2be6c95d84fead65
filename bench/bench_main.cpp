// The benchmark: every operation of the library beside the same work done
// by hand on SQLite's C API and by SQLiteCpp, measured in one run.
//
// Each case runs as a Google Benchmark with a fixed number of iterations;
// the rounds interleave the contenders (their order turns from round to
// round) and the table shows the median of the rounds. Peak memory is taken
// in a fresh child process per measurement.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <json/json.h>
#include <pwd.h>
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
#include <functional>
#include <map>
#include <memory>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "contender.h"
#include "fixture.h"

namespace bench {
namespace {

struct Config {
  bool smoke = false;
  int rounds = 7;
  int op_iterations = 300;  // Create, GetUser, Update, Delete, empty session
  int setup_iterations = 40;
  int small_rows = 1000;
  int medium_rows = 10000;
  int large_rows = 100000;
  int list_iterations[3] = {100, 20, 3};
  int processes = 16;
  int process_ops = 60;  // per process, Create and GetUser in turn
  int memory_runs = 3;
  std::string json_path = "bench-results.json";
  std::string dir;
  bool keep = false;
  std::string only;  // a regular expression on case names
};

// ---------------------------------------------------------------- helpers

double Median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const size_t middle = values.size() / 2;
  return values.size() % 2 == 1 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

std::string CurrentAccount() {
  const struct passwd* entry = getpwuid(geteuid());
  if (entry == nullptr) throw std::runtime_error("the current user has no account entry");
  return entry->pw_name;
}

long ReadStatusKb(const char* field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  const size_t length = std::strlen(field);
  while (std::getline(status, line)) {
    if (line.compare(0, length, field) == 0 && line.size() > length && line[length] == ':') {
      return std::strtol(line.c_str() + length + 1, nullptr, 10);
    }
  }
  return -1;
}

std::string Format(const char* format, double value) {
  char text[64];
  std::snprintf(text, sizeof text, format, value);
  return text;
}

// ---------------------------------------------------------------- cases

enum TargetId { kSmall, kMedium, kLarge, kConcurrent, kSetup, kTargetCount };

struct Case {
  std::string name;  // also the Google Benchmark family name, without the contender
  TargetId target;
  int iterations;
  bool manual_time;
  std::function<void(benchmark::State&, Contender&, const Target&)> body;
};

void Fail(benchmark::State& state, const char* what) { state.SkipWithError(what); }

std::vector<Case> MakeCases(const Config& config) {
  std::vector<Case> cases;
  const int n = config.op_iterations;
  const int small = config.small_rows;
  const int large = config.large_rows;

  cases.push_back(
      {"Create", kSmall, n, false, [](benchmark::State& state, Contender& c, const Target& t) {
         RemoveAddedRows(t.path);
         int i = 0;
         for (auto _ : state) {
           if (!c.Create(AddedId(i++), "Created User", "device-created")) {
             return Fail(state, "Create failed");
           }
         }
       }});
  for (const int rows : {small, large}) {
    cases.push_back({"GetUser/" + std::to_string(rows), rows == small ? kSmall : kLarge, n, false,
                     [rows](benchmark::State& state, Contender& c, const Target&) {
                       int i = 0;
                       for (auto _ : state) {
                         const std::string id = BaseId(static_cast<int>((i++ * 7919L) % rows));
                         Json::Value entry;
                         if (!c.GetUser(id, entry) || entry["id"].asString() != id) {
                           return Fail(state, "GetUser failed");
                         }
                       }
                     }});
  }
  // SQLite leaves a page untouched when a row is rewritten with the bytes it
  // holds, so every update of the whole run writes an mtime not used before.
  auto next_mtime = std::make_shared<std::int64_t>(1000);
  cases.push_back(
      {"Update", kSmall, n, false,
       [small, next_mtime](benchmark::State& state, Contender& c, const Target&) {
         int i = 0;
         for (auto _ : state) {
           if (!c.Update(BaseId(i++ % small), "Renamed User", "device-renamed", ++*next_mtime)) {
             return Fail(state, "Update failed");
           }
         }
       }});
  cases.push_back(
      {"Delete", kSmall, n, false, [n](benchmark::State& state, Contender& c, const Target& t) {
         RemoveAddedRows(t.path);
         AddRows(t.path, n);
         int i = 0;
         for (auto _ : state) {
           if (!c.Delete(AddedId(i++))) return Fail(state, "Delete failed");
         }
       }});
  cases.push_back(
      {"EmptySession", kSmall, n, false, [](benchmark::State& state, Contender& c, const Target&) {
         for (auto _ : state) {
           if (!c.EmptySession()) return Fail(state, "empty session failed");
         }
       }});
  const int list_rows[3] = {small, config.medium_rows, large};
  const TargetId list_targets[3] = {kSmall, kMedium, kLarge};
  for (int k = 0; k < 3; ++k) {
    const int rows = list_rows[k];
    cases.push_back({"GetUserList/" + std::to_string(rows), list_targets[k],
                     config.list_iterations[k], false,
                     [rows](benchmark::State& state, Contender& c, const Target& t) {
                       RemoveAddedRows(t.path);
                       for (auto _ : state) {
                         Json::Value users;
                         const bool ok = c.GetUserList(users);
                         state.PauseTiming();  // the caller's value is not the operation's
                         const bool complete = ok && users.size() == static_cast<unsigned>(rows);
                         users = Json::Value();
                         state.ResumeTiming();
                         if (!complete) return Fail(state, "GetUserList failed");
                       }
                     }});
  }
  cases.push_back({"SetupDB", kSetup, config.setup_iterations, false,
                   [](benchmark::State& state, Contender& c, const Target& t) {
                     for (auto _ : state) {
                       state.PauseTiming();
                       RemoveDatabase(t.path);
                       state.ResumeTiming();
                       if (!c.SetupDB()) return Fail(state, "SetupDB failed");
                     }
                     if (CountRows(t.path) != 0) Fail(state, "SetupDB made no table");
                   }});
  const int processes = config.processes;
  const int ops = config.process_ops;
  cases.push_back(
      {"Concurrent/" + std::to_string(processes), kConcurrent, 1, true,
       [processes, ops, small](benchmark::State& state, Contender& c, const Target& t) {
         RemoveAddedRows(t.path);
         for (auto _ : state) {
           int gate[2];
           if (pipe(gate) != 0) return Fail(state, "pipe failed");
           std::vector<pid_t> children;
           for (int p = 0; p < processes; ++p) {
             const pid_t pid = fork();
             if (pid == 0) {
               close(gate[1]);
               char byte;
               (void)!read(gate[0], &byte, 1);  // end of file: start
               char id[32];
               for (int j = 0; j < ops; ++j) {
                 bool ok;
                 if (j % 2 == 0) {
                   std::snprintf(id, sizeof id, "xc%02d-%06d", p, j);
                   ok = c.Create(id, "Concurrent User", "device-concurrent");
                 } else {
                   Json::Value entry;
                   ok = c.GetUser(BaseId((p * 131 + j * 17) % small), entry);
                 }
                 if (!ok) _exit(1);
               }
               _exit(0);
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
             ok = waitpid(pid, &status, 0) == pid && WIFEXITED(status) &&
                  WEXITSTATUS(status) == 0 && ok;
           }
           const std::chrono::duration<double> wall = std::chrono::steady_clock::now() - start;
           state.SetIterationTime(wall.count());
           if (!ok) return Fail(state, "a concurrent process failed");
         }
         state.counters["ops"] = static_cast<double>(processes) * ops;
         if (CountRows(t.path) != small + static_cast<long>(processes) * (ops / 2 + ops % 2)) {
           Fail(state, "concurrent creates were lost");
         }
       }});
  return cases;
}

// ---------------------------------------------------------------- running

struct Sample {
  double micros;  // per iteration (per operation for the concurrent case)
  long iterations;
};

class Collector : public benchmark::BenchmarkReporter {
 public:
  bool ReportContext(const Context&) override { return true; }
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.run_type != Run::RT_Iteration) continue;
      if (run.error_occurred) {
        errors.push_back(current + ": " + run.error_message);
        continue;
      }
      double micros = run.GetAdjustedRealTime();
      const auto ops = run.counters.find("ops");
      if (ops != run.counters.end() && ops->second.value > 0) micros /= ops->second.value;
      samples[current].push_back({micros, static_cast<long>(run.iterations)});
      std::fprintf(stderr, "  %-32s %12.2f us\n", current.c_str(), micros);
    }
  }

  std::string current;
  std::map<std::string, std::vector<Sample>> samples;  // "<case>/<contender>"
  std::vector<std::string> errors;
};

std::string Key(const std::string& name, Kind kind) { return name + "/" + KindName(kind); }

// ---------------------------------------------------------------- memory

// In a fresh process: one GetUserList of the large table; prints the
// resident high-water mark before and after it, in kB.
int MemoryChild(int argc, char** argv) {
  if (argc != 6) return 2;
  const std::string kind = argv[2];
  const Target target{argv[3], argv[4], argv[5]};
  std::unique_ptr<Contender> contender;
  for (const Kind k : kKinds) {
    if (kind == KindName(k)) contender = MakeContender(k, target);
  }
  if (contender == nullptr) return 2;
  const long before = ReadStatusKb("VmHWM");
  Json::Value users;
  if (!contender->GetUserList(users)) return 1;
  const long after = ReadStatusKb("VmHWM");
  std::printf("%ld %ld %u\n", before, after, users.size());
  return 0;
}

struct MemorySample {
  long before_kb;
  long peak_kb;
};

bool MeasureMemory(Kind kind, const Target& target, long rows, MemorySample& sample) {
  int out[2];
  if (pipe(out) != 0) return false;
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(out[1], STDOUT_FILENO);
    close(out[0]);
    close(out[1]);
    const char* args[] = {
        "orvadevicedb_bench",   "--memory-child",    KindName(kind), target.root.c_str(),
        target.account.c_str(), target.path.c_str(), nullptr};
    execv("/proc/self/exe", const_cast<char* const*>(args));
    _exit(127);
  }
  close(out[1]);
  std::string text;
  char buffer[256];
  ssize_t got;
  while ((got = read(out[0], buffer, sizeof buffer)) > 0)
    text.append(buffer, static_cast<size_t>(got));
  close(out[0]);
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status) ||
      WEXITSTATUS(status) != 0) {
    return false;
  }
  long listed = 0;
  std::istringstream fields(text);
  fields >> sample.before_kb >> sample.peak_kb >> listed;
  return !fields.fail() && listed == rows;
}

// ---------------------------------------------------------------- report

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
  std::ostringstream text;
  long memory_kb = 0;
  {
    std::ifstream meminfo("/proc/meminfo");
    std::string key;
    meminfo >> key >> memory_kb;
  }
  text << cpu << ", " << sysconf(_SC_NPROCESSORS_ONLN) << " cores, " << memory_kb / (1024 * 1024)
       << " GiB; Linux " << name.release << "; SQLite " << sqlite3_libversion() << "; databases in "
       << dir;
  return text.str();
}

struct Line {
  std::string label;
  std::string unit;
  double library;
  double raw;
  double sqlitecpp;
  bool higher_is_better;
};

int Run(int argc, char** argv) {
  Config config;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    auto value = [&arg](const char* prefix) -> const char* {
      const size_t length = std::strlen(prefix);
      return arg.compare(0, length, prefix) == 0 ? arg.c_str() + length : nullptr;
    };
    if (arg == "--smoke") {
      config.smoke = true;
    } else if (arg == "--keep") {
      config.keep = true;
    } else if (const char* v = value("--json=")) {
      config.json_path = v;
    } else if (const char* v = value("--dir=")) {
      config.dir = v;
    } else if (const char* v = value("--only=")) {
      config.only = v;
    } else if (const char* v = value("--rounds=")) {
      config.rounds = std::max(1, std::atoi(v));
    } else {
      std::fprintf(stderr,
                   "usage: %s [--smoke] [--rounds=N] [--only=REGEX] [--json=FILE] [--dir=DIR] "
                   "[--keep] [Google Benchmark flags]\n",
                   argv[0]);
      return 2;
    }
  }
  if (config.smoke) {
    config.rounds = 1;
    config.op_iterations = 10;
    config.setup_iterations = 3;
    config.medium_rows = 2000;
    config.large_rows = 5000;
    config.list_iterations[0] = config.list_iterations[1] = config.list_iterations[2] = 2;
    config.process_ops = 6;
    config.memory_runs = 1;
  }

  bool remove_dir = false;
  if (config.dir.empty()) {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern =
        std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/orvadevicedb-bench-XXXXXX";
    if (mkdtemp(&pattern[0]) == nullptr) throw std::runtime_error("cannot make a work folder");
    config.dir = pattern;
    remove_dir = !config.keep;
  }

  const std::string account = CurrentAccount();
  std::fprintf(stderr, "preparing databases in %s\n", config.dir.c_str());
  Target targets[kTargetCount];
  targets[kSmall] = MakeTarget(config.dir + "/small", account, config.small_rows);
  targets[kMedium] = MakeTarget(config.dir + "/medium", account, config.medium_rows);
  targets[kLarge] = MakeTarget(config.dir + "/large", account, config.large_rows);
  targets[kConcurrent] = MakeTarget(config.dir + "/concurrent", account, config.small_rows);
  targets[kSetup] = MakeTarget(config.dir + "/setup", account, -1);

  std::map<std::pair<int, Kind>, std::unique_ptr<Contender>> contenders;
  for (int t = 0; t < kTargetCount; ++t) {
    for (const Kind kind : kKinds) contenders[{t, kind}] = MakeContender(kind, targets[t]);
  }

  std::vector<Case> cases = MakeCases(config);
  if (!config.only.empty()) {
    const std::regex only(config.only);
    cases.erase(std::remove_if(cases.begin(), cases.end(),
                               [&only](const Case& c) { return !std::regex_search(c.name, only); }),
                cases.end());
  }
  for (const Case& c : cases) {
    for (const Kind kind : kKinds) {
      Contender* contender = contenders[{c.target, kind}].get();
      const Target* target = &targets[c.target];
      auto body = c.body;
      benchmark::internal::Benchmark* b = benchmark::RegisterBenchmark(
          Key(c.name, kind).c_str(),
          [contender, target, body](benchmark::State& state) { body(state, *contender, *target); });
      b->Iterations(c.iterations)->Unit(benchmark::kMicrosecond);
      if (c.manual_time) {
        b->UseManualTime();
      } else {
        b->UseRealTime();
      }
    }
  }

  Collector collector;
  for (int round = 0; round < config.rounds; ++round) {
    std::fprintf(stderr, "round %d of %d\n", round + 1, config.rounds);
    for (size_t i = 0; i < cases.size(); ++i) {
      for (int k = 0; k < 3; ++k) {
        const Kind kind = kKinds[(k + round + i) % 3];
        collector.current = Key(cases[i].name, kind);
        benchmark::RunSpecifiedBenchmarks(&collector, "^" + collector.current + "/");
      }
    }
  }

  // Peak memory of the largest list, library and raw (and SQLiteCpp).
  std::map<Kind, std::vector<double>> peak_mb;
  std::map<Kind, std::vector<double>> growth_mb;
  const bool measure_memory =
      config.only.empty() || std::regex_search("Memory", std::regex(config.only));
  if (measure_memory) {
    for (int run = 0; run < config.memory_runs; ++run) {
      for (int k = 0; k < 3; ++k) {
        const Kind kind = kKinds[(k + run) % 3];
        MemorySample sample;
        if (!MeasureMemory(kind, targets[kLarge], config.large_rows, sample)) {
          collector.errors.push_back(std::string("memory of GetUserList/") + KindName(kind));
          continue;
        }
        peak_mb[kind].push_back(sample.peak_kb / 1024.0);
        growth_mb[kind].push_back((sample.peak_kb - sample.before_kb) / 1024.0);
        std::fprintf(stderr, "  %-32s %12.1f MB peak\n",
                     (std::string("Memory/") + KindName(kind)).c_str(), sample.peak_kb / 1024.0);
      }
    }
  }

  // The table.
  auto median = [&collector](const std::string& name, Kind kind) {
    std::vector<double> values;
    for (const Sample& s : collector.samples[Key(name, kind)]) values.push_back(s.micros);
    return Median(values);
  };
  std::vector<Line> lines;
  std::map<std::string, double> rows_of;
  for (const Case& c : cases) {
    const double lib = median(c.name, Kind::kLibrary);
    const double raw = median(c.name, Kind::kRaw);
    const double cpp = median(c.name, Kind::kSqliteCpp);
    if (c.name.rfind("GetUserList/", 0) == 0) {
      const double rows = std::atof(c.name.c_str() + std::strlen("GetUserList/"));
      lines.push_back({c.name + " (per row)", "ns/row", lib * 1000 / rows, raw * 1000 / rows,
                       cpp * 1000 / rows, false});
    } else if (c.name.rfind("Concurrent/", 0) == 0) {
      lines.push_back({c.name + " Create+GetUser", "ops/s", 1e6 / lib, 1e6 / raw, 1e6 / cpp, true});
    } else {
      lines.push_back({c.name, "us/op", lib, raw, cpp, false});
    }
  }
  if (measure_memory) {
    const std::string name = "GetUserList/" + std::to_string(config.large_rows);
    lines.push_back({name + " peak RSS", "MB", Median(peak_mb[Kind::kLibrary]),
                     Median(peak_mb[Kind::kRaw]), Median(peak_mb[Kind::kSqliteCpp]), false});
    lines.push_back({name + " RSS growth", "MB", Median(growth_mb[Kind::kLibrary]),
                     Median(growth_mb[Kind::kRaw]), Median(growth_mb[Kind::kSqliteCpp]), false});
  }

  const std::string machine = MachineDescription(config.dir);
  std::printf("\n%s\n", machine.c_str());
  std::printf("%d rounds, interleaved; medians. Ratios: library/raw, library/SQLiteCpp.\n\n",
              config.rounds);
  std::printf("| %-38s | %-6s | %12s | %12s | %12s | %9s | %9s |\n", "operation", "unit", "library",
              "raw", "SQLiteCpp", "lib/raw", "lib/cpp");
  std::printf("|%s|%s|%s|%s|%s|%s|%s|\n", std::string(40, '-').c_str(), std::string(8, '-').c_str(),
              std::string(14, '-').c_str(), std::string(14, '-').c_str(),
              std::string(14, '-').c_str(), std::string(11, '-').c_str(),
              std::string(11, '-').c_str());
  Json::Value json_lines(Json::arrayValue);
  for (const Line& line : lines) {
    const char* number = line.unit == "ops/s" ? "%12.0f" : "%12.2f";
    std::printf("| %-38s | %-6s | %s | %s | %s | %9.3f | %9.3f |\n", line.label.c_str(),
                line.unit.c_str(), Format(number, line.library).c_str(),
                Format(number, line.raw).c_str(), Format(number, line.sqlitecpp).c_str(),
                line.library / line.raw, line.library / line.sqlitecpp);
    Json::Value entry(Json::objectValue);
    entry["operation"] = line.label;
    entry["unit"] = line.unit;
    entry["library"] = line.library;
    entry["raw"] = line.raw;
    entry["sqlitecpp"] = line.sqlitecpp;
    entry["library_over_raw"] = line.library / line.raw;
    entry["library_over_sqlitecpp"] = line.library / line.sqlitecpp;
    entry["higher_is_better"] = line.higher_is_better;
    json_lines.append(entry);
  }
  const double get_small = median("GetUser/" + std::to_string(config.small_rows), Kind::kLibrary);
  const double get_large = median("GetUser/" + std::to_string(config.large_rows), Kind::kLibrary);
  if (get_small > 0 && get_large > 0) {
    std::printf("\nlibrary GetUser at %d rows / at %d rows: %.3f\n", config.large_rows,
                config.small_rows, get_large / get_small);
  }

  Json::Value report(Json::objectValue);
  report["machine"] = machine;
  report["smoke"] = config.smoke;
  report["rounds"] = config.rounds;
  report["table"] = json_lines;
  report["getuser_large_over_small_library"] = get_small > 0 ? get_large / get_small : 0.0;
  Json::Value samples(Json::objectValue);
  for (const auto& entry : collector.samples) {
    Json::Value list(Json::arrayValue);
    for (const Sample& s : entry.second) list.append(s.micros);
    samples[entry.first] = list;
  }
  report["samples_us"] = samples;
  Json::Value errors(Json::arrayValue);
  for (const std::string& e : collector.errors) errors.append(e);
  report["errors"] = errors;
  std::ofstream(config.json_path) << report << "\n";
  std::printf("\nfigures written to %s\n", config.json_path.c_str());

  if (remove_dir) {
    for (int t = 0; t < kTargetCount; ++t) {
      RemoveDatabase(targets[t].path);
      rmdir((targets[t].root + "/" + account).c_str());
      rmdir(targets[t].root.c_str());
    }
    rmdir(config.dir.c_str());
  }
  for (const std::string& e : collector.errors) std::fprintf(stderr, "error: %s\n", e.c_str());
  return collector.errors.empty() ? 0 : 1;
}

}  // namespace
}  // namespace bench

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "--memory-child") == 0) {
    return bench::MemoryChild(argc, argv);
  }
  benchmark::Initialize(&argc, argv);
  try {
    return bench::Run(argc, argv);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "benchmark failed: %s\n", error.what());
    return 1;
  }
}
