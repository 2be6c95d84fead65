// A database file that is not a database of ours: random bytes, a truncated
// copy, a file written by a newer schema version. Every operation fails
// cleanly (false with its log line, or an exception that says what is
// wrong), nothing crashes, and SetupDB never overwrites a file it cannot
// read.
#include <gtest/gtest.h>
#include <json/value.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "orvadevicedb/setup.h"
#include "orvadevicedb/userlist.h"
#include "support.h"

namespace reliability {
namespace {

enum class Kind { kRandomBytes, kTruncatedCopy, kNewerSchema, kForeignDatabase };

struct Case {
  const char* name;
  Kind kind;
  // Operations whose documented result on such a file is success: a newer
  // version runs no handler, and its table "user" can still be emptied; a
  // file without our tables gets them (its own tables stay).
  std::vector<std::string> may_succeed;
};

// Fills `path` as the case says, from the intact database `intact`.
void MakeDamaged(const Case& c, const std::string& intact, const std::string& path) {
  std::string bytes;
  switch (c.kind) {
    case Kind::kRandomBytes: {
      std::mt19937 random(5);
      for (int i = 0; i < 64 * 1024; ++i) bytes += static_cast<char>(random());
      break;
    }
    case Kind::kTruncatedCopy:
      ASSERT_TRUE(ReadFile(intact, bytes));
      bytes.resize(bytes.size() / 2 + 100);  // cut inside a page
      break;
    case Kind::kNewerSchema:
    case Kind::kForeignDatabase: {
      ASSERT_TRUE(ReadFile(intact, bytes));
      break;
    }
  }
  ASSERT_TRUE(WriteFile(path, bytes));
  if (c.kind == Kind::kNewerSchema) {
    // A later version that renamed the record's columns.
    SqliteDb db(path, SqliteDb::kExisting);
    ASSERT_TRUE(
        db.TryExec("UPDATE config SET value = 2 WHERE key = 'version';"
                   "ALTER TABLE user RENAME COLUMN id TO key;"
                   "ALTER TABLE user RENAME COLUMN name TO label;"))
        << db.error();
  }
  if (c.kind == Kind::kForeignDatabase) {
    // Another program's SQLite file: no table of ours at all.
    SqliteDb db(path, SqliteDb::kExisting);
    ASSERT_TRUE(
        db.TryExec("DROP TABLE user; DROP TABLE config;"
                   "CREATE TABLE notes (body TEXT); INSERT INTO notes VALUES ('keep me');"))
        << db.error();
  }
}

class DamagedTest : public ::testing::TestWithParam<Case> {};

TEST_P(DamagedTest, EveryOperationFailsCleanlyAndSetupKeepsTheFile) {
  PreferenceRoot root;
  const std::string account = CurrentAccount();
  const std::string path = root.DatabasePath(account);
  ASSERT_TRUE(ORVALoginService::DBSetupHandler(account).SetupDB());
  {
    ORVALoginService::UserList list(account);
    for (int i = 0; i < 300; ++i) {
      ASSERT_TRUE(list.Create("id" + std::to_string(i), std::string(200, 'n'), "device"));
    }
  }
  TempFolder spare;
  const std::string intact = spare.path() + "/intact.db";
  {
    std::string bytes;
    ASSERT_TRUE(ReadFile(path, bytes));  // the WAL is folded in once all sessions closed
    ASSERT_TRUE(WriteFile(intact, bytes));
  }
  RemoveDatabase(path);
  MakeDamaged(GetParam(), intact, path);
  std::string before;
  ASSERT_TRUE(ReadFile(path, before));
  syslog_capture::Take();

  ORVALoginService::UserList list(account);
  struct Operation {
    const char* name;
    std::function<bool()> run;
  };
  Json::Value users, entry;
  const std::vector<Operation> operations = {
      {"SetupDB", [&] { return ORVALoginService::DBSetupHandler(account).SetupDB(); }},
      {"GetUserList", [&] { return list.GetUserList(users) && users.size() > 0; }},
      {"GetUser", [&] { return list.GetUser("id1", entry); }},
      {"Create", [&] { return list.Create("new", "name", "device"); }},
      {"Update", [&] { return list.Update("id1", "name", "device", 1); }},
      {"Delete", [&] { return list.Delete("id2"); }},
      {"DeleteAll", [&] { return list.DeleteAll(); }},
  };
  std::string outcomes;
  for (const Operation& op : operations) {
    std::string outcome;
    try {
      outcome = op.run() ? "true" : "false";
      if (outcome == "false" && std::string(op.name) != "GetUserList" &&
          std::string(op.name) != "GetUser" && std::string(op.name) != "SetupDB") {
        const std::vector<syslog_capture::Line> lines = syslog_capture::Take();
        EXPECT_FALSE(lines.empty()) << op.name << " returned false without a log line";
      }
    } catch (const std::exception& error) {
      outcome = std::string("raised \"") + error.what() + "\"";
      EXPECT_GT(std::string(error.what()).size(), 10u)
          << op.name << ": an exception that says nothing";
    }
    syslog_capture::Take();
    outcomes += std::string(op.name) + ": " + outcome + "; ";
    const auto& allowed = GetParam().may_succeed;
    if (std::find(allowed.begin(), allowed.end(), op.name) == allowed.end()) {
      EXPECT_NE(outcome, "true") << op.name << " reported success on a damaged file";
    }
    if (std::string(op.name) == "SetupDB" && GetParam().kind != Kind::kForeignDatabase) {
      std::string after;
      ASSERT_TRUE(ReadFile(path, after));
      EXPECT_TRUE(after == before) << "SetupDB changed a file it could not use";
    }
  }
  std::printf("%s: %s\n", GetParam().name, outcomes.c_str());
  if (GetParam().kind == Kind::kForeignDatabase) {
    // Its own data is still there.
    SqliteDb db(path, SqliteDb::kExisting);
    EXPECT_TRUE(db.TryExec("SELECT body FROM notes")) << db.error();
    std::map<std::string, Row> rows;
    EXPECT_TRUE(db.ReadUsers(rows));
    return;
  }
  if (!GetParam().may_succeed.empty()) return;  // a successful DeleteAll changed it
  std::string after;
  ASSERT_TRUE(ReadFile(path, after));
  EXPECT_TRUE(after == before) << "a failed operation changed the file";
}

INSTANTIATE_TEST_SUITE_P(
    Files, DamagedTest,
    ::testing::Values(
        Case{"RandomBytes", Kind::kRandomBytes, {}},
        Case{"TruncatedCopy", Kind::kTruncatedCopy, {}},
        Case{"NewerSchema", Kind::kNewerSchema, {"SetupDB", "DeleteAll"}},
        Case{"ForeignDatabase", Kind::kForeignDatabase, {"SetupDB", "Create", "DeleteAll"}}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace reliability
