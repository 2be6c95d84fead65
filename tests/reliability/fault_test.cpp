// Injected I/O faults: for every call of one kind that one operation makes
// (open, write, sync, lock; or a disk that fills up after so many writes),
// the operation runs once with that call failing, in a child process. The
// library must never report success for a change that is not in the file
// afterwards, never crash (an exception out of a destructor would end the
// child with SIGABRT), report a failure with its log line or a clear
// exception, and leave a database that is intact and usable once the fault
// clears.
#include <gtest/gtest.h>
#include <json/value.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <functional>
#include <map>
#include <sstream>
#include <string>

#include "orvadevicedb/setup.h"
#include "orvadevicedb/userlist.h"
#include "support.h"
#include "support/fault_vfs.h"

namespace reliability {
namespace {

namespace fault = testsupport::fault_vfs;

enum class Outcome { kTrue, kFalse, kException };

struct Report {
  Outcome outcome = Outcome::kException;
  long calls = 0;
  long failed = 0;
  int log_lines = 0;
  std::string message;
  std::string status;  // how the child ended
};

// What the file holds afterwards, and whether the change is there.
struct Operation {
  const char* name;
  bool fresh_database;  // starts from no file at all (setup)
  std::function<bool(const std::string& account)> run;
  // True when the change of a successful run is in the file.
  std::function<bool(SqliteDb& db)> changed;
  // True when the file holds the state before the run.
  std::function<bool(SqliteDb& db)> unchanged;
};

const std::map<std::string, Row>& Seed() {
  static const std::map<std::string, Row> rows = {
      {"a", Row{"name a", "device a", 0, 0}},
      {"b", Row{"name b", "device b", 0, 0}},
      {"c", Row{"name c", "device c", 0, 0}},
  };
  return rows;
}

std::map<std::string, Row> Users(SqliteDb& db) {
  std::map<std::string, Row> rows;
  if (!db.ReadUsers(rows)) rows.clear();
  for (auto& row : rows) row.second.ctime = 0;  // set by the table, not compared
  return rows;
}

std::map<std::string, Row> SeedWith(const std::string& id, const Row& row) {
  std::map<std::string, Row> rows = Seed();
  rows[id] = row;
  return rows;
}

std::vector<Operation> Operations() {
  return {
      {"Create", false,
       [](const std::string& account) {
         return ORVALoginService::UserList(account).Create("new", "name new", "device new");
       },
       [](SqliteDb& db) {
         auto rows = Users(db);
         auto found = rows.find("new");
         if (found == rows.end()) return false;
         rows.erase(found);
         return rows == Seed();
       },
       [](SqliteDb& db) { return Users(db) == Seed(); }},
      {"Update", false,
       [](const std::string& account) {
         return ORVALoginService::UserList(account).Update("b", "name b2", "device b2", 42);
       },
       [](SqliteDb& db) {
         return Users(db) == SeedWith("b", Row{"name b2", "device b2", 0, 42});
       },
       [](SqliteDb& db) { return Users(db) == Seed(); }},
      {"DeleteAll", false,
       [](const std::string& account) { return ORVALoginService::UserList(account).DeleteAll(); },
       [](SqliteDb& db) {
         std::map<std::string, Row> rows;
         return db.ReadUsers(rows) && rows.empty();
       },
       [](SqliteDb& db) { return Users(db) == Seed(); }},
      {"SetupDB", true,
       [](const std::string& account) {
         return ORVALoginService::DBSetupHandler(account).SetupDB();
       },
       [](SqliteDb& db) {
         std::map<std::string, Row> rows;
         return db.Version() == 1 && db.ReadUsers(rows) && rows.empty();
       },
       [](SqliteDb& db) { return !db.ok() || db.Version() == -1; }},
  };
}

class FaultSweep : public ::testing::Test {
 protected:
  void SetUp() override {
    account_ = CurrentAccount();
    path_ = root_.DatabasePath(account_);
    ASSERT_TRUE(ORVALoginService::DBSetupHandler(account_).SetupDB())
        << syslog_capture::Describe(syslog_capture::Take());
    {
      SqliteDb db(path_, SqliteDb::kExisting);
      for (const auto& row : Seed()) {
        ASSERT_TRUE(db.TryExec("INSERT INTO user (id, name, device, mtime) VALUES ('" + row.first +
                               "', '" + row.second.name + "', '" + row.second.device + "', 0)"));
      }
    }
    ASSERT_TRUE(ReadFile(path_, seeded_));
  }

  // Puts the database back as it was seeded (or removes it).
  void Reset(bool fresh) {
    RemoveDatabase(path_);
    if (!fresh) {
      ASSERT_TRUE(WriteFile(path_, seeded_));
    }
  }

  // Runs `op` in a child with the fault armed and reports what happened.
  Report RunWithFault(const Operation& op, fault::Kind kind, long nth, bool sticky) {
    int fds[2];
    if (pipe(fds) != 0) return Report();
    const int status = RunInChild([&]() -> int {
      close(fds[0]);
      syslog_capture::Take();
      fault::Arm(kind, nth, sticky);
      std::string outcome, message;
      try {
        outcome = op.run(account_) ? "true" : "false";
      } catch (const std::exception& error) {
        outcome = "exception";
        message = error.what();
      }
      fault::Clear();
      std::ostringstream out;
      out << outcome << "\n"
          << fault::Calls() << "\n"
          << fault::Failed() << "\n"
          << syslog_capture::Take().size() << "\n"
          << message;
      const std::string text = out.str();
      return write(fds[1], text.data(), text.size()) == static_cast<ssize_t>(text.size()) ? 0 : 5;
    });
    close(fds[1]);
    std::string text;
    char buffer[4096];
    ssize_t n;
    while ((n = read(fds[0], buffer, sizeof buffer)) > 0)
      text.append(buffer, static_cast<size_t>(n));
    close(fds[0]);

    Report report;
    report.status = DescribeStatus(status);
    std::istringstream in(text);
    std::string outcome;
    if (std::getline(in, outcome)) {
      report.outcome = outcome == "true"    ? Outcome::kTrue
                       : outcome == "false" ? Outcome::kFalse
                                            : Outcome::kException;
      in >> report.calls >> report.failed >> report.log_lines;
      in.ignore(1);
      std::getline(in, report.message, '\0');
    }
    return report;
  }

  PreferenceRoot root_;
  std::string account_;
  std::string path_;
  std::string seeded_;
};

TEST_F(FaultSweep, EveryFaultPoint_NoFalseSuccessNoCrashDatabaseIntact) {
  const fault::Kind kinds[] = {fault::Kind::kOpen, fault::Kind::kWrite, fault::Kind::kSync,
                               fault::Kind::kLock, fault::Kind::kFullDisk};
  int points = 0, successes = 0, failures = 0, exceptions = 0;
  std::string per_operation;
  for (const Operation& op : Operations()) {
    int op_points = 0;
    for (fault::Kind kind : kinds) {
      // How many calls of this kind the operation makes without a fault.
      Reset(op.fresh_database);
      const Report clean = RunWithFault(op, kind, LONG_MAX, false);
      ASSERT_EQ(clean.status, "exit 0") << op.name;
      ASSERT_TRUE(clean.outcome == Outcome::kTrue)
          << op.name << " fails without a fault: " << clean.message;
      for (bool sticky : {false, true}) {
        if (kind == fault::Kind::kFullDisk && !sticky) continue;
        // The full disk takes from 0 to all of the writes; the others fail
        // each call in turn.
        const long first = kind == fault::Kind::kFullDisk ? 0 : 1;
        for (long nth = first; nth <= clean.calls; ++nth) {
          Reset(op.fresh_database);
          const Report report = RunWithFault(op, kind, nth, sticky);
          const std::string where = std::string(op.name) + ", " + fault::Name(kind) + " " +
                                    std::to_string(nth) + "/" + std::to_string(clean.calls) +
                                    (sticky ? " and after" : " only");
          ++points;
          ++op_points;
          ASSERT_EQ(report.status, "exit 0") << where << ": the operation crashed";
          {
            SqliteDb db(path_, SqliteDb::kExisting);
            const bool changed = db.ok() && op.changed(db);
            const bool unchanged = op.unchanged(db);
            if (report.outcome == Outcome::kTrue) {
              ++successes;
              EXPECT_TRUE(changed) << where << ": reported success, change not in the file";
            } else {
              report.outcome == Outcome::kFalse ? ++failures : ++exceptions;
              EXPECT_TRUE(changed || unchanged) << where << ": a failed change left part of itself";
            }
            if (report.outcome == Outcome::kFalse) {
              EXPECT_GE(report.log_lines, 1) << where << ": false without a log line";
            }
            if (report.outcome == Outcome::kException) {
              EXPECT_FALSE(report.message.empty()) << where << ": an exception without a message";
            }
            if (db.ok()) {
              EXPECT_EQ(db.IntegrityCheck(), "ok") << where;
            }
          }
          // Once the fault clears the database is usable: a setup reaches
          // version 1 and a change goes in.
          ASSERT_TRUE(ORVALoginService::DBSetupHandler(account_).SetupDB())
              << where << ": " << syslog_capture::Describe(syslog_capture::Take());
          ASSERT_TRUE(ORVALoginService::UserList(account_).Create("after", "n", "d"))
              << where << ": " << syslog_capture::Describe(syslog_capture::Take());
          SqliteDb after(path_, SqliteDb::kExisting);
          EXPECT_EQ(after.IntegrityCheck(), "ok") << where << " (after the fault cleared)";
          syslog_capture::Take();
          if (HasFailure()) return;
        }
      }
    }
    per_operation +=
        std::string(per_operation.empty() ? "" : ", ") + op.name + " " + std::to_string(op_points);
  }
  char text[300];
  std::snprintf(text, sizeof text,
                "%d fault points swept (%s): %d reported success with the change stored, "
                "%d false with a log line, %d exceptions; no crash, database intact after each",
                points, per_operation.c_str(), successes, failures, exceptions);
  ReportFigure("faults", text);
}

}  // namespace
}  // namespace reliability
