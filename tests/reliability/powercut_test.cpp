// Power cuts: the library's operations run in child processes on a VFS that
// keeps, for every file of the database's folder, its content at its last
// sync and the writes since (powercut_vfs.h). At the nth write, truncation,
// sync or delete, counted over all processes, the power goes: every process
// is killed there (or, in the second stop mode, sees every later call fail),
// and the folder is rewritten as the disk would hold it, with the writes
// since each file's last sync dropped or torn sector by sector. The database
// is then opened fresh with SQLite's default VFS and checked: it passes
// "PRAGMA integrity_check", holds no change that was reported as failed, and
// keeps every acknowledged change whose own session checkpointed the WAL
// into the database before returning. Acknowledged changes whose session was
// not the last one open (so its close did not checkpoint), or whose close's
// checkpoint the failing disk broke, may be lost; the test counts them.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "orvadevicedb/setup.h"
#include "orvadevicedb/userlist.h"
#include "powercut_vfs.h"
#include "support.h"

namespace reliability {
namespace {

// Before any session of the process opens, so that the query library's VFS
// wraps the power-cut one.
const bool kInstalled = (powercut::Install(), true);

constexpr int kWriters = 4;
constexpr int kMaxSteps = 16;
// Cut points of the run of several processes, for each stop mode and variant.
constexpr int kConcurrentCuts = 40;

enum class Kind { kCreate, kUpdate, kDelete, kDeleteAll, kSetup };
const char* Name(Kind kind) {
  switch (kind) {
    case Kind::kCreate:
      return "Create";
    case Kind::kUpdate:
      return "Update";
    case Kind::kDelete:
      return "Delete";
    case Kind::kDeleteAll:
      return "DeleteAll";
    case Kind::kSetup:
      return "SetupDB";
  }
  return "?";
}
constexpr Kind kKinds[] = {Kind::kCreate, Kind::kUpdate, Kind::kDelete, Kind::kDeleteAll,
                           Kind::kSetup};

// One operation of a child; `name` is unique to the step, so that a stored
// row tells which step wrote it.
struct Step {
  Kind kind;
  char id[24];
  char name[24];
};

Step MakeStep(Kind kind, const std::string& id, const std::string& name) {
  Step step{kind, {}, {}};
  std::snprintf(step.id, sizeof step.id, "%s", id.c_str());
  std::snprintf(step.name, sizeof step.name, "%s", name.c_str());
  return step;
}

enum Result { kNotStarted = 0, kRunning, kTrue, kFalse, kException };

// What became of a step, written by the child into memory it shares with the
// test.
struct Done {
  int result;
  powercut::Operation files;
  long long start;  // steady clock, nanoseconds
  long long end;
};

long long Now() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

bool Acknowledged(const Done& done) { return done.result == kTrue; }
bool Failed(const Done& done) { return done.result == kFalse || done.result == kException; }
// An acknowledged change that its own session checkpointed into the database.
bool Protected(const Done& done) {
  return Acknowledged(done) && done.files.wrote_wal && done.files.checkpointed;
}

bool Run(const std::string& account, const Step& step) {
  if (step.kind == Kind::kSetup) return ORVALoginService::DBSetupHandler(account).SetupDB();
  ORVALoginService::UserList list(account);
  switch (step.kind) {
    case Kind::kCreate:
      return list.Create(step.id, step.name, "device");
    case Kind::kUpdate:
      return list.Update(step.id, step.name, "device", 7);
    case Kind::kDelete:
      return list.Delete(step.id);
    case Kind::kDeleteAll:
      return list.DeleteAll();
    case Kind::kSetup:
      break;
  }
  return false;
}

// The steps and their outcomes, in memory shared with the children.
struct Board {
  int go;
  int steps[kWriters];
  Step plan[kWriters][kMaxSteps];
  Done done[kWriters][kMaxSteps];
};

Board* MapBoard() {
  void* memory =
      mmap(nullptr, sizeof(Board), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (memory == MAP_FAILED) throw std::runtime_error("cannot map the board");
  return static_cast<Board*>(memory);
}

// Runs writer `w`'s steps in a child; returns its pid.
pid_t StartWriter(Board* board, int w, const std::string& account) {
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid != 0) return pid;
  while (__atomic_load_n(&board->go, __ATOMIC_ACQUIRE) == 0) usleep(50);
  for (int k = 0; k < board->steps[w]; ++k) {
    Done& done = board->done[w][k];
    done.start = Now();
    done.result = kRunning;
    powercut::BeginOperation();
    int result = kException;
    try {
      result = Run(account, board->plan[w][k]) ? kTrue : kFalse;
    } catch (...) {
    }
    done.files = powercut::EndOperation();
    done.end = Now();
    __atomic_store_n(&done.result, result, __ATOMIC_RELEASE);
  }
  _exit(0);
}

// Lets the writers go and waits for them all (killing them after 60 s);
// false when one did not end as a writer may (exit 0, or SIGKILL at a cut).
bool RunWriters(Board* board, int writers, const std::string& account, std::string& problem) {
  std::vector<pid_t> pids;
  for (int w = 0; w < writers; ++w) pids.push_back(StartWriter(board, w, account));
  __atomic_store_n(&board->go, 1, __ATOMIC_RELEASE);
  const auto start = std::chrono::steady_clock::now();
  bool ok = true;
  for (pid_t pid : pids) {
    int status = 0;
    while (waitpid(pid, &status, WNOHANG) == 0) {
      if (SecondsSince(start) > 60) {
        for (pid_t other : pids) kill(other, SIGKILL);
        problem = "a writer hung";
      }
      usleep(200);
    }
    const bool expected = (WIFEXITED(status) && WEXITSTATUS(status) == 0) ||
                          (WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    if (!expected) {
      ok = false;
      problem = "a writer ended with " + DescribeStatus(status);
    }
  }
  return ok && problem.empty();
}

// The database as a fresh connection finds it.
struct State {
  bool exists = false;
  std::string integrity;
  long long version = -1;
  bool users_readable = false;
  std::map<std::string, Row> users;
};

State ReadState(const std::string& path) {
  State state;
  struct stat st;
  state.exists = stat(path.c_str(), &st) == 0;
  if (!state.exists) return state;
  SqliteDb db(path, SqliteDb::kExisting);
  state.integrity = db.ok() ? db.IntegrityCheck() : "cannot open: " + db.error();
  state.version = db.Version();
  state.users_readable = db.ReadUsers(state.users);
  for (auto& user : state.users) user.second.ctime = 0;  // set by the table
  return state;
}

std::string Describe(const State& state) {
  if (!state.exists) return "no database";
  std::ostringstream out;
  out << "integrity " << state.integrity << ", version " << state.version << ", users ";
  if (!state.users_readable) return out.str() + "unreadable";
  for (const auto& user : state.users) {
    out << user.first << "=(" << user.second.name << ", " << user.second.device << ", "
        << user.second.mtime << ") ";
  }
  return out.str();
}

// Removes every file of `folder` and copies those of `from` (the WAL index
// aside) into it.
void CopyFolder(const std::string& from, const std::string& folder) {
  RemoveDatabase(folder + "/loginservice.db");
  for (const char* suffix : {"", "-wal", "-journal"}) {
    std::string content;
    if (ReadFile(from + "/loginservice.db" + suffix, content)) {
      WriteFile(folder + "/loginservice.db" + suffix, content);
    }
  }
}

std::string Folder(const std::string& database) { return database.substr(0, database.rfind('/')); }

// The figures of one scenario.
struct Tally {
  int points = 0;
  std::map<std::string, int> in_flight;  // operation under way at the cut
  int acknowledged = 0;
  int protected_kept = 0;
  int unprotected = 0;
  int unprotected_lost = 0;
  int failed = 0;
  int no_database = 0;       // no file, or one without the tables
  int empty_database = 0;    // of those, a file without the tables
  powercut::CutStats files;  // summed over the cuts
};

void Add(const powercut::CutStats& cut, Tally& tally) {
  tally.files.files_with_pending += cut.files_with_pending;
  tally.files.sectors_dropped += cut.sectors_dropped;
  tally.files.sectors_kept += cut.sectors_kept;
  tally.files.sectors_between += cut.sectors_between;
}

// ---------------------------------------------------------------------------
// One process: one operation on a database of three records (or, for
// SetupDB, on no database at all), cut at each of its writes, truncations,
// syncs and deletes and once after it returned.

// A modification time not compared: Create sets the current time.
constexpr long long kAnyTime = -2;

std::map<std::string, Row> Seed() {
  return {
      {"a", Row{"name a", "device", 0, kAnyTime}},
      {"b", Row{"name b", "device", 0, kAnyTime}},
      {"c", Row{"name c", "device", 0, kAnyTime}},
  };
}

bool Same(const std::map<std::string, Row>& stored, const std::map<std::string, Row>& expected) {
  if (stored.size() != expected.size()) return false;
  for (const auto& row : expected) {
    const auto found = stored.find(row.first);
    if (found == stored.end() || found->second.name != row.second.name ||
        found->second.device != row.second.device ||
        (row.second.mtime != kAnyTime && found->second.mtime != row.second.mtime)) {
      return false;
    }
  }
  return true;
}

Step SoleStep(Kind kind) {
  switch (kind) {
    case Kind::kCreate:
      return MakeStep(kind, "new", "name new");
    case Kind::kUpdate:
      return MakeStep(kind, "b", "name b2");
    case Kind::kDelete:
      return MakeStep(kind, "c", "");
    case Kind::kDeleteAll:
    case Kind::kSetup:
      break;
  }
  return MakeStep(kind, "", "");
}

// The records once the step is done.
std::map<std::string, Row> After(Kind kind) {
  std::map<std::string, Row> rows = Seed();
  switch (kind) {
    case Kind::kCreate:
      rows["new"] = Row{"name new", "device", 0, kAnyTime};
      break;
    case Kind::kUpdate:
      rows["b"] = Row{"name b2", "device", 0, 7};
      break;
    case Kind::kDelete:
      rows.erase("c");
      break;
    case Kind::kDeleteAll:
    case Kind::kSetup:
      rows.clear();
      break;
  }
  return rows;
}

class PowerCut : public ::testing::Test {
 protected:
  void SetUp() override {
    account_ = CurrentAccount();
    board_ = MapBoard();
  }
  void TearDown() override { munmap(board_, sizeof(Board)); }

  // Runs the planned steps of `writers` children on the database at `path`
  // with the cut before event `cut_at` (0: after they all ended), and
  // rewrites the folder as the cut left it.
  void RunAndCut(const std::string& path, int writers, long cut_at, powercut::Stop stop,
                 powercut::Variant variant) {
    board_->go = 0;
    std::memset(board_->done, 0, sizeof board_->done);
    powercut::Start(Folder(path), cut_at, stop);
    std::string problem;
    const bool ended = RunWriters(board_, writers, account_, problem);
    const std::string applied = powercut::ApplyCut(variant, random_);
    ASSERT_TRUE(ended) << problem;
    ASSERT_EQ(applied, "");
  }

  // Counts the steps under way at the cut.
  void CountInFlight(int writers, Tally& tally) {
    const long long cut = powercut::CutTime();
    if (cut < 0) return;
    for (int w = 0; w < writers; ++w) {
      for (int k = 0; k < board_->steps[w]; ++k) {
        const Done& done = board_->done[w][k];
        if (done.result != kNotStarted && done.start <= cut &&
            (done.result == kRunning || done.end > cut)) {
          ++tally.in_flight[Name(board_->plan[w][k].kind)];
        }
      }
    }
  }

  std::string account_;
  Board* board_ = nullptr;
  std::mt19937 random_{20261224};
};

std::string Summary(const Tally& tally) {
  std::ostringstream out;
  out << tally.points << " cut points; under way at the cut:";
  for (const auto& entry : tally.in_flight) out << " " << entry.first << " " << entry.second;
  out << "; " << tally.acknowledged << " acknowledged changes (" << tally.protected_kept
      << " checkpointed by their session, all kept; " << tally.unprotected << " not checkpointed, "
      << tally.unprotected_lost << " of them lost), " << tally.failed
      << " reported failed (none stored), " << tally.no_database << " cuts left no database ("
      << tally.empty_database << " of them an empty file); " << tally.files.files_with_pending
      << " files with unsynced writes at the cut";
  if (tally.files.sectors_dropped + tally.files.sectors_kept + tally.files.sectors_between > 0) {
    out << " (their sectors: " << tally.files.sectors_dropped << " dropped, "
        << tally.files.sectors_kept << " kept, " << tally.files.sectors_between
        << " as of a write in between)";
  }
  out << "; integrity ok every time";
  return out.str();
}

TEST_F(PowerCut, OneProcess_EveryOperationCutAtEveryWriteAndSync) {
  PreferenceRoot root;
  const std::string path = root.DatabasePath(account_);
  // The seed: three records, the database closed (its WAL checkpointed).
  ASSERT_TRUE(ORVALoginService::DBSetupHandler(account_).SetupDB())
      << syslog_capture::Describe(syslog_capture::Take());
  {
    ORVALoginService::UserList list(account_);
    for (const auto& row : Seed()) ASSERT_TRUE(list.Create(row.first, row.second.name, "device"));
  }
  ASSERT_TRUE(Same(ReadState(path).users, Seed())) << Describe(ReadState(path));
  TempFolder seed;
  CopyFolder(Folder(path), seed.path());
  TempFolder empty;

  const auto start = std::chrono::steady_clock::now();
  std::map<std::string, Tally> tallies;
  Tally all;
  for (Kind kind : kKinds) {
    board_->steps[0] = 1;
    board_->plan[0][0] = SoleStep(kind);
    const bool setup = kind == Kind::kSetup;
    CopyFolder(setup ? empty.path() : seed.path(), Folder(path));
    // The calls an undisturbed run makes.
    RunAndCut(path, 1, 0, powercut::Stop::kKill, powercut::Variant::kDrop);
    if (HasFatalFailure()) return;
    const long events = powercut::Events();
    ASSERT_GT(events, 2) << Name(kind) << " made no writes";
    for (powercut::Stop stop : {powercut::Stop::kKill, powercut::Stop::kFail}) {
      for (powercut::Variant variant : {powercut::Variant::kDrop, powercut::Variant::kTorn}) {
        for (long cut_at = 1; cut_at <= events + 1; ++cut_at) {
          const std::string where = std::string(Name(kind)) + ", " + powercut::Name(stop) + ", " +
                                    powercut::Name(variant) + ", cut at " + std::to_string(cut_at) +
                                    " of " + std::to_string(events);
          CopyFolder(setup ? empty.path() : seed.path(), Folder(path));
          RunAndCut(path, 1, cut_at > events ? 0 : cut_at, stop, variant);
          if (HasFatalFailure()) return;
          Tally& tally = tallies[Name(kind)];
          ++tally.points;
          CountInFlight(1, tally);
          Add(powercut::LastCut(), tally);
          const Done& done = board_->done[0][0];
          const State state = ReadState(path);

          bool before, after;
          if (setup) {
            before = !state.exists ||
                     (state.integrity == "ok" && state.version == -1 && !state.users_readable);
            after =
                state.exists && state.version == 1 && state.users_readable && state.users.empty();
          } else {
            before = state.users_readable && Same(state.users, Seed());
            after = state.users_readable && Same(state.users, After(kind));
          }
          if (state.exists) {
            EXPECT_EQ(state.integrity, "ok") << where;
          }
          if (!state.exists || !state.users_readable) {
            ++tally.no_database;
            if (state.exists) ++tally.empty_database;
          }
          EXPECT_TRUE(before || after)
              << where << ": neither the state before nor after: " << Describe(state);
          if (Acknowledged(done)) {
            ++tally.acknowledged;
            // The only session: its close checkpoints, unless the disk failed under it.
            if (stop == powercut::Stop::kKill) {
              EXPECT_TRUE(Protected(done)) << where << ": the close did not checkpoint";
            }
            if (Protected(done)) {
              ++tally.protected_kept;
              EXPECT_TRUE(after) << where << ": an acknowledged change that its session "
                                 << "checkpointed is gone: " << Describe(state);
            } else {
              ++tally.unprotected;
              if (!after) ++tally.unprotected_lost;
            }
          }
          if (Failed(done)) {
            ++tally.failed;
            EXPECT_TRUE(before) << where
                                << ": a change reported as failed is stored: " << Describe(state);
          }
          if (setup) {
            // The next setup completes.
            ORVALoginService::DBSetupHandler handler(account_);
            EXPECT_TRUE(handler.SetupDB())
                << where << ": " << syslog_capture::Describe(syslog_capture::Take());
            EXPECT_EQ(ReadState(path).version, 1) << where;
          }
          syslog_capture::Take();
          if (HasFailure()) return;
        }
      }
    }
  }
  for (const auto& entry : tallies) {
    ReportFigure("power cut, one process, " + entry.first, Summary(entry.second));
    all.points += entry.second.points;
  }
  char text[120];
  std::snprintf(text, sizeof text, "%d cut points in %.1f s", all.points, SecondsSince(start));
  ReportFigure("power cut, one process", text);
}

// ---------------------------------------------------------------------------
// Several processes: four writers start together on no database; each sets it
// up, then creates, updates and deletes records of its own (and fails on
// purpose twice: a duplicate id, an id that is not there), and the first one
// empties the table half-way. Their sessions overlap, so most closes find
// another session open and leave the WAL as it is.

std::vector<Step> WriterPlan(int w) {
  const std::string p = "w" + std::to_string(w) + "-";
  auto name = [&](int k) { return p + "s" + std::to_string(k); };
  return {
      MakeStep(Kind::kSetup, "", ""),
      MakeStep(Kind::kCreate, p + "0", name(1)),
      MakeStep(Kind::kCreate, p + "1", name(2)),
      MakeStep(Kind::kUpdate, p + "0", name(3)),
      MakeStep(Kind::kCreate, p + "0", name(4)),  // fails: the id is taken
      MakeStep(Kind::kDelete, p + "1", ""),
      MakeStep(Kind::kUpdate, p + "9", name(6)),  // fails: no such id
      w == 0 ? MakeStep(Kind::kDeleteAll, "", "") : MakeStep(Kind::kCreate, p + "2", name(7)),
      MakeStep(Kind::kUpdate, p + "2", name(8)),
      MakeStep(Kind::kCreate, p + "3", name(9)),
      MakeStep(Kind::kDelete, p + "0", ""),
      MakeStep(Kind::kCreate, p + "0", name(11)),
  };
}

// One step of a writer with its outcome.
struct Entry {
  const Step* step;
  const Done* done;
};

// Checks the database after a cut of the concurrent run against what the
// writers were told; adds to `tally`. Returns the violations found.
std::vector<std::string> CheckConcurrent(const Board& board, const State& state, Tally& tally) {
  std::vector<std::string> problems;
  std::map<std::string, std::vector<Entry>> by_id;  // each writer's ids, in its order
  std::vector<Entry> delete_alls;
  std::map<std::string, Entry> by_name;
  bool setup_kept = false;
  for (int w = 0; w < kWriters; ++w) {
    for (int k = 0; k < board.steps[w]; ++k) {
      const Entry entry{&board.plan[w][k], &board.done[w][k]};
      const Done& done = *entry.done;
      if (Acknowledged(done) && done.files.wrote_wal) {
        ++tally.acknowledged;
        Protected(done) ? ++tally.protected_kept : ++tally.unprotected;
      }
      if (Failed(done)) ++tally.failed;
      switch (entry.step->kind) {
        case Kind::kSetup:
          setup_kept = setup_kept || Protected(done);
          break;
        case Kind::kDeleteAll:
          if (done.result != kNotStarted && !Failed(done)) delete_alls.push_back(entry);
          break;
        default:
          by_id[entry.step->id].push_back(entry);
          if (entry.step->name[0] != '\0') by_name[entry.step->name] = entry;
          break;
      }
    }
  }
  if (!state.exists || !state.users_readable) {
    ++tally.no_database;
    if (state.exists) ++tally.empty_database;
    if (setup_kept) problems.push_back("an acknowledged, checkpointed setup is gone");
  } else if (state.integrity != "ok") {
    problems.push_back("integrity check: " + state.integrity);
  }
  // A DeleteAll that may have come after `done` (it had not ended when
  // `done` began).
  auto erased_after = [&](const Done& done) {
    for (const Entry& all : delete_alls) {
      if (all.done->result == kRunning || all.done->end > done.start) return true;
    }
    return false;
  };
  for (const auto& user : state.users) {
    const auto found = by_name.find(user.second.name);
    if (found == by_name.end() || user.first != found->second.step->id) {
      problems.push_back("a row no writer wrote: " + user.first + "=" + user.second.name);
    } else if (Failed(*found->second.done)) {
      problems.push_back("a change reported as failed is stored: " + user.first + "=" +
                         user.second.name);
    }
  }
  for (const auto& id : by_id) {
    const std::vector<Entry>& steps = id.second;
    const auto stored = state.users.find(id.first);
    // The latest position (1 + index of a step, 0 before any) that explains
    // what is stored.
    std::size_t best = 0;
    for (std::size_t i = 0; i < steps.size(); ++i) {
      const Done& done = *steps[i].done;
      if (Failed(done) || done.result == kNotStarted) continue;
      const bool deletes = steps[i].step->kind == Kind::kDelete;
      if (stored != state.users.end() ? stored->second.name == std::string(steps[i].step->name)
                                      : (deletes || erased_after(done))) {
        best = i + 1;
      }
    }
    for (std::size_t i = 0; i < steps.size(); ++i) {
      const Done& done = *steps[i].done;
      if (!Acknowledged(done) || !done.files.wrote_wal || i + 1 <= best) continue;
      if (Protected(done)) {
        problems.push_back(std::string("an acknowledged, checkpointed ") +
                           Name(steps[i].step->kind) + " of " + id.first + " is gone");
      } else {
        ++tally.unprotected_lost;
      }
    }
  }
  // A row older than an acknowledged DeleteAll.
  for (const Entry& all : delete_alls) {
    if (!Acknowledged(*all.done) || !all.done->files.wrote_wal) continue;
    for (const auto& user : state.users) {
      const auto found = by_name.find(user.second.name);
      if (found == by_name.end()) continue;
      const Done& row = *found->second.done;
      if (row.result == kRunning || row.end >= all.done->start) continue;  // may be later
      if (Protected(*all.done)) {
        problems.push_back("an acknowledged, checkpointed DeleteAll left " + user.first);
      } else {
        ++tally.unprotected_lost;
      }
      break;
    }
  }
  return problems;
}

TEST_F(PowerCut, SeveralProcesses_CutAppliesToAllAtOnce) {
  PreferenceRoot root;
  const std::string path = root.DatabasePath(account_);
  ASSERT_TRUE(ORVALoginService::DBSetupHandler(account_).SetupDB())
      << syslog_capture::Describe(syslog_capture::Take());
  TempFolder empty;
  for (int w = 0; w < kWriters; ++w) {
    const std::vector<Step> plan = WriterPlan(w);
    ASSERT_LE(plan.size(), static_cast<std::size_t>(kMaxSteps));
    board_->steps[w] = static_cast<int>(plan.size());
    std::copy(plan.begin(), plan.end(), board_->plan[w]);
  }
  // The calls an undisturbed run makes, to spread the cuts over.
  CopyFolder(empty.path(), Folder(path));
  RunAndCut(path, kWriters, 0, powercut::Stop::kKill, powercut::Variant::kDrop);
  if (HasFatalFailure()) return;
  const long events = powercut::Events();
  ASSERT_GT(events, 20);

  const auto start = std::chrono::steady_clock::now();
  int points = 0;
  for (powercut::Stop stop : {powercut::Stop::kKill, powercut::Stop::kFail}) {
    for (powercut::Variant variant : {powercut::Variant::kDrop, powercut::Variant::kTorn}) {
      Tally tally;
      const int cuts = kConcurrentCuts * Scale();
      for (int i = 0; i < cuts; ++i) {
        const long cut_at = 1 + static_cast<long>(i) * events / cuts;
        const std::string where = std::string(powercut::Name(stop)) + ", " +
                                  powercut::Name(variant) + ", cut at " + std::to_string(cut_at) +
                                  " of about " + std::to_string(events);
        CopyFolder(empty.path(), Folder(path));
        RunAndCut(path, kWriters, cut_at, stop, variant);
        if (HasFatalFailure()) return;
        ++tally.points;
        ++points;
        CountInFlight(kWriters, tally);
        Add(powercut::LastCut(), tally);
        const State state = ReadState(path);
        for (const std::string& problem : CheckConcurrent(*board_, state, tally)) {
          ADD_FAILURE() << where << ": " << problem << "\n" << Describe(state);
        }
        // The database is usable again.
        EXPECT_TRUE(ORVALoginService::DBSetupHandler(account_).SetupDB())
            << where << ": " << syslog_capture::Describe(syslog_capture::Take());
        EXPECT_TRUE(ORVALoginService::UserList(account_).Create("after", "name", "device"))
            << where << ": " << syslog_capture::Describe(syslog_capture::Take());
        syslog_capture::Take();
        if (HasFailure()) return;
      }
      ReportFigure(std::string("power cut, ") + std::to_string(kWriters) + " processes, " +
                       powercut::Name(stop) + ", " + powercut::Name(variant),
                   Summary(tally));
    }
  }
  char text[160];
  std::snprintf(text, sizeof text, "%d cut points over about %ld calls in %.1f s", points, events,
                SecondsSince(start));
  ReportFigure(std::string("power cut, ") + std::to_string(kWriters) + " processes", text);
}

}  // namespace
}  // namespace reliability
