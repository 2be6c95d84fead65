// Load: many processes with several threads each work on one account's
// database at once. Every operation must succeed (a session waits for its
// turn rather than failing with "database is locked"), and the final table
// must be exactly what the acknowledged operations imply.
#include <gtest/gtest.h>
#include <json/value.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <exception>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "orvadevicedb/setup.h"
#include "orvadevicedb/userlist.h"
#include "support.h"

namespace reliability {
namespace {

// Forks worker processes that block on a shared pipe, releases them together, and has each run
// several threads of mixed calls through a UserList of its own. Each thread notes in a private map
// what its acknowledged calls imply; ids carry the process and thread numbers, so no two threads
// share a record. Forked memory is not shared, so each worker writes its results to a text report.
// The parent waits for the workers, merges the reports and compares them with the table, read over
// a direct SQLite connection.
constexpr int kDefaultProcesses = 16;
constexpr int kThreadsPerProcess = 4;
constexpr int kMinOperationsPerThread = 200;

// What one thread expects of its own records; no other thread touches them.
struct Expected {
  std::string name;
  std::string device;
  long long mtime;  // -1: the table's own (never updated)
};

// Filled by one thread and read only after that thread is joined, so it needs no lock.
struct ThreadResult {
  int operations = 0;
  double longest_wait = 0;
  std::vector<std::string> failures;
  std::map<std::string, Expected> records;
};

// The mix each thread cycles through: two creates and one delete in every
// eight operations, so the table grows while every kind of call is made.
enum class Op { kCreate, kGet, kUpdate, kList, kDelete };
// A full cycle leaves one record more: 200 operations are 25 cycles, so a thread with no failures
// ends with 25 records.
constexpr Op kMix[] = {Op::kCreate, Op::kGet, Op::kUpdate, Op::kCreate,
                       Op::kList,   Op::kGet, Op::kUpdate, Op::kDelete};

void RunThread(const std::string& account, int process, int thread, int operations,
               ThreadResult& result) {
  ORVALoginService::UserList list(account);
  std::deque<std::string> live;  // oldest first
  // A fixed seed per thread (process 3, thread 2 gives 302) repeats the same picks from run to
  // run; seeds stay distinct while a process has at most 100 threads.
  std::mt19937 random(static_cast<unsigned>(process * 100 + thread));
  int created = 0;
  // Keeps a thread's first five messages only, which bounds the report; a single one is enough to
  // fail the test.
  auto fail = [&](int index, const std::string& what) {
    if (result.failures.size() < 5) {
      result.failures.push_back("p" + std::to_string(process) + " t" + std::to_string(thread) +
                                " op " + std::to_string(index) + ": " + what);
    }
  };

  for (int i = 0; i < operations; ++i) {
    Op op = kMix[i % (sizeof kMix / sizeof kMix[0])];
    // Get, update and delete need a record to work on, so with none live they become a create; a
    // list is valid on an empty table.
    if (live.empty() && op != Op::kList) op = Op::kCreate;
    // The empty case avoids a modulo by zero. Only a create or a list can follow it, and neither
    // uses the pick.
    const std::string pick = live.empty() ? std::string() : live[random() % live.size()];
    const auto start = std::chrono::steady_clock::now();
    try {
      switch (op) {
        case Op::kCreate: {
          // The counter advances even when Create fails, so an id is never tried twice: p3-t1-0,
          // then p3-t1-1.
          const std::string id = "p" + std::to_string(process) + "-t" + std::to_string(thread) +
                                 "-" + std::to_string(created++);
          const Expected record{"name " + id, "device " + id, -1};
          // Recorded only once acknowledged, which keeps the keys of the expected records and the
          // ids in `live` the same.
          if (list.Create(id, record.name, record.device)) {
            result.records[id] = record;
            live.push_back(id);
          } else {
            fail(i, "Create returned false");
          }
          break;
        }
        case Op::kGet: {
          Json::Value entry;
          if (!list.GetUser(pick, entry)) {
            fail(i, "GetUser returned false for " + pick);
          } else if (entry["name"].asString() != result.records[pick].name ||
                     entry["device"].asString() != result.records[pick].device) {
            fail(i, "GetUser gave another record's values for " + pick);
          }
          break;
        }
        case Op::kUpdate: {
          Expected& record = result.records[pick];
          const std::string name = "renamed " + std::to_string(i) + " " + pick;
          const std::string device = "moved " + std::to_string(i);
          // The expectation changes only after a true result. The mtime is known in advance:
          // operation 2 stores 1002, which the final comparison checks.
          if (list.Update(pick, name, device, 1000 + i)) {
            record = Expected{name, device, 1000 + i};
          } else {
            fail(i, "Update returned false for " + pick);
          }
          break;
        }
        case Op::kList: {
          Json::Value users;
          if (!list.GetUserList(users)) {
            fail(i, "GetUserList returned false");
            // Leaves only the switch, so the operation is still timed and counted below.
            break;
          }
          std::map<std::string, std::string> names;
          for (const Json::Value& user : users)
            names[user["id"].asString()] = user["name"].asString();
          // The list also holds other threads' records, which change meanwhile, so only this
          // thread's own ids are looked up and extra entries are ignored.
          for (const std::string& id : live) {
            auto found = names.find(id);
            if (found == names.end() || found->second != result.records[id].name) {
              fail(i, "GetUserList lacks the acknowledged record " + id);
            }
          }
          break;
        }
        case Op::kDelete: {
          const std::string id = live.front();
          if (list.Delete(id)) {
            live.pop_front();
            result.records.erase(id);
          } else {
            fail(i, "Delete returned false for " + id);
          }
          break;
        }
      }
    } catch (const std::exception& error) {
      // An exception leaving a thread's function would terminate the whole worker; caught here, it
      // becomes one failure and the loop goes on.
      fail(i, std::string("exception: ") + error.what());
    }
    result.longest_wait = std::max(result.longest_wait, SecondsSince(start));
    // Failed operations count too, so the parent's total shows whether each thread ran its full
    // number.
    ++result.operations;
  }
}

// The number of worker processes: 16, or RELIABILITY_LOAD_PROCESSES (the
// ThreadSanitizer run uses fewer, as everything there runs ten times slower).
int Processes() {
  const char* text = std::getenv("RELIABILITY_LOAD_PROCESSES");
  const int processes = text != nullptr ? std::atoi(text) : kDefaultProcesses;
  // atoi gives 0 for text that is no number, so "abc", "0" and "-3" all fall back to 16.
  return processes > 0 ? processes : kDefaultProcesses;
}

// One worker process: waits for the start signal, runs its threads, and
// writes what they saw to `report`.
int RunProcess(const std::string& account, int process, int start_fd, int operations,
               const std::string& report) {
  char byte;
  // Nothing is ever written to the pipe: read blocks until the last write end is closed, then
  // returns 0. Only an interrupted read is retried.
  while (read(start_fd, &byte, 1) < 0 && errno == EINTR) {
  }
  // Sized before any thread starts and never resized, because the threads hold references to its
  // elements.
  std::vector<ThreadResult> results(kThreadsPerProcess);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreadsPerProcess; ++t) {
    threads.emplace_back(RunThread, account, process, t, operations, std::ref(results[t]));
  }
  for (std::thread& thread : threads) thread.join();

  std::ofstream out(report);
  for (const ThreadResult& result : results) {
    out << "ops " << result.operations << "\n";
    out << "wait " << result.longest_wait << "\n";
    for (const std::string& failure : result.failures) out << "fail " << failure << "\n";
    for (const auto& record : result.records) {
      // Tabs separate the fields because names and devices contain spaces; the ids and values made
      // above hold no tab or newline.
      out << "row " << record.first << "\t" << record.second.name << "\t" << record.second.device
          << "\t" << record.second.mtime << "\n";
    }
  }
  return out ? 0 : 1;
}

TEST(Load, ManyProcessesAndThreads_EveryOperationSucceedsAndTableMatches) {
  PreferenceRoot root;
  TempFolder reports;
  const std::string account = CurrentAccount();
  ASSERT_TRUE(ORVALoginService::DBSetupHandler(account).SetupDB())
      << syslog_capture::Describe(syslog_capture::Take());
  syslog_capture::Take();

  const int operations = kMinOperationsPerThread * Scale();
  const int kProcesses = Processes();
  int start_pipe[2];
  ASSERT_EQ(pipe(start_pipe), 0);
  std::vector<pid_t> children;
  for (int p = 0; p < kProcesses; ++p) {
    const std::string report = reports.path() + "/" + std::to_string(p);
    // Buffered output would otherwise be copied into the child and written twice.
    std::fflush(nullptr);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // While a child kept its own copy of the write end open, no worker would see the end of the
      // pipe.
      close(start_pipe[1]);
      // Stays the exit code if RunProcess throws, so the parent sees a failed worker.
      int code = 120;
      try {
        code = RunProcess(account, p, start_pipe[0], operations, report);
      } catch (...) {
      }
      // _exit flushes no stdio buffers, hence the flush. It also keeps the child from returning
      // into the test, whose temporary folders the parent still uses.
      std::fflush(nullptr);
      _exit(code);
    }
    children.push_back(pid);
  }
  close(start_pipe[0]);
  const auto start = std::chrono::steady_clock::now();
  close(start_pipe[1]);  // every worker sees the end of the pipe at once
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "worker " << pid << ": " << DescribeStatus(status);
  }
  const double seconds = SecondsSince(start);

  long long total = 0;
  double longest_wait = 0;
  std::vector<std::string> failures;
  std::map<std::string, Expected> expected;
  for (int p = 0; p < kProcesses; ++p) {
    // A missing report yields no lines, so the total below falls short and the test fails.
    std::ifstream in(reports.path() + "/" + std::to_string(p));
    std::string line;
    while (std::getline(in, line)) {
      if (line.rfind("ops ", 0) == 0) {
        total += std::stoll(line.substr(4));
      } else if (line.rfind("wait ", 0) == 0) {
        longest_wait = std::max(longest_wait, std::stod(line.substr(5)));
      } else if (line.rfind("fail ", 0) == 0) {
        failures.push_back(line.substr(5));
      } else if (line.rfind("row ", 0) == 0) {
        std::istringstream fields(line.substr(4));
        std::string id, name, device, mtime;
        std::getline(fields, id, '\t');
        std::getline(fields, name, '\t');
        std::getline(fields, device, '\t');
        std::getline(fields, mtime, '\t');
        expected[id] = Expected{name, device, std::stoll(mtime)};
      }
    }
  }

  // With the defaults and a scale of 1 this is 16 x 4 x 200 = 12800.
  EXPECT_EQ(total, static_cast<long long>(kProcesses) * kThreadsPerProcess * operations);
  EXPECT_TRUE(failures.empty()) << failures.size() << " failing operations, first: "
                                << (failures.empty() ? "" : failures.front());
  const std::vector<syslog_capture::Line> lines = syslog_capture::Take();
  EXPECT_TRUE(lines.empty()) << syslog_capture::Describe(lines);

  SqliteDb db(root.DatabasePath(account), SqliteDb::kExisting);
  ASSERT_TRUE(db.ok()) << db.error();
  EXPECT_EQ(db.IntegrityCheck(), "ok");
  std::map<std::string, Row> rows;
  ASSERT_TRUE(db.ReadUsers(rows)) << db.error();
  EXPECT_EQ(rows.size(), expected.size()) << "rows in the table against acknowledged records";
  int mismatches = 0;
  for (const auto& record : expected) {
    auto found = rows.find(record.first);
    // A record never updated has a time the test did not choose, so its mtime is not compared.
    const bool same = found != rows.end() && found->second.name == record.second.name &&
                      found->second.device == record.second.device &&
                      (record.second.mtime == -1 || found->second.mtime == record.second.mtime);
    // Details stop after five while the count goes on: seven mismatches give five messages and a
    // final count of 7.
    if (!same && ++mismatches <= 5) ADD_FAILURE() << "record " << record.first << " differs";
  }
  // The loop above cannot notice surplus rows, so this one looks the other way; both share the
  // limit of five messages.
  for (const auto& row : rows) {
    if (expected.count(row.first) == 0 && ++mismatches <= 5) {
      ADD_FAILURE() << "record " << row.first << " is stored but was deleted or never acknowledged";
    }
  }
  EXPECT_EQ(mismatches, 0);

  char text[256];
  std::snprintf(text, sizeof text,
                "%d processes x %d threads x %d operations = %lld in %.2f s: %.0f operations/s, "
                "longest wait %.3f s, %zu records at the end",
                kProcesses, kThreadsPerProcess, operations, total, seconds, total / seconds,
                longest_wait, rows.size());
  ReportFigure("load", text);
}

}  // namespace
}  // namespace reliability
