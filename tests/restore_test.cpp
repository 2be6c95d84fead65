// The tool's restore command as a process, on a temporary preference root:
// the checks that keep a damaged or foreign file out, the restore in place
// under the database's lock, and the live database it meets.
#include <gtest/gtest.h>
#include <json/json.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "backup_fixture.h"
#include "support/damage.h"
#include "support/files.h"
#include "support/json_text.h"
#include "support/process.h"
#include "support/sqlite_db.h"

namespace backuptest {
namespace {

TEST_F(BackupTest, Restore_WhileAChildWrites_EachRestoreTakesAndLaterWritesStay) {
  std::vector<std::string> saved;
  for (int n = 0; n < 50; ++n) saved.push_back(Numbered("f", n));
  SetUpWith(account_, saved);
  const std::string file = files_ + "/copy.db";
  BackUp(file);
  const std::unique_ptr<testsupport::ReportingChild> writer = StartWriter(account_);
  ASSERT_GT(writer->pid(), 0);

  int before = 0, after = 0;
  for (int round = 0; round < 5; ++round) {
    if (!WaitForAcks(*writer, after + 20)) {
      StopWriter(*writer);
      FAIL() << "round " << round << ": the writer stopped writing";
    }
    before = Acks(*writer);
    const ToolOutcome o = Run({"restore", account_, file});
    after = Acks(*writer);
    ASSERT_EQ(o.status, 0) << "round " << round << ": a writer does not keep a restore out\n"
                           << o.Describe();
  }
  const bool wrote_on = WaitForAcks(*writer, after + 20);
  const int last = Acks(*writer);
  StopWriter(*writer);
  ASSERT_TRUE(wrote_on) << "the writer stopped writing after the last restore";

  const std::vector<std::string> ids = Ids(Database(account_));
  const std::set<std::string> stored(ids.begin(), ids.end());
  for (const std::string& id : saved) EXPECT_EQ(stored.count(id), 1u) << id << " not restored";
  for (int n = 0; n < before; ++n) {
    ASSERT_EQ(stored.count(Numbered("w", n)), 0u)
        << Numbered("w", n) << ", committed before the last restore began, is still there";
  }
  // The record being written as the restore returned may have gone either
  // way; each one begun after it was acknowledged is there.
  for (int n = after + 1; n < last; ++n) {
    ASSERT_EQ(stored.count(Numbered("w", n)), 1u)
        << Numbered("w", n) << ", committed after the restore, is lost";
  }
  EXPECT_EQ(IntegrityOf(Database(account_)), "ok");
}

TEST_F(BackupTest, Restore_CopiesIntoTheLiveDatabaseInPlace) {
  SetUpWith(account_, {"a", "b"});
  const std::string file = files_ + "/copy.db";
  BackUp(file);
  const std::string db_path = Database(account_);
  {
    SqliteDb db(db_path);
    db.Exec(
        "DELETE FROM user WHERE id = 'a'; INSERT INTO user (id, name, device) "
        "VALUES ('c', 'n', 'd')");
  }
  struct stat before {};
  ASSERT_EQ(stat(db_path.c_str(), &before), 0);
  const ToolOutcome o = Run({"restore", account_, file});
  ASSERT_EQ(o.status, 0) << o.Describe();
  const Json::Value report = testsupport::ParseJson(o.out);
  EXPECT_EQ(report["restore"], file);
  EXPECT_EQ(report["account"], account_);
  EXPECT_EQ(report["database"], db_path);
  EXPECT_EQ(report["records"], 2);
  EXPECT_EQ(report["bytes"].asUInt64(), testsupport::ReadFile(file).size());
  EXPECT_EQ(report["created"], false);

  // The file itself was written (a connection open elsewhere would keep the
  // restore waiting: every connection holds the file from its first read to
  // its close), so a later session writes into the account's database.
  SqliteDb(db_path).Exec("INSERT INTO user (id, name, device) VALUES ('late', 'n', 'd')");
  EXPECT_EQ(Ids(db_path), (std::vector<std::string>{"a", "b", "late"}));
  struct stat after {};
  ASSERT_EQ(stat(db_path.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino) << "the database file was replaced, not written";
  EXPECT_EQ(IntegrityOf(db_path), "ok");
  EXPECT_EQ(Run({"version", account_}).out, "1\n");
}

TEST_F(BackupTest, Restore_SetsUpAMissingDatabase) {
  SetUpWith(account_, {"a", "b"});
  const std::string file = files_ + "/copy.db";
  BackUp(file);
  testsupport::RemoveDatabase(Database(account_));

  const ToolOutcome o = Run({"restore", "--pretty", account_, file});
  ASSERT_EQ(o.status, 0) << o.Describe();
  EXPECT_EQ(testsupport::ParseJson(o.out)["created"], true);
  EXPECT_NE(o.out.find("\n  \"records\" : 2"), std::string::npos) << o.out;
  EXPECT_EQ(Ids(Database(account_)), (std::vector<std::string>{"a", "b"}));
  SqliteDb db(Database(account_));
  EXPECT_EQ(db.Column("PRAGMA journal_mode"), (std::vector<std::string>{"wal"}))
      << "the restored database keeps the library's journal mode";
}

// A file too large to be a database of user records is refused by its size,
// before it is read into memory (a sparse 2 GiB file costs no disk here).
// What lies beside FILE under a companion's name is named for what it is: a
// link or a FIFO is never taken for changes to fold in (and never opened),
// a journal with content is.
TEST_F(BackupTest, Restore_CompanionBesideFile_NamedForWhatItIs) {
  SetUpWith(account_, {"a"});
  const std::string good = files_ + "/good.db";
  BackUp(good);
  ASSERT_TRUE(testsupport::WriteFile(files_ + "/secret", "not a journal"));
  struct Case {
    const char* name;
    const char* suffix;
    std::function<void(const std::string&)> make;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"symbolic link", "-journal",
       [&](const std::string& p) {
         ASSERT_EQ(symlink((files_ + "/secret").c_str(), p.c_str()), 0);
       },
       "'" + good + "-journal', beside '" + good +
           "', is a symbolic link; a restore reads no file beside one"},
      {"FIFO", "-wal", [](const std::string& p) { ASSERT_EQ(mkfifo(p.c_str(), 0600), 0); },
       "'" + good + "-wal', beside '" + good +
           "', is not a regular file; a restore reads no file beside one"},
      {"journal with content", "-journal",
       [](const std::string& p) { ASSERT_TRUE(testsupport::WriteFile(p, std::string(512, 'j'))); },
       "'" + good + "' has changes in '" + good + "-journal' that are not in the file itself"},
  };
  const std::string before = testsupport::ReadFile(Database(account_));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string companion = good + c.suffix;
    c.make(companion);
    const ToolOutcome o = Run({"restore", account_, good});
    EXPECT_EQ(o.status, 1) << o.Describe();
    EXPECT_NE(o.err.find(c.message), std::string::npos) << o.Describe();
    EXPECT_TRUE(testsupport::ReadFile(Database(account_)) == before) << "the database changed";
    unlink(companion.c_str());
  }
}

TEST_F(BackupTest, Restore_HugeFileRefusedBeforeItIsRead) {
  SetUpWith(account_, {"a"});
  const std::string file = files_ + "/huge.db";
  BackUp(file);
  ASSERT_EQ(truncate(file.c_str(), off_t{2} << 30), 0);
  const ToolOutcome o = Run({"restore", account_, file});
  EXPECT_EQ(o.status, 1) << o.Describe();
  EXPECT_NE(
      o.err.find("'" + file + "' is 2147483648 bytes, more than the 1073741824 a restore reads"),
      std::string::npos)
      << o.Describe();
  EXPECT_EQ(Ids(Database(account_)), (std::vector<std::string>{"a"}));
}

TEST_F(BackupTest, Restore_DamagedOrForeignFileRefused_NothingChanged) {
  SetUpWith(account_, {"a", "b", "c"});
  const std::string good = files_ + "/good.db";
  BackUp(good);
  SetUpWith(account_, {"live"});  // the live database now differs from every case
  const std::string db_path = Database(account_);
  const std::string live_before = testsupport::ReadFile(db_path);
  const std::vector<std::string> ids_before = Ids(db_path);
  const std::vector<std::string> names_before = testsupport::ListDir(dir_ + "/" + account_);
  const std::string good_bytes = testsupport::ReadFile(good);

  auto copy_good = [&](const std::string& path) {
    ASSERT_TRUE(testsupport::WriteFile(path, good_bytes));
  };
  auto altered = [&](const std::string& sql) {
    return [&, sql](const std::string& path) {
      copy_good(path);
      SqliteDb(path).Exec(sql);
    };
  };
  // The good file made anew with `pragma` run first: the same schema (as
  // SQLite stores it), version and records.
  auto remade = [&](const std::string& pragma) {
    return [&, pragma](const std::string& path) {
      const std::string scratch = path + ".source";
      copy_good(scratch);
      testsupport::RemakeDatabase(scratch, path, pragma);
    };
  };
  struct Case {
    const char* name;
    std::function<void(const std::string&)> make;
    const char* message;
  };
  std::mt19937 random(12);
  const std::vector<Case> cases = {
      {"random bytes",
       [&](const std::string& p) {
         std::string bytes(8192, '\0');
         for (char& c : bytes) c = static_cast<char>(random());
         ASSERT_TRUE(testsupport::WriteFile(p, bytes));
       },
       "is not a SQLite database"},
      {"empty", [](const std::string& p) { ASSERT_TRUE(testsupport::WriteFile(p, "")); },
       "is not a SQLite database"},
      {"text", [](const std::string& p) { ASSERT_TRUE(testsupport::WriteFile(p, "id,name\n")); },
       "is not a SQLite database"},
      {"truncated",
       [&](const std::string& p) {
         ASSERT_TRUE(testsupport::WriteFile(p, good_bytes.substr(0, good_bytes.size() / 2)));
       },
       "is damaged"},
      {"damaged page",
       [&](const std::string& p) {
         std::string bytes = good_bytes;
         // The b-tree page header of the last page: an invalid page type.
         const size_t last = bytes.size() - 4096;
         for (size_t i = 0; i < 12; ++i) bytes[last + i] = '\xee';
         ASSERT_TRUE(testsupport::WriteFile(p, bytes));
       },
       "is damaged"},
      {"index out of step",
       [&](const std::string& p) {
         // The record's id changed in the table's page, not in its index.
         std::string bytes = good_bytes;
         const size_t at = bytes.find("bname of b");
         ASSERT_NE(at, std::string::npos);
         bytes[at] = 'z';
         ASSERT_TRUE(testsupport::WriteFile(p, bytes));
       },
       "is damaged (integrity check: "},
      {"newer version", altered("UPDATE config SET value = 99 WHERE key = 'version'"),
       "has schema version 99; this build knows 1 to 1"},
      {"version zero", altered("UPDATE config SET value = 0 WHERE key = 'version'"),
       "has schema version 0; this build knows 1 to 1"},
      {"version as text", altered("UPDATE config SET value = 'one' WHERE key = 'version'"),
       "has no schema version"},
      {"no version", altered("DELETE FROM config"), "has no schema version"},
      // The schema is compared before a value is read.
      {"no config table", altered("DROP TABLE config"),
       "lacks the table 'config' of this build's schema"},
      {"missing column", altered("ALTER TABLE user DROP COLUMN mtime"),
       "has no table \"user\" of the columns id (its primary key), name, device, ctime and mtime"},
      {"extra column", altered("ALTER TABLE user ADD COLUMN extra TEXT"),
       "has no table \"user\" of the columns"},
      {"no user table", altered("DROP TABLE user"), "has no table \"user\" of the columns"},
      {"id not the key",
       altered("CREATE TABLE u2 (id TEXT, name TEXT, device TEXT, ctime BIGINT, mtime BIGINT);"
               "DROP TABLE user; ALTER TABLE u2 RENAME TO user"),
       "has no table \"user\" of the columns"},
      // A table "user" of the right columns but another definition, and
      // objects beside the schema's: each is refused by its name.
      {"id an integer key",
       altered("DROP TABLE user; CREATE TABLE user (id INTEGER PRIMARY KEY, name TEXT NOT NULL, "
               "device TEXT NOT NULL, ctime BIGINT NOT NULL, mtime BIGINT NOT NULL)"),
       "has the table 'user' as 'CREATE TABLE user (id INTEGER PRIMARY KEY, name TEXT NOT NULL, "
       "device TEXT NOT NULL, ctime BIGINT NOT NULL, mtime BIGINT NOT NULL)', which this build "
       "defines as 'CREATE TABLE user (\\n"},
      {"id without case",
       altered("DROP TABLE user; CREATE TABLE user (id TEXT PRIMARY KEY COLLATE NOCASE NOT NULL, "
               "name TEXT NOT NULL, device TEXT NOT NULL, ctime BIGINT NOT NULL, "
               "mtime BIGINT NOT NULL)"),
       "has the table 'user' as 'CREATE TABLE user (id TEXT PRIMARY KEY COLLATE NOCASE"},
      {"check on the name",
       altered("DROP TABLE user; CREATE TABLE user (id TEXT PRIMARY KEY NOT NULL, "
               "name TEXT NOT NULL CHECK(length(name) < 3), device TEXT NOT NULL, "
               "ctime BIGINT NOT NULL, mtime BIGINT NOT NULL)"),
       "has the table 'user' as 'CREATE TABLE user (id TEXT PRIMARY KEY NOT NULL, name TEXT NOT "
       "NULL CHECK(length(name) < 3)"},
      {"ctime default 0",
       altered("DROP TABLE user; CREATE TABLE user (id TEXT PRIMARY KEY NOT NULL, "
               "name TEXT NOT NULL, device TEXT NOT NULL, ctime BIGINT NOT NULL DEFAULT 0, "
               "mtime BIGINT NOT NULL DEFAULT 0)"),
       "has the table 'user' as 'CREATE TABLE user (id TEXT PRIMARY KEY NOT NULL, name TEXT NOT "
       "NULL, device TEXT NOT NULL, ctime BIGINT NOT NULL DEFAULT 0"},
      {"extra table", altered("CREATE TABLE extra (x)"),
       "has the table 'extra', which this build's schema does not have"},
      {"extra index", altered("CREATE INDEX by_name ON user (name)"),
       "has the index 'by_name', which this build's schema does not have"},
      {"trigger", altered("CREATE TRIGGER wipe AFTER INSERT ON user BEGIN DELETE FROM user; END"),
       "holds the trigger 'wipe', which the schema does not have"},
      {"view", altered("CREATE VIEW v AS SELECT id FROM user"),
       "holds the view 'v', which the schema does not have"},
      // Many steps, each small, over every record: the schema is compared
      // before the integrity check would compute the column.
      {"generated column that works past the deadline",
       altered("INSERT INTO user (id, name, device) WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL "
               "SELECT i + 1 FROM n WHERE i < 400) SELECT 'slow' || i, 'n', 'd' FROM n; ALTER "
               "TABLE user ADD COLUMN g INTEGER AS (length(hex(zeroblob(30000000 + "
               "length(id))))) VIRTUAL"),
       "has the table 'user' as 'CREATE TABLE user ("},
      // One step of SQLite's each, out of the deadline's reach: the schema
      // is compared before the integrity check would evaluate it.
      {"generated column of 400 MB",
       altered("ALTER TABLE user ADD COLUMN g TEXT AS (hex(zeroblob(100000000)) || "
               "hex(zeroblob(100000000))) VIRTUAL"),
       "has the table 'user' as 'CREATE TABLE user ("},
      // Stored otherwise than setup makes it.
      {"other page size", altered("PRAGMA page_size = 1024; VACUUM"),
       "has pages of 1024 bytes; setup makes pages of 4096 bytes"},
      {"auto_vacuum none", altered("PRAGMA auto_vacuum = NONE; VACUUM"),
       "has auto_vacuum 0 (none); setup makes auto_vacuum 1 (full)"},
      {"auto_vacuum incremental", altered("PRAGMA auto_vacuum = INCREMENTAL; VACUUM"),
       "has auto_vacuum 2 (incremental); setup makes auto_vacuum 1 (full)"},
      {"UTF-16le text", remade("PRAGMA encoding = 'UTF-16le'"),
       "stores its text as UTF-16le; setup makes UTF-8"},
      {"UTF-16be text", remade("PRAGMA encoding = 'UTF-16be'"),
       "stores its text as UTF-16be; setup makes UTF-8"},
      // Values of another type than their column's: the first record is
      // named by its rowid, its value never shown.
      {"blob id beside the text id",
       altered("INSERT INTO user (id, name, device) VALUES ('42', 'n', 'd'), (X'3432', 'n', 'd')"),
       "has a record (rowid 5) whose id is a blob, not text"},
      {"name a blob", altered("UPDATE user SET name = X'1B5B324A' WHERE id = 'c'"),
       "has a record (rowid 3) whose name is a blob, not text"},
      {"device a blob", altered("UPDATE user SET device = X'00' WHERE id = 'a'"),
       "has a record (rowid 1) whose device is a blob, not text"},
      {"ctime not a time", altered("UPDATE user SET ctime = 'not a time' WHERE id = 'b'"),
       "has a record (rowid 2) whose ctime is text, not an integer"},
      {"ctime 1.5", altered("UPDATE user SET ctime = 1.5 WHERE id = 'a'"),
       "has a record (rowid 1) whose ctime is a real number, not an integer"},
      {"mtime a blob", altered("UPDATE user SET mtime = X'01' WHERE id = 'c'"),
       "has a record (rowid 3) whose mtime is a blob, not an integer"},
      // A file whose header marks WAL mode, as the live database's is:
      // named for what its header says, not as a file SQLite cannot open.
      {"header marked WAL",
       [&](const std::string& p) {
         copy_good(p);
         ASSERT_TRUE(testsupport::MarkHeaderWal(p));
       },
       "is refused: its header marks a database in WAL mode"},
      {"header of an unknown file format",
       [&](const std::string& p) {
         std::string bytes = good_bytes;
         bytes[18] = 3;
         ASSERT_TRUE(testsupport::WriteFile(p, bytes));
       },
       "is refused: its header's file format versions (3, 1) are not SQLite's"},
      {"changes in a log beside it",
       [&](const std::string& p) {
         copy_good(p);
         ASSERT_TRUE(testsupport::WriteFile(p + "-wal", "frames"));
       },
       "-wal' that are not in the file itself"},
      {"symlink", [&](const std::string& p) { ASSERT_EQ(symlink(good.c_str(), p.c_str()), 0); },
       "is a symbolic link"},
      {"fifo", [](const std::string& p) { ASSERT_EQ(mkfifo(p.c_str(), 0600), 0); },
       "is not a regular file"},
      {"folder", [](const std::string& p) { ASSERT_EQ(mkdir(p.c_str(), 0700), 0); },
       "is not a regular file"},
      {"missing", [](const std::string&) {}, "No such file or directory"},
  };
  for (const Case& c : cases) {
    const std::string file = files_ + "/" + c.name;
    c.make(file);
    const ToolOutcome o = Run({"restore", account_, file});
    EXPECT_EQ(o.status, 1) << c.name << " " << o.Describe();
    EXPECT_NE(o.err.find(c.message), std::string::npos) << c.name << " " << o.Describe();
    EXPECT_EQ(o.err.find("\n"), o.err.size() - 1) << c.name << ": one line\n" << o.err;
    EXPECT_EQ(o.out, "") << c.name;
    EXPECT_TRUE(testsupport::ReadFile(db_path) == live_before)
        << c.name << ": the database was changed";
    EXPECT_EQ(testsupport::ListDir(dir_ + "/" + account_), names_before) << c.name;
  }
  EXPECT_EQ(Ids(db_path), ids_before);
  // The same file, undamaged, is taken.
  const ToolOutcome o = Run({"restore", account_, good});
  EXPECT_EQ(o.status, 0) << o.Describe();
  EXPECT_EQ(Ids(db_path), (std::vector<std::string>{"a", "b", "c"}));
}

// The copy is page by page: a live database of other pages (made by
// something else than setup) keeps its own, and the restore is refused.
TEST_F(BackupTest, Restore_LiveDatabaseOfOtherPages_Refused) {
  SetUpWith(account_, {"a", "b"});
  const std::string file = files_ + "/copy.db";
  BackUp(file);
  const std::string db_path = Database(account_);
  SqliteDb(db_path).Exec(
      "DELETE FROM user WHERE id = 'a'; PRAGMA journal_mode = DELETE; PRAGMA page_size = 1024; "
      "VACUUM; PRAGMA journal_mode = WAL");
  const std::string before = testsupport::ReadFile(db_path);
  const ToolOutcome o = Run({"restore", account_, file});
  EXPECT_EQ(o.status, 1) << o.Describe();
  EXPECT_EQ(o.err, "orvadevicedb: '" + file + "' has pages of 4096 bytes, the database of '" +
                       account_ + "' of 1024; the database is unchanged\n")
      << o.Describe();
  EXPECT_TRUE(testsupport::ReadFile(db_path) == before) << "the database was changed";
  EXPECT_EQ(Ids(db_path), std::vector<std::string>{"b"});
}

TEST_F(BackupTest, Restore_DamagedLiveDatabase_RepairedOrLeftAlone) {
  SetUpWith(account_, {"a", "b"});
  const std::string file = files_ + "/copy.db";
  BackUp(file);
  const std::string db_path = Database(account_);
  const std::string intact = testsupport::ReadFile(db_path);

  // A damaged page behind an intact header: the restore writes every page.
  std::string damaged = intact;
  for (size_t i = 0; i < 16; ++i) damaged[damaged.size() - 4096 + i] = '\xee';
  ASSERT_TRUE(testsupport::WriteFile(db_path, damaged));
  ASSERT_NE(IntegrityOf(db_path), "ok");
  ToolOutcome o = Run({"restore", account_, file});
  ASSERT_EQ(o.status, 0) << o.Describe();
  EXPECT_EQ(IntegrityOf(db_path), "ok");
  EXPECT_EQ(Ids(db_path), (std::vector<std::string>{"a", "b"}));

  // Not a database at all: SQLite cannot lock it for writing; left alone.
  std::string garbage(intact.size(), '\0');
  std::mt19937 random(3);
  for (char& c : garbage) c = static_cast<char>(random());
  ASSERT_TRUE(testsupport::WriteFile(db_path, garbage));
  o = Run({"restore", account_, file});
  EXPECT_EQ(o.status, 1) << o.Describe();
  EXPECT_NE(o.err.find("cannot open the database of '" + account_ + "': Cannot use database \"" +
                       db_path + "\": file is not a database"),
            std::string::npos)
      << o.Describe();
  EXPECT_TRUE(testsupport::ReadFile(db_path) == garbage) << "the damaged file was changed";
}

// Holds the database's write lock with an uncommitted record in a child for
// `seconds`, then commits. Returns once the lock is held; null when it was
// not taken.
std::unique_ptr<testsupport::ReportingChild> HoldWriteLock(const std::string& db_path,
                                                           double seconds) {
  auto holder = std::make_unique<testsupport::ReportingChild>([&db_path, seconds](int fd) {
    SqliteDb db(db_path);
    db.Exec("BEGIN EXCLUSIVE; INSERT INTO user (id, name, device) VALUES ('held', 'n', 'd')");
    if (write(fd, "held\n", 5) != 5) return 3;
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    db.Exec("COMMIT");
    return 0;
  });
  if (!holder->WaitForLines(1, std::chrono::seconds(30))) return nullptr;
  return holder;
}

TEST_F(BackupTest, Restore_WaitsForTheWriteLock) {
  SetUpWith(account_, {"a"});
  const std::string file = files_ + "/copy.db";
  BackUp(file);
  const std::unique_ptr<testsupport::ReportingChild> holder =
      HoldWriteLock(Database(account_), 1.0);
  ASSERT_NE(holder, nullptr);
  const ToolOutcome o = Run({"restore", account_, file});
  int status = 0;
  holder->Wait(status);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the holder could not commit";
  ASSERT_EQ(o.status, 0) << "a lock held for a second is waited for\n" << o.Describe();
  EXPECT_EQ(Ids(Database(account_)), (std::vector<std::string>{"a"}))
      << "the restore ran before the holder's commit, or beside it";
}

// `check` reads a rollback-journal database with its locks: a writer at work
// is waited for, never read half-way (an immutable read did, and reported a
// sound database as damaged), and still no file is made.
TEST_F(BackupTest, Check_RollbackJournalDatabase_WaitsForTheWriter) {
  SetUpWith(account_, {"a"});
  const std::string db_path = Database(account_);
  SqliteDb(db_path).Exec("PRAGMA journal_mode = DELETE");
  for (const char* suffix : {"-wal", "-shm"}) unlink((db_path + suffix).c_str());
  const std::unique_ptr<testsupport::ReportingChild> holder = HoldWriteLock(db_path, 1.0);
  ASSERT_NE(holder, nullptr);
  const ToolOutcome o = Run({"check", account_});
  int status = 0;
  holder->Wait(status);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the holder could not commit";
  ASSERT_EQ(o.status, 0) << o.Describe();
  const Json::Value report = testsupport::ParseJson(o.out);
  EXPECT_EQ(report["records"], 2) << "check read the database beside the writer, not after it";
  const std::string folder = dir_ + "/" + account_;
  EXPECT_EQ(testsupport::ListDir(folder), std::vector<std::string>{"loginservice.db"})
      << "check made a file";
}

TEST_F(BackupTest, Restore_LockHeldLongerThanTheWait_FailsAndChangesNothing) {
  SetUpWith(account_, {"a"});
  const std::string file = files_ + "/copy.db";
  BackUp(file);
  ASSERT_EQ(Run({"add", account_, "b", "n", "d"}).status, 0);
  const std::unique_ptr<testsupport::ReportingChild> holder =
      HoldWriteLock(Database(account_), 12.0);
  ASSERT_NE(holder, nullptr);
  const ToolOutcome o = Run({"restore", account_, file});
  int status = 0;
  holder->Wait(status);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the holder could not commit";
  EXPECT_EQ(o.status, 1) << o.Describe();
  EXPECT_NE(o.err.find("database is locked (another connection held the database for the whole "
                       "lock wait of 10 seconds)"),
            std::string::npos)
      << o.Describe();
  EXPECT_EQ(Ids(Database(account_)), (std::vector<std::string>{"a", "b", "held"}));
}

// As root, for a real unprivileged account: the tool reads and writes the
// account's files as the account, and the copy it makes is root's.
// A file whose header marks WAL mode is refused, named for it, by root for
// the account nobody and by nobody itself, and the live database stays.
TEST_F(BackupTest, Restore_WalMarkedHeader_RefusedForTheAccountAndByIt) {
  const std::string account = "nobody";
  if (geteuid() != 0 || getpwnam(account.c_str()) == nullptr) {
    GTEST_SKIP() << "needs root and the account nobody";
  }
  ASSERT_EQ(chmod(dir_.c_str(), 0755), 0) << "the account must reach its folder";
  SetUpWith(account, {"a", "b"});
  // Somewhere both root and the account can read the file and write the
  // tool's output.
  char made[] = "/tmp/orvadevicedb-wal-header-XXXXXX";
  ASSERT_NE(mkdtemp(made), nullptr);
  const std::string scratch = made;
  ASSERT_EQ(chmod(scratch.c_str(), 0777), 0);
  const std::string file = scratch + "/copy.db";
  ASSERT_EQ(Run({"backup", account, file}).status, 0);
  ASSERT_TRUE(testsupport::MarkHeaderWal(file));
  ASSERT_EQ(chmod(file.c_str(), 0644), 0);
  ASSERT_EQ(Run({"add", account, "c", "n", "d"}).status, 0);
  const std::string db_path = Database(account);
  const std::string live = testsupport::ReadFile(db_path);

  const ToolOutcome by_root = Run({"restore", account, file});
  const int status = testsupport::RunInChild([&] {
    if (!testsupport::DropPrivilegesTo(account)) return 100;
    return testsupport::RunTool(ORVADEVICEDB_TOOL, {"restore", account, file}, scratch + "/run")
        .status;
  });
  const std::string by_account = testsupport::ReadFile(scratch + "/run.err");
  EXPECT_EQ(by_root.status, 1) << by_root.Describe();
  EXPECT_NE(by_root.err.find("is refused: its header marks a database in WAL mode"),
            std::string::npos)
      << by_root.Describe();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << testsupport::DescribeStatus(status);
  EXPECT_NE(by_account.find("is refused: its header marks a database in WAL mode"),
            std::string::npos)
      << by_account;
  EXPECT_TRUE(testsupport::ReadFile(db_path) == live) << "the live database was changed";
  EXPECT_EQ(Ids(db_path), (std::vector<std::string>{"a", "b", "c"}));
  std::filesystem::remove_all(scratch);
}

}  // namespace
}  // namespace backuptest
