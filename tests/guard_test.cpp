// The library's guard on every connection it opens (src/guard/), each rule
// as a test, on sessions opened as the library opens them: exactly the
// named file and nothing else, no symbolic link followed; the refusals and
// their messages (links, FIFOs, folders, hard links, files of another
// account for a thread acting as an account); the wait for a lock; no code
// of the database run (triggers, views, virtual tables, an untrusted
// schema, a defensive connection); a super-journal neither opened nor
// deleted; the deadline counted in SQLite's steps; the largest value; the
// -wal of another page size; a host connection left alone. Whatever query
// library opened the connection: the stand-in adds no guard of its own.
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

#include "guard/connection_guard.h"
#include "guard/open.h"
#include "orvadbquery/orvadbquery.h"
#include "support/files.h"
#include "support/item_row.h"
#include "support/process.h"
#include "support/sqlite_db.h"
#include "support/sqlite_hooks.h"
#include "support/temp_dir.h"

namespace {

using testsupport::Item;

namespace internal = ORVALoginService::internal;
using orvadbquery::Condition;
using orvadbquery::Session;
using testsupport::SqliteDb;
using testsupport::TempDirTest;

// A session opened as the library opens one: through the guarded file
// layer, under the connection's guard. It stands where a query library
// Session* stands in the tests (its failures as the library reports them:
// SQLite's message with the guard's cause).
class Guarded {
 public:
  explicit Guarded(const std::string& path) : opened_(internal::OpenSession(path)) {}

  bool RawQuery(const std::string& sql) { return opened_.session->RawQuery(sql); }
  int error_code() const { return opened_.session->error_code(); }
  std::string error_message() {
    return opened_.guard->Explain(error_code(), opened_.session->error_message());
  }
  bool InTransaction() { return opened_.session->InTransaction(); }
  // What a builder raised, as the library reports it.
  std::string Explained(const std::exception& error) {
    return opened_.guard->Explain(error_code(), error.what());
  }
  operator Session&() { return *opened_.session; }
  Session& session() { return *opened_.session; }

 private:
  internal::GuardedSession opened_;
};

std::unique_ptr<Guarded> OpenGuarded(const std::string& path) {
  return std::make_unique<Guarded>(path);
}

class OrvaDbQueryTest : public testsupport::ItemTableTest {
 protected:
  std::unique_ptr<Guarded> Open() { return OpenGuarded(db_path_); }
};

// --- Opening ---

TEST_F(OrvaDbQueryTest, SQLite_RefusesSymbolicLinkToDatabase) {
  ASSERT_EQ(symlink(db_path_.c_str(), Path("link.db").c_str()), 0);
  EXPECT_THROW(OpenGuarded(Path("link.db")), soci::soci_error);
}

TEST_F(OrvaDbQueryTest, SQLite_RefusesDanglingSymbolicLinkAndCreatesNothing) {
  ASSERT_EQ(symlink(Path("target.db").c_str(), Path("link.db").c_str()), 0);
  EXPECT_THROW(OpenGuarded(Path("link.db")), soci::soci_error);
  struct stat st;
  EXPECT_NE(lstat(Path("target.db").c_str(), &st), 0) << "the link's target was created";
}

TEST_F(OrvaDbQueryTest, SQLite_RefusesSymbolicLinkInFolderPart) {
  ASSERT_EQ(mkdir(Path("real").c_str(), 0700), 0);
  ASSERT_EQ(symlink(Path("real").c_str(), Path("linked").c_str()), 0);
  EXPECT_THROW(OpenGuarded(Path("linked/x.db")), soci::soci_error);
  EXPECT_TRUE(testsupport::ListDir(Path("real")).empty());
}

TEST_F(OrvaDbQueryTest, SQLite_RefusesFifoAndDirectory) {
  ASSERT_EQ(mkfifo(Path("fifo").c_str(), 0600), 0);
  ASSERT_EQ(mkdir(Path("folder").c_str(), 0700), 0);
  EXPECT_THROW(OpenGuarded(Path("fifo")), soci::soci_error);
  EXPECT_THROW(OpenGuarded(Path("folder")), soci::soci_error);
}

TEST_F(OrvaDbQueryTest, SQLite_FifoAtACompanionFailsInsteadOfBlocking) {
  for (const char* suffix : {"-wal", "-shm"}) {
    SqliteDb(db_path_).Exec("PRAGMA journal_mode = WAL");
    ASSERT_EQ(mkfifo((db_path_ + suffix).c_str(), 0600), 0) << suffix;
    std::unique_ptr<Guarded> session = Open();
    // Reading needs the WAL and its index: the open of the FIFO must fail
    // at once rather than wait for a writer that never comes.
    EXPECT_THROW(orvadbquery::ExclusiveTransaction{*session}, soci::soci_error) << suffix;
    session.reset();
    ASSERT_EQ(unlink((db_path_ + suffix).c_str()), 0);
  }
}

TEST_F(OrvaDbQueryTest, SQLite_RefusesHardLinkedDatabase) {
  ASSERT_EQ(link(db_path_.c_str(), Path("second-name.db").c_str()), 0);
  EXPECT_THROW(OpenGuarded(Path("second-name.db")), soci::soci_error);
}

// A thread of a privileged process that works on an account's files as the
// account (setfsuid) opens only the account's own files, whatever their
// permissions would let it do.
struct ActingAsCase {
  const char* label;
  uid_t owner;  // of the file at the path, which everyone may write
  bool opens;
};

void PrintTo(const ActingAsCase& c, std::ostream* out) { *out << c.label; }

class SessionActingAsTest : public TempDirTest,
                            public ::testing::WithParamInterface<ActingAsCase> {};

constexpr uid_t kAccount = 65534;

TEST_P(SessionActingAsTest, SQLite_AsAnAccountOpensOnlyTheAccountsFiles) {
  if (geteuid() != 0) GTEST_SKIP() << "only root acts as another account";
  const ActingAsCase& c = GetParam();
  ASSERT_EQ(chown(dir_.c_str(), kAccount, kAccount), 0);
  const std::string path = Path("x.db");
  ASSERT_TRUE(testsupport::WriteFile(path, ""));
  ASSERT_EQ(chown(path.c_str(), c.owner, c.owner), 0);
  ASSERT_EQ(chmod(path.c_str(), 0666), 0);

  bool written = false;
  std::string raised;
  // setfsuid acts on the calling thread alone, and ends with it.
  std::thread as_account([&] {
    setfsgid(kAccount);
    setfsuid(kAccount);
    try {
      std::unique_ptr<Guarded> session = OpenGuarded(path);
      written = session->RawQuery("CREATE TABLE t (x)");
    } catch (const soci::soci_error& error) {
      raised = error.what();
    }
  });
  as_account.join();

  struct stat st;
  ASSERT_EQ(lstat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, c.owner);
  if (c.opens) {
    EXPECT_TRUE(written) << raised;
    EXPECT_GT(st.st_size, 0);
  } else {
    EXPECT_FALSE(written) << "a file of " << c.owner << " was written as the account";
    EXPECT_NE(raised, "") << "the open was not refused";
    EXPECT_EQ(st.st_size, 0) << "a file of " << c.owner << " was written as the account";
  }
}

INSTANTIATE_TEST_SUITE_P(Owners, SessionActingAsTest,
                         ::testing::Values(ActingAsCase{"OwnedByTheAccount", kAccount, true},
                                           ActingAsCase{"OwnedByAThirdAccount", 4242, false},
                                           ActingAsCase{"OwnedByRoot", 0, false}),
                         [](const ::testing::TestParamInfo<ActingAsCase>& info) {
                           return info.param.label;
                         });

class SessionPathTest : public TempDirTest, public ::testing::WithParamInterface<std::string> {};

TEST_P(SessionPathTest, SQLite_CreatesExactlyTheNamedFile) {
  const std::string name = GetParam();
  {
    std::unique_ptr<Guarded> session = OpenGuarded(Path(name));
    ASSERT_TRUE(session->RawQuery("CREATE TABLE t (x INTEGER)"));
  }
  EXPECT_EQ(testsupport::ListDir(dir_), std::vector<std::string>{name});
  SqliteDb db(Path(name));
  EXPECT_TRUE(db.HasTable("t"));
}

INSTANTIATE_TEST_SUITE_P(Names, SessionPathTest,
                         ::testing::Values("plain.db", "with space.db", "quote\"inside.db",
                                           "a=b;c.db", "percent%41.db", "question?mode=ro.db",
                                           "hash#frag.db",
                                           "gr\xC3\xBC\xC3\x9F"
                                           "e.db",
                                           "file:name.db", "'single'.db"));

TEST_F(OrvaDbQueryTest, SQLite_RelativePathStaysRelativeToWorkingFolder) {
  char before[4096];
  ASSERT_NE(getcwd(before, sizeof before), nullptr);
  ASSERT_EQ(chdir(dir_.c_str()), 0);
  bool opened = false;
  try {
    OpenGuarded("rel.db");
    opened = true;
  } catch (...) {
  }
  ASSERT_EQ(chdir(before), 0);
  EXPECT_TRUE(opened);
  EXPECT_EQ(testsupport::OwnerOf(Path("rel.db")), geteuid()) << "rel.db was not created there";
}

// --- Waiting for a lock ---

TEST_F(OrvaDbQueryTest, ExclusiveTransaction_SecondConnectionWaitsForTheFirst) {
  std::unique_ptr<Guarded> first = Open();
  auto held = std::make_unique<orvadbquery::ExclusiveTransaction>(*first);
  ASSERT_TRUE(first->RawQuery("INSERT INTO item (key, text) VALUES ('w', 'written first')"));

  std::atomic<bool> released{false};
  std::atomic<bool> began_after_release{false};
  std::atomic<bool> saw_row{false};
  std::string error;
  std::thread second([&] {
    try {
      std::unique_ptr<Guarded> other = Open();
      orvadbquery::ExclusiveTransaction mine(*other);
      began_after_release = released.load();
      int count = 0;
      soci::indicator ind = soci::i_null;
      orvadbquery::SelectQuery q(*other, "item");
      q.Into("text", count, ind);
      std::string text;
      soci::indicator text_ind = soci::i_null;
      orvadbquery::SelectQuery q2(*other, "item");
      q2.Into("text", text, text_ind).Where(Condition::Equal("key", "w"));
      saw_row = q2.Execute() && text == "written first";
      mine.Commit();
    } catch (const std::exception& e) {
      error = e.what();
    }
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  released = true;
  EXPECT_TRUE(held->Commit());
  held.reset();
  second.join();
  EXPECT_EQ(error, "") << "the second connection failed instead of waiting";
  EXPECT_TRUE(began_after_release) << "the second exclusive transaction began while the first held";
  EXPECT_TRUE(saw_row);
}

// A connection waits for a lock kBusyTimeoutSeconds in all: once its wait
// is used up, a later statement that meets the lock fails at once, so that
// an operation of several statements (the pragmas, then BEGIN) waits once.
TEST_F(OrvaDbQueryTest, LockHeldLongerThanTheWait_TheConnectionWaitsOnceInAll) {
  std::unique_ptr<Guarded> holder = Open();
  orvadbquery::ExclusiveTransaction held(*holder);
  ASSERT_TRUE(holder->RawQuery("INSERT INTO item (key, text) VALUES ('h', 'held')"));

  std::unique_ptr<Guarded> waiting = Open();
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(waiting->RawQuery("SELECT count(*) FROM item"));
  EXPECT_EQ(waiting->error_code(), SQLITE_BUSY) << waiting->error_message();
  const auto first = std::chrono::steady_clock::now();
  EXPECT_THROW(orvadbquery::ExclusiveTransaction{*waiting}, soci::soci_error);
  const auto second = std::chrono::steady_clock::now();
  const double waited = std::chrono::duration<double>(first - start).count();
  const double waited_again = std::chrono::duration<double>(second - first).count();
  // The README's figure: 10 seconds.
  EXPECT_GE(waited, 10);
  EXPECT_LT(waited, 12) << "the wait was not kept";
  EXPECT_LT(waited_again, 1.0) << "the connection waited a second time";
}

// --- Files and code that a database holds ---

// A hot rollback journal for a database of `pages` pages of 4096 bytes: a
// header with no page record, and a super-journal record naming `super`,
// as SQLite writes one for a transaction over several databases.
std::string HotJournalNaming(std::uint32_t pages, const std::string& super) {
  static const char kMagic[] = "\xd9\xd5\x05\xf9\x20\xa1\x63\xd7";
  std::string journal;
  auto put32 = [&journal](std::uint32_t value) {
    for (int shift = 24; shift >= 0; shift -= 8) journal += static_cast<char>(value >> shift);
  };
  journal.append(kMagic, 8);
  put32(0);           // page records
  put32(0x2b3c4d5e);  // checksum nonce
  put32(pages);       // the database's size before the transaction
  put32(4096);        // sector size
  put32(4096);        // page size
  journal.resize(4096, '\0');
  put32(0x40000000 / 4096 + 1);  // the locking page's number marks the record
  journal += super;
  put32(static_cast<std::uint32_t>(super.size()));
  std::uint32_t sum = 0;
  for (char c : super) sum += static_cast<std::uint32_t>(static_cast<signed char>(c));
  put32(sum);
  journal.append(kMagic, 8);
  return journal;
}

// The file a hot journal names as its super-journal is never opened or
// deleted (SQLite deletes a super-journal that no child journal points back
// to): whoever wrote the journal chose the name. The journal counts as that
// of a committed transaction and is deleted; the database reads as it was.
struct SuperJournalCase {
  const char* label;
  bool fifo;  // the named file is a FIFO (an open of it would wait forever)
};

class SuperJournalTest : public OrvaDbQueryTest,
                         public ::testing::WithParamInterface<SuperJournalCase> {};

TEST_P(SuperJournalTest, HotJournal_NamedSuperJournalNeitherOpenedNorDeleted) {
  const std::string victim = Path("victim");
  if (GetParam().fifo) {
    ASSERT_EQ(mkfifo(victim.c_str(), 0600), 0);
  } else {
    ASSERT_TRUE(testsupport::WriteFile(victim, "not SQLite's to delete"));
  }
  const long long pages = SqliteDb(db_path_).Int("PRAGMA page_count");
  ASSERT_TRUE(testsupport::WriteFile(db_path_ + "-journal",
                                     HotJournalNaming(static_cast<std::uint32_t>(pages), victim)));

  // In a child, so that an open of the FIFO that waits ends the test, not CI.
  const int status = testsupport::RunInChild([this] {
    alarm(20);
    std::unique_ptr<Guarded> session = Open();
    std::string text;
    soci::indicator indicator = soci::i_null;
    orvadbquery::SelectQuery query(*session, "item");
    query.Into("text", text, indicator).Where(Condition::Equal("key", "b"));
    return query.Execute() && text == "beta" ? 0 : 1;
  });
  EXPECT_EQ(status, 0) << testsupport::DescribeStatus(status)
                       << " (signal 14: the open waited on the FIFO)";
  struct stat st {};
  ASSERT_EQ(lstat(victim.c_str(), &st), 0) << "the file the journal named was deleted";
  if (!GetParam().fifo) {
    EXPECT_EQ(testsupport::ReadFile(victim), "not SQLite's to delete");
  }
  EXPECT_NE(lstat((db_path_ + "-journal").c_str(), &st), 0) << "the journal was left hot";
  EXPECT_EQ(SqliteDb(db_path_).Int("SELECT COUNT(*) FROM item"), 3);
}

INSTANTIATE_TEST_SUITE_P(Named, SuperJournalTest,
                         ::testing::Values(SuperJournalCase{"File", false},
                                           SuperJournalCase{"Fifo", true}),
                         [](const ::testing::TestParamInfo<SuperJournalCase>& info) {
                           return info.param.label;
                         });

// Triggers and views run nothing: a statement that would run one fails when
// it is prepared, with SQLite's "not authorized" and the object's name, and
// nothing of the trigger's work is done.
TEST_F(OrvaDbQueryTest, SchemaCode_StatementThatWouldRunItIsRefused) {
  SqliteDb(db_path_).Exec(
      "CREATE TABLE log (x);"
      "CREATE TRIGGER noisy AFTER INSERT ON item BEGIN INSERT INTO log VALUES (new.key); END;"
      "CREATE VIEW everything AS SELECT * FROM item, item AS b");
  std::unique_ptr<Guarded> session = Open();
  EXPECT_FALSE(session->RawQuery("INSERT INTO item VALUES ('t', 'through a trigger', 7)"));
  EXPECT_EQ(session->error_code(), SQLITE_AUTH);
  EXPECT_NE(session->error_message().find("not authorized"), std::string::npos)
      << session->error_message();
  EXPECT_NE(session->error_message().find("\"noisy\""), std::string::npos)
      << session->error_message();

  Item item{"u", "through a builder"};
  orvadbquery::InsertQuery insert(*session, "item");
  insert.SetInsertAll({"key", "text"}).Use(item);
  EXPECT_THROW(insert.Execute(), soci::soci_error);

  std::string key;
  soci::indicator indicator = soci::i_null;
  orvadbquery::SelectQuery select(*session, "everything");
  select.Into("key", key, indicator);
  try {
    select.Execute();
    ADD_FAILURE() << "a view was read";
  } catch (const soci::soci_error& error) {
    const std::string what = session->Explained(error);
    EXPECT_NE(what.find("\"everything\""), std::string::npos) << what;
  }
  session.reset();
  SqliteDb db(db_path_);
  EXPECT_EQ(db.Int("SELECT COUNT(*) FROM log"), 0) << "the trigger ran";
  EXPECT_EQ(db.Int("SELECT COUNT(*) FROM item"), 3);
}

// A WITH clause names a query as a view is named, and an access from inside
// it is refused as one from a view; the cause says whose the clause is as
// far as the schema tells: the statement's own when the database holds no
// trigger or view, either when it holds one of another name (SQLite names
// only the innermost query), never the database's alone.
TEST_F(OrvaDbQueryTest, SchemaCode_AWithClausesQueryIsBlamedOnlyOnWhatTheSchemaHolds) {
  const std::string own =
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 5) "
      "SELECT count(*) FROM n";
  struct Case {
    const char* label;
    const char* schema;     // run first, on a plain connection
    std::string statement;  // refused
    std::string cause;
  };
  const std::vector<Case> cases = {
      {"the statement's own, no code in the schema", "", own,
       "(the access came from inside \"n\", which is no trigger or view of the database but a "
       "query that the statement names itself, in a WITH clause"},
      {"a view's own", "CREATE VIEW v AS WITH c AS (SELECT key FROM item) SELECT * FROM c",
       "SELECT * FROM v",
       "(the access came from inside \"c\", a query named in a WITH clause of the statement's "
       "own or of a trigger or view of the database"},
      {"the statement's own, a view in the schema", "", own,
       "(the access came from inside \"n\", a query named in a WITH clause of the statement's "
       "own or of a trigger or view of the database"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    if (c.schema[0] != '\0') SqliteDb(db_path_).Exec(c.schema);
    std::unique_ptr<Guarded> session = Open();
    EXPECT_FALSE(session->RawQuery(c.statement));
    EXPECT_EQ(session->error_code(), SQLITE_AUTH);
    EXPECT_NE(session->error_message().find(c.cause), std::string::npos)
        << session->error_message();
    EXPECT_EQ(session->error_message().find("the database's"), std::string::npos)
        << session->error_message();
  }
}

// The schema is not trusted: a function that SQLite does not call innocuous
// (json_valid) runs in no CHECK, default or index of the account's schema,
// so the account's CHECK that calls it refuses every insert.
TEST_F(OrvaDbQueryTest, UntrustedSchema_CheckThatCallsAnUnsafeFunctionRefusesTheInsert) {
  SqliteDb(db_path_).Exec("CREATE TABLE checked (v TEXT CHECK (json_valid(v)))");
  std::unique_ptr<Guarded> session = Open();
  EXPECT_FALSE(session->RawQuery("INSERT INTO checked VALUES ('1')"));
  EXPECT_NE(session->error_message().find("unsafe use of json_valid()"), std::string::npos)
      << session->error_message();
  session.reset();
  EXPECT_EQ(SqliteDb(db_path_).Int("SELECT COUNT(*) FROM checked"), 0);
}

// The connection is defensive: writable_schema does not open the schema
// table to a change (which would let a caller's statement plant code or
// damage the file).
TEST_F(OrvaDbQueryTest, Defensive_SchemaTableStaysReadOnlyUnderWritableSchema) {
  const std::vector<std::string> before =
      SqliteDb(db_path_).Column("SELECT sql FROM sqlite_master");
  std::unique_ptr<Guarded> session = Open();
  session->RawQuery("PRAGMA writable_schema = 1");
  EXPECT_FALSE(session->RawQuery(
      "UPDATE sqlite_master SET sql = 'CREATE TABLE item (key TEXT, text TEXT, n INTEGER, x)'"));
  EXPECT_NE(session->error_message().find("may not be modified"), std::string::npos)
      << session->error_message();
  session.reset();
  EXPECT_EQ(SqliteDb(db_path_).Column("SELECT sql FROM sqlite_master"), before);
}

// A transaction over an attached database would write a super-journal beside
// the database, a file of a name that is none of its companions': its open
// is refused, so the commit fails and changes neither database, and no file
// is left.
TEST_F(OrvaDbQueryTest, Attached_TransactionOverTwoDatabasesFailsAndLeavesNoSuperJournal) {
  const std::string other = Path("other.db");
  SqliteDb(other).Exec("CREATE TABLE b (x)");
  const std::vector<std::string> files = testsupport::ListDir(dir_);
  std::unique_ptr<Guarded> session = Open();
  ASSERT_TRUE(session->RawQuery("ATTACH '" + other + "' AS other")) << session->error_message();
  ASSERT_TRUE(session->RawQuery("BEGIN"));
  ASSERT_TRUE(session->RawQuery("INSERT INTO item VALUES ('z', 'zeta', 26)"));
  ASSERT_TRUE(session->RawQuery("INSERT INTO other.b VALUES (1)"));
  EXPECT_FALSE(session->RawQuery("COMMIT"));
  EXPECT_EQ(session->error_code() & 0xff, SQLITE_CANTOPEN) << session->error_message();
  session->RawQuery("ROLLBACK");
  session.reset();
  EXPECT_EQ(testsupport::ListDir(dir_), files) << "a super-journal was left";
  EXPECT_EQ(SqliteDb(db_path_).Int("SELECT COUNT(*) FROM item"), 3);
  EXPECT_EQ(SqliteDb(other).Int("SELECT COUNT(*) FROM b"), 0);
}

// The processor time this process has used, in seconds.
double ProcessorSeconds() {
  timespec now{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// A statement that a database makes work for ever is interrupted after
// kWorkSeconds of SQLite's own work, with SQLite's "interrupted" and the
// cause, which says what was counted.
TEST_F(OrvaDbQueryTest, Statement_ThatWorksPastItsDeadlineIsInterrupted) {
  // In a child, so that a statement without a deadline ends the test, not CI.
  // The alarm is the wall's bound, far above the work's: a busy machine
  // stretches the work's wall time, not its count.
  const int status = testsupport::RunInChild([this] {
    alarm(internal::kWorkSeconds * 6);
    std::unique_ptr<Guarded> session = Open();
    std::string joins = "SELECT count(*) FROM item AS t0";
    for (int i = 1; i < 24; ++i) joins += ", item AS t" + std::to_string(i);  // 3^24 rows
    const double start = ProcessorSeconds();
    const bool ran = session->RawQuery(joins);
    const double seconds = ProcessorSeconds() - start;
    std::printf("%s after %.1f s of processor time\n", session->error_message().c_str(), seconds);
    if (ran || session->error_code() != SQLITE_INTERRUPT) return 1;
    if (session->error_message().find("steps of SQLite's virtual machine, some 10 seconds of "
                                      "SQLite's own work") == std::string::npos) {
      return 2;
    }
    // The README's figure: some 10 seconds of work for this loop, on the
    // machine the count was calibrated on (a faster or slower one does the
    // same count in less or more time).
    if (seconds < 4 || seconds > 25) return 3;
    // The next statement has a count of its own, from its preparation: one
    // long enough for the count to be looked at (thousands of SQLite's
    // steps) runs to its end.
    return session->RawQuery(
               "SELECT count(*) FROM item AS a, item AS b, item AS c, item AS d, item AS e, "
               "item AS f")
               ? 0
               : 4;
  });
  EXPECT_EQ(status, 0) << testsupport::DescribeStatus(status)
                       << " (1: not interrupted, 2: no cause, 3: not at its deadline, 4: the next "
                          "statement failed, signal 14: it ran on)";
}

// The database's path that LimitedOpen meets a descriptor limit for, and
// the "open" call of the unix VFS it goes on to.
std::string g_limited_path;
int (*g_next_open)(const char*, int, int) = nullptr;

// An open of the unix VFS that meets the descriptor limit (RLIMIT_NOFILE
// at the lowest free descriptor) when it opens g_limited_path for writing,
// and none when it opens it for reading: as when another thread closes a
// descriptor between SQLite's two tries.
int LimitedOpen(const char* path, int flags, int mode) {
  if (g_limited_path != path || (flags & O_ACCMODE) == O_RDONLY) {
    return g_next_open(path, flags, mode);
  }
  struct rlimit was {};
  getrlimit(RLIMIT_NOFILE, &was);
  const int probe = open("/", O_PATH | O_CLOEXEC);
  if (probe >= 0) close(probe);
  const struct rlimit none = {static_cast<rlim_t>(probe), was.rlim_max};
  setrlimit(RLIMIT_NOFILE, &none);
  const int fd = g_next_open(path, flags, mode);
  const int error = errno;
  setrlimit(RLIMIT_NOFILE, &was);
  errno = error;
  return fd;
}

// A database that a limit kept from being opened for writing is not opened
// read-only instead (which would fail the first change as "attempt to write
// a readonly database"): the open fails, naming the limit.
TEST_F(OrvaDbQueryTest, SQLite_OpenThatALimitKeptFromWritingFailsNamingIt) {
  Open().reset();  // the query library's guard is in front of the unix VFS's open now
  sqlite3_vfs* unix_vfs = sqlite3_vfs_find("unix");
  ASSERT_NE(unix_vfs, nullptr);
  g_next_open =
      reinterpret_cast<int (*)(const char*, int, int)>(unix_vfs->xGetSystemCall(unix_vfs, "open"));
  g_limited_path = db_path_;
  ASSERT_EQ(unix_vfs->xSetSystemCall(unix_vfs, "open",
                                     reinterpret_cast<sqlite3_syscall_ptr>(LimitedOpen)),
            SQLITE_OK);
  std::string outcome;
  try {
    std::unique_ptr<Guarded> session = Open();
    outcome = session->RawQuery("INSERT INTO item VALUES ('z', 'zeta', 26)")
                  ? "opened, and the change made"
                  : "opened read-only: " + session->error_message();
  } catch (const soci::soci_error& error) {
    outcome = error.what();
  }
  unix_vfs->xSetSystemCall(unix_vfs, "open", reinterpret_cast<sqlite3_syscall_ptr>(g_next_open));
  EXPECT_EQ(outcome, "Cannot open database \"" + db_path_ +
                         "\": unable to open database file (system error 24: Too many open files)");
}

// The deadline counts SQLite's own work, not the time the caller takes
// between rows: a caller that sleeps (as a process held to a fraction of a
// CPU is not running) for longer than kWorkSeconds in the middle of a list
// reads it to the end.
TEST_F(OrvaDbQueryTest, Statement_WhoseCallerSleepsBetweenRowsPastTheDeadlineReadsToTheEnd) {
  constexpr int kRows = 20000;  // enough steps after the sleep for the guard to look
  SqliteDb(db_path_).Exec(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 20000) "
      "INSERT INTO item SELECT 'k' || i, 'text ' || i, i FROM n");
  std::unique_ptr<Guarded> session = Open();
  Item item;
  orvadbquery::SelectQuery query(*session, "item");
  query.Into(item);
  ASSERT_TRUE(query.ExecuteWithoutPreFetch());
  int read = 0;
  try {
    while (query.Fetch()) {
      if (++read == 10)
        std::this_thread::sleep_for(std::chrono::seconds(internal::kWorkSeconds + 1));
    }
  } catch (const soci::soci_error& error) {
    ADD_FAILURE() << "after " << read << " rows: " << error.what();
  }
  EXPECT_EQ(read, kRows + 3);
}

// What one step of SQLite's computes (a schema's default, check or
// generated column, out of reach of the deadline) is bounded: a string or
// blob over 64 MiB fails, one of 64 MiB is made.
TEST_F(OrvaDbQueryTest, Value_LargerThan64MiBFailsInsteadOfTakingTheMemory) {
  SqliteDb(db_path_).Exec(
      "CREATE TABLE big (id TEXT, v INTEGER DEFAULT (length(hex(zeroblob(40000000)))))");
  std::unique_ptr<Guarded> session = Open();
  EXPECT_FALSE(session->RawQuery("INSERT INTO big (id) VALUES ('x')"));
  EXPECT_EQ(session->error_code(), SQLITE_TOOBIG) << session->error_message();
  EXPECT_TRUE(session->RawQuery("SELECT length(zeroblob(64 * 1024 * 1024))"))
      << session->error_message();
  EXPECT_FALSE(session->RawQuery("SELECT length(zeroblob(64 * 1024 * 1024 + 1))"));
  EXPECT_EQ(SqliteDb(db_path_).Int("SELECT COUNT(*) FROM big"), 0);
}

// The guard that looks at each file SQLite opens acts on the databases of
// this library only: a host connection to a database of its own, with a
// -shm that has a second name (which a Session refuses), works as SQLite
// makes it work.
TEST_F(OrvaDbQueryTest, HostConnection_ToADatabaseOfItsOwnIsNotChanged) {
  SqliteDb(db_path_).Exec("PRAGMA journal_mode = WAL");
  Open().reset();  // the guard is in place, and knows this database
  const std::string host = Path("host.db");
  SqliteDb(host).Exec("PRAGMA journal_mode = WAL; CREATE TABLE h (x); INSERT INTO h VALUES (1)");
  for (const std::string& db : {db_path_, host}) {
    ASSERT_TRUE(testsupport::WriteFile(db + "-shm", ""));
    ASSERT_EQ(link((db + "-shm").c_str(), (db + "-shm.second-name").c_str()), 0);
  }
  sqlite3* connection = nullptr;
  ASSERT_EQ(sqlite3_open_v2(host.c_str(), &connection, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
  EXPECT_EQ(sqlite3_exec(connection, "INSERT INTO h VALUES (2)", nullptr, nullptr, nullptr),
            SQLITE_OK)
      << sqlite3_errmsg(connection);
  sqlite3_close(connection);
  EXPECT_EQ(SqliteDb(host).Int("SELECT COUNT(*) FROM h"), 2);

  std::unique_ptr<Guarded> session = Open();
  EXPECT_THROW(orvadbquery::ExclusiveTransaction{*session}, soci::soci_error)
      << "the library's own database was opened with a hard-linked -shm";
}

TEST_F(OrvaDbQueryTest, Close_CheckpointsTheWalAndKeepsItEmpty) {
  SqliteDb(db_path_).Exec("PRAGMA journal_mode = WAL");
  {
    std::unique_ptr<Guarded> session = Open();
    orvadbquery::ExclusiveTransaction transaction(*session);
    ASSERT_TRUE(session->RawQuery("INSERT INTO item VALUES ('w', 'written', 5)"));
    ASSERT_TRUE(transaction.Commit());
  }
  // The last close folded the WAL into the database and truncated it; the
  // empty file stays for the next session.
  struct stat st {};
  ASSERT_EQ(stat((db_path_ + "-wal").c_str(), &st), 0) << "the WAL was not kept";
  EXPECT_EQ(st.st_size, 0) << "the WAL was not checkpointed and truncated";
  // The database file alone (its WAL ignored) holds the change.
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open_v2(("file:" + db_path_ + "?immutable=1").c_str(), &db,
                            SQLITE_OPEN_READONLY | SQLITE_OPEN_URI, nullptr),
            SQLITE_OK);
  sqlite3_stmt* statement = nullptr;
  ASSERT_EQ(
      sqlite3_prepare_v2(db, "SELECT text FROM item WHERE key = 'w'", -1, &statement, nullptr),
      SQLITE_OK);
  EXPECT_EQ(sqlite3_step(statement), SQLITE_ROW) << "the change is only in the WAL";
  sqlite3_finalize(statement);
  sqlite3_close(db);
}

// A -wal of another page size than the database's (here one written for a
// copy of the database with 512-byte pages) is corruption, never read:
// SQLite would fill only the first 512 bytes of each 4096-byte page from it
// and leave the rest as the buffer held it (memory the process used before).
TEST_F(OrvaDbQueryTest, Wal_OfAnotherPageSizeIsRefusedAsCorruption) {
  SqliteDb(db_path_).Exec("PRAGMA journal_mode = WAL");
  ASSERT_EQ(SqliteDb(db_path_).Int("PRAGMA page_size"), 4096);
  ASSERT_TRUE(testsupport::WriteFile(
      db_path_ + "-wal",
      testsupport::WalLeftBehind(Path("small.db"), 512,
                                 "CREATE TABLE item (key TEXT PRIMARY KEY, text TEXT, n INTEGER);"
                                 "INSERT INTO item VALUES ('a', 'alpha', 1), ('b', 'beta', 2), "
                                 "('c', 'gamma', NULL);",
                                 "UPDATE item SET text = 'changed' WHERE key = 'b'")));
  std::remove((db_path_ + "-shm").c_str());

  std::unique_ptr<Guarded> session = Open();
  std::string text;
  soci::indicator indicator = soci::i_null;
  orvadbquery::SelectQuery query(*session, "item");
  query.Into("text", text, indicator).Where(Condition::Equal("key", "b"));
  try {
    const bool found = query.Execute();
    ADD_FAILURE() << "the -wal's pages were read: " << (found ? "\"" + text + "\"" : "no row");
  } catch (const soci::soci_error& error) {
    const std::string what = session->Explained(error);
    EXPECT_NE(what.find("database disk image is malformed (the -wal holds pages of another size "
                        "than the database's)"),
              std::string::npos)
        << what;
  }
}

// A transaction larger than the page cache writes pages into the -wal before
// its commit; when it changes such a page again it overwrites that frame
// and, at the commit, reads the checksum of the frame before it back (8
// bytes of a frame header, not a page). Such a read is not a page read.
TEST_F(OrvaDbQueryTest, Wal_TransactionLargerThanTheCacheCommits) {
  SqliteDb(db_path_).Exec("PRAGMA journal_mode = WAL");
  std::unique_ptr<Guarded> session = Open();
  ASSERT_TRUE(session->RawQuery("PRAGMA cache_size = 5"));
  ASSERT_TRUE(session->RawQuery("UPDATE item SET n = 0 WHERE key = 'a'")) << "frames before it";
  {
    orvadbquery::ExclusiveTransaction transaction(*session);
    for (int i = 0; i < 300; ++i) {
      const std::string key = "k" + std::to_string(i);
      ASSERT_TRUE(session->RawQuery("INSERT INTO item VALUES ('" + key + "', '" +
                                    std::string(300, 't') + "', " + std::to_string(i) + ")"))
          << session->error_message();
    }
    ASSERT_TRUE(session->RawQuery("UPDATE item SET n = 7")) << session->error_message();
    EXPECT_TRUE(transaction.Commit()) << session->error_message();
  }
  session.reset();
  EXPECT_EQ(SqliteDb(db_path_).Int("SELECT COUNT(*) FROM item WHERE n = 7"), 303);
}

TEST_F(OrvaDbQueryTest, DoubleQuotedName_NeverTurnsIntoText) {
  std::unique_ptr<Guarded> session = Open();
  // With double-quoted string literals allowed, "nope" would be the text
  // 'nope' and the statement would run.
  EXPECT_FALSE(session->RawQuery("SELECT \"nope\" FROM item"));
  EXPECT_EQ(session->error_message(), "no such column: nope");
  EXPECT_FALSE(session->RawQuery("CREATE INDEX i ON item (\"nope\")"));
  // A builder quotes every name: a column the table does not have fails.
  int n = 0;
  soci::indicator indicator = soci::i_null;
  orvadbquery::SelectQuery query(*session, "item");
  query.Into("nope", n, indicator);
  try {
    query.Execute();
    ADD_FAILURE() << "a missing column was read as text";
  } catch (const soci::soci_error& error) {
    EXPECT_EQ(std::string(error.what()),
              "Cannot prepare a statement on \"item\": no such column: nope");
  }
}

}  // namespace
