// Hostile input, as tables of cases: record values that look like SQL,
// format strings, binary and invalid UTF-8 bytes and very long texts; account
// names that try to leave the preference root; preference folders whose
// names need quoting in a URI or a connection string; and schema scripts that
// are not readable files. Each gets the documented result or a clear error,
// and nothing already stored is lost or changed.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <json/value.h>
#include <soci/soci-backend.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <set>
#include <string>
#include <tuple>

#include "orvadevicedb/lssession.h"
#include "orvadevicedb/setup.h"
#include "orvadevicedb/userlist.h"
#include "support.h"

namespace reliability {
namespace {

// LOG_LOCAL1 is 17 << 3 = 136 and LOG_ERR is 3, which add up to 139.
constexpr int kErrorPriority = 139;  // LOG_LOCAL1 | LOG_ERR

// Gives 255 bytes, 1 to 255 in order. The counter is an int because a char could not reach the end
// value 256 and the loop would not end.
std::string AllBytesButNul() {
  std::string bytes;
  for (int c = 1; c < 256; ++c) bytes += static_cast<char>(c);
  return bytes;
}

// The name becomes part of a gtest case name, so it must be unique in the table and hold only
// letters, digits or underscores; the text may hold anything.
struct Value {
  const char* name;
  std::string text;
};

const Value kValues[] = {
    {"SingleQuote", "O'Brien"},
    {"DoubleQuote", "say \"hi\""},
    {"DropTable", "'; DROP TABLE user;--"},
    {"OrTrue", "x' OR '1'='1"},
    {"FormatString", "%s%s%n%x%d%%%99999999s"},
    {"PlaceholderText", ":id ?1 @name $x"},
    {"BinaryBytes", AllBytesButNul()},
    {"InvalidUtf8", "\xff\xfe\xc3\x28\xc0\xaf\xed\xa0\x80\xf8\x88\x80\x80\x80"},
    {"OneMiB", std::string(1 << 20, 'm')},
    {"SixteenMiB", std::string(16 << 20, 'x')},
};

enum class Field { kId, kName, kDevice };
const char* FieldName(Field field) {
  return field == Field::kId ? "Id" : field == Field::kName ? "Name" : "Device";
}

// Runs each text in each field, one field at a time, next to a harmless record "keeper" that is
// stored first. Damage to "keeper" shows that a statement reached further than its own row.
class HostileValueTest : public ::testing::TestWithParam<std::tuple<Value, Field>> {
 protected:
  void SetUp() override {
    account_ = CurrentAccount();
    ASSERT_TRUE(ORVALoginService::DBSetupHandler(account_).SetupDB())
        << syslog_capture::Describe(syslog_capture::Take());
    ASSERT_TRUE(ORVALoginService::UserList(account_).Create("keeper", "kept name", "kept device"));
  }

  // The record "keeper" and the table itself are as they were.
  void ExpectKeeperIntact(const char* when) {
    // Reads the database file through SqliteDb instead of UserList, so the check does not depend
    // on the code under test. A failed ASSERT here leaves only this helper; the calling test goes
    // on.
    SqliteDb db(root_.DatabasePath(account_), SqliteDb::kExisting);
    std::map<std::string, Row> rows;
    ASSERT_TRUE(db.ReadUsers(rows)) << when << ": " << db.error();
    // Checked before the lookups below, because operator[] would insert an empty row for a missing
    // key.
    ASSERT_EQ(rows.count("keeper"), 1u) << when;
    EXPECT_EQ(rows["keeper"].name, "kept name") << when;
    EXPECT_EQ(rows["keeper"].device, "kept device") << when;
    EXPECT_EQ(db.Version(), 1) << when;
  }

  PreferenceRoot root_;
  std::string account_;
};

TEST_P(HostileValueTest, StoredReadUpdatedAndDeletedByteForByte) {
  const Value& value = std::get<0>(GetParam());
  const Field field = std::get<1>(GetParam());
  // Only the field under test gets the hostile text and the other two stay plain, so a failing
  // case points at one field.
  const std::string id = field == Field::kId ? value.text : "victim";
  const std::string name = field == Field::kName ? value.text : "a name";
  const std::string device = field == Field::kDevice ? value.text : "a device";
  ORVALoginService::UserList list(account_);

  ASSERT_TRUE(list.Create(id, name, device)) << syslog_capture::Describe(syslog_capture::Take());
  ExpectKeeperIntact("after Create");

  Json::Value entry;
  ASSERT_TRUE(list.GetUser(id, entry));
  // Compared with == inside EXPECT_TRUE, so a mismatch prints just the short message. EXPECT_EQ
  // would print both texts, which can be 16 MiB each.
  EXPECT_TRUE(entry["id"].asString() == id) << "id changed on the way";
  EXPECT_TRUE(entry["name"].asString() == name) << "name changed on the way";
  EXPECT_TRUE(entry["device"].asString() == device) << "device changed on the way";

  Json::Value users;
  ASSERT_TRUE(list.GetUserList(users));
  // The two are "keeper" and the new record. A text that ran as SQL could drop or add rows, which
  // would change this number.
  ASSERT_EQ(users.size(), 2u);
  std::set<std::string> ids;
  for (const Json::Value& user : users) ids.insert(user["id"].asString());
  EXPECT_EQ(ids.count(id), 1u);

  // The same text as the new value of an update, and as a lookup key that
  // must match nothing else.
  const std::string updated = value.text + "+";
  ASSERT_TRUE(list.Update(id, field == Field::kName ? updated : name,
                          field == Field::kDevice ? updated : device, 7))
      << syslog_capture::Describe(syslog_capture::Take());
  ASSERT_TRUE(list.GetUser(id, entry));
  // In an Id case the update passes the same name and device as before, so there the mtime of 7
  // below is what shows that the update reached the row.
  if (field != Field::kId) {
    EXPECT_TRUE(entry[field == Field::kName ? "name" : "device"].asString() == updated);
  }
  EXPECT_EQ(entry["mtime"].asInt64(), 7);
  ExpectKeeperIntact("after Update");

  // Deleting by an id such as x' OR '1'='1 would empty the table if the text were pasted into the
  // statement; the keeper check after it rules that out.
  ASSERT_TRUE(list.Delete(id)) << syslog_capture::Describe(syslog_capture::Take());
  EXPECT_FALSE(list.GetUser(id, entry));
  ExpectKeeperIntact("after Delete");

  // On the passing path nothing has taken log lines since SetUp, so this covers the whole test,
  // including the lookup above that finds no record: it returns false but must not log.
  const std::vector<syslog_capture::Line> lines = syslog_capture::Take();
  EXPECT_TRUE(lines.empty()) << syslog_capture::Describe(lines);
}

INSTANTIATE_TEST_SUITE_P(Values, HostileValueTest,
                         ::testing::Combine(::testing::ValuesIn(kValues),
                                            ::testing::Values(Field::kId, Field::kName,
                                                              Field::kDevice)),
                         [](const ::testing::TestParamInfo<std::tuple<Value, Field>>& info) {
                           // Joins both names, for example "SingleQuote" and "Id" to
                           // "SingleQuoteId", which keeps the ten texts times three fields apart
                           // as 30 case names.
                           return std::string(std::get<0>(info.param).name) +
                                  FieldName(std::get<1>(info.param));
                         });

// Account names that are not accounts, or try to leave the preference root.
struct Account {
  const char* name;
  // An account name in HostileAccountTest, but the name of the preference folder in
  // HostileFolderTest.
  std::string text;
};

class HostileAccountTest : public ::testing::TestWithParam<Account> {};

// Lists one level only, without descending. A folder that cannot be opened gives the same empty
// set as an empty one, and the set makes the order of readdir() irrelevant.
std::set<std::string> Entries(const std::string& folder) {
  std::set<std::string> names;
  DIR* dir = opendir(folder.c_str());
  if (dir == nullptr) return names;
  while (struct dirent* entry = readdir(dir)) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") names.insert(name);
  }
  closedir(dir);
  return names;
}

TEST_P(HostileAccountTest, RefusedWithAClearErrorAndNothingCreated) {
  PreferenceRoot root;
  const std::string self = CurrentAccount();
  ASSERT_TRUE(ORVALoginService::DBSetupHandler(self).SetupDB());
  ASSERT_TRUE(ORVALoginService::UserList(self).Create("keeper", "kept", "kept"));
  // Drops the lines of the valid account's setup, so that the count of two below belongs to the
  // refused account alone. The snapshot comes after that setup for the same reason.
  syslog_capture::Take();
  const std::set<std::string> before = Entries(root.path());

  ORVALoginService::DBSetupHandler handler(GetParam().text);
  EXPECT_TRUE(handler.db_path().empty());
  EXPECT_FALSE(handler.SetupDB());
  std::vector<syslog_capture::Line> lines = syslog_capture::Take();
  ASSERT_EQ(lines.size(), 2u) << syslog_capture::Describe(lines);
  EXPECT_NE(lines[0].text.find("Failed to get preference folder"), std::string::npos);
  EXPECT_NE(lines[1].text.find("Failed to get DB path"), std::string::npos);
  for (const syslog_capture::Line& line : lines) EXPECT_EQ(line.priority, kErrorPriority);

  ORVALoginService::UserList list(GetParam().text);
  // Discards whatever constructing the list logged; from here on the exceptions are what is
  // checked.
  syslog_capture::Take();
  // Caught by hand because the message is checked too. An exception of another type is not caught
  // here and fails the test.
  try {
    list.Create("id", "name", "device");
    ADD_FAILURE() << "Create on an account without a folder did not raise";
  } catch (const soci::soci_error& error) {
    EXPECT_NE(std::string(error.what()).find("empty path"), std::string::npos) << error.what();
  }
  Json::Value users;
  EXPECT_THROW(list.GetUserList(users), soci::soci_error);
  // The output value must still be untouched when the call raises.
  EXPECT_TRUE(users.isNull());

  EXPECT_EQ(Entries(root.path()), before) << "something was created in the preference root";
  Json::Value entry;
  EXPECT_TRUE(ORVALoginService::UserList(self).GetUser("keeper", entry));
  EXPECT_EQ(entry["name"].asString(), "kept");
}

// "Unknown" is well formed and is refused only because no such account exists, so the machine
// running the test must not have one.
INSTANTIATE_TEST_SUITE_P(
    Accounts, HostileAccountTest,
    ::testing::Values(Account{"Empty", ""}, Account{"Parent", "../"}, Account{"DotDot", ".."},
                      Account{"Slash", "/"}, Account{"ParentOfRoot", "../root"},
                      Account{"AbsolutePath", "/etc/passwd"}, Account{"NewLine", "a\nb"},
                      Account{"Unknown", "no-such-account-here"},
                      Account{"VeryLong", std::string(100000, 'a')}),
    [](const ::testing::TestParamInfo<Account>& info) { return std::string(info.param.name); });

// Preference roots whose names need quoting in a file URI or in SOCI's
// connection string: the database lands exactly at its path and works.
class HostileFolderTest : public ::testing::TestWithParam<Account> {};

TEST_P(HostileFolderTest, DatabaseLandsExactlyThereAndWorks) {
  TempFolder parent;
  chmod(parent.path().c_str(), 0755);
  const std::string folder = parent.path() + "/" + GetParam().text;
  ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
  // Held by pointer so that reset() can end the override before the files are inspected, while the
  // folder itself stays until the end of the test.
  auto scoped_root = std::make_unique<testsupport::ScopedPreferenceRoot>(folder);
  const std::string account = CurrentAccount();
  // Built by hand rather than taken from the handler, so that db_path() is compared with an
  // independent value.
  const std::string path = folder + "/" + account + "/loginservice.db";

  ORVALoginService::DBSetupHandler handler(account);
  EXPECT_EQ(handler.db_path(), path);
  ASSERT_TRUE(handler.SetupDB()) << syslog_capture::Describe(syslog_capture::Take());
  EXPECT_EQ(handler.GetDBVersion(), 1);
  ORVALoginService::UserList list(account);
  ASSERT_TRUE(list.Create("id", "name", "device"))
      << syslog_capture::Describe(syslog_capture::Take());
  Json::Value entry;
  ASSERT_TRUE(list.GetUser("id", entry));
  EXPECT_EQ(entry["name"].asString(), "name");
  scoped_root.reset();

  // The file is where the path says, and nowhere else.
  {
    // The block ends this connection's lifetime before the folders are listed, where a side file
    // of an open database would count as an extra entry.
    SqliteDb db(path, SqliteDb::kExisting);
    std::map<std::string, Row> rows;
    ASSERT_TRUE(db.ReadUsers(rows)) << db.error();
    EXPECT_EQ(rows.size(), 1u);
  }
  // The sets must match exactly. If "x?mode=ro&vfs=unix" were cut at the question mark, an extra
  // entry "x" would appear here; a leftover journal would show up in the account folder below.
  EXPECT_EQ(Entries(parent.path()), std::set<std::string>{GetParam().text});
  EXPECT_EQ(Entries(folder), std::set<std::string>{account});
  EXPECT_EQ(Entries(folder + "/" + account), std::set<std::string>{"loginservice.db"});
  EXPECT_TRUE(syslog_capture::Take().empty());
}

// Each name has characters that a URI or connection string may treat as syntax: unquoted,
// "db=other.db timeout=0" would read as two parameters, and "x#y" would end at the fragment mark.
INSTANTIATE_TEST_SUITE_P(
    Folders, HostileFolderTest,
    ::testing::Values(Account{"Spaces", "with  some spaces"}, Account{"DoubleQuotes", "a\"b\"c"},
                      Account{"Equals", "db=other.db timeout=0"},
                      Account{"NewLines", "line\nbreak\r"},
                      Account{"NonAscii", "\xc3\xa9t\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac"},
                      Account{"UriQuery", "x?mode=ro&vfs=unix"}, Account{"UriFragment", "x#y"},
                      Account{"Percent", "%41%00%2F"}, Account{"Semicolon", "a;b"},
                      Account{"Backslash", "a\\b"}, Account{"SingleQuote", "it's"}),
    [](const ::testing::TestParamInfo<Account>& info) { return std::string(info.param.name); });

// Schema scripts that cannot be read as one: each fails with its line, runs
// nothing, and returns promptly (a FIFO must not block).
using Script = ScriptCase;

class HostileScriptTest : public ::testing::TestWithParam<Script> {};

TEST_P(HostileScriptTest, FailsWithItsLineAndRunsNothing) {
  const Script& script = GetParam();
  TempFolder folder;
  // The test body may run as "nobody", who must be able to create test.db in this folder.
  chmod(folder.path().c_str(), 0777);
  const std::string path = folder.path() + "/schema.sql";
  // Made before any privileges are dropped, so the script belongs to the account that started the
  // test.
  script.make(path);
  const std::string db_path = folder.path() + "/test.db";

  // Reports by return code instead of gtest assertions, because it may run in a child process,
  // from which only the exit status comes back. 0 means passed.
  auto run = [&]() -> int {
    syslog_capture::Take();
    bool result;
    const auto start = std::chrono::steady_clock::now();
    {
      // The session ends with this block, so the time limit includes opening and closing it, and
      // anything its destructor logs counts towards the single line allowed.
      ORVALoginService::LSSession session(
          db_path, ORVALoginService::LSSession::not_start_with_transaction_tag());
      result = session.ExecuteSQLFile(path);
    }
    if (SecondsSince(start) > 5) return 20;
    if (result) return 21;
    const std::vector<syslog_capture::Line> lines = syslog_capture::Take();
    if (lines.size() != 1) return 22;
    if (lines[0].priority != kErrorPriority) return 23;
    if (lines[0].text.find(script.message) == std::string::npos) return 24;
    SqliteDb db(db_path, SqliteDb::kExisting);
    std::map<std::string, Row> rows;
    // Here a successful read is the failure: it would mean that a user table exists although the
    // script could not be read.
    if (db.ReadUsers(rows)) return 25;  // no table was created
    return 0;
  };
  int code;
  if (script.unprivileged && RunningAsRoot()) {
    // Root passes file permission checks, so a case that depends on being denied runs as "nobody".
    // It does so in a child, which leaves the test process with its own privileges.
    code = RunInChild([&]() -> int { return DropPrivilegesTo("nobody") ? run() : 26; });
    // Turns the wait status into the code that run() returned; 99 stands for a child that did not
    // exit normally, such as one killed by a signal.
    code = WIFEXITED(code) ? WEXITSTATUS(code) : 99;
  } else {
    code = run();
  }
  EXPECT_EQ(code, 0) << "20 slow, 21 true, 22 not one line, 23 priority, 24 message, "
                        "25 statements ran, 26 no unprivileged account";
}

// Adds a link to /dev/zero to the cases: it can be opened and read but never reaches an end, so a
// reader that waits for end of file would not return.
INSTANTIATE_TEST_SUITE_P(
    Scripts, HostileScriptTest,
    ::testing::ValuesIn(UnreadableScripts({Script{
        "DeviceWithoutEnd", "failed to read statements", false,
        [](const std::string& path) { symlink("/dev/zero", path.c_str()); }}})),
    [](const ::testing::TestParamInfo<Script>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace reliability
