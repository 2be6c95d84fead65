// User: constructors, IsValid, the JSON form, insert columns, the update it
// binds (checked in the row after running it), and its SOCI conversion from
// fetched rows and to an insert.
#include "orvadevicedb/user.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "orvadbquery/orvadbquery.h"
#include "orvadevicedb/lssession.h"
#include "support/sqlite_db.h"
#include "support/temp_dir.h"

namespace {

using ORVALoginService::LSSession;
using ORVALoginService::User;
using testsupport::SqliteDb;

// Checks a record class first in memory and then through real queries on a scratch SQLite file.
// Parameter tables pair a record or a row with the values expected of it, so a new case is a new
// table entry. The database tests create their tables with raw SQL, because they need differing
// columns, defaults and NULLs; the fixture adds a path and a fetch that opens a session of its
// own. Fetched records are inspected through their JSON form, so the database results rest on the
// JSON tests at the top.
struct JsonCase {
  const char* label;
  User user;
  std::string id, name, device;
  long long ctime, mtime;
};

class UserJsonTest : public ::testing::TestWithParam<JsonCase> {};

TEST_P(UserJsonTest, ToJson_HasExactlyTheFiveMembers) {
  const JsonCase& c = GetParam();
  // The parameter is const; a copy lets ToJson be called whether or not it is a const method.
  User user = c.user;
  const Json::Value json = user.ToJson();
  ASSERT_TRUE(json.isObject());
  // jsoncpp keeps an object's members sorted by name, so the expected list is alphabetical. A
  // member too many fails here as well as one too few.
  EXPECT_EQ(json.getMemberNames(),
            (std::vector<std::string>{"ctime", "device", "id", "mtime", "name"}));
  for (const char* member : {"id", "name", "device"}) {
    EXPECT_EQ(json[member].type(), Json::stringValue) << member;
  }
  for (const char* member : {"ctime", "mtime"}) {
    // isInt64 also accepts an unsigned or a whole real value that fits, so it is the type check
    // that pins a signed integer.
    EXPECT_EQ(json[member].type(), Json::intValue) << member;
    EXPECT_TRUE(json[member].isInt64()) << member;
  }
  EXPECT_EQ(json["id"].asString(), c.id);
  EXPECT_EQ(json["name"].asString(), c.name);
  EXPECT_EQ(json["device"].asString(), c.device);
  EXPECT_EQ(json["ctime"].asInt64(), c.ctime);
  EXPECT_EQ(json["mtime"].asInt64(), c.mtime);
}

// A time that was not given shows as -1, and ctime is -1 in all six cases because no constructor
// used here takes one. UpdateConstructorZero shows that 0 is a time like others. LargeMtime (1 <<
// 62, or 4611686018427387904) would be lost in a 32-bit step and needs a 64-bit long. In
// DigitsStayText, "0123" would lose its zero if it passed through a number.
INSTANTIATE_TEST_SUITE_P(
    Records, UserJsonTest,
    ::testing::Values(
        JsonCase{"Default", User(), "", "", "", -1, -1},
        JsonCase{"InsertConstructor", User("u1", "Ann", "phone"), "u1", "Ann", "phone", -1, -1},
        JsonCase{"UpdateConstructor", User("u1", "Ann", "phone", 1700000000L), "u1", "Ann", "phone",
                 -1, 1700000000},
        JsonCase{"UpdateConstructorZero", User("u1", "", "", 0L), "u1", "", "", -1, 0},
        JsonCase{"LargeMtime", User("u1", "", "", 1L << 62), "u1", "", "", -1, 1LL << 62},
        JsonCase{"DigitsStayText", User("0123", "42", "7", -5L), "0123", "42", "7", -1, -5}),
    [](const ::testing::TestParamInfo<JsonCase>& info) { return info.param.label; });

// Validity means a non-empty id: name, device and mtime have no say, and a single space is an id.
TEST(UserTest, IsValid_OnlyTheIdCounts) {
  EXPECT_FALSE(User().IsValid());
  EXPECT_FALSE(User("", "name", "device").IsValid());
  EXPECT_FALSE(User("", "name", "device", 5L).IsValid());
  EXPECT_TRUE(User("x", "", "").IsValid());
  EXPECT_TRUE(User(" ", "", "").IsValid()) << "the id is not trimmed";
  EXPECT_TRUE(User("x", "", "", -1L).IsValid());
}

// The two times are left out even for the record built with mtime 9, so an insert leaves them to
// the table's defaults. Insert_WritesThreeColumnsEmptyTextNotNull shows the effect with 111 and
// 222.
TEST(UserTest, GetInsertFields_SameThreeNamesForEveryRecord) {
  const std::vector<std::string> expected{"id", "name", "device"};
  EXPECT_EQ(User().GetInsertFields(), expected);
  EXPECT_EQ(User("a", "b", "c").GetInsertFields(), expected);
  EXPECT_EQ(User("a", "b", "c", 9L).GetInsertFields(), expected);
}

TEST(UserTest, ToBase_SetsThreeValuesAndIndicatorOk) {
  const User user("id-1", "", "dev");
  soci::values values;
  // Starts as i_null so that the i_ok checked below must have been set by the conversion.
  soci::indicator indicator = soci::i_null;
  user.soci_ToBase(values, indicator);
  EXPECT_EQ(indicator, soci::i_ok);
  EXPECT_EQ(values.get<std::string>("id"), "id-1");
  EXPECT_EQ(values.get<std::string>("name"), "") << "an empty name is text, not NULL";
  EXPECT_EQ(values.get<std::string>("device"), "dev");
  for (const char* name : {"id", "name", "device"}) {
    EXPECT_EQ(values.get_indicator(name), soci::i_ok) << name;
  }
  // soci::values raises when asked for a name it does not hold, which is how the absence of a time
  // is proved.
  EXPECT_THROW(values.get<long long>("ctime"), soci::soci_error) << "times are never set";

  const User other("id-2", "n", "d");
  other.soci_ToBase(values, indicator);
  EXPECT_EQ(values.get<std::string>("id"), "id-2") << "a second set replaces the value";
}

// --- Against a database ---

class UserDbTest : public testsupport::TempDirTest {
 protected:
  // Sets the path and creates no table: a test has to make its own schema before it calls Fetch.
  void SetUp() override {
    TempDirTest::SetUp();
    db_path_ = Path("user.db");
  }

  // Fetches the row with `id` of `table` into `user`.
  bool Fetch(const std::string& table, const std::string& id, User& user) {
    // A session per call, so a fetch reads what other connections have committed by then.
    LSSession session(db_path_);
    orvadbquery::SelectQuery query(session.query_session(), table);
    // The caller's record is bound directly, not a copy. When the conversion raises, the exception
    // leaves Fetch with the record partly overwritten, which FromBaseNullTest relies on.
    query.Into(user);
    query.Where(orvadbquery::Condition::Equal("id", id));
    return query.Execute();
  }

  std::string db_path_;
};

// mtime_after is what the row, stored with mtime 20, must hold once the update has run. There is
// no member for ctime because it has to stay 10 in every case.
struct UpdateCase {
  const char* label;
  User user;
  long long mtime_after;
};

// WithParamInterface and not TestWithParam, because the fixture already has ::testing::Test as a
// base and a second one would make its members ambiguous.
class BindUpdateFieldTest : public UserDbTest, public ::testing::WithParamInterface<UpdateCase> {};

TEST_P(BindUpdateFieldTest, BindUpdateField_WritesTheRowAsExpected) {
  SqliteDb db(db_path_);
  db.Exec(
      "CREATE TABLE user (id TEXT, name TEXT, device TEXT, ctime BIGINT, mtime BIGINT);"
      "INSERT INTO user VALUES ('u', 'old', 'old-dev', 10, 20), ('v', 'other', 'v-dev', 1, 2)");
  {
    // The block ends the query and then its session, in reverse order of declaration, before db
    // looks at the rows.
    LSSession session(db_path_);
    orvadbquery::UpdateQuery query(session.query_session(), "user");
    query.Where(orvadbquery::Condition::ConditionFactory("id", "=", "u"));
    GetParam().user.BindUpdateField(query);
    ASSERT_TRUE(query.Execute());
  }
  // In SQL, joining with a NULL gives NULL, so the text also fails if a column was nulled. Row v
  // shows that the condition confined the update to u.
  EXPECT_EQ(db.Column("SELECT id || '|' || name || '|' || device || '|' || ctime || '|' || mtime "
                      "FROM user ORDER BY id"),
            (std::vector<std::string>{"u|new|new-dev|10|" + std::to_string(GetParam().mtime_after),
                                      "v|other|v-dev|1|2"}));
  // The joined text cannot show how the time is stored, so the storage class is asked for apart.
  EXPECT_EQ(db.Column("SELECT typeof(mtime) FROM user WHERE id = 'u'"),
            std::vector<std::string>{"integer"});
}

// Exactly -1 stands for "no time given" and leaves the stored 20. Its neighbours 0 and -2 are
// written, so a check for negative or for zero values would fail here.
INSTANTIATE_TEST_SUITE_P(
    Mtimes, BindUpdateFieldTest,
    ::testing::Values(UpdateCase{"InsertConstructorKeepsMtime", User("u", "new", "new-dev"), 20},
                      UpdateCase{"MinusOneKeepsMtime", User("u", "new", "new-dev", -1L), 20},
                      UpdateCase{"ZeroIsWritten", User("u", "new", "new-dev", 0L), 0},
                      UpdateCase{"NegativeIsWritten", User("u", "new", "new-dev", -2L), -2},
                      UpdateCase{"MostNegative", User("u", "new", "new-dev", INT64_MIN), INT64_MIN},
                      UpdateCase{"Large", User("u", "new", "new-dev", 1L << 40), 1LL << 40}),
    [](const ::testing::TestParamInfo<UpdateCase>& info) { return info.param.label; });

// Columns are matched by name. In shuffled the id comes seventh, after a BLOB the record does not
// ask for; reading by position would take 'e' for the id.
TEST_F(UserDbTest, FromBase_ReadsRowsWhateverTheColumnOrderAndExtras) {
  SqliteDb db(db_path_);
  db.Exec(
      "CREATE TABLE plain (id TEXT, name TEXT, device TEXT, ctime BIGINT, mtime BIGINT);"
      "CREATE TABLE shuffled (extra TEXT, mtime BIGINT, device TEXT, more BLOB, ctime BIGINT, "
      "  name TEXT, id TEXT, last REAL);"
      "INSERT INTO plain VALUES ('r', 'Ann', 'pad', 11, 12);"
      "INSERT INTO shuffled VALUES ('e', 12, 'pad', x'00ff', 11, 'Ann', 'r', 1.5);");
  for (const char* table : {"plain", "shuffled"}) {
    // A new record for each table, so that the second read cannot pass on values left by the
    // first.
    User user;
    ASSERT_TRUE(Fetch(table, "r", user)) << table;
    const Json::Value json = user.ToJson();
    EXPECT_EQ(json["id"].asString(), "r") << table;
    EXPECT_EQ(json["name"].asString(), "Ann") << table;
    EXPECT_EQ(json["device"].asString(), "pad") << table;
    EXPECT_EQ(json["ctime"].asInt64(), 11) << table;
    EXPECT_EQ(json["mtime"].asInt64(), 12) << table;
  }
}

TEST_F(UserDbTest, FromBase_EmptyTextsAndZeroTimes) {
  SqliteDb(db_path_).Exec(
      "CREATE TABLE user (id TEXT, name TEXT, device TEXT, ctime BIGINT, mtime BIGINT);"
      "INSERT INTO user VALUES ('', '', '', 0, 0)");
  // Filled beforehand, so that the empty texts and the zero must have come from the row.
  User user("before", "before", "before", 99L);
  ASSERT_TRUE(Fetch("user", "", user));
  const Json::Value json = user.ToJson();
  EXPECT_EQ(json["id"].asString(), "");
  EXPECT_EQ(json["name"].asString(), "");
  EXPECT_EQ(json["device"].asString(), "");
  EXPECT_EQ(json["ctime"].asInt64(), 0);
  EXPECT_EQ(json["mtime"].asInt64(), 0);
  EXPECT_FALSE(user.IsValid());
}

// The record takes its fields in the order id, name, device, ctime, mtime and stops at the first
// NULL. Reordering those reads changes the values expected here. mtime, as the last one, has no
// member: it keeps the good row's 2 in every case.
struct NullCase {
  const char* label;
  const char* row;  // VALUES of the bad row, id 'bad'
  // What the record holds after the failed read: fields up to the NULL come
  // from the bad row, the rest from the good one.
  const char* id;
  const char* name;
  const char* device;
  long long ctime;
};

class FromBaseNullTest : public UserDbTest, public ::testing::WithParamInterface<NullCase> {};

TEST_P(FromBaseNullTest, FromBase_NullRaisesAfterEarlierFieldsWereTaken) {
  const NullCase& c = GetParam();
  SqliteDb(db_path_).Exec(
      std::string("CREATE TABLE user (id TEXT, name TEXT, device TEXT, ctime BIGINT, "
                  "mtime BIGINT);"
                  "INSERT INTO user VALUES ('good', 'good-name', 'good-dev', 1, 2);"
                  "INSERT INTO user VALUES ") +
      c.row);
  User user;
  ASSERT_TRUE(Fetch("user", "good", user));
  // Reads into the record that already holds the good row, so what is left shows how far the
  // second read came.
  EXPECT_THROW(Fetch("user", "bad", user), soci::soci_error);
  const Json::Value json = user.ToJson();
  EXPECT_EQ(json["id"].asString(), c.id);
  EXPECT_EQ(json["name"].asString(), c.name);
  EXPECT_EQ(json["device"].asString(), c.device);
  EXPECT_EQ(json["ctime"].asInt64(), c.ctime);
  EXPECT_EQ(json["mtime"].asInt64(), 2);
}

// NullDevice, traced: id and name become 'bad' and 'bad-name', then the NULL raises, so device
// stays 'good-dev' and ctime stays 1 although the bad row has 5.
INSTANTIATE_TEST_SUITE_P(
    Rows, FromBaseNullTest,
    ::testing::Values(
        NullCase{"NullName", "('bad', NULL, 'bad-dev', 5, 6)", "bad", "good-name", "good-dev", 1},
        NullCase{"NullDevice", "('bad', 'bad-name', NULL, 5, 6)", "bad", "bad-name", "good-dev", 1},
        NullCase{"NullCtime", "('bad', 'bad-name', 'bad-dev', NULL, 6)", "bad", "bad-name",
                 "bad-dev", 1},
        NullCase{"NullMtime", "('bad', 'bad-name', 'bad-dev', 5, NULL)", "bad", "bad-name",
                 "bad-dev", 5}),
    [](const ::testing::TestParamInfo<NullCase>& info) { return info.param.label; });

// A column the table lacks is an error; the record does not fall back to -1 for the time.
TEST_F(UserDbTest, FromBase_MissingColumnRaises) {
  SqliteDb(db_path_).Exec(
      "CREATE TABLE user (id TEXT, name TEXT, device TEXT, ctime BIGINT);"
      "INSERT INTO user VALUES ('r', 'n', 'd', 1)");
  User user;
  EXPECT_THROW(Fetch("user", "r", user), soci::soci_error);
}

// std::bad_cast is not a soci_error, so a caller that catches just the latter lets this one
// through.
TEST_F(UserDbTest, FromBase_TextTimeIsATypeError) {
  SqliteDb(db_path_).Exec(
      "CREATE TABLE user (id TEXT, name TEXT, device TEXT, ctime TEXT, mtime BIGINT);"
      "INSERT INTO user VALUES ('r', 'n', 'd', 'yesterday', 1)");
  User user;
  EXPECT_THROW(Fetch("user", "r", user), std::bad_cast);
}

// The defaults 111 and 222 reveal which columns the statement named: had the record's own times
// been bound, -1 would be stored. The two empty texts join to nothing, hence the double comma in
// the expected line.
TEST_F(UserDbTest, Insert_WritesThreeColumnsEmptyTextNotNull) {
  SqliteDb db(db_path_);
  db.Exec(
      "CREATE TABLE user (id TEXT, name TEXT, device TEXT, ctime BIGINT DEFAULT 111, "
      "mtime BIGINT DEFAULT 222)");
  {
    LSSession session(db_path_);
    const User user("x", "", "");
    orvadbquery::InsertQuery query(session.query_session(), "user");
    // The column names come from GetInsertFields and the values from soci_ToBase, so both have to
    // use the same three names.
    query.SetInsertAll(user.GetInsertFields());
    query.Use(user);
    ASSERT_TRUE(query.Execute());
  }
  EXPECT_EQ(db.Column("SELECT typeof(name) || ',' || typeof(device) || ',' || name || device || "
                      "',' || ctime || ',' || mtime FROM user"),
            std::vector<std::string>{"text,text,,111,222"});

  User read;
  ASSERT_TRUE(Fetch("user", "x", read));
  EXPECT_EQ(read.ToJson()["ctime"].asInt64(), 111) << "the table's times, never -1";
  EXPECT_EQ(read.ToJson()["mtime"].asInt64(), 222);
}

}  // namespace
