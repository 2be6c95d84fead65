// The contract between the library and the query library: what the library
// relies on from any liborvadbquery.so, each as a test. The connection text
// refused without its quotes; values bound as values and identifiers
// quoted; "no row" apart from an error (a builder's false is an answer, a
// failure raises with SQLite's message); raw statements reporting false
// with SQLite's message; transactions kept or abandoned, Commit() reporting
// failure; and SplitString. The rules about the files and the code a
// database holds are the library's own (guard_test.cpp). The CMake option
// ORVADEVICEDB_QUERY_LIBRARY runs it against another build of the query
// library.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/fsuid.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "orvadbquery/orvadbquery.h"
#include "support/files.h"
#include "support/item_row.h"
#include "support/process.h"
#include "support/sqlite_db.h"
#include "support/sqlite_hooks.h"
#include "support/temp_dir.h"

namespace {

using testsupport::Item;

using orvadbquery::Condition;
using orvadbquery::Session;
using testsupport::SqliteDb;
using testsupport::TempDirTest;

// Session::SQLite takes its path inside double quotes. Nothing within the path is escaped, so a
// path that itself holds a double quote would not come out as one quoted text.
std::string Quoted(const std::string& path) { return "\"" + path + "\""; }

// The tests count on a table `item` that starts with the keys a, b and c, where b's text is
// "beta", c's is "gamma" and c's n is NULL. Counts such as 3 or 4 below follow from those rows, so
// a change to the seeded rows has to be carried into them. Results are mostly checked through a
// separate SqliteDb on the same file, which shows what was really committed and not just what the
// session believes.
class OrvaDbQueryTest : public testsupport::ItemTableTest {
 protected:
  // Each call gives a new session owned by the caller; the connection lives as long as the
  // returned pointer.
  std::unique_ptr<Session> Open() { return Session::SQLite(Quoted(db_path_)); }
};

// --- Opening ---

struct RefusedCase {
  // Becomes the last part of the test's name, so it must be unique in its list and made of
  // letters, digits or underscores, as GoogleTest requires.
  const char* label;
  std::string connection;  // "@" stands for the test's folder
};

// Built on the bare folder fixture and not on the item table, because the test ends by demanding
// an empty folder and a database file would already break that.
class SessionRefusesTextTest : public TempDirTest,
                               public ::testing::WithParamInterface<RefusedCase> {};

TEST_P(SessionRefusesTextTest, SQLite_RefusesConnectionText) {
  std::string connection = GetParam().connection;
  // The folder is not known when the cases are listed, so it is filled in here. With dir_
  // "/tmp/t", the case "\"@/x.db" turns into "\"/tmp/t/x.db". Just the first '@' is replaced, and
  // texts without one, such as the lone quote, pass unchanged.
  const std::string::size_type at = connection.find('@');
  if (at != std::string::npos) connection.replace(at, 1, dir_);
  EXPECT_THROW(Session::SQLite(connection), soci::soci_error) << connection;
  // SQLite creates a missing database file when it opens one for writing, so a text accepted by
  // mistake could show up as a stray file even if an exception followed.
  EXPECT_TRUE(testsupport::ListDir(dir_).empty()) << "nothing may be created";
}

// The lone quote is both the first and the last character of its text, so a check of the two ends
// without one of the length would let it through. MissingFolder is quoted correctly and has to
// fail at the opening itself, not at the check of the form.
INSTANTIATE_TEST_SUITE_P(
    Texts, SessionRefusesTextTest,
    ::testing::Values(RefusedCase{"EmptyText", ""}, RefusedCase{"EmptyPath", "\"\""},
                      RefusedCase{"OneQuote", "\""}, RefusedCase{"Unquoted", "@/x.db"},
                      RefusedCase{"OpeningQuoteOnly", "\"@/x.db"},
                      RefusedCase{"ClosingQuoteOnly", "@/x.db\""},
                      RefusedCase{"MissingFolder", "\"@/no/such/folder/x.db\""}),
    [](const ::testing::TestParamInfo<RefusedCase>& info) { return info.param.label; });

// --- Raw statements ---

TEST_F(OrvaDbQueryTest, RawQuery_ReportsSqlErrorsAsFalse) {
  std::unique_ptr<Session> session = Open();
  EXPECT_TRUE(session->RawQuery("CREATE TABLE other (x INTEGER)"));
  EXPECT_TRUE(session->RawQuery("INSERT INTO other VALUES (1)"));
  // A statement that returns rows counts as a success too, though its rows go nowhere.
  EXPECT_TRUE(session->RawQuery("SELECT * FROM other"));
  EXPECT_FALSE(session->RawQuery("CREATE TABLE other (x INTEGER)")) << "table exists";
  EXPECT_FALSE(session->RawQuery("SELEC 1")) << "syntax error";
  EXPECT_FALSE(session->RawQuery("INSERT INTO missing VALUES (1)"));
  // The key 'a' is among the seeded rows, so this breaks the table's uniqueness.
  EXPECT_FALSE(session->RawQuery("INSERT INTO item (key) VALUES ('a')")) << "duplicate key";
  EXPECT_TRUE(session->RawQuery("")) << "nothing to run is no failure";
  EXPECT_TRUE(session->RawQuery("-- only a comment")) << "nothing to run is no failure";

  // This is the class RawQuery, not the session's method of that name: building it must run
  // nothing. The count stays at the 1 row inserted above until Execute() brings it to 2.
  orvadbquery::RawQuery prepared(*session, "INSERT INTO other VALUES (2)");
  EXPECT_EQ(SqliteDb(db_path_).Int("SELECT COUNT(*) FROM other"), 1) << "ran before Execute";
  EXPECT_TRUE(prepared.Execute());
  EXPECT_EQ(SqliteDb(db_path_).Int("SELECT COUNT(*) FROM other"), 2);
}

TEST_F(OrvaDbQueryTest, RawQuery_StepsEveryRowOfAWrite) {
  std::unique_ptr<Session> session = Open();
  ASSERT_TRUE(session->RawQuery("DELETE FROM item"));
  EXPECT_EQ(SqliteDb(db_path_).Int("SELECT COUNT(*) FROM item"), 0);
  // A raw statement answers whether it ran, not whether it touched a row. DeleteQuery differs: its
  // Execute() is false when nothing matched.
  EXPECT_TRUE(session->RawQuery("DELETE FROM item")) << "an empty table is no failure";
}

// --- Builders ---

TEST_F(OrvaDbQueryTest, SelectQuery_ExecuteReadsFirstMatchingRow) {
  std::unique_ptr<Session> session = Open();
  std::string text;
  // Starts as the opposite of the expected result, so i_ok at the end proves that Execute() set
  // it.
  soci::indicator ind = soci::i_null;
  orvadbquery::SelectQuery query(*session, "item");
  query.Into("text", text, ind).Where(Condition::ConditionFactory("key", "=", "b"));
  ASSERT_TRUE(query.Execute());
  EXPECT_EQ(text, "beta");
  EXPECT_EQ(ind, soci::i_ok);
}

TEST_F(OrvaDbQueryTest, SelectQuery_NullColumnSetsIndicator) {
  std::unique_ptr<Session> session = Open();
  int n = 77;
  // Starts as i_ok for the same reason. The value of n after a NULL is left unchecked, so callers
  // have to look at the indicator before they use the variable.
  soci::indicator ind = soci::i_ok;
  orvadbquery::SelectQuery query(*session, "item");
  query.Into("n", n, ind).Where(Condition::Equal("key", "c"));
  ASSERT_TRUE(query.Execute());
  EXPECT_EQ(ind, soci::i_null);
}

// All three builders report "no row" by returning false without an exception; an exception here
// would fail the test. The select must also leave its target alone, so a caller's default survives
// a missing row.
TEST_F(OrvaDbQueryTest, Execute_NoMatchingRowIsFalse) {
  std::unique_ptr<Session> session = Open();
  std::string text = "untouched";
  soci::indicator ind = soci::i_null;
  orvadbquery::SelectQuery select(*session, "item");
  select.Into("text", text, ind).Where(Condition::Equal("key", "zzz"));
  EXPECT_FALSE(select.Execute());
  EXPECT_EQ(text, "untouched");

  orvadbquery::UpdateQuery update(*session, "item");
  update.Where(Condition::Equal("key", "zzz"));
  update.SetFactory("text", std::string("x"));
  EXPECT_FALSE(update.Execute());

  orvadbquery::DeleteQuery del(*session, "item");
  del.Where(Condition::Equal("key", "zzz"));
  EXPECT_FALSE(del.Execute());
  EXPECT_EQ(SqliteDb(db_path_).Int("SELECT COUNT(*) FROM item"), 3);
}

// A table whose conflict clause ignores a row it would refuse: the insert
// did not happen, and says so.
TEST_F(OrvaDbQueryTest, Insert_IgnoredByTheTablesConflictClauseIsFalse) {
  // The temporary SqliteDb is gone at the end of this statement, before the session opens the
  // file.
  SqliteDb(db_path_).Exec(
      "CREATE TABLE quiet (key TEXT PRIMARY KEY ON CONFLICT IGNORE, text TEXT);"
      "INSERT INTO quiet VALUES ('a', 'first')");
  std::unique_ptr<Session> session = Open();
  Item item{"a", "second"};
  orvadbquery::InsertQuery insert(*session, "quiet");
  insert.SetInsertAll({"key", "text"}).Use(item);
  // SQLite itself reports success for a row dropped by ON CONFLICT IGNORE, so the query library
  // has to notice that nothing was stored and supply the code and message checked below.
  EXPECT_FALSE(insert.Execute()) << "an insert that stored nothing was reported as done";
  EXPECT_EQ(session->error_code(), SQLITE_CONSTRAINT);
  EXPECT_NE(session->error_message().find("ignored"), std::string::npos)
      << session->error_message();
  // A row that does not collide goes through the same table, which shows that the conflict clause
  // alone does not make an insert false.
  Item fresh{"b", "new"};
  orvadbquery::InsertQuery stored(*session, "quiet");
  stored.SetInsertAll({"key", "text"}).Use(fresh);
  EXPECT_TRUE(stored.Execute());
  session.reset();
  EXPECT_EQ(SqliteDb(db_path_).Column("SELECT text FROM quiet ORDER BY key"),
            (std::vector<std::string>{"first", "new"}));
}

TEST_F(OrvaDbQueryTest, Execute_ConstraintIsFalseWithSQLitesMessage) {
  std::unique_ptr<Session> session = Open();
  Item item{"a", "duplicate"};
  orvadbquery::InsertQuery duplicate(*session, "item");
  duplicate.SetInsertAll({"key", "text"}).Use(item);
  EXPECT_FALSE(duplicate.Execute());
  // SQLite may return an extended code whose low byte is the primary one.
  // SQLITE_CONSTRAINT_UNIQUE, for example, is 2067, and 2067 & 0xff is 19, SQLITE_CONSTRAINT. The
  // mask accepts either form.
  EXPECT_EQ(session->error_code() & 0xff, SQLITE_CONSTRAINT);
  EXPECT_EQ(session->error_message(), "UNIQUE constraint failed: item.key");

  // Renaming b to the existing key a hits the same constraint through an update, which must also
  // come back as false and not as an exception.
  orvadbquery::UpdateQuery rename(*session, "item");
  rename.Where(Condition::Equal("key", "b"));
  rename.SetFactory("key", std::string("a"));
  EXPECT_FALSE(rename.Execute());
  EXPECT_EQ(session->error_message(), "UNIQUE constraint failed: item.key");

  orvadbquery::UpdateQuery fine(*session, "item");
  fine.Where(Condition::Equal("key", "b"));
  fine.SetFactory("text", std::string("bee"));
  EXPECT_TRUE(fine.Execute());
  // The session's code and message describe its latest statement, so they have to be read before
  // the next one runs.
  EXPECT_EQ(session->error_code(), 0) << "a success clears the outcome";
  EXPECT_EQ(session->error_message(), "");
  EXPECT_EQ(SqliteDb(db_path_).Int("SELECT COUNT(*) FROM item"), 3);
}

// A query that SQLite cannot prepare is a failure of the database, never an
// empty answer.
struct RaisedCase {
  const char* label;
  // Returns bool so that a case can end in its builder's Execute(). The test ignores the value,
  // since the call is expected to throw before it returns.
  std::function<bool(Session&)> run;
  // Compared as a whole, so any change of wording in the query library shows up here.
  const char* message;  // the exception's text
};

class QueryRaisesTest : public OrvaDbQueryTest, public ::testing::WithParamInterface<RaisedCase> {};

TEST_P(QueryRaisesTest, Execute_FailureRaisesWithSQLitesMessage) {
  std::unique_ptr<Session> session = Open();
  try {
    GetParam().run(*session);
    // Reached when the case returned normally, be it true or false: a false would pass a broken
    // query off as "no row". An exception of another type is not caught below and fails the test
    // as well.
    ADD_FAILURE() << "no exception";
  } catch (const soci::soci_error& error) {
    EXPECT_EQ(std::string(error.what()), GetParam().message);
  }
  EXPECT_EQ(SqliteDb(db_path_).Int("SELECT COUNT(*) FROM item"), 3);
}

// The missing-table cases carry SQLite's own message behind a prefix naming the table. The other
// three are mistakes in using a builder, and their messages come from the query library.
INSTANTIATE_TEST_SUITE_P(
    Failures, QueryRaisesTest,
    ::testing::Values(
        RaisedCase{"SelectMissingTable",
                   [](Session& s) {
                     int n = 0;
                     soci::indicator ind = soci::i_null;
                     orvadbquery::SelectQuery q(s, "missing");
                     q.Into("n", n, ind);
                     return q.Execute();
                   },
                   "Cannot prepare a statement on \"missing\": no such table: missing"},
        RaisedCase{"ListMissingTable",
                   [](Session& s) {
                     Item item;
                     orvadbquery::SelectQuery q(s, "missing");
                     q.Into(item);
                     // The failure must come from starting the list. If it were held back, a
                     // caller that goes on to Fetch() could take it for an empty list.
                     return q.ExecuteWithoutPreFetch();
                   },
                   "Cannot prepare a statement on \"missing\": no such table: missing"},
        RaisedCase{"DeleteMissingTable",
                   [](Session& s) { return orvadbquery::DeleteQuery(s, "missing").Execute(); },
                   "Cannot prepare a statement on \"missing\": no such table: missing"},
        RaisedCase{"UpdateSetsNothing",
                   [](Session& s) { return orvadbquery::UpdateQuery(s, "item").Execute(); },
                   "An update must set at least one column"},
        RaisedCase{"InsertWithoutColumns",
                   [](Session& s) {
                     Item item{"z", "zed"};
                     orvadbquery::InsertQuery q(s, "item");
                     q.Use(item);
                     return q.Execute();
                   },
                   "An insert must name at least one column"},
        RaisedCase{"InsertColumnNotAnIdentifier",
                   [](Session& s) {
                     Item item{"z", "zed"};
                     orvadbquery::InsertQuery q(s, "item");
                     // Insert columns are held to a stricter rule than table names: a space is
                     // refused here, while Identifiers_AreQuoted uses a table name that contains
                     // one.
                     q.SetInsertAll({"key", "te xt"}).Use(item);
                     return q.Execute();
                   },
                   "An insert column must be a plain identifier (letters, digits, '_')"}),
    [](const ::testing::TestParamInfo<RaisedCase>& info) { return info.param.label; });

TEST_F(OrvaDbQueryTest, Fetch_ReadsRowByRowThenFalse) {
  std::unique_ptr<Session> session = Open();
  // Bound once by Into() and overwritten by each successful Fetch(), so whatever is to be kept
  // from a row must be copied out before the next call, as the loop does with the key.
  Item item;
  orvadbquery::SelectQuery query(*session, "item");
  query.Into(item);
  EXPECT_FALSE(query.Fetch()) << "Fetch before the run";
  ASSERT_TRUE(query.ExecuteWithoutPreFetch());
  std::vector<std::string> keys;
  while (query.Fetch()) keys.push_back(item.key);
  // The query asks for no order, so a, b, c is simply the order in which SQLite walks the table.
  EXPECT_EQ(keys, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_FALSE(query.Fetch());
}

TEST_F(OrvaDbQueryTest, UpdateAndDelete_AffectOnlyMatchingRows) {
  std::unique_ptr<Session> session = Open();
  orvadbquery::UpdateQuery update(*session, "item");
  update.Where(Condition::Equal("key", "a"));
  // Setting a column twice is allowed and the later value wins, hence "last" in the result.
  update.SetFactory("text", std::string("first")).SetFactory("text", std::string("last"));
  // 1LL << 40 is 1099511627776, too large for 32 bits, so a value narrowed on its way to SQLite
  // would show in the row.
  update.SetFactory("n", 1LL << 40);
  ASSERT_TRUE(update.Execute());

  orvadbquery::DeleteQuery del(*session, "item");
  del.Where(Condition::ConditionFactory("key", "=", "b"));
  ASSERT_TRUE(del.Execute());

  SqliteDb db(db_path_);
  // In SQL, joining text with NULL gives NULL for the whole expression; IFNULL keeps c's row
  // readable.
  EXPECT_EQ(
      db.Column("SELECT key || ':' || text || ':' || IFNULL(n, 'null') FROM item ORDER BY key"),
      (std::vector<std::string>{"a:last:1099511627776", "c:gamma:null"}));
}

struct HostileCase {
  const char* label;
  std::string value;
};

class BoundValueTest : public OrvaDbQueryTest, public ::testing::WithParamInterface<HostileCase> {};

// One value goes through insert, select, update and delete, both as stored data and as the value
// of a condition. Each step depends on the one before, hence the ASSERTs.
TEST_P(BoundValueTest, Values_AreBoundNeverSpliced) {
  const std::string value = GetParam().value;
  std::unique_ptr<Session> session = Open();

  Item item{value, value};
  orvadbquery::InsertQuery insert(*session, "item");
  insert.SetInsertAll({"key", "text"}).Use(item);
  ASSERT_TRUE(insert.Execute());

  std::string text;
  soci::indicator ind = soci::i_null;
  orvadbquery::SelectQuery select(*session, "item");
  select.Into("text", text, ind).Where(Condition::Equal("key", value));
  ASSERT_TRUE(select.Execute());
  EXPECT_EQ(text, value);

  orvadbquery::UpdateQuery update(*session, "item");
  update.Where(Condition::Equal("key", value));
  // The doubled value differs from the inserted one, so the check below cannot pass on the row as
  // it was first stored.
  update.SetFactory("text", value + value);
  ASSERT_TRUE(update.Execute());

  SqliteDb db(db_path_);
  EXPECT_EQ(db.Column("SELECT text FROM item WHERE key = ?1", {value}),
            std::vector<std::string>{value + value});
  // Three seeded rows and the inserted one. A condition that let "x' OR '1'='1" into the SQL text
  // could match every row.
  EXPECT_EQ(db.Int("SELECT COUNT(*) FROM item"), 4) << "other rows were touched";

  orvadbquery::DeleteQuery del(*session, "item");
  del.Where(Condition::Equal("key", value));
  ASSERT_TRUE(del.Execute());
  EXPECT_EQ(db.Int("SELECT COUNT(*) FROM item"), 3);
}

// Some values would end a quoted literal if pasted into SQL, ":w0" and "?1" look like parameters,
// and "100%_" holds LIKE's wildcards, which an equality must take literally.
INSTANTIATE_TEST_SUITE_P(
    Values, BoundValueTest,
    ::testing::Values(HostileCase{"Quote", "it's"}, HostileCase{"OrTrue", "x' OR '1'='1"},
                      HostileCase{"Drop", "'; DROP TABLE item;--"},
                      HostileCase{"Placeholder", ":w0"}, HostileCase{"Question", "?1"},
                      HostileCase{"DoubleQuote", "\"key\""}, HostileCase{"Percent", "100%_"}),
    [](const ::testing::TestParamInfo<HostileCase>& info) { return info.param.label; });

TEST_F(OrvaDbQueryTest, Condition_OperatorsAreCheckedAndCaseFree) {
  // The operator is given in lower case and stored in upper case.
  EXPECT_EQ(Condition::ConditionFactory("key", "like", "a%").op(), "LIKE");
  EXPECT_EQ(Condition::ConditionFactory("key", "<>", "a").op(), "<>");
  // An operator cannot be bound as a value and has to become part of the SQL text, so anything but
  // a known operator must be refused when the condition is built.
  EXPECT_THROW(Condition::ConditionFactory("key", "= 1 OR 1 =", "a"), soci::soci_error);
  EXPECT_THROW(Condition::ConditionFactory("key", "", "a"), soci::soci_error);

  std::unique_ptr<Session> session = Open();
  orvadbquery::DeleteQuery del(*session, "item");
  // Repeated Where() calls are joined by AND. "_" matches each of the one-letter keys and the
  // second condition spares b, so a and c go. Joined by OR, the two would delete all three rows.
  del.Where(Condition::ConditionFactory("key", "like", "_"))
      .Where(Condition::ConditionFactory("text", "!=", "beta"));
  ASSERT_TRUE(del.Execute());
  EXPECT_EQ(SqliteDb(db_path_).Column("SELECT key FROM item ORDER BY key"),
            std::vector<std::string>{"b"});
}

TEST_F(OrvaDbQueryTest, Identifiers_AreQuoted) {
  EXPECT_EQ(orvadbquery::QuoteIdentifier("user"), "\"user\"");
  // A double quote inside a name is doubled, the SQL way to keep it from ending the identifier.
  EXPECT_EQ(orvadbquery::QuoteIdentifier("a\"b"), "\"a\"\"b\"");

  // The table's real name is odd "table, and its columns are the keywords select and from. The
  // builders below are given these plain names and must do the quoting themselves.
  SqliteDb(db_path_).Exec(
      "CREATE TABLE \"odd \"\"table\" (\"select\" TEXT, \"from\" INTEGER);"
      "INSERT INTO \"odd \"\"table\" VALUES ('k', 1)");
  std::unique_ptr<Session> session = Open();
  orvadbquery::UpdateQuery update(*session, "odd \"table");
  update.Where(Condition::Equal("select", "k"));
  update.SetFactory("from", 2LL);
  ASSERT_TRUE(update.Execute());

  int from = 0;
  soci::indicator ind = soci::i_null;
  orvadbquery::SelectQuery select(*session, "odd \"table");
  select.Into("from", from, ind).Where(Condition::Equal("select", "k"));
  ASSERT_TRUE(select.Execute());
  EXPECT_EQ(from, 2);
}

TEST_F(OrvaDbQueryTest, Transaction_UncommittedIsAbandonedCommittedKept) {
  std::unique_ptr<Session> session = Open();
  testsupport::TransactionCounts counts;
  // Counts commits and rollbacks on the session's own connection, so the test can tell a real
  // rollback from a transaction that merely left no trace in the data.
  testsupport::WatchTransactions(*session, &counts);
  {
    // No Commit() follows, so the end of the block has to roll the delete back. The count read
    // afterwards through another connection also needs the exclusive lock to be released by then.
    orvadbquery::ExclusiveTransaction abandoned(*session);
    ASSERT_TRUE(session->RawQuery("DELETE FROM item"));
  }
  EXPECT_EQ(counts.rollbacks, 1);
  EXPECT_EQ(SqliteDb(db_path_).Int("SELECT COUNT(*) FROM item"), 3);
  {
    orvadbquery::ExclusiveTransaction kept(*session);
    ASSERT_TRUE(session->RawQuery("DELETE FROM item WHERE key = 'a'"));
    EXPECT_TRUE(kept.Commit());
    // The second call must answer true without committing again; the count of 1 below would give
    // it away.
    EXPECT_TRUE(kept.Commit()) << "a second Commit is no failure";
  }
  EXPECT_EQ(counts.commits, 1);
  EXPECT_EQ(counts.rollbacks, 1) << "a committed transaction is not rolled back";
  EXPECT_EQ(SqliteDb(db_path_).Int("SELECT COUNT(*) FROM item"), 2);
}

TEST_F(OrvaDbQueryTest, Commit_ReportsFailureWithSQLitesMessage) {
  SqliteDb(db_path_).Exec(
      "CREATE TABLE parent (id INTEGER PRIMARY KEY);"
      "CREATE TABLE child (parent INTEGER REFERENCES parent (id) DEFERRABLE INITIALLY DEFERRED)");
  std::unique_ptr<Session> session = Open();
  ASSERT_TRUE(session->RawQuery("PRAGMA foreign_keys = ON"));
  {
    orvadbquery::ExclusiveTransaction transaction(*session);
    // No parent has the id 42, but a deferred key lets the insert pass until the commit.
    ASSERT_TRUE(session->RawQuery("INSERT INTO child VALUES (42)"));
    ASSERT_TRUE(session->RawQuery("INSERT INTO item VALUES ('d', 'delta', 4)"));
    // The deferred foreign key is checked at the commit, which must fail.
    EXPECT_FALSE(transaction.Commit());
    // SQLite keeps the transaction open when a deferred key fails the commit. The message is read
    // here, before the end of the block abandons the transaction, and with it the valid row 'd'.
    EXPECT_EQ(session->error_message(), "FOREIGN KEY constraint failed");
  }
  EXPECT_EQ(SqliteDb(db_path_).Int("SELECT COUNT(*) FROM child"), 0);
  EXPECT_EQ(SqliteDb(db_path_).Int("SELECT COUNT(*) FROM item"), 3) << "nothing of it was kept";
}

TEST_F(OrvaDbQueryTest, Fetch_DamagedPageRaisesInsteadOfEndingTheList) {
  // Adds 400 rows of 300 characters of text each to the three seeded ones, which makes 403 rows
  // spread over many pages.
  SqliteDb(db_path_).Exec(
      "INSERT INTO item (key, text) WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 "
      "FROM n WHERE i < 400) SELECT 'k' || i, printf('%.300c', 't') FROM n");
  std::string bytes = testsupport::ReadFile(db_path_);
  const size_t page = SqliteDb(db_path_).Int("PRAGMA page_size");
  // Makes sure that the sixth page, overwritten below, lies well inside the file. With pages of
  // 4096 bytes those are the bytes 20480 to 24575, and the file must be longer than 32768.
  ASSERT_GT(bytes.size(), 8 * page);
  // A fixed pattern and not random bytes, so each run damages the page in the same way. The file
  // is rewritten while no session is open, so the session that follows reads the damaged page from
  // the file.
  for (size_t i = 5 * page; i < 6 * page; ++i) bytes[i] = static_cast<char>(i * 131 + 7);
  ASSERT_TRUE(testsupport::WriteFile(db_path_, bytes));

  std::unique_ptr<Session> session = Open();
  Item item;
  orvadbquery::SelectQuery query(*session, "item");
  query.Into(item);
  size_t rows = 0;
  try {
    // Inside the try block together with the loop, because the damage may surface when the query
    // starts or at any later row.
    query.ExecuteWithoutPreFetch();
    while (query.Fetch()) ++rows;
    // Fetch() answers false at the end of a list, so a read error reported as false would stop the
    // loop here and make a shortened list look complete.
    ADD_FAILURE() << "a list of " << rows << " of 403 rows ended as if complete";
  } catch (const soci::soci_error& error) {
    EXPECT_NE(std::string(error.what()).find("database disk image is malformed"), std::string::npos)
        << error.what();
  }
}

// --- SplitString ---

struct SplitCase {
  const char* label;
  std::string text;
  std::vector<std::string> pieces;
};

class SplitStringTest : public ::testing::TestWithParam<SplitCase> {};

TEST_P(SplitStringTest, SplitString_KeepsEveryPieceInOrder) {
  // Pieces are compared as a whole vector, so their number, order and exact characters all count.
  EXPECT_EQ(orvadbquery::SplitString(GetParam().text, ';'), GetParam().pieces);
}

// A text with n separators gives n + 1 pieces: "a;;b" has two and gives three, the middle one
// empty, while the empty text has none and gives one empty piece, not an empty list. White space
// is kept, so trimming is left to the caller.
INSTANTIATE_TEST_SUITE_P(
    Texts, SplitStringTest,
    ::testing::Values(SplitCase{"Empty", "", {""}}, SplitCase{"NoSeparator", "abc", {"abc"}},
                      SplitCase{"OnlySeparator", ";", {"", ""}},
                      SplitCase{"EmptyPieceKept", "a;;b", {"a", "", "b"}},
                      SplitCase{"TrailingSeparator", "a;b;", {"a", "b", ""}},
                      SplitCase{"LeadingSeparator", ";a", {"", "a"}},
                      SplitCase{"WhiteSpaceKept", " a ; b\n", {" a ", " b\n"}}),
    [](const ::testing::TestParamInfo<SplitCase>& info) { return info.param.label; });

}  // namespace
