// UserList: the two reads and the four changes on a database made by
// SetupDB, their log lines, ids compared exactly, values of every kind, and
// commits that fail.
#include "orvadevicedb/userlist.h"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <soci/soci-backend.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <functional>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "orvadevicedb/setup.h"
#include "support/damage.h"
#include "support/fake_sdk.h"
#include "support/fault_vfs.h"
#include "support/process.h"
#include "support/sqlite_db.h"
#include "support/sqlite_hooks.h"
#include "support/syslog_capture.h"

namespace {

using ORVALoginService::UserList;
using testsupport::SqliteDb;
using Rows = std::vector<std::string>;

// Drives UserList against a real SQLite file that SetupDB makes anew for each test, and checks
// return values, JSON results, raised errors, stored rows and captured log lines. A test usually
// plants rows or damage straight through SqliteDb, calls the library, then reads the table back
// through SqliteDb, so the library is not its own witness. The write faults and the log capture
// are state outside the test object: SetUp disarms the one and clears the other last, and TearDown
// disarms again. Parameterized suites derived from this fixture repeat one body over many ids,
// values, kinds of damage or callers.
class UserListTest : public testsupport::FakeSdkTest {
 protected:
  void SetUp() override {
    FakeSdkTest::SetUp();
    // A fault still armed from an earlier test would strike SetupDB below.
    testsupport::fault_vfs::Disarm();
    ORVALoginService::DBSetupHandler setup("acct");
    ASSERT_TRUE(setup.SetupDB());
    // Whatever setup logged is dropped here, because many tests demand no line at all or exactly
    // one.
    testsupport::syslog_capture::Clear();
  }
  void TearDown() override {
    // Disarmed first, so that the base class cleans up without injected failures.
    testsupport::fault_vfs::Disarm();
    FakeSdkTest::TearDown();
  }

  // "id|name|device|mtime" of every row, in the table's order.
  Rows Stored() {
    // In SQL a NULL operand makes the whole || result NULL, so this suits only rows whose columns
    // are all set. ctime is left out; tests that care about it query it on their own.
    return SqliteDb(DbPath()).Column(
        "SELECT id || '|' || name || '|' || device || '|' || mtime FROM user ORDER BY rowid");
  }
  // Plants three rows past the library, so no log line or library behaviour mixes in. Row n has
  // ctime 10n and mtime 10n + 1, which makes a mixed-up row or column visible, and the third has
  // an empty device, which must stay an empty string.
  void Seed() {
    SqliteDb(DbPath()).Exec(
        "INSERT INTO user (id, name, device, ctime, mtime) VALUES "
        "('a', 'Ann', 'pad', 10, 11), ('b', 'Bob', 'phone', 20, 21), ('c', 'Cy', '', 30, 31)");
  }
  bool NoLines() { return testsupport::syslog_capture::Lines().empty(); }
};

// --- Reads ---

TEST_F(UserListTest, GetUserList_AppendsAfterExistingElements) {
  Seed();
  Json::Value users(Json::arrayValue);
  users.append("first");
  users.append(2);
  ASSERT_TRUE(UserList("acct").GetUserList(users));
  // Two elements were there and three rows are added, so the rows start at index 2.
  ASSERT_EQ(users.size(), 5u);
  EXPECT_EQ(users[0], Json::Value("first"));
  EXPECT_EQ(users[1], Json::Value(2));
  EXPECT_EQ(users[2]["id"], "a");
  EXPECT_EQ(users[3]["id"], "b");
  EXPECT_EQ(users[4]["id"], "c");
  EXPECT_TRUE(NoLines()) << testsupport::syslog_capture::Dump();
}

TEST_F(UserListTest, GetUserList_OneObjectPerRowInTableOrder) {
  Seed();
  Json::Value users;
  ASSERT_TRUE(UserList("acct").GetUserList(users));
  ASSERT_TRUE(users.isArray());
  ASSERT_EQ(users.size(), 3u);
  const char* ids[] = {"a", "b", "c"};
  const char* names[] = {"Ann", "Bob", "Cy"};
  const char* devices[] = {"pad", "phone", ""};
  for (Json::ArrayIndex i = 0; i < 3; ++i) {
    // Exactly id, name, device, ctime and mtime: a member added to the output fails here.
    EXPECT_EQ(users[i].size(), 5u);
    EXPECT_EQ(users[i]["id"], ids[i]);
    EXPECT_EQ(users[i]["name"], names[i]);
    EXPECT_EQ(users[i]["device"], devices[i]);
    // The seeded times follow from the index: i = 1 is Bob, with ctime 20 and mtime 21.
    EXPECT_EQ(users[i]["ctime"].asInt64(), 10 * (i + 1));
    EXPECT_EQ(users[i]["mtime"].asInt64(), 10 * (i + 1) + 1);
  }
}

TEST_F(UserListTest, GetUserList_EmptyTableLeavesValueUntouched) {
  Json::Value users;
  ASSERT_TRUE(UserList("acct").GetUserList(users));
  EXPECT_TRUE(users.isNull()) << "a null value must not become an empty array";

  // The same holds for an array that already has elements: with no rows to append it must come
  // back equal to what went in.
  Json::Value two(Json::arrayValue);
  two.append(1);
  two.append(2);
  const Json::Value before = two;
  ASSERT_TRUE(UserList("acct").GetUserList(two));
  EXPECT_EQ(two, before);
  EXPECT_TRUE(NoLines()) << testsupport::syslog_capture::Dump();
}

TEST_F(UserListTest, GetUser_StoredIdReplacesWhatEntryHeld) {
  Seed();
  // The entry starts as an array of two numbers, so anything merged into it instead of replacing
  // it would show in the type or the size.
  Json::Value entry(Json::arrayValue);
  entry.append(1);
  entry.append(2);
  ASSERT_TRUE(UserList("acct").GetUser("b", entry));
  ASSERT_TRUE(entry.isObject());
  EXPECT_EQ(entry.size(), 5u);
  EXPECT_EQ(entry["id"], "b");
  EXPECT_EQ(entry["name"], "Bob");
  EXPECT_EQ(entry["device"], "phone");
  EXPECT_EQ(entry["ctime"].asInt64(), 20);
  EXPECT_EQ(entry["mtime"].asInt64(), 21);
}

TEST_F(UserListTest, GetUser_UnknownIdFalseEntryUntouchedNoLine) {
  Seed();
  // A string that no lookup could produce tells an untouched entry from one that was cleared or
  // set to null.
  Json::Value entry("kept");
  EXPECT_FALSE(UserList("acct").GetUser("zzz", entry));
  EXPECT_EQ(entry, Json::Value("kept"));
  // An empty id is simply not found by a read; unlike in Create, it is not logged as invalid
  // input.
  EXPECT_FALSE(UserList("acct").GetUser("", entry));
  EXPECT_FALSE(UserList("acct").GetUser("A", entry)) << "ids compare exactly";
  EXPECT_EQ(entry, Json::Value("kept"));
  EXPECT_TRUE(NoLines()) << testsupport::syslog_capture::Dump();
}

// The constructor does not throw when the folder lookup fails: it logs one line and leaves an
// object whose calls raise. A caller therefore gets an exception here, not the false that stands
// for an unknown id or a refused change.
TEST_F(UserListTest, UnknownAccount_BuiltWithOneLineAndOperationsRaise) {
  testsupport::fake_sdk::script().dir_result = -1;
  UserList users("ghost");
  // The total of one together with the count below proves that the folder line is the only line.
  EXPECT_EQ(testsupport::syslog_capture::Lines().size(), 1u) << testsupport::syslog_capture::Dump();
  EXPECT_EQ(testsupport::syslog_capture::Count("utils.cpp", "Failed to get preference folder"), 1);
  Json::Value value;
  EXPECT_THROW((void)users.GetUserList(value), soci::soci_error) << "a session on the empty path";
  EXPECT_THROW((void)users.Create("x", "y", "z"), soci::soci_error);
  EXPECT_TRUE(value.isNull());
}

// A UserList made while the SDK could not name the folder keeps no path;
// every call says why, with the SDK's cause, and a copy (made outside the
// library) still says why the path is empty.
TEST_F(UserListTest, EmptyPath_EveryCallSaysWhyWithTheSdksCause) {
  testsupport::fake_sdk::script().dir_result = -1;
  // The errno the scripted lookup leaves behind; EMFILE is what becomes "Too many open files" in
  // the text expected below.
  testsupport::fake_sdk::script().dir_errno = EMFILE;
  const UserList users("acct");
  const UserList copy(users);
  testsupport::fake_sdk::Reset(dir_);  // mended: the object does not look again
  const std::string why =
      "Cannot open a database with an empty path: the platform named no preference folder for "
      "the account when this UserList was made";
  // The two expected texts differ in one place: the original has the SDK's cause between the
  // reason and "(its line", while the copy goes straight on to "(its line". The cause does not
  // travel with a copy, but the reason does.
  const std::vector<std::pair<const UserList*, std::string>> objects = {
      {&users, why + ": Too many open files (its line"}, {&copy, why + " (its line"}};
  for (const auto& [object, text] : objects) {
    SCOPED_TRACE(text);
    Json::Value value;
    try {
      (void)object->GetUserList(value);
      // Reached only if the call did not raise. It records a failure without leaving the loop, so
      // the copy is still checked after the original.
      ADD_FAILURE() << "listed";
    } catch (const soci::soci_error& error) {
      // Only the beginning is compared, which leaves the text after "(its line" free to change.
      EXPECT_EQ(std::string(error.what()).rfind(text, 0), 0u) << error.what();
    }
  }
  // Still one line after two objects and two failed calls: the lookup logged when the first object
  // was made, and neither the copy nor the calls logged it again.
  EXPECT_EQ(testsupport::syslog_capture::Count("utils.cpp",
                                               "Failed to get preference folder: Too many open "
                                               "files"),
            1)
      << testsupport::syslog_capture::Dump();
}

// The lowest descriptor that is free: with RLIMIT_NOFILE at it, none is.
rlim_t LowestFreeDescriptor() {
  // open returns the lowest free number, and RLIMIT_NOFILE is one more than the highest number
  // allowed. With 0 to 4 in use this gives 5, and a limit of 5 allows just 0 to 4, all taken.
  const int fd = open("/", O_PATH | O_CLOEXEC);
  if (fd >= 0) close(fd);
  return static_cast<rlim_t>(fd);
}

// A call that meets a limit of the system (set in a child with setrlimit)
// fails naming it: no free descriptor when the database is opened, the
// file size limit at the commit (a line, with SIGXFSZ ignored as a service
// under the limit does). Exit codes: 1 a wrong result, 2 the limit unnamed,
// 3 the wrong lines.
TEST_F(UserListTest, SystemLimits_CallsNameThem) {
  // 200 KiB, well over the 64 KiB file size limit set further down, so the record cannot be
  // written whole.
  const std::string big(200 * 1024, 'n');
  // Both the soft and the hard limit are lowered, and a process without privileges cannot raise a
  // hard limit again. The child takes the limits with it when it exits, so later tests keep their
  // descriptors.
  const int descriptors = testsupport::RunInChild([&] {
    // Built before the limit is set, so that it is the call, and not the making of the object,
    // that runs out of descriptors.
    UserList users("acct");
    // The helper closes what it opens, so both calls give the same number.
    const struct rlimit none = {LowestFreeDescriptor(), LowestFreeDescriptor()};
    if (setrlimit(RLIMIT_NOFILE, &none) != 0) return 4;
    try {
      // Returning at all is a wrong result here, whether true or false: a database that cannot be
      // opened has to raise.
      Json::Value value;
      (void)users.GetUserList(value);
      return 1;
    } catch (const soci::soci_error& error) {
      std::printf("%s\n", error.what());
      return std::string(error.what()).find("Too many open files") != std::string::npos ? 0 : 2;
    }
  });
  EXPECT_EQ(descriptors, 0) << testsupport::DescribeStatus(descriptors);
  const int file_size = testsupport::RunInChild([&] {
    // The default action of SIGXFSZ ends the process. With the signal ignored, the write fails
    // with EFBIG instead, and the library gets to report it.
    signal(SIGXFSZ, SIG_IGN);
    UserList users("acct");
    const struct rlimit size = {64 * 1024, 64 * 1024};
    if (setrlimit(RLIMIT_FSIZE, &size) != 0) return 4;
    // A commit that fails is reported as false, unlike a failed open, which raises.
    if (users.Create("x", big, "d")) return 1;
    const auto lines = testsupport::syslog_capture::Take();
    std::printf("%s", testsupport::syslog_capture::Describe(lines).c_str());
    // A wrong number of lines or a wrong priority gives 3, apart from a line that lacks the cause,
    // which gives 2 below.
    if (lines.size() != 1 || lines[0].priority != testsupport::syslog_capture::kLibraryPriority) {
      return 3;
    }
    // Both halves are needed: SQLite's own message says only that there was an I/O error, and the
    // system's text tells which limit was met.
    return lines[0].text.find("Failed to commit transaction: disk I/O error") !=
                       std::string::npos &&
                   lines[0].text.find("File too large") != std::string::npos
               ? 0
               : 2;
  });
  EXPECT_EQ(file_size, 0) << testsupport::DescribeStatus(file_size);
  // The parent reads the file after the child is gone, so this sees what really reached the
  // database.
  EXPECT_EQ(Stored(), Rows{}) << "a failed add was stored";
}

TEST_F(UserListTest, GetUserList_RowThatCannotBeReadRaisesAfterEarlierRows) {
  // A table that lets a NULL name in, unlike the schema's.
  SqliteDb(DbPath()).Exec(
      "DROP TABLE user;"
      "CREATE TABLE user (id TEXT, name TEXT, device TEXT, ctime BIGINT, mtime BIGINT);"
      "INSERT INTO user VALUES ('a', 'Ann', 'pad', 1, 2), ('b', NULL, 'x', 3, 4)");
  // Row 'a' is complete and gets appended; row 'b' has a NULL name and raises. Rows are handed
  // over as they are read, so a caller that catches the error must not take the value for
  // unchanged.
  Json::Value users;
  EXPECT_THROW((void)UserList("acct").GetUserList(users), soci::soci_error);
  ASSERT_EQ(users.size(), 1u) << "what was appended before the failure stays";
  EXPECT_EQ(users[0]["id"], "a");
}

// --- Changes ---

TEST_F(UserListTest, Create_NewIdIsReadBack) {
  UserList users("acct");
  ASSERT_TRUE(users.Create("u1", "Ann", "phone-1"));
  Json::Value entry;
  ASSERT_TRUE(users.GetUser("u1", entry));
  EXPECT_EQ(entry["name"], "Ann");
  EXPECT_EQ(entry["device"], "phone-1");
  // Update takes -1 as "keep the stored time", so that number must not end up in a new record as
  // its time.
  EXPECT_NE(entry["ctime"].asInt64(), -1) << "the table gives the times";
  EXPECT_NE(entry["mtime"].asInt64(), -1);
  EXPECT_TRUE(NoLines()) << testsupport::syslog_capture::Dump();
}

TEST_F(UserListTest, Create_EmptyIdRefusedWithOneLine) {
  // The id is refused as input, with a line of its own and nothing stored. Update and Delete treat
  // an empty id differently: to them it is just an id that no record has.
  EXPECT_FALSE(UserList("acct").Create("", "name", "device"));
  ASSERT_EQ(testsupport::syslog_capture::Lines().size(), 1u) << testsupport::syslog_capture::Dump();
  EXPECT_EQ(testsupport::syslog_capture::Count("userlist.cpp", "Input data is not valid."), 1);
  EXPECT_EQ(testsupport::syslog_capture::Lines()[0].priority,
            testsupport::syslog_capture::kLibraryPriority);
  EXPECT_TRUE(Stored().empty());
}

TEST_F(UserListTest, Create_DuplicateIdFails) {
  UserList users("acct");
  ASSERT_TRUE(users.Create("u1", "first", "d1"));
  EXPECT_FALSE(users.Create("u1", "second", "d2"));
  ASSERT_EQ(testsupport::syslog_capture::Lines().size(), 1u) << testsupport::syslog_capture::Dump();
  EXPECT_EQ(testsupport::syslog_capture::Count(
                "userlist.cpp", "Failed to insert user.: UNIQUE constraint failed: user.id"),
            1)
      << testsupport::syslog_capture::Dump();
  // A duplicate is the table's refusal, not bad input, so the line for an invalid argument must
  // not appear beside it.
  EXPECT_EQ(testsupport::syslog_capture::Count("userlist.cpp", "Input data is not valid."), 0);
  EXPECT_TRUE(testsupport::syslog_capture::AllAtLibraryPriority());
  ASSERT_EQ(Stored().size(), 1u);
  // "u1|first|d1|" is 12 characters long. The mtime after it is given by the table and not known
  // here, so the comparison stops before it.
  EXPECT_EQ(Stored()[0].substr(0, 12), "u1|first|d1|");
}

// SQLite's message quotes the schema's own text (here the name of a CHECK
// constraint the account gave its table): the library's line shows it
// escaped, so that nothing the account wrote reaches a log reader, or the
// terminal the tool copies the lines to, as a control sequence.
TEST_F(UserListTest, Create_SchemaTextInTheCauseIsLoggedEscaped) {
  // SQLite names the columns of a constraint that failed: here a column
  // whose name the account chose.
  SqliteDb(DbPath()).Exec(
      "DROP TABLE user; CREATE TABLE user (id TEXT PRIMARY KEY NOT NULL, name TEXT NOT NULL,"
      " device TEXT NOT NULL, ctime BIGINT NOT NULL DEFAULT 0, mtime BIGINT NOT NULL DEFAULT 0,"
      " \"\x1b]0;owned\x07\x1b[2J\xc2\x9b\xe2\x80\xae\\\" INT DEFAULT 0,"
      " UNIQUE (name, \"\x1b]0;owned\x07\x1b[2J\xc2\x9b\xe2\x80\xae\\\"))");
  UserList users("acct");
  // Both inserts leave the extra column at its default 0, so u1 and u2 share the pair (n, 0) and
  // the second breaks the UNIQUE rule although its id is new. The default matters: SQLite treats
  // NULLs as distinct, so without it both rows would be accepted.
  ASSERT_TRUE(users.Create("u1", "n", "d")) << testsupport::syslog_capture::Dump();
  EXPECT_FALSE(users.Create("u2", "n", "d"));
  const std::vector<testsupport::syslog_capture::Line> lines = testsupport::syslog_capture::Lines();
  ASSERT_EQ(lines.size(), 1u) << testsupport::syslog_capture::Dump();
  EXPECT_EQ(testsupport::syslog_capture::Count(
                "userlist.cpp",
                "Failed to insert user.: UNIQUE constraint failed: "
                "user.name, user.\\x1B]0;owned\\x07\\x1B[2J\\u009B\\u202E\\\\"),
            1)
      << testsupport::syslog_capture::Dump();
  // The whole line is swept, not just the quoted name, for bytes below 0x20 and for DEL; a line
  // break counts as one of them.
  for (const char c : lines[0].text) {
    EXPECT_FALSE(static_cast<unsigned char>(c) < 0x20 || c == 0x7F) << lines[0].text;
  }
}

TEST_F(UserListTest, Update_MinusOneKeepsStoredMtime) {
  Seed();
  // Name and device change while row b keeps its 21, so -1 spares only the time and is not stored
  // itself.
  ASSERT_TRUE(UserList("acct").Update("b", "Robert", "tablet", -1));
  EXPECT_EQ(Stored(), (Rows{"a|Ann|pad|11", "b|Robert|tablet|21", "c|Cy||31"}));
  EXPECT_EQ(SqliteDb(DbPath()).Int("SELECT ctime FROM user WHERE id = 'b'"), 20);
  EXPECT_TRUE(NoLines()) << testsupport::syslog_capture::Dump();
}

TEST_F(UserListTest, Update_WritesEveryOtherMtime) {
  Seed();
  UserList users("acct");
  // Only -1 is special: 0 and another negative number are stored like any time, and 1 << 50 does
  // not fit in 32 bits, so a narrowed value would show.
  for (std::int64_t mtime :
       {std::int64_t{0}, std::int64_t{-7}, std::int64_t{1700000000}, std::int64_t{1} << 50}) {
    ASSERT_TRUE(users.Update("a", "Ann", "pad", mtime)) << mtime;
    EXPECT_EQ(SqliteDb(DbPath()).Int("SELECT mtime FROM user WHERE id = 'a'"), mtime);
  }
  EXPECT_EQ(SqliteDb(DbPath()).Int("SELECT ctime FROM user WHERE id = 'a'"), 10);
}

// A change aimed at an id that is not stored, with the message its one log line must carry.
struct MissCase {
  // Used as the name of the generated test, so it must be unique in its suite and made of letters,
  // digits or underscores.
  const char* label;
  // Takes the object as an argument because the list of cases is built before any database exists;
  // the test makes the UserList once SetUp has run.
  std::function<bool(UserList&)> call;
  const char* message;
};

class UserListMissTest : public UserListTest, public ::testing::WithParamInterface<MissCase> {};

TEST_P(UserListMissTest, UnknownId_FalseWithItsLine) {
  Seed();
  const Rows before = Stored();
  UserList users("acct");
  EXPECT_FALSE(GetParam().call(users));
  // Exactly one line in all, so a miss is not reported twice by different layers.
  ASSERT_EQ(testsupport::syslog_capture::Lines().size(), 1u) << testsupport::syslog_capture::Dump();
  EXPECT_EQ(testsupport::syslog_capture::Count("userlist.cpp", GetParam().message), 1)
      << testsupport::syslog_capture::Dump();
  EXPECT_EQ(testsupport::syslog_capture::Lines()[0].priority,
            testsupport::syslog_capture::kLibraryPriority);
  EXPECT_EQ(Stored(), before);
}

// Update is tried once with a real time and once with -1, so the miss is noticed whether or not
// the time is written. Empty ids must give the same message as unknown ones.
INSTANTIATE_TEST_SUITE_P(
    Calls, UserListMissTest,
    ::testing::Values(MissCase{"UpdateUnknown",
                               [](UserList& u) { return u.Update("zzz", "n", "d", 5); },
                               "Failed to update user.: no record has this id"},
                      MissCase{"UpdateEmptyId",
                               [](UserList& u) { return u.Update("", "n", "d", -1); },
                               "Failed to update user.: no record has this id"},
                      MissCase{"DeleteUnknown", [](UserList& u) { return u.Delete("zzz"); },
                               "Failed to delete user.: no record has this id"},
                      MissCase{"DeleteEmptyId", [](UserList& u) { return u.Delete(""); },
                               "Failed to delete user.: no record has this id"}),
    [](const ::testing::TestParamInfo<MissCase>& info) { return info.param.label; });

TEST_F(UserListTest, Delete_RemovesOnlyThatRecord) {
  Seed();
  ASSERT_TRUE(UserList("acct").Delete("b"));
  // The neighbours are compared with their values, not just counted.
  EXPECT_EQ(Stored(), (Rows{"a|Ann|pad|11", "c|Cy||31"}));
}

TEST_F(UserListTest, DeleteAll_EmptiesTheTableAndKeepsIt) {
  Seed();
  UserList users("acct");
  ASSERT_TRUE(users.DeleteAll());
  Json::Value list;
  ASSERT_TRUE(users.GetUserList(list));
  EXPECT_TRUE(list.isNull());
  EXPECT_TRUE(SqliteDb(DbPath()).HasTable("user"));
  // Clearing twice succeeds both times, unlike Delete, which fails when it finds no record.
  EXPECT_TRUE(users.DeleteAll()) << "an empty table is no failure";
  EXPECT_TRUE(NoLines()) << testsupport::syslog_capture::Dump();
  // An insert afterwards proves that the table kept a usable definition, not only its name.
  EXPECT_TRUE(users.Create("again", "n", "d"));
}

// --- Ids compared exactly ---

// `others` are ids that a pattern (LIKE or GLOB) or a comparison that
// ignores case would take for `id`.
struct LiteralIdCase {
  const char* label;
  std::string id;
  Rows others;
};

// GoogleTest finds this by the argument's namespace and prints the label for a parameter;
// otherwise it would fall back to a dump of the struct's bytes.
void PrintTo(const LiteralIdCase& c, std::ostream* out) { *out << c.label; }

class UserListLiteralIdTest : public UserListTest,
                              public ::testing::WithParamInterface<LiteralIdCase> {
 protected:
  // Stores each id as its own name too, so that a lookup which lands on another record is caught
  // by the name. The ids are bound as parameters, which keeps characters such as % and _ plain
  // data on the way in.
  void SeedIds(const Rows& ids) {
    SqliteDb db(DbPath());
    for (const std::string& id : ids) {
      db.ExecBound("INSERT INTO user (id, name, device, ctime, mtime) VALUES (?1, ?1, 'd', 1, 2)",
                   {id});
    }
  }
};

TEST_P(UserListLiteralIdTest, EveryOperation_TakesTheIdLiterally) {
  const LiteralIdCase& c = GetParam();
  SeedIds(c.others);
  const Rows others = Stored();
  UserList users("acct");

  // First phase: only the lookalikes are stored, so any hit is a wrong one. With "a%c", a LIKE
  // comparison would match abc, ac and aXYc, and GetUser, Update and Delete would each act on a
  // record nobody asked for.
  Json::Value entry("untouched");
  EXPECT_FALSE(users.GetUser(c.id, entry)) << "GetUser took another record for the id";
  EXPECT_EQ(entry, Json::Value("untouched"));
  EXPECT_FALSE(users.Update(c.id, "changed", "changed", 5)) << "Update took another record";
  EXPECT_FALSE(users.Delete(c.id)) << "Delete took another record";
  EXPECT_EQ(Stored(), others) << "an operation on an id that is not stored changed records";

  // Second phase: the id now stands among its lookalikes, and each call must pick exactly that one
  // record.
  SeedIds({c.id});
  ASSERT_TRUE(users.GetUser(c.id, entry));
  EXPECT_EQ(entry["id"].asString(), c.id);
  EXPECT_EQ(entry["name"].asString(), c.id) << "GetUser read another record";
  ASSERT_TRUE(users.Update(c.id, "changed", "changed", 5));
  // Listing every row named 'changed' catches both an update of the wrong record and one that
  // reached several.
  EXPECT_EQ(SqliteDb(DbPath()).Column("SELECT id FROM user WHERE name = 'changed'"), Rows{c.id})
      << "Update changed other records";
  ASSERT_TRUE(users.Delete(c.id));
  // Back to the rows of the first phase, values included, so the delete took one row and the
  // earlier update left no trace in the others.
  EXPECT_EQ(Stored(), others) << "Delete removed other records";
}

// As patterns, "%" matches any id, "_" any single character, and "[ab]*?" the id bxy; "A" would
// find a if case were ignored.
INSTANTIATE_TEST_SUITE_P(
    Ids, UserListLiteralIdTest,
    ::testing::Values(LiteralIdCase{"OtherCase", "A", {"a"}},
                      LiteralIdCase{"PercentAlone", "%", {"a", "%x"}},
                      LiteralIdCase{"PercentInside", "a%c", {"abc", "ac", "aXYc"}},
                      LiteralIdCase{"UnderscoreAlone", "_", {"b"}},
                      LiteralIdCase{"UnderscoreInside", "a_c", {"abc", "aXc"}},
                      LiteralIdCase{"GlobCharacters", "[ab]*?", {"a", "bxy"}}),
    [](const ::testing::TestParamInfo<LiteralIdCase>& info) { return info.param.label; });

// --- Values of every kind ---

struct ValueCase {
  const char* label;
  std::string value;
};

class UserListValueTest : public UserListTest, public ::testing::WithParamInterface<ValueCase> {};

TEST_P(UserListValueTest, Values_StoredAndReadBackExactly) {
  const std::string v = GetParam().value;
  UserList users("acct");
  // A bystander row, stored first: it must survive every statement that carries the odd value, and
  // it puts the tested record at index 1 of the list.
  ASSERT_TRUE(users.Create("other", "o", "o"));
  // The same value goes into id, name and device, so it passes through both the comparison and the
  // stored columns.
  ASSERT_TRUE(users.Create(v, v, v));

  Json::Value entry;
  ASSERT_TRUE(users.GetUser(v, entry));
  EXPECT_EQ(entry["id"].asString(), v);
  EXPECT_EQ(entry["name"].asString(), v);
  EXPECT_EQ(entry["device"].asString(), v);

  Json::Value list;
  ASSERT_TRUE(users.GetUserList(list));
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[1]["name"].asString(), v);

  // Name and device get different endings, so that swapping the two would be noticed; the id stays
  // as it was.
  ASSERT_TRUE(users.Update(v, v + "2", v + "3", 9));
  {
    // Reads the result with the value bound as a parameter, independently of the library's own
    // reading. The block ends this object before Delete works on the same file.
    SqliteDb db(DbPath());
    EXPECT_EQ(db.Column("SELECT name FROM user WHERE id = ?1", {v}), Rows{v + "2"});
    EXPECT_EQ(db.Column("SELECT device FROM user WHERE id = ?1", {v}), Rows{v + "3"});
  }

  ASSERT_TRUE(users.Delete(v));
  SqliteDb db(DbPath());
  EXPECT_EQ(db.Column("SELECT id FROM user"), Rows{"other"}) << "other rows were touched";
  // If the value were ever pasted into a statement, the case that carries DROP TABLE could take
  // the table away.
  EXPECT_TRUE(db.HasTable("user"));
  EXPECT_TRUE(db.HasTable("config"));
  EXPECT_TRUE(NoLines()) << testsupport::syslog_capture::Dump();
}

// Some cases aim at one particular slip: the percent signs show a value used as a format string,
// the placeholder text looks like SQLite's own parameter names, the padded one shows trimming, and
// the long one ends in "end", so that losing the tail is noticed.
INSTANTIATE_TEST_SUITE_P(
    Values, UserListValueTest,
    ::testing::Values(
        ValueCase{"SingleQuotes", "O'Brien's"}, ValueCase{"DoubleQuotes", "say \"hi\""},
        ValueCase{"Semicolons", "a;b;;c;"}, ValueCase{"Injection", "'; DROP TABLE user;--"},
        ValueCase{"InjectionDoubleQuote", "\"; DELETE FROM config; --"},
        ValueCase{"Keywords", "SELECT * FROM user WHERE 1=1"},
        ValueCase{"Percent", "100% %s %d %n %%"},
        ValueCase{"NonAscii", "J\xC3\xBCrgen \xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x8E\x89"},
        ValueCase{"NewLines", "line 1\nline 2\r\nline 3\r"},
        ValueCase{"Placeholder", ":id ?1 @name $x"}, ValueCase{"Backslashes", "C:\\path\\to\\x"},
        ValueCase{"Spaces", "  padded  "}, ValueCase{"OneMiB", std::string(1 << 20, 'x') + "end"}),
    [](const ::testing::TestParamInfo<ValueCase>& info) { return info.param.label; });

// --- Damaged files ---

// How a database of 300 stored records is damaged before it is read.
struct DamageCase {
  const char* label;
  // Works on the file by its path, not through UserList, because the damage has to come from
  // outside the library.
  std::function<void(const std::string& path)> damage;
};

using testsupport::OverwritePage;

class UserListDamageTest : public UserListTest, public ::testing::WithParamInterface<DamageCase> {};

// Three outcomes are allowed for the list: all records, false with a logged cause, or an exception
// with a cause. What must not happen is a shorter list returned as true, since a caller could not
// tell it from a database that really holds fewer users.
TEST_P(UserListDamageTest, DamagedFile_NeverReadAsFewerRecords) {
  // Has to equal the 300 written in the statement below, which cannot use the constant.
  constexpr int kStored = 300;
  // With names of 200 characters the records take some 60,000 bytes, about fifteen pages of 4096,
  // so damage to a single page can hit part of the data and leave the rest readable.
  SqliteDb(DbPath()).Exec(
      "INSERT INTO user (id, name, device) WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL "
      "SELECT i + 1 FROM n WHERE i < 300) SELECT 'id' || i, printf('%.200c', 'n'), 'device' "
      "FROM n");
  GetParam().damage(DbPath());
  testsupport::syslog_capture::Clear();

  UserList users("acct");
  Json::Value list;
  try {
    if (users.GetUserList(list)) {
      // A true answer is legitimate when the damage lies where the list does not read, but then
      // all 300 entries must be there.
      EXPECT_EQ(list.size(), static_cast<Json::ArrayIndex>(kStored))
          << "a list cut short was reported whole";
    } else {
      EXPECT_FALSE(testsupport::syslog_capture::Lines().empty()) << "false without its cause";
    }
  } catch (const soci::soci_error& error) {
    // The separator shows that the text goes on from what was attempted to a cause.
    EXPECT_NE(std::string(error.what()).find(": "), std::string::npos) << error.what();
  }
  // Every id is stored: a false from GetUser would call it absent.
  int absent = 0;
  // Each id is looked up by itself, so one unreadable page does not hide the answers for the
  // others. An exception is accepted as an honest failure; only false is counted, because it
  // claims that the id does not exist.
  for (int i = 1; i <= kStored; ++i) {
    Json::Value entry;
    try {
      if (!users.GetUser("id" + std::to_string(i), entry)) ++absent;
    } catch (const soci::soci_error&) {
    }
  }
  EXPECT_EQ(absent, 0) << "records that could not be read were reported as unknown ids";
}

INSTANTIATE_TEST_SUITE_P(
    Damages, UserListDamageTest,
    ::testing::Values(DamageCase{"Page2", [](const std::string& p) { OverwritePage(p, 2); }},
                      DamageCase{"Page5", [](const std::string& p) { OverwritePage(p, 5); }},
                      DamageCase{"Page7", [](const std::string& p) { OverwritePage(p, 7); }},
                      DamageCase{"Page8", [](const std::string& p) { OverwritePage(p, 8); }},
                      DamageCase{"Page12", [](const std::string& p) { OverwritePage(p, 12); }},
                      DamageCase{"Truncated",
                                 [](const std::string& p) {
                                   std::string bytes = testsupport::ReadFile(p);
                                   // Half the size plus 100 bytes ends the file inside a page: 20
                                   // pages of 4096 bytes are cut to 41,060, which is ten pages and
                                   // 100 bytes.
                                   bytes.resize(bytes.size() / 2 + 100);
                                   // ASSERT_TRUE leaves only this lambda, so after a failed write
                                   // the test body would still go on.
                                   ASSERT_TRUE(testsupport::WriteFile(p, bytes));
                                 }},
                      DamageCase{
                          "UserTableDropped",
                          [](const std::string& p) { SqliteDb(p).Exec("DROP TABLE user"); }}),
    [](const ::testing::TestParamInfo<DamageCase>& info) { return info.param.label; });

// A table the account redefined without a key on id may hold an id twice:
// that is the account's data, not damage, and the list gives both rows as
// read (the lookup of the id takes the first). Only a table whose key rules
// the pair out refuses such a list (DamagedChildPointer_...).
TEST_F(UserListTest, TableWithoutAKeyOnId_ListGivesAnIdStoredTwiceAsRead) {
  SqliteDb(DbPath()).Exec(
      "DROP TABLE user; CREATE TABLE user (id TEXT, name TEXT, device TEXT, ctime BIGINT, "
      "mtime BIGINT); INSERT INTO user VALUES ('a', 'first', 'd', 1, 2), ('a', 'second', 'd', 3, "
      "4)");
  Json::Value list;
  // The duplicate check must depend on the table's key and not just on seeing an id twice;
  // otherwise this readable table could not be listed at all.
  ASSERT_TRUE(UserList("acct").GetUserList(list));
  ASSERT_EQ(list.size(), 2u) << list.toStyledString();
  EXPECT_EQ(list[0]["name"], "first");
  EXPECT_EQ(list[1]["name"], "second");
  Json::Value entry;
  // The single lookup has to settle on one of the two rows, and it gives the one the list gives
  // first.
  ASSERT_TRUE(UserList("acct").GetUser("a", entry));
  EXPECT_EQ(entry["name"], "first");
  EXPECT_TRUE(testsupport::syslog_capture::Lines().empty()) << testsupport::syslog_capture::Dump();
}

// Damage SQLite reads without a complaint: the first child pointer of the
// user table's interior root page made equal to the second, so that a scan
// reads one leaf twice (and another not at all).
TEST_F(UserListTest, DamagedChildPointer_ListThatReadsAnIdTwiceRaises) {
  SqliteDb(DbPath()).Exec(
      "INSERT INTO user (id, name, device) WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL "
      "SELECT i + 1 FROM n WHERE i < 300) SELECT 'id' || i, printf('%.200c', 'n'), 'device' "
      "FROM n");
  // The root page number is read from the schema because it depends on the order in which setup
  // made its tables.
  const int root = SqliteDb(DbPath()).Int("SELECT rootpage FROM sqlite_master WHERE name = 'user'");
  std::string bytes = testsupport::ReadFile(DbPath());
  // Pages are numbered from 1, so root 3 starts at byte 2 * 4096 = 8192. Page 1 also holds the
  // 100-byte file header, and its own page header comes after that. The 4096 must agree with the
  // database's page size.
  const size_t page = static_cast<size_t>(root - 1) * 4096 + (root == 1 ? 100 : 0);
  // 5 is the type byte of a table's interior page. If the records fitted on one leaf there would
  // be no child pointers to change, and the edit below would hit row data.
  ASSERT_EQ(bytes.at(page), 5) << "the user table's root is not an interior page";
  // Gives the file offset of cell i. An interior page has a 12-byte header followed by two-byte
  // big-endian cell offsets, so cell 1's entry is at page + 14. Those offsets count from the start
  // of the page, not from its header, which is why the 100 bytes of page 1 are not added to the
  // result.
  auto cell = [&](int i) {
    const size_t at = page + 12 + 2 * static_cast<size_t>(i);
    return static_cast<size_t>(root - 1) * 4096 + ((static_cast<unsigned char>(bytes[at]) << 8) |
                                                   static_cast<unsigned char>(bytes[at + 1]));
  };
  // An interior cell begins with the four-byte number of its left child page. Copying the second
  // cell's number over the first keeps the file well formed to SQLite while one leaf is reached
  // twice.
  bytes.replace(cell(0), 4, bytes.substr(cell(1), 4));
  ASSERT_TRUE(testsupport::WriteFile(DbPath(), bytes));

  Json::Value list;
  try {
    (void)UserList("acct").GetUserList(list);
    ADD_FAILURE() << "a list of " << list.size() << " entries with ids read twice was returned";
  } catch (const soci::soci_error& error) {
    // The text must hold both what the library noticed and the wording SQLite uses for a corrupt
    // file, so that the error reads as damage and not as a query that went wrong.
    EXPECT_NE(std::string(error.what()).find("read twice"), std::string::npos) << error.what();
    EXPECT_NE(std::string(error.what()).find("database disk image is malformed"), std::string::npos)
        << error.what();
  }
}

// Code that a database holds (put there by whoever controls its folder)
// never runs: each operation it would take part in is refused before it
// reads or writes, naming the object, and the stored rows stay as they were.
struct SchemaCodeCase {
  const char* label;
  const char* plant;        // SQL run on the database before the operations
  const char* cause;        // in the text of every refusal of a read
  const char* write_cause;  // and of a change
};

void PrintTo(const SchemaCodeCase& c, std::ostream* out) { *out << c.label; }

class UserListSchemaCodeTest : public UserListTest,
                               public ::testing::WithParamInterface<SchemaCodeCase> {};

TEST_P(UserListSchemaCodeTest, SchemaCode_OperationsItWouldRunInAreRefused) {
  const SchemaCodeCase& c = GetParam();
  Seed();
  // Each plant also creates the table log, even where nothing writes to it, because the last check
  // of this test counts its rows.
  SqliteDb(DbPath()).Exec(c.plant);
  // Taken after the planting, so the comparison at the end covers the planted objects too: the
  // library must neither remove nor rewrite them.
  const Rows before = SqliteDb(DbPath()).Column("SELECT * FROM sqlite_master");
  UserList users("acct");
  Json::Value list;
  Json::Value entry;
  struct Operation {
    const char* name;
    bool changes;
    std::function<bool()> run;
  };
  // The operations run in this order on one database, and those that the planted code has no part
  // in may succeed and change rows. A trigger on inserts, for instance, need not stop a read.
  const Operation operations[] = {
      {"GetUserList", false, [&] { return users.GetUserList(list); }},
      {"GetUser", false, [&] { return users.GetUser("a", entry); }},
      {"Create", true, [&] { return users.Create("n", "New", "x"); }},
      {"Update", true, [&] { return users.Update("a", "Ann", "pad-2", 99); }},
      {"Delete", true, [&] { return users.Delete("b"); }},
      {"DeleteAll", true, [&] { return users.DeleteAll(); }},
  };
  int refused = 0;
  for (const Operation& operation : operations) {
    // Reads and changes may be refused with different texts, so a case carries one for each.
    const std::string cause = operation.changes ? c.write_cause : c.cause;
    testsupport::syslog_capture::Clear();
    try {
      if (!operation.run()) {
        // A raw statement reports the refusal as false, with its cause.
        const auto lines = testsupport::syslog_capture::Lines();
        // A refusal reported as false is still bound to explain itself, in exactly one line.
        ASSERT_EQ(lines.size(), 1u) << operation.name;
        EXPECT_NE(lines[0].text.find(cause), std::string::npos)
            << operation.name << ": " << lines[0].text;
        ++refused;
      }
    } catch (const soci::soci_error& error) {
      EXPECT_NE(std::string(error.what()).find(cause), std::string::npos)
          << operation.name << ": " << error.what();
      ++refused;
    }
  }
  // Guards against a case in which every operation went through, which the checks above would pass
  // without comparing any cause.
  EXPECT_GT(refused, 0) << "nothing was refused";
  SqliteDb db(DbPath());
  EXPECT_EQ(db.Column("SELECT * FROM sqlite_master"), before);
  EXPECT_EQ(db.Int("SELECT COUNT(*) FROM log"), 0) << "code of the database ran";
}

// In each case the cause is a fragment that identifies the object. The case with two triggers
// leaves the name out, since updates meet u and deletes meet d. The view's recursion has no end,
// so running it even once would not return.
INSTANTIATE_TEST_SUITE_P(
    Plants, UserListSchemaCodeTest,
    ::testing::Values(
        SchemaCodeCase{"TriggerThatIgnoresInserts",
                       "CREATE TABLE log (x); CREATE TRIGGER ig BEFORE INSERT ON user BEGIN "
                       "INSERT INTO log VALUES (1); SELECT RAISE(IGNORE); END",
                       "which is never run: the trigger \"ig\"",
                       "which is never run: the trigger \"ig\""},
        SchemaCodeCase{
            "TriggerOnEveryChange",
            "CREATE TABLE log (x);"
            "CREATE TRIGGER u BEFORE UPDATE ON user BEGIN INSERT INTO log VALUES (1); END;"
            "CREATE TRIGGER d BEFORE DELETE ON user BEGIN INSERT INTO log VALUES (1); END",
            "which is never run: the trigger", "which is never run: the trigger"},
        SchemaCodeCase{
            "ViewInPlaceOfTheTable",
            "CREATE TABLE log (x); ALTER TABLE user RENAME TO kept;"
            "CREATE VIEW user AS WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 "
            "FROM n) SELECT i AS id, i AS name, i AS device, i AS ctime, i AS mtime FROM n",
            "which is never run: the view \"user\"", "which is never run: the view \"user\""},
        SchemaCodeCase{"VirtualTableInPlaceOfTheTable",
                       "CREATE TABLE log (x); ALTER TABLE user RENAME TO kept;"
                       "CREATE VIRTUAL TABLE user USING fts5(id, name, device, ctime, mtime)",
                       "the table \"user\" is a virtual table",
                       "the table \"user\" is a virtual table"},
        // Expressions the schema holds: each evaluation is one step of
        // SQLite's that no deadline interrupts.
        SchemaCodeCase{"GeneratedColumn",
                       "CREATE TABLE log (x); ALTER TABLE user ADD COLUMN g INT AS "
                       "(length(name) * 2) VIRTUAL",
                       "the table \"user\" has a generated column",
                       "the table \"user\" has a generated column"},
        SchemaCodeCase{"CheckConstraint",
                       "CREATE TABLE log (x); ALTER TABLE user RENAME TO kept;"
                       "CREATE TABLE user (id TEXT PRIMARY KEY, name TEXT, device TEXT, "
                       "ctime INT, mtime INT, CONSTRAINT c CHECK (length(name) < 1000));"
                       "INSERT INTO user SELECT * FROM kept",
                       "the table \"user\" has a CHECK constraint",
                       "the table \"user\" has a CHECK constraint"},
        SchemaCodeCase{"ExpressionIndex",
                       "CREATE TABLE log (x); CREATE INDEX ix ON user (lower(name) || device)",
                       "the index \"ix\" is on an expression",
                       "the index \"ix\" is on an expression"},
        SchemaCodeCase{"PartialIndex",
                       "CREATE TABLE log (x); CREATE INDEX px ON user (name) WHERE "
                       "length(device) > 2",
                       "the index \"px\" has a WHERE clause",
                       "the index \"px\" has a WHERE clause"},
        SchemaCodeCase{"DefaultThatIsAnExpression",
                       "CREATE TABLE log (x); ALTER TABLE user RENAME TO kept;"
                       "CREATE TABLE user (id TEXT PRIMARY KEY, name TEXT, device TEXT, "
                       "ctime INT DEFAULT (length(hex(randomblob(16)))), mtime INT);"
                       "INSERT INTO user SELECT * FROM kept",
                       "the table \"user\" has a default that is not a constant",
                       "the table \"user\" has a default that is not a constant"}),
    [](const ::testing::TestParamInfo<SchemaCodeCase>& info) { return info.param.label; });

// Root working on a database in a folder that belongs to an account works
// there with the account's rights only, for every statement of every
// operation, and has its own back afterwards, also after a failure.
TEST_F(UserListTest, AsRootInAnAccountsFolder_EveryStatementRunsWithTheAccountsRights) {
  if (geteuid() != 0) GTEST_SKIP() << "only root works with another account's rights";
  constexpr uid_t kAccount = 65534;
  Seed();
  // Both the folder and the database file change hands, so that the account can open the file and
  // also create SQLite's side files next to it.
  for (const std::string& file : {dir_, DbPath()}) {
    ASSERT_EQ(chown(file.c_str(), kAccount, kAccount), 0) << file;
  }
  // Gives root one supplementary group, so that dropping it and restoring it are both observable;
  // with an empty list, the comparison of groups would prove nothing.
  ASSERT_EQ(setgroups(1, std::vector<gid_t>{4242}.data()), 0);  // a group to lose meanwhile
  const testsupport::ThreadRights before = testsupport::CurrentThreadRights();
  std::vector<testsupport::ThreadRights> during;
  // Records the thread's rights as each statement starts, on every connection, and skips the call
  // that reports its end.
  auto watch = [&during] {
    testsupport::WatchEveryConnection([&during](const std::string&, bool finished) {
      if (!finished) during.push_back(testsupport::CurrentThreadRights());
    });
  };
  UserList users("acct");
  Json::Value list;
  watch();
  EXPECT_TRUE(users.GetUserList(list));
  EXPECT_TRUE(users.Create("new", "New", "x"));
  // Watching pauses while the test drops the table, because that statement runs on the test's own
  // connection as root and would be recorded as a wrong one.
  testsupport::StopWatchingEveryConnection();
  SqliteDb(DbPath()).Exec("DROP TABLE user");
  watch();
  // The failing path counts as well: the exception leaves the library while the rights are
  // changed, and they must be restored on that way out too.
  EXPECT_THROW((void)users.GetUserList(list), soci::soci_error);
  testsupport::StopWatchingEveryConnection();
  const testsupport::ThreadRights after = testsupport::CurrentThreadRights();
  // Done before the checks, so that an assertion that ends the test cannot leave the group with
  // the process.
  ASSERT_EQ(setgroups(0, nullptr), 0);

  // Without at least one recorded statement the loop below would check nothing and still pass.
  ASSERT_FALSE(during.empty());
  for (const testsupport::ThreadRights& rights : during) {
    EXPECT_EQ(rights.uid, static_cast<long>(kAccount)) << "a statement ran with root's file rights";
    EXPECT_EQ(rights.gid, static_cast<long>(kAccount)) << "a statement ran with root's group";
    EXPECT_EQ(rights.groups, "") << "a statement ran with root's supplementary groups";
  }
  EXPECT_EQ(after.uid, before.uid) << "root's file rights were not given back";
  EXPECT_EQ(after.gid, before.gid);
  EXPECT_EQ(after.groups, before.groups) << "root's supplementary groups were not given back";
}

TEST_F(UserListTest, DroppedUserTable_ReadsRaiseWithTheCause) {
  SqliteDb(DbPath()).Exec("DROP TABLE user");
  UserList users("acct");
  Json::Value list;
  Json::Value entry;
  // Both reads go through the same check: on a missing table GetUser must raise too, since false
  // would say that the id is unknown.
  for (const std::function<void()>& read : std::vector<std::function<void()>>{
           [&] { (void)users.GetUserList(list); }, [&] { (void)users.GetUser("a", entry); }}) {
    try {
      read();
      ADD_FAILURE() << "a read of a missing table answered";
    } catch (const soci::soci_error& error) {
      // The full text is compared, so it must name the table and carry SQLite's cause, with
      // nothing added.
      EXPECT_EQ(std::string(error.what()),
                "Cannot prepare a statement on \"user\": no such table: user");
    }
  }
  EXPECT_TRUE(list.isNull());
  EXPECT_TRUE(entry.isNull());
}

// --- A commit that fails ---

struct CommitCase {
  const char* label;
  std::function<bool(UserList&)> change;
};

class UserListCommitTest : public UserListTest, public ::testing::WithParamInterface<CommitCase> {};

// Checks what a caller may rely on after a failed commit: the answer is false, one line gives the
// cause, the rows are as before, and the same object can go on to make changes.
TEST_P(UserListCommitTest, FailedCommit_ReportedAsFalseWithALine) {
  Seed();
  const Rows before = Stored();
  UserList users("acct");
  // Armed only after the rows were planted and read, so the injected failure can hit nothing but
  // the change under test.
  testsupport::fault_vfs::FailWrites(true);
  const bool result = GetParam().change(users);
  const int failed_calls = testsupport::fault_vfs::FailedCalls();
  testsupport::fault_vfs::Disarm();
  // Shows that the false comes from the injected fault and not from some earlier refusal.
  EXPECT_GT(failed_calls, 0) << "the fault was never hit";
  EXPECT_FALSE(result) << "a change whose commit failed was reported as done";
  EXPECT_EQ(testsupport::syslog_capture::Count("lssession.cpp",
                                               "Failed to commit transaction: disk I/O error"),
            1)
      << testsupport::syslog_capture::Dump();
  EXPECT_EQ(testsupport::syslog_capture::Lines().size(), 1u) << testsupport::syslog_capture::Dump();
  EXPECT_TRUE(testsupport::syslog_capture::AllAtLibraryPriority());
  EXPECT_EQ(Stored(), before) << "the failed change must leave nothing behind";
  // A transaction or lock left over from the failed commit would show here.
  EXPECT_TRUE(users.Create("after", "n", "d")) << "the database must stay usable";
}

// Every change is valid for the seeded rows, and a, the id that is changed or deleted, exists, so
// the commit is the only step left to fail.
INSTANTIATE_TEST_SUITE_P(
    Changes, UserListCommitTest,
    ::testing::Values(CommitCase{"Create", [](UserList& u) { return u.Create("new", "n", "d"); }},
                      CommitCase{"Update", [](UserList& u) { return u.Update("a", "n", "d", 3); }},
                      CommitCase{"Delete", [](UserList& u) { return u.Delete("a"); }},
                      CommitCase{"DeleteAll", [](UserList& u) { return u.DeleteAll(); }}),
    [](const ::testing::TestParamInfo<CommitCase>& info) { return info.param.label; });

// --- A change that does not read back ---

// Damage SQLite does not notice on a write, and the change it makes false.
struct ReadBackCase {
  const char* label;
  // Prepares the file before the UserList is made; it runs with the rights of the test process.
  std::function<void(const std::string& path)> prepare;
  std::function<bool(UserList& users)> change;
  // Only the first part of the expected line; the test adds the text about the record not reading
  // back, which is the same for every case.
  const char* line;
};

void PrintTo(const ReadBackCase& c, std::ostream* out) { *out << c.label; }

// Who makes the change: root on the account's folder, or the account.
enum class Runner { kRootOnAccountsFolder, kAccount };

// Each damage is combined with each runner, so three cases and two runners make six tests.
class UserListReadBackTest
    : public UserListTest,
      public ::testing::WithParamInterface<std::tuple<ReadBackCase, Runner>> {};

constexpr uid_t kAccount = 65534;

TEST_P(UserListReadBackTest, ChangeThatDoesNotReadBack_FalseRolledBackAndTheCauseNamed) {
  const ReadBackCase& c = std::get<0>(GetParam());
  const Runner runner = std::get<1>(GetParam());
  if (runner == Runner::kRootOnAccountsFolder && geteuid() != 0) GTEST_SKIP() << "needs root";
  c.prepare(DbPath());
  // As root, the folder is handed over for both runners: one tests root working in it, the other
  // the account itself. Without root the files already belong to the user who runs the test.
  if (geteuid() == 0) {
    ASSERT_EQ(chown(dir_.c_str(), kAccount, kAccount), 0);
    // Runs after the preparation, so that files it left beside the database change owner as well.
    for (const std::string& name : testsupport::ListDir(dir_)) {
      ASSERT_EQ(chown((dir_ + "/" + name).c_str(), kAccount, kAccount), 0);
    }
  }
  const Rows before = Stored();
  testsupport::syslog_capture::Clear();
  // Gives its verdict as a bool and prints the details to stderr, because it may run in a child
  // process, where a failed EXPECT would not reach the parent's results; only the exit status
  // does.
  const auto refused = [&c] {
    UserList users("acct");
    const bool result = c.change(users);
    // One line in all, from userlist.cpp, with the full cause and the library's priority: a
    // rollback that logged something of its own would break this.
    const bool line =
        testsupport::syslog_capture::Lines().size() == 1 &&
        testsupport::syslog_capture::CountWithCause(
            "userlist.cpp",
            std::string(c.line) +
                ": the record did not read back as written: the database is damaged") == 1 &&
        testsupport::syslog_capture::AllAtLibraryPriority();
    if (result || !line) {
      std::fprintf(stderr, "change %s; lines:\n%s\n", result ? "true" : "false",
                   testsupport::syslog_capture::Dump().c_str());
    }
    return !result && line;
  };
  if (runner == Runner::kAccount && geteuid() == 0) {
    // Rights given up for good cannot be taken back, so they are dropped in a child. It exits with
    // 0 only if the drop succeeded and the refusal was the expected one.
    EXPECT_EQ(testsupport::RunInChild([&] {
                return testsupport::DropPrivilegesTo(kAccount, kAccount) && refused() ? 0 : 1;
              }),
              0);
  } else {
    EXPECT_TRUE(refused());
  }
  // Read by the parent once the change is over, to see that the file was rolled back and not
  // merely reported as failed.
  EXPECT_EQ(Stored(), before) << "the change that did not read back was kept";
}

// 50 records of two leaf pages, whose root then sends a lookup of the rowid
// after the first leaf's last to the second leaf, which SQLite takes for
// the first: an insert appends to the leaf that came last under a rowid
// that is there already, and the id's index leads to the other record.
void TablePagesOutOfOrder(const std::string& path) {
  // Each name is padded to 100 digits, so 50 records need more than 5,000 bytes and cannot fit on
  // one page of 4096.
  SqliteDb(path).Exec(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 50)"
      " INSERT INTO user (id, name, device) SELECT 'id-' || i, printf('%0100d', i), 'd' FROM n");
  std::string why;
  // A failed assertion leaves only this helper, not the test that called it; the reason is given
  // in the message.
  ASSERT_TRUE(testsupport::SwapRootChildren(path, "user", 50, why)) << why;
}

// A table `user` that stores its names as numbers where they look like
// one: "007" is kept as 7.
void NumericNames(const std::string& path) {
  // The NUMERIC affinity turns the text "007" into the integer 7, which reads back as "7" and so
  // differs from what was written. 'Ann' does not look like a number and stays text, which lets
  // the rest of the table behave normally.
  SqliteDb(path).Exec(
      "DROP TABLE user; CREATE TABLE user (id TEXT PRIMARY KEY NOT NULL, name NUMERIC NOT NULL,"
      " device TEXT NOT NULL, ctime BIGINT NOT NULL DEFAULT 0, mtime BIGINT NOT NULL DEFAULT 0);"
      "INSERT INTO user (id, name, device) VALUES ('a', 'Ann', 'pad')");
}

INSTANTIATE_TEST_SUITE_P(
    Damage, UserListReadBackTest,
    ::testing::Combine(
        ::testing::Values(
            ReadBackCase{"CreateInTablePagesOutOfOrder", TablePagesOutOfOrder,
                         [](UserList& users) { return users.Create("new", "New", "n"); },
                         "Failed to insert user."},
            ReadBackCase{"CreateStoringAnotherValue", NumericNames,
                         [](UserList& users) { return users.Create("n", "007", "d"); },
                         "Failed to insert user."},
            ReadBackCase{"UpdateStoringAnotherValue", NumericNames,
                         [](UserList& users) { return users.Update("a", "007", "d", 5); },
                         "Failed to update user."}),
        ::testing::Values(Runner::kRootOnAccountsFolder, Runner::kAccount)),
    [](const ::testing::TestParamInfo<std::tuple<ReadBackCase, Runner>>& info) {
      // Joins the label and the runner, since the label alone would give two tests the same name.
      return std::string(std::get<0>(info.param).label) +
             (std::get<1>(info.param) == Runner::kAccount ? "_AsTheAccount"
                                                          : "_AsRootOnTheAccountsFolder");
    });

// --- What fails after the session's pragmas failed ---

class UserListRaisedTest : public UserListTest, public ::testing::WithParamInterface<Runner> {};

// A schema row named with terminal controls whose root page is not in the
// file: every statement fails with SQLite's message quoting the name, the
// connection's pragmas first. What the library raises shows the name
// escaped, as its log lines do, and is the failure's real cause.
TEST_P(UserListRaisedTest, InvalidRootPageNamedWithControls_RaisedTextEscapedAndCauseNamed) {
  const Runner runner = GetParam();
  if (runner == Runner::kRootOnAccountsFolder && geteuid() != 0) GTEST_SKIP() << "needs root";
  // writable_schema lets an ordinary INSERT add a row to the schema table. Page 999 lies beyond
  // the end of the file, so SQLite rejects the schema whenever a connection has to load it,
  // including one opened by the test; the rows are therefore not read back here.
  SqliteDb(DbPath()).Exec(
      "PRAGMA writable_schema = ON;"
      "INSERT INTO sqlite_master VALUES ('table', '\x1b]0;owned\x07\xc2\x9b', "
      "'\x1b]0;owned\x07\xc2\x9b', 999, 'CREATE TABLE \"\x1b]0;owned\x07\xc2\x9b\" (x)')");
  if (geteuid() == 0) {
    ASSERT_EQ(chown(dir_.c_str(), kAccount, kAccount), 0);
    for (const std::string& name : testsupport::ListDir(dir_)) {
      ASSERT_EQ(chown((dir_ + "/" + name).c_str(), kAccount, kAccount), 0);
    }
  }
  testsupport::syslog_capture::Clear();
  // Returns a bool and prints to stderr for the same reason as in the read-back test: it may run
  // in a child that can report only an exit status.
  const auto raised_escaped = [] {
    // The name as it must appear in both places, with the controls spelled out in ASCII.
    const std::string shown =
        "malformed database schema (\\x1B]0;owned\\x07\\u009B) - invalid rootpage";
    std::string raised;
    // If nothing is raised the string stays empty, the search for the name fails, and the result
    // is false.
    try {
      Json::Value users;
      (void)UserList("acct").GetUserList(users);
    } catch (const soci::soci_error& error) {
      raised = error.what();
    }
    const bool pragma_line = testsupport::syslog_capture::Count(
                                 "lssession.cpp", "Failed to setup pragmas: " + shown) == 1;
    // Finding the escaped name is not enough: the raw bytes could stand elsewhere in the same
    // text, so their absence is checked separately.
    const bool ok = raised.find(shown) != std::string::npos && pragma_line &&
                    raised.find('\x1b') == std::string::npos &&
                    raised.find("\xc2\x9b") == std::string::npos;
    if (!ok) {
      std::fprintf(stderr, "raised '%s'; lines:\n%s\n", raised.c_str(),
                   testsupport::syslog_capture::Dump().c_str());
    }
    return ok;
  };
  // Without root both runners take the direct path, or are skipped; only root has rights to drop.
  if (runner == Runner::kAccount && geteuid() == 0) {
    EXPECT_EQ(testsupport::RunInChild([&] {
                return testsupport::DropPrivilegesTo(kAccount, kAccount) && raised_escaped() ? 0
                                                                                             : 1;
              }),
              0);
  } else {
    EXPECT_TRUE(raised_escaped());
  }
}

INSTANTIATE_TEST_SUITE_P(Runners, UserListRaisedTest,
                         ::testing::Values(Runner::kRootOnAccountsFolder, Runner::kAccount),
                         [](const ::testing::TestParamInfo<Runner>& info) {
                           // Names the runs after the runner; the enum's own values would give
                           // bare numbers.
                           return info.param == Runner::kAccount ? "AsTheAccount"
                                                                 : "AsRootOnTheAccountsFolder";
                         });

// A pragma that failed by itself (a lock the system refused once): the
// session goes on, and a change that then fails names it after its own
// cause.
TEST_F(UserListTest, FailedPragma_ChangeThatFailsNamesItAfterItsOwnCause) {
  Seed();
  testsupport::fault_vfs::FailNextSharedLocks(1);
  EXPECT_FALSE(UserList("acct").Create("a", "Again", "pad"));
  // SQLite's message may go on with its extended code and the system's
  // error, in parentheses.
  const auto starting = [](const std::string& file, const std::string& message) {
    int count = 0;
    for (const auto& line : testsupport::syslog_capture::Lines()) {
      const std::string::size_type space = line.text.find(' ');
      if (line.text.rfind(file + ":", 0) == 0 && space != std::string::npos &&
          line.text.compare(space + 1, message.size(), message) == 0) {
        ++count;
      }
    }
    return count;
  };
  EXPECT_EQ(starting("userlist.cpp",
                     "Failed to insert user.: UNIQUE constraint failed: user.id (after the "
                     "connection's pragmas failed: disk I/O error"),
            1)
      << testsupport::syslog_capture::Dump();
  EXPECT_EQ(starting("lssession.cpp", "Failed to setup pragmas: disk I/O error"), 1)
      << testsupport::syslog_capture::Dump();
  EXPECT_EQ(testsupport::syslog_capture::Lines().size(), 2u) << testsupport::syslog_capture::Dump();
}

}  // namespace
