// The benchmark: every operation of the library beside the same work done
// by hand on SQLite's C API (with SQLite's defaults, and with the query
// library's file-level settings) and by SQLiteCpp, measured in one run.
//
// Every measurement is a process of its own: the run's main process makes
// the databases and resets them between measurements, and for each (case,
// contender, round) starts this program again (/proc/self/exe --job ...),
// which builds that one contender, does the case's untimed warm-up calls,
// times the case's calls and prints what it measured. So no contender runs
// in a process where another has worked: none pays for a hook that another
// installed (the query library's guard in front of the unix VFS's open(),
// which acts on every file of a database the library opened in that
// process) or finds the heap in the state another left it in.
//
// The rounds interleave the contenders (their order turns from case to case
// and round to round), and the table shows the median of the rounds. Beside
// the times, where valgrind is installed, the instructions of each call are
// counted once per (case, contender) by callgrind, in a job process whose
// collection is switched on only around the contender's calls.
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#if __has_include(<valgrind/callgrind.h>)
#include <valgrind/callgrind.h>
#define BENCH_TOGGLE_COLLECT() CALLGRIND_TOGGLE_COLLECT
#define BENCH_CAN_COUNT 1
#else
#define BENCH_TOGGLE_COLLECT() ((void)0)
#define BENCH_CAN_COUNT 0
#endif

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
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
  int op_warmup = 10;       // untimed calls before them, in the same process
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
  // Counting instructions under callgrind: "auto" counts when valgrind is
  // there (and not in a smoke run).
  enum class Count { kNo, kYes, kAuto } count = Count::kAuto;
  bool count_only = false;     // no timed rounds, no memory: the counts alone
  bool library_first = false;  // each job opens its database through the library first
  std::string callgrind_dir;   // empty: the callgrind files are not kept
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
    op_warmup = 1;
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
    "          [--instructions | --no-instructions | --instructions-only] [--callgrind-dir=DIR]\n"
    "          [--with-library-hooks] [--dir=DIR] [--keep] [--revision=TEXT]\n"
    "  --smoke              a short run that shows every case works (times mean nothing)\n"
    "  --only               the cases whose names match REGEX\n"
    "  --contenders         some of: library, raw, tuned, sqlitecpp (default: all)\n"
    "  --instructions       count each call's instructions with callgrind (default: when\n"
    "                       valgrind is installed, except in a smoke run)\n"
    "  --instructions-only  the counts alone: no timed rounds, no memory\n"
    "  --callgrind-dir      keep callgrind's files there (for callgrind_annotate)\n"
    "  --with-library-hooks each job first opens its database once through the library, as\n"
    "                       when all contenders shared one process (to show what that cost)\n"
    "  --dir, --keep        the work folder to use (left as it is), or keep the fresh one\n";

// Fills `options` from the command line. False, with the reason in `error`,
// for anything else.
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
    } else if (arg == "--instructions") {
      options.count = Options::Count::kYes;
    } else if (arg == "--no-instructions") {
      options.count = Options::Count::kNo;
    } else if (arg == "--instructions-only") {
      options.count = Options::Count::kYes;
      options.count_only = true;
    } else if (arg == "--with-library-hooks") {
      options.library_first = true;
    } else if (const char* v = value("--callgrind-dir=")) {
      options.callgrind_dir = v;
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

// True when `program` is found on the PATH.
bool OnPath(const std::string& program) {
  const char* path = std::getenv("PATH");
  std::stringstream folders(path != nullptr ? path : "");
  std::string folder;
  while (std::getline(folders, folder, ':')) {
    if (!folder.empty() && access((folder + "/" + program).c_str(), X_OK) == 0) return true;
  }
  return false;
}

// ---------------------------------------------------------------- jobs

// What a job process does: one operation of one contender, repeated.
enum class Operation {
  kCreate,
  kGetUser,
  kUpdate,
  kDelete,
  kEmptySession,
  kGetUserList,
  kSetupDB,
  kConcurrent,
  kMemory,
};

constexpr std::pair<Operation, const char*> kOperationNames[] = {
    {Operation::kCreate, "create"},      {Operation::kGetUser, "get-user"},
    {Operation::kUpdate, "update"},      {Operation::kDelete, "delete"},
    {Operation::kEmptySession, "empty"}, {Operation::kGetUserList, "list"},
    {Operation::kSetupDB, "setup"},      {Operation::kConcurrent, "concurrent"},
    {Operation::kMemory, "memory"},
};

const char* NameOf(Operation operation) {
  for (const auto& entry : kOperationNames) {
    if (entry.first == operation) return entry.second;
  }
  return "?";
}

bool OperationNamed(const std::string& name, Operation& operation) {
  for (const auto& entry : kOperationNames) {
    if (name == entry.second) {
      operation = entry.first;
      return true;
    }
  }
  return false;
}

// One job: everything its process needs, passed on its command line.
struct Job {
  Operation operation = Operation::kEmptySession;
  const ContenderInfo* contender = nullptr;
  Target target;
  int rows = 0;               // in the database when the job starts
  int iterations = 0;         // timed calls
  int warmup = 0;             // untimed calls before them
  long long first_mtime = 0;  // of the updates, one more each call
  int processes = 0;          // the concurrent case
  int process_ops = 0;
  bool collect = false;  // callgrind's collection on around each timed call
  // Before its calls, the job opens the database once through the library,
  // so that the query library's guard acts on the database's files in this
  // process whoever opens them (--with-library-hooks).
  bool library_first = false;

  std::vector<std::string> Arguments() const {
    return {"--job",
            NameOf(operation),
            contender->name,
            target.root,
            target.account,
            target.path,
            std::to_string(rows),
            std::to_string(iterations),
            std::to_string(warmup),
            std::to_string(first_mtime),
            std::to_string(processes),
            std::to_string(process_ops),
            collect ? "1" : "0",
            library_first ? "1" : "0"};
  }

  // From the arguments after "--job"; false when they do not make a job.
  bool Parse(int argc, char** argv) {
    if (argc != 13 || !OperationNamed(argv[0], operation)) return false;
    contender = FindContender(argv[1]);
    target = Target{argv[2], argv[3], argv[4]};
    rows = std::atoi(argv[5]);
    iterations = std::atoi(argv[6]);
    warmup = std::atoi(argv[7]);
    first_mtime = std::atoll(argv[8]);
    processes = std::atoi(argv[9]);
    process_ops = std::atoi(argv[10]);
    collect = std::strcmp(argv[11], "1") == 0;
    library_first = std::strcmp(argv[12], "1") == 0;
    return contender != nullptr && rows >= 0 && iterations >= 0 && warmup >= 0;
  }
};

// What a job measured, printed by its process as one line of "key=value".
struct Outcome {
  long ops = 0;        // timed calls (in the concurrent case: of all processes)
  double micros = 0;   // their wall time in all
  long faults = 0;     // minor page faults over the timed calls
  long before_kb = 0;  // memory: the resident high-water mark before the call
  long peak_kb = 0;    // and after it
  long listed = 0;     // memory: the rows the list held

  std::string Line() const {
    char line[256];
    std::snprintf(line, sizeof line,
                  "ops=%ld micros=%.3f faults=%ld before_kb=%ld peak_kb=%ld "
                  "listed=%ld\n",
                  ops, micros, faults, before_kb, peak_kb, listed);
    return line;
  }

  bool Parse(const std::string& text) {
    const std::string::size_type start = text.rfind("ops=");
    return start != std::string::npos &&
           std::sscanf(text.c_str() + start,
                       "ops=%ld micros=%lf faults=%ld before_kb=%ld peak_kb=%ld listed=%ld", &ops,
                       &micros, &faults, &before_kb, &peak_kb, &listed) == 6;
  }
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

long MinorFaults() {
  struct rusage usage {};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_minflt;
}

// A job process: the one contender, its calls, the outcome on standard
// output. Raises std::runtime_error when a call fails.
// Google Benchmark's reporter for a job: the job prints its own outcome
// line, from what Timed() collected.
class QuietReporter : public benchmark::BenchmarkReporter {
 public:
  bool ReportContext(const Context&) override { return true; }
  void ReportRuns(const std::vector<Run>&) override {}
};

class JobRunner {
 public:
  explicit JobRunner(const Job& job) : job_(job), contender_(job.contender->make(job.target)) {}

  Outcome Run() {
    if (job_.library_first && !FindContender("library")->make(job_.target)->EmptySession()) {
      throw std::runtime_error("the library's session failed");
    }
    switch (job_.operation) {
      case Operation::kCreate:
        Repeat("Create", [&](int i) {
          const std::string id = AddedId(i);
          return Timed([&] { return contender_->Create(id, "Created User", "device-created"); });
        });
        break;
      case Operation::kGetUser:
        Repeat("GetUser", [&](int i) {
          const std::string id = BaseId(static_cast<int>((i * 7919L) % job_.rows));
          Json::Value entry;
          return Timed([&] { return contender_->GetUser(id, entry); }) &&
                 entry["id"].asString() == id;
        });
        break;
      case Operation::kUpdate:
        // SQLite leaves a page untouched when a row is rewritten with the
        // bytes it holds, so every update of a run writes an mtime not used
        // before (the main process hands each job its own). The name and
        // device stay those the row was made with: the rows the lists read
        // are the same whatever ran before them.
        Repeat("Update", [&](int i) {
          const int row = i % job_.rows;
          const std::string id = BaseId(row);
          const std::string name = BaseName(row);
          const std::string device = BaseDevice(row);
          return Timed([&] { return contender_->Update(id, name, device, job_.first_mtime + i); });
        });
        break;
      case Operation::kDelete:
        Repeat("Delete", [&](int i) {
          const std::string id = AddedId(i);
          return Timed([&] { return contender_->Delete(id); });
        });
        break;
      case Operation::kEmptySession:
        Repeat("empty session",
               [&](int) { return Timed([&] { return contender_->EmptySession(); }); });
        break;
      case Operation::kGetUserList:
        Repeat("GetUserList", [&](int) {
          // The caller's value is destroyed after the clock stopped: that is
          // not the operation's work.
          Json::Value users;
          return Timed([&] { return contender_->GetUserList(users); }) &&
                 users.size() == static_cast<unsigned>(job_.rows);
        });
        break;
      case Operation::kSetupDB:
        Repeat("SetupDB", [&](int) {
          RemoveDatabase(job_.target.path);
          return Timed([&] { return contender_->SetupDB(); });
        });
        break;
      case Operation::kConcurrent:
        Concurrent();
        break;
      case Operation::kMemory:
        Memory();
        break;
    }
    return outcome_;
  }

 private:
  using Clock = std::chrono::steady_clock;

  // Calls `call(i)` for i from 0, the warm-up calls untimed, then the timed
  // ones; each must return true. `call` puts the contender's call itself
  // into Timed(). Google Benchmark runs the timed ones: a fixed number of
  // iterations, each timed by hand around the contender's call alone (its
  // manual time), so that what the loop does around the call (making the
  // next id) is not counted.
  template <typename Call>
  void Repeat(const char* what, const Call& call) {
    int i = 0;
    for (; i < job_.warmup; ++i) {
      if (!call(i)) throw std::runtime_error(std::string(what) + " failed");
    }
    if (job_.iterations <= 0) return;
    timing_ = true;
    faults_at_start_ = MinorFaults();
    bool failed = false;
    benchmark::RegisterBenchmark(what,
                                 [&](benchmark::State& state) {
                                   for (auto _ : state) {
                                     const double before = outcome_.micros;
                                     if (!call(i++)) {
                                       failed = true;
                                       state.SkipWithError("the call failed");
                                       break;
                                     }
                                     state.SetIterationTime((outcome_.micros - before) / 1e6);
                                   }
                                 })
        ->Iterations(job_.iterations)
        ->UseManualTime()
        ->Repetitions(1);
    QuietReporter quiet;
    benchmark::RunSpecifiedBenchmarks(&quiet);
    benchmark::ClearRegisteredBenchmarks();
    if (failed || outcome_.ops != job_.iterations) {
      throw std::runtime_error(std::string(what) + " failed");
    }
    outcome_.faults = MinorFaults() - faults_at_start_;
  }

  // The processes start together, each doing its operations, Create and
  // GetUser in turn; the time is from the start signal to the last exit.
  void Concurrent() {
    int gate[2];
    if (pipe(gate) != 0) throw std::runtime_error("pipe failed");
    std::vector<pid_t> children;
    for (int p = 0; p < job_.processes; ++p) {
      const pid_t pid = fork();
      if (pid == 0) {
        close(gate[1]);
        char byte;
        (void)!read(gate[0], &byte, 1);  // end of file: start
        _exit(RunConcurrentChild(p) ? 0 : 1);
      }
      if (pid < 0) break;
      children.push_back(pid);
    }
    close(gate[0]);
    const auto start = Clock::now();
    close(gate[1]);
    bool ok = children.size() == static_cast<size_t>(job_.processes);
    for (const pid_t pid : children) {
      int status = 0;
      ok = waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0 && ok;
    }
    const std::chrono::duration<double, std::micro> wall = Clock::now() - start;
    if (!ok) throw std::runtime_error("a concurrent process failed");
    outcome_.ops = static_cast<long>(job_.processes) * job_.process_ops;
    outcome_.micros = wall.count();
  }

  // One process of the concurrent case. Nothing raises out of it: a child
  // that unwound would run its parent's destructors.
  bool RunConcurrentChild(int process) noexcept {
    try {
      char id[32];
      for (int j = 0; j < job_.process_ops; ++j) {
        bool ok;
        if (j % 2 == 0) {
          std::snprintf(id, sizeof id, "xc%02d-%06d", process, j);
          ok = contender_->Create(id, "Concurrent User", "device-concurrent");
        } else {
          Json::Value entry;
          ok = contender_->GetUser(BaseId((process * 131 + j * 17) % job_.rows), entry);
        }
        if (!ok) return false;
      }
      return true;
    } catch (...) {
      return false;
    }
  }

  // One list in this fresh process, the resident high-water mark before
  // and after it.
  void Memory() {
    outcome_.before_kb = PeakResidentKb();
    Json::Value users;
    if (!contender_->GetUserList(users)) throw std::runtime_error("GetUserList failed");
    outcome_.peak_kb = PeakResidentKb();
    outcome_.listed = users.size();
  }

  // Runs `call`, the contender's call; past the warm-up on the clock (and,
  // when counting, with callgrind's collection on for exactly the call).
  template <typename Call>
  bool Timed(const Call& call) {
    if (!timing_) return call();
    const auto start = Clock::now();
    if (job_.collect) BENCH_TOGGLE_COLLECT();
    const bool ok = call();
    if (job_.collect) BENCH_TOGGLE_COLLECT();
    const std::chrono::duration<double, std::micro> took = Clock::now() - start;
    outcome_.micros += took.count();
    ++outcome_.ops;
    return ok;
  }

  const Job job_;
  std::unique_ptr<Contender> contender_;
  Outcome outcome_;
  bool timing_ = false;  // past the warm-up
  long faults_at_start_ = 0;
};

// The job process's main: 0 and the outcome line, or 1 and "error=..."
// (the first line of the reason).
int RunJob(int argc, char** argv) {
  Job job;
  if (!job.Parse(argc, argv)) {
    std::fprintf(stderr,
                 "a job takes: OPERATION CONTENDER ROOT ACCOUNT PATH ROWS ITERATIONS "
                 "WARMUP FIRST-MTIME PROCESSES PROCESS-OPS COLLECT LIBRARY-FIRST\n");
    return 2;
  }
  try {
    const Outcome outcome = JobRunner(job).Run();
    std::fputs(outcome.Line().c_str(), stdout);
    return 0;
  } catch (const std::exception& error) {
    std::printf("error=%s\n", error.what());
    return 1;
  }
}

// The path of this program, so that a job can be started under valgrind.
std::string ThisProgram() {
  char path[PATH_MAX];
  const ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
  if (length <= 0) throw std::runtime_error("cannot read /proc/self/exe");
  return std::string(path, static_cast<size_t>(length));
}

// Starts `command` with its standard output on a pipe, waits for it, and
// gives what it printed. False when it could not be started or did not exit
// with 0; `output` then holds what it printed all the same.
bool RunProcess(const std::vector<std::string>& command, std::string& output) {
  int out[2];
  if (pipe(out) != 0) return false;
  std::vector<char*> args;
  for (const std::string& arg : command) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(out[1], STDOUT_FILENO);
    close(out[0]);
    close(out[1]);
    execvp(args[0], args.data());
    _exit(127);
  }
  close(out[1]);
  char buffer[4096];
  ssize_t got;
  while ((got = read(out[0], buffer, sizeof buffer)) > 0 || (got < 0 && errno == EINTR)) {
    if (got > 0) output.append(buffer, static_cast<size_t>(got));
  }
  close(out[0]);
  int status = 0;
  return pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) &&
         WEXITSTATUS(status) == 0;
}

// The events callgrind collected, from the "totals:" (or "summary:") line of
// its file; -1 when there is none.
long long CallgrindTotal(const std::string& file) {
  std::ifstream in(file);
  std::string line;
  long long total = -1;
  while (std::getline(in, line)) {
    if (line.rfind("totals:", 0) == 0) {
      total = std::atoll(line.c_str() + 7);
    } else if (line.rfind("summary:", 0) == 0 && total < 0) {
      total = std::atoll(line.c_str() + 8);
    }
  }
  return total;
}

// ---------------------------------------------------------------- cases

// The databases of the run: each case works on one of them.
enum class Database { kSmall, kMedium, kLarge, kConcurrent, kSetup };

struct Case : CaseReport {
  Database database;
  Operation operation;
  int iterations;  // timed calls per measurement (memory: measurements)
  int warmup;      // untimed calls before them
  // The same when counting instructions (0 iterations: not counted).
  int count_iterations;
  int count_warmup;
};

// The goals the library's ratios are held to: against raw SQLite with its
// defaults, no operation slower; against "tuned" (the file-level settings of
// the library's connections), a write within 5 %, a read within 10 %; the
// peak memory of a list within 5 % of both.
const Goal kRawGoal{"raw", 1.00, false};
const Goal kTunedWriteGoal{"tuned", 1.05, false};
const Goal kTunedReadGoal{"tuned", 1.10, false};
const Goal kRawMemoryGoal{"raw", 1.05, false};
const Goal kTunedMemoryGoal{"tuned", 1.05, false};
const Goal kConcurrentGoal{"raw", 1.3, true};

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

// The load averages over 1, 5 and 15 minutes, as /proc/loadavg gives them.
std::string LoadAverage() {
  std::ifstream in("/proc/loadavg");
  std::string one, five, fifteen;
  in >> one >> five >> fifteen;
  return in ? one + " " + five + " " + fifteen : std::string("unknown");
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
        load_at_start_(LoadAverage()),
        program_(ThisProgram()),
        folder_(options.dir, options.keep),
        stats_(options.contenders),
        cases_(MakeCases()) {}

  // The whole run; 0 when every case of every contender worked.
  int Run() {
    const bool count = WillCount();
    PrepareDatabases();
    if (!options_.count_only) {
      RunRounds();
      MeasureMemory();
    }
    if (count) CountInstructions();
    if (options_.count_only) {
      PrintCounts();
    } else {
      ReportResults();
    }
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
    const Options& o = options_;
    const std::vector<Goal> write{kRawGoal, kTunedWriteGoal};
    const std::vector<Goal> read{kRawGoal, kTunedReadGoal};
    const std::regex only(o.only);
    std::vector<Case> cases;
    auto add = [&](const std::string& name, Database database, Operation operation, Report report,
                   int iterations, int warmup, int count_iterations, int count_warmup,
                   const std::vector<Goal>& goals) {
      if (!o.only.empty() && !std::regex_search(name, only)) return;
      const int rows = std::max(0, PlaceOf(database).rows);
      cases.push_back({{name, rows, report, goals},
                       database,
                       operation,
                       iterations,
                       warmup,
                       std::min(iterations, count_iterations),
                       std::min(warmup, count_warmup)});
    };
    const std::string small = std::to_string(o.small_rows);
    const std::string medium = std::to_string(o.medium_rows);
    const std::string large = std::to_string(o.large_rows);
    const int n = o.op_iterations;
    const int w = o.op_warmup;
    const Report op = Report::kPerOperation;
    const Report row = Report::kPerRow;
    add("Create", Database::kSmall, Operation::kCreate, op, n, w, 50, 5, write);
    add("GetUser/" + small, Database::kSmall, Operation::kGetUser, op, n, w, 50, 5, read);
    add("GetUser/" + large, Database::kLarge, Operation::kGetUser, op, n, w, 50, 5, read);
    add("Update", Database::kSmall, Operation::kUpdate, op, n, w, 50, 5, write);
    add("Delete", Database::kSmall, Operation::kDelete, op, n, w, 50, 5, write);
    add("EmptySession", Database::kSmall, Operation::kEmptySession, op, n, w, 50, 5, read);
    add("GetUserList/" + small, Database::kSmall, Operation::kGetUserList, row,
        o.small_list_iterations, 1, 5, 1, read);
    add("GetUserList/" + medium, Database::kMedium, Operation::kGetUserList, row,
        o.medium_list_iterations, 1, 2, 1, read);
    // Not counted: under callgrind the library's list of the large table
    // runs past the query library's 10-second statement deadline (the
    // statement's clock runs while the rows are converted) and is
    // interrupted.
    add("GetUserList/" + large, Database::kLarge, Operation::kGetUserList, row,
        o.large_list_iterations, 1, 0, 0, read);
    add("SetupDB", Database::kSetup, Operation::kSetupDB, op, o.setup_iterations, 2, 10, 1,
        {kRawGoal, kTunedWriteGoal});
    add("Concurrent/" + std::to_string(o.processes), Database::kConcurrent, Operation::kConcurrent,
        Report::kThroughput, 1, 0, 0, 0, {kConcurrentGoal});
    add("Memory/GetUserList/" + large, Database::kLarge, Operation::kMemory, Report::kPeakMemory,
        o.memory_runs, 0, 0, 0, {kRawMemoryGoal, kTunedMemoryGoal});
    return cases;
  }

  bool WillCount() {
    switch (options_.count) {
      case Options::Count::kNo:
        return false;
      case Options::Count::kAuto:
        if (options_.smoke) return false;
        break;
      case Options::Count::kYes:
        break;
    }
    if (!BENCH_CAN_COUNT) {
      stats_.AddNote("instructions not counted: built without valgrind's callgrind.h");
      return false;
    }
    if (!OnPath("valgrind")) {
      stats_.AddNote("instructions not counted: no valgrind on the PATH");
      if (options_.count == Options::Count::kYes) stats_.AddError("valgrind is needed");
      return false;
    }
    return true;
  }

  // ---- the steps of the run

  // Makes the databases the chosen cases use.
  void PrepareDatabases() {
    const std::string account = CurrentAccount();
    std::fprintf(stderr, "preparing databases in %s\n", folder_.path().c_str());
    for (const Case& c : cases_) {
      if (targets_.count(c.database) != 0) continue;
      const DatabasePlace place = PlaceOf(c.database);
      targets_[c.database] = MakeTarget(folder_.path() + "/" + place.folder, account, place.rows);
    }
  }

  // Runs every timed case of every contender once per round, each in a
  // process of its own, the contenders' order turning from case to case
  // and round to round.
  void RunRounds() {
    const size_t count = options_.contenders.size();
    for (int round = 0; round < options_.rounds; ++round) {
      std::fprintf(stderr, "round %d of %d\n", round + 1, options_.rounds);
      for (size_t i = 0; i < cases_.size(); ++i) {
        const Case& c = cases_[i];
        if (c.report == Report::kPeakMemory) continue;
        for (size_t k = 0; k < count; ++k) {
          const ContenderInfo& info = *options_.contenders[(k + round + i) % count];
          Outcome outcome;
          if (!Measure(c, info, c.iterations, c.warmup, false, outcome)) continue;
          const double per_op = outcome.micros / static_cast<double>(outcome.ops);
          stats_.AddTime(c.name, info, per_op);
          stats_.AddFaults(c.name, info, static_cast<double>(outcome.faults) / outcome.ops);
          std::fprintf(stderr, "  %-36s %12.2f us %10.1f faults/op\n",
                       SampleKey(c.name, info).c_str(), per_op,
                       static_cast<double>(outcome.faults) / outcome.ops);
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
          Outcome outcome;
          if (!Measure(c, info, 1, 0, false, outcome)) continue;
          if (outcome.listed != c.rows) {
            stats_.AddError(SampleKey(c.name, info) + ": the list held " +
                            std::to_string(outcome.listed) + " rows");
            continue;
          }
          stats_.AddMemory(c.name, info, outcome.before_kb, outcome.peak_kb);
          std::fprintf(stderr, "  %-36s %12.1f MB peak\n", SampleKey(c.name, info).c_str(),
                       outcome.peak_kb / 1024.0);
        }
      }
    }
  }

  // Each timed case once per contender under callgrind: the instructions of
  // the contender's calls (and of nothing else), per call.
  void CountInstructions() {
    std::string dir = options_.callgrind_dir;
    if (dir.empty()) dir = folder_.path() + "/callgrind";
    std::error_code failed;
    std::filesystem::create_directories(dir, failed);
    if (failed) {
      stats_.AddError("cannot make " + dir + ": " + failed.message());
      return;
    }
    std::fprintf(stderr, "counting instructions (callgrind files in %s)\n", dir.c_str());
    for (const Case& c : cases_) {
      if (c.count_iterations <= 0) continue;
      for (const ContenderInfo* info : options_.contenders) {
        std::string file = c.name + "." + info->name + ".callgrind";
        std::replace(file.begin(), file.end(), '/', '_');
        file = dir + "/" + file;
        Outcome outcome;
        if (!Measure(c, *info, c.count_iterations, c.count_warmup, true, outcome, file)) continue;
        const long long total = CallgrindTotal(file);
        if (total < 0) {
          stats_.AddError(SampleKey(c.name, *info) + ": no totals in " + file);
          continue;
        }
        const double per_op = static_cast<double>(total) / outcome.ops;
        stats_.AddInstructions(c.name, *info, per_op, outcome.ops);
        std::fprintf(stderr, "  %-36s %14.0f instructions/op (%ld calls)\n",
                     SampleKey(c.name, *info).c_str(), per_op, outcome.ops);
      }
    }
  }

  // Prepares the case's database for a job, starts the job (under callgrind
  // when `callgrind_file` is given), and checks what it left. False, with
  // the error recorded, when anything failed.
  bool Measure(const Case& c, const ContenderInfo& info, int iterations, int warmup, bool collect,
               Outcome& outcome, const std::string& callgrind_file = std::string()) {
    const Target& target = targets_.at(c.database);
    const std::string key = SampleKey(c.name, info);
    Job job;
    job.operation = c.operation;
    job.contender = &info;
    job.target = target;
    job.rows = c.rows;
    job.iterations = iterations;
    job.warmup = warmup;
    job.processes = options_.processes;
    job.process_ops = options_.process_ops;
    job.collect = collect;
    job.library_first = options_.library_first;
    try {
      switch (c.operation) {
        case Operation::kCreate:
        case Operation::kGetUserList:
        case Operation::kConcurrent:
          RemoveAddedRows(target.path);
          break;
        case Operation::kDelete:
          RemoveAddedRows(target.path);
          AddRows(target.path, warmup + iterations);
          break;
        case Operation::kUpdate:
          job.first_mtime = next_mtime_;
          next_mtime_ += warmup + iterations;
          break;
        default:
          break;
      }
    } catch (const std::exception& error) {
      stats_.AddError(key + ": preparing the database: " + error.what());
      return false;
    }
    std::vector<std::string> command;
    if (!callgrind_file.empty()) {
      command = {"valgrind", "-q", "--tool=callgrind", "--collect-atstart=no",
                 "--callgrind-out-file=" + callgrind_file};
    }
    command.push_back(program_);
    const std::vector<std::string> arguments = job.Arguments();
    command.insert(command.end(), arguments.begin(), arguments.end());
    std::string output;
    const bool exited = RunProcess(command, output);
    if (!exited || !outcome.Parse(output)) {
      const std::string::size_type error = output.find("error=");
      stats_.AddError(
          key + ": the measuring process failed" +
          (error != std::string::npos ? ": " + output.substr(error + 6) : std::string()));
      return false;
    }
    if (c.report != Report::kPeakMemory && outcome.ops <= 0) {
      stats_.AddError(key + ": no call was measured");
      return false;
    }
    try {
      if (c.operation == Operation::kSetupDB && CountRows(target.path) != 0) {
        stats_.AddError(key + ": SetupDB made no table");
        return false;
      }
      if (c.operation == Operation::kConcurrent &&
          CountRows(target.path) != c.rows + static_cast<long>(job.processes) *
                                                 (job.process_ops / 2 + job.process_ops % 2)) {
        stats_.AddError(key + ": concurrent creates were lost");
        return false;
      }
    } catch (const std::exception& error) {
      stats_.AddError(key + ": checking the database: " + error.what());
      return false;
    }
    return true;
  }

  // The table on standard output, the figures as JSON.
  void ReportResults() {
    const RunInfo run{MachineDescription(folder_.path()),
                      load_at_start_,
                      LoadAverage(),
                      UtcNow(),
                      options_.revision,
                      options_.rounds,
                      options_.smoke};
    const std::vector<CaseReport> reports(cases_.begin(), cases_.end());
    stats_.PrintReport(stdout, run, reports);
    if (stats_.WriteJson(options_.json_path, run, reports)) {
      std::printf("\nfigures written to %s\n", options_.json_path.c_str());
    } else {
      stats_.AddError("cannot write " + options_.json_path);
    }
  }

  // --instructions-only: one line per (case, contender).
  void PrintCounts() {
    const RunInfo run{MachineDescription(folder_.path()),
                      load_at_start_,
                      LoadAverage(),
                      UtcNow(),
                      options_.revision,
                      0,
                      options_.smoke};
    const std::vector<CaseReport> reports(cases_.begin(), cases_.end());
    stats_.PrintCounts(stdout, reports);
    if (!stats_.WriteJson(options_.json_path, run, reports)) {
      stats_.AddError("cannot write " + options_.json_path);
    }
  }

  const Options options_;
  const std::string load_at_start_;
  const std::string program_;
  const WorkFolder folder_;
  Stats stats_;
  const std::vector<Case> cases_;
  std::map<Database, Target> targets_;
  long long next_mtime_ = 1000;  // the next mtime an update writes
};

}  // namespace
}  // namespace bench

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "--job") == 0) return bench::RunJob(argc - 2, argv + 2);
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
