// The tool's backup command as a process, on a temporary preference root:
// the copy made while a writer keeps committing, the files it refuses to
// write or to read, and what backup and restore share: their usage, their
// reports and messages, and (as root) the files of a real unprivileged
// account.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <json/json.h>
#include <pwd.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "backup_fixture.h"
#include "orvadevicedb/userlist.h"
#include "support/files.h"
#include "support/json_text.h"
#include "support/process.h"
#include "support/sqlite_db.h"
#include "support/text.h"
#include "tool_timeout.h"

namespace backuptest {
namespace {

// A backup that was killed leaves its temporary file beside FILE; the next
// backup to FILE removes it, but not one that a backup at work still holds,
// nor a file whose name only looks like one.
TEST_F(BackupTest, Backup_RemovesWhatAKilledBackupLeftButNotALiveOne) {
  SetUpWith(account_, {"a"});
  const std::string file = files_ + "/copy.db";
  const std::string abandoned = files_ + "/.copy.db.Ab12Cd";
  const std::string held = files_ + "/.copy.db.Held01";
  const std::string lookalike = files_ + "/.copy.db.seven77";
  ASSERT_TRUE(testsupport::WriteFile(abandoned, ""));
  ASSERT_TRUE(testsupport::WriteFile(lookalike, "mine"));
  // A backup at work holds its file until its process ends.
  testsupport::ReportingChild holder([&](int fd) {
    const int file_fd = open(held.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
    if (file_fd < 0 || flock(file_fd, LOCK_EX) != 0) return 2;
    if (write(fd, "\n", 1) != 1) return 3;
    pause();
    return 0;
  });
  ASSERT_TRUE(holder.WaitForLines(1, std::chrono::seconds(10)));

  const ToolOutcome o = Run({"backup", account_, file});
  EXPECT_EQ(o.status, 0) << o.Describe();
  const int status = holder.Kill();
  EXPECT_TRUE(WIFSIGNALED(status)) << "the holder ended by itself";
  EXPECT_EQ(testsupport::ListDir(files_),
            (std::vector<std::string>{".copy.db.Held01", ".copy.db.seven77", "copy.db"}))
      << "the abandoned file stayed, or a live or other one went";
  EXPECT_EQ(testsupport::ReadFile(lookalike), "mine");
}

TEST_F(BackupTest, Backup_CopiesEveryRecordAndReportsIt) {
  SetUpWith(account_, {"a", "b", "c"});
  const std::string file = files_ + "/copy.db";
  const ToolOutcome o = Run({"backup", account_, file});
  ASSERT_EQ(o.status, 0) << o.Describe();
  const Json::Value report = testsupport::ParseJson(o.out);
  EXPECT_EQ(report["backup"], file);
  EXPECT_EQ(report["account"], account_);
  EXPECT_EQ(report["database"], Database(account_));
  EXPECT_EQ(report["records"], 3);
  EXPECT_EQ(report["bytes"].asUInt64(), testsupport::ReadFile(file).size());
  EXPECT_EQ(o.out.find('\n'), o.out.size() - 1) << "one line without --pretty";

  EXPECT_EQ(Ids(file), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(IntegrityOf(file), "ok");
  struct stat st {};
  ASSERT_EQ(lstat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, geteuid()) << "the copy belongs to the caller";
  EXPECT_EQ(st.st_mode & 07777, 0600u) << "the copy is the caller's alone";
  // Without a write-ahead log the copy opens where no -wal can be made.
  EXPECT_EQ(testsupport::ReadFile(file).substr(18, 2), std::string("\x01\x01"));
  EXPECT_EQ(testsupport::ListDir(files_), (std::vector<std::string>{"copy.db"}))
      << "no temporary file is left";
  EXPECT_EQ(Ids(Database(account_)), (std::vector<std::string>{"a", "b", "c"}));
}

TEST_F(BackupTest, Backup_ExistingFileKeptUnlessForce) {
  SetUpWith(account_, {"a"});
  const std::string file = files_ + "/copy.db";
  ASSERT_TRUE(testsupport::WriteFile(file, "keep me"));
  ToolOutcome o = Run({"backup", account_, file});
  EXPECT_EQ(o.status, 1) << o.Describe();
  EXPECT_NE(o.err.find("'" + file + "' exists; add --force to replace it"), std::string::npos)
      << o.Describe();
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(testsupport::ReadFile(file), "keep me");

  o = Run({"backup", "--force", account_, file});
  ASSERT_EQ(o.status, 0) << o.Describe();
  EXPECT_EQ(Ids(file), (std::vector<std::string>{"a"}));
  EXPECT_EQ(testsupport::ListDir(files_), (std::vector<std::string>{"copy.db"}));
}

TEST_F(BackupTest, Backup_RefusesLinksAndNonRegularFiles) {
  SetUpWith(account_, {"a"});
  const std::string target = files_ + "/target";
  ASSERT_TRUE(testsupport::WriteFile(target, "the link's target"));
  struct Case {
    const char* name;
    std::function<void(const std::string&)> make;
    const char* message;
  };
  const std::vector<Case> cases = {
      {"symlink", [&](const std::string& p) { ASSERT_EQ(symlink(target.c_str(), p.c_str()), 0); },
       "is a symbolic link"},
      {"dangling symlink",
       [&](const std::string& p) { ASSERT_EQ(symlink((files_ + "/none").c_str(), p.c_str()), 0); },
       "is a symbolic link"},
      {"fifo", [](const std::string& p) { ASSERT_EQ(mkfifo(p.c_str(), 0600), 0); },
       "is not a regular file"},
      {"folder", [](const std::string& p) { ASSERT_EQ(mkdir(p.c_str(), 0700), 0); },
       "is not a regular file"},
  };
  for (const Case& c : cases) {
    const std::string file = files_ + "/" + c.name;
    c.make(file);
    for (const bool force : {false, true}) {
      std::vector<std::string> args{"backup", account_, file};
      if (force) args.push_back("--force");
      const ToolOutcome o = Run(args);
      EXPECT_EQ(o.status, 1) << c.name << " " << o.Describe();
      EXPECT_NE(o.err.find("'" + file + "' " + c.message), std::string::npos)
          << c.name << " " << o.Describe();
      EXPECT_EQ(o.out, "") << c.name;
    }
  }
  EXPECT_EQ(testsupport::ReadFile(target), "the link's target");
  std::vector<std::string> names;
  for (const Case& c : cases) names.push_back(c.name);
  names.push_back("target");
  std::sort(names.begin(), names.end());
  EXPECT_EQ(testsupport::ListDir(files_), names) << "something was left or replaced";

  const ToolOutcome o = Run({"backup", account_, files_ + "/no/such/folder/copy.db"});
  EXPECT_EQ(o.status, 1) << o.Describe();
  EXPECT_NE(o.err.find("No such file or directory"), std::string::npos) << o.Describe();
}

// FILE that is a file of the live database, by any name, is never
// replaced: the copy's rename would take the database from the account and
// from every session that has it open.
TEST_F(BackupTest, Backup_LiveDatabaseFilesRefused) {
  SetUpWith(account_, {"a", "b"});
  const std::string db_path = Database(account_);
  // An open connection keeps the -wal and -shm files there.
  SqliteDb keeper(db_path);
  ASSERT_EQ(keeper.Int("SELECT count(*) FROM user"), 2);
  const std::string alias = files_ + "/alias.db";
  ASSERT_EQ(link(db_path.c_str(), alias.c_str()), 0);
  struct Case {
    std::string file;
    std::string is;
  };
  const std::vector<Case> cases = {
      {db_path, "the database"},
      {db_path + "-wal", "the -wal file of the database"},
      {db_path + "-shm", "the -shm file of the database"},
      {alias, "the database"},
  };
  const std::string folder = dir_ + "/" + account_;
  const std::vector<std::string> names_before = testsupport::ListDir(folder);
  struct stat before {};
  ASSERT_EQ(stat(db_path.c_str(), &before), 0);
  for (const Case& c : cases) {
    for (const bool force : {false, true}) {
      std::vector<std::string> args{"backup", account_, c.file};
      if (force) args.push_back("--force");
      const ToolOutcome o = Run(args);
      EXPECT_EQ(o.status, 1) << c.file << " " << o.Describe();
      EXPECT_NE(o.err.find("orvadevicedb: '" + c.file + "' is " + c.is + " of '" + account_ +
                           "'; a backup never replaces it\n"),
                std::string::npos)
          << c.file << " " << o.Describe();
      EXPECT_EQ(o.out, "");
      struct stat after {};
      ASSERT_EQ(stat(db_path.c_str(), &after), 0);
      EXPECT_EQ(after.st_ino, before.st_ino) << c.file << ": the database was replaced";
      EXPECT_EQ(testsupport::ListDir(folder), names_before) << c.file;
    }
  }
  EXPECT_EQ(keeper.Column("SELECT id FROM user ORDER BY id"), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(testsupport::ListDir(files_), (std::vector<std::string>{"alias.db"}));
}

// The names of the live database's files are refused while the files are
// not there (no program has the database open, or a new one has no
// -journal): a -wal or -journal written there would be read by every later
// open of the database.
TEST_F(BackupTest, Backup_LiveDatabaseNamesRefusedWhileAbsent) {
  SetUpWith(account_, {"a", "b"});
  const std::string db_path = Database(account_);
  const std::string folder = dir_ + "/" + account_;
  for (const char* suffix : {"-wal", "-shm", "-journal"}) unlink((db_path + suffix).c_str());
  const std::vector<std::string> names_before = testsupport::ListDir(folder);
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"-wal", "the -wal file of the database"},
      {"-shm", "the -shm file of the database"},
      {"-journal", "the -journal file of the database"},
  };
  for (const auto& [suffix, is] : cases) {
    for (const bool force : {false, true}) {
      std::vector<std::string> args{"backup", account_, db_path + suffix};
      if (force) args.push_back("--force");
      const ToolOutcome o = Run(args);
      EXPECT_EQ(o.status, 1) << suffix << " " << o.Describe();
      EXPECT_NE(o.err.find("orvadevicedb: '" + db_path + suffix + "' is " + is + " of '" +
                           account_ + "'; a backup never replaces it\n"),
                std::string::npos)
          << suffix << " " << o.Describe();
      EXPECT_EQ(testsupport::ListDir(folder), names_before) << suffix << ": a file was written";
    }
  }
  EXPECT_EQ(SqliteDb(db_path).Column("SELECT id FROM user ORDER BY id"),
            (std::vector<std::string>{"a", "b"}));
}

// A FILE with a -wal, -shm or -journal beside it is refused: SQLite would
// read that file with the copy (a -wal of another database's changes makes
// the copy read as that database), and a -shm says the database is in use.
TEST_F(BackupTest, Backup_FileWithCompanionsRefused) {
  SetUpWith(account_, {"a"});
  for (const char* suffix : {"-wal", "-shm", "-journal"}) {
    const std::string file = files_ + "/copy.db";
    ASSERT_TRUE(testsupport::WriteFile(file + suffix, "stale"));
    for (const bool force : {false, true}) {
      std::vector<std::string> args{"backup", account_, file};
      if (force) args.push_back("--force");
      const ToolOutcome o = Run(args);
      EXPECT_EQ(o.status, 1) << suffix << " " << o.Describe();
      EXPECT_NE(o.err.find("'" + file + suffix + "' is there: '" + file +
                           "' is, or was, a database in use"),
                std::string::npos)
          << suffix << " " << o.Describe();
      EXPECT_EQ(testsupport::ReadFile(file + suffix), "stale");
      EXPECT_EQ(access(file.c_str(), F_OK), -1) << suffix << ": the copy was written";
    }
    ASSERT_EQ(unlink((file + suffix).c_str()), 0);
  }
}

// A live database that fails SQLite's integrity check is not copied: no FILE
// is written (an existing one is kept) and no temporary file is left.
TEST_F(BackupTest, Backup_DamagedDatabase_WritesNoFile) {
  struct Case {
    const char* name;
    bool existing;  // a FILE is there, and --force is given
  };
  const Case kCases[] = {{"no FILE", false}, {"FILE replaced with --force", true}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    SetUpWith(account_, {"a", "b", "c"});
    const std::string db_path = Database(account_);
    // The record's id changed in the table's page, not in its index.
    std::string bytes = testsupport::ReadFile(db_path);
    const size_t at = bytes.find("bname of b");
    ASSERT_NE(at, std::string::npos);
    bytes[at] = 'z';
    ASSERT_TRUE(testsupport::WriteFile(db_path, bytes));
    ASSERT_NE(IntegrityOf(db_path), "ok");
    const std::string file = files_ + "/copy.db";
    std::vector<std::string> args{"backup", account_, file};
    if (c.existing) {
      ASSERT_TRUE(testsupport::WriteFile(file, "keep me"));
      args.push_back("--force");
    }
    const ToolOutcome o = Run(args);
    EXPECT_EQ(o.status, 1) << o.Describe();
    EXPECT_EQ(
        o.err.rfind(
            "orvadevicedb: the database of '" + account_ + "' is damaged (integrity check: ", 0),
        0u)
        << o.Describe();
    EXPECT_NE(o.err.find("); nothing was written\n"), std::string::npos) << o.Describe();
    EXPECT_EQ(o.out, "");
    if (c.existing) {
      EXPECT_EQ(testsupport::ReadFile(file), "keep me") << "FILE was replaced";
      EXPECT_EQ(testsupport::ListDir(files_), std::vector<std::string>{"copy.db"});
    } else {
      EXPECT_EQ(testsupport::ListDir(files_), std::vector<std::string>{})
          << "a file was written or left";
    }
    unlink(file.c_str());
    testsupport::RemoveDatabase(db_path);
  }
}

// A live database larger than a restore takes is refused by its size,
// named with both sizes, before a page is copied: the copy never grows in
// memory or on disk (an 8 GiB sparse file costs no disk here; SQLite takes
// its size from the file once the header's page count is stale).
TEST_F(BackupTest, Backup_LargerThanARestoreTakes_RefusedBeforeCopying) {
  SetUpWith(account_, {"a"});
  const std::string db_path = Database(account_);
  ASSERT_EQ(truncate(db_path.c_str(), off_t{8} << 30), 0);
  {
    // The "version-valid-for" number no longer matches the change counter.
    const int fd = open(db_path.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    const char zeros[4] = {};
    ASSERT_EQ(pwrite(fd, zeros, sizeof zeros, 92), 4);
    close(fd);
  }
  const std::string file = files_ + "/copy.db";
  bool timed_out = false;
  const ToolOutcome o = tooltest::RunToolWithin(ORVADEVICEDB_TOOL, {"backup", account_, file},
                                                Outside("run"), 60, timed_out);
  ASSERT_FALSE(timed_out) << "backup began to copy the file";
  EXPECT_EQ(o.status, 1) << o.Describe();
  EXPECT_EQ(o.err, "orvadevicedb: cannot open the database of '" + account_ +
                       "': Cannot use database \"" + db_path +
                       "\": it claims 2097152 pages of 4096 bytes, more than the largest "
                       "database (1 GiB)\n")
      << o.Describe();
  EXPECT_EQ(testsupport::ListDir(files_), std::vector<std::string>{}) << "a file was written";
}

// FILE in the preference root, or in any folder below it, is refused: every
// name there may be, or become, a file of an account's database. Writing
// there as root replaced another account's database with a file of root's.
TEST_F(BackupTest, Backup_FileInsideThePreferenceRoot_Refused) {
  SetUpWith(account_, {"a"});
  // Another account's database, while no program has it open (no -wal or
  // -shm beside it).
  const bool as_root = geteuid() == 0 && getpwnam("nobody") != nullptr;
  const std::string other = as_root ? "nobody" : "other";
  const std::string other_folder = dir_ + "/" + other;
  const std::string other_db = other_folder + "/loginservice.db";
  if (as_root) {
    ASSERT_EQ(chmod(dir_.c_str(), 0755), 0);
    SetUpWith(other, {"theirs"});
    for (const char* suffix : {"-wal", "-shm"}) unlink((other_db + suffix).c_str());
  } else {
    ASSERT_EQ(mkdir(other_folder.c_str(), 0700), 0);
    SqliteDb(other_db).Exec("CREATE TABLE user (id TEXT); INSERT INTO user VALUES ('theirs')");
  }
  ASSERT_EQ(mkdir((other_folder + "/sub").c_str(), 0700), 0);
  const std::string own_folder = dir_ + "/" + account_;
  const std::vector<std::string> files = {
      other_db,
      other_folder + "/copy.db",
      other_folder + "/sub/copy.db",
      dir_ + "/copy.db",
      own_folder + "/copy.db",
      own_folder + "/../" + other + "/loginservice.db",
  };
  const std::map<std::string, std::string> root_before = FolderState(dir_);
  const std::map<std::string, std::string> other_before = FolderState(other_folder);
  const std::map<std::string, std::string> own_before = FolderState(own_folder);
  for (const std::string& file : files) {
    for (const bool force : {false, true}) {
      std::vector<std::string> args{"backup", account_, file};
      if (force) args.push_back("--force");
      const ToolOutcome o = Run(args);
      EXPECT_EQ(o.status, 1) << file << " " << o.Describe();
      EXPECT_EQ(o.err, "orvadevicedb: '" + file + "' is inside the preference root '" + dir_ +
                           "', which holds the accounts' databases; a backup goes elsewhere\n")
          << file << " " << o.Describe();
      EXPECT_EQ(o.out, "");
    }
  }
  EXPECT_EQ(FolderState(other_folder), other_before) << "the other account's folder changed";
  EXPECT_EQ(FolderState(own_folder), own_before);
  EXPECT_EQ(FolderState(dir_), root_before);
  EXPECT_EQ(SqliteDb(other_db).Column("SELECT id FROM user"), std::vector<std::string>{"theirs"});
}

// No symbolic link is followed at a folder on FILE's way: whoever may write
// in a folder of it could send root's copy, or root's read, anywhere.
TEST_F(BackupTest, LinkOnFilesWay_Refused) {
  SetUpWith(account_, {"a"});
  const std::string good = files_ + "/good.db";
  BackUp(good);
  const std::string victim = Outside("victim");
  ASSERT_EQ(mkdir(victim.c_str(), 0755), 0);
  ASSERT_EQ(mkdir((victim + "/inner").c_str(), 0755), 0);
  ASSERT_TRUE(testsupport::WriteFile(victim + "/plain", "root's data"));
  ASSERT_TRUE(testsupport::WriteFile(victim + "/inner/plain", "root's data"));
  ASSERT_TRUE(testsupport::WriteFile(victim + "/good.db", testsupport::ReadFile(good)));
  ASSERT_EQ(symlink(victim.c_str(), (files_ + "/sub").c_str()), 0);
  ASSERT_EQ(mkdir((files_ + "/real").c_str(), 0755), 0);
  ASSERT_EQ(symlink(victim.c_str(), (files_ + "/real/mid").c_str()), 0);
  ASSERT_EQ(symlink((files_ + "/none").c_str(), (files_ + "/dangling").c_str()), 0);
  struct Case {
    std::string file;  // FILE
    std::string link;  // the folder on its way that is a link
  };
  const std::vector<Case> cases = {
      {files_ + "/sub/plain", files_ + "/sub"},
      {files_ + "/sub/new.db", files_ + "/sub"},
      {files_ + "/sub/good.db", files_ + "/sub"},
      {files_ + "/real/mid/inner/plain", files_ + "/real/mid"},
      {files_ + "//real/./mid/new.db", files_ + "//real/./mid"},
      {files_ + "/dangling/new.db", files_ + "/dangling"},
  };
  const std::vector<std::string> victim_before = testsupport::ListDir(victim);
  for (const Case& c : cases) {
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"backup", account_, c.file},
          std::vector<std::string>{"backup", account_, c.file, "--force"},
          std::vector<std::string>{"restore", account_, c.file}}) {
      const ToolOutcome o = Run(args);
      EXPECT_EQ(o.status, 1) << args[0] << " " << c.file << " " << o.Describe();
      EXPECT_EQ(o.err, "orvadevicedb: '" + c.link +
                           "' is a symbolic link; give FILE by its real path, without symbolic "
                           "links\n")
          << args[0] << " " << c.file;
      EXPECT_EQ(o.out, "");
    }
  }
  EXPECT_EQ(testsupport::ListDir(victim), victim_before) << "a file was made through a link";
  EXPECT_EQ(testsupport::ReadFile(victim + "/plain"), "root's data");
  EXPECT_EQ(testsupport::ReadFile(victim + "/inner/plain"), "root's data");
  EXPECT_EQ(testsupport::ListDir(victim + "/inner"), std::vector<std::string>{"plain"});
  EXPECT_EQ(Ids(Database(account_)), (std::vector<std::string>{"a"}));

  // The same files by their real paths are taken.
  ToolOutcome o = Run({"backup", account_, victim + "/new.db"});
  EXPECT_EQ(o.status, 0) << o.Describe();
  o = Run({"restore", account_, victim + "/good.db"});
  EXPECT_EQ(o.status, 0) << o.Describe();
}

// FILE must name a file.
TEST_F(BackupTest, FileNotAFileName_Refused) {
  SetUpWith(account_, {"a"});
  struct Case {
    std::string file;
    std::string line;
  };
  const std::vector<Case> cases = {
      {"", "orvadevicedb: FILE is empty: give the path of a file\n"},
      {files_ + "/", "orvadevicedb: '" + files_ + "/' names a folder, not a file\n"},
      {files_ + "/..", "orvadevicedb: '" + files_ + "/..' names a folder, not a file\n"},
  };
  for (const Case& c : cases) {
    for (const char* command : {"backup", "restore"}) {
      const ToolOutcome o = Run({command, account_, c.file});
      EXPECT_EQ(o.status, 1) << command << " '" << c.file << "' " << o.Describe();
      EXPECT_EQ(o.err, c.line) << command << " '" << c.file << "'";
    }
  }
}

// A -wal that the query library refuses to open is named in the failure,
// not only SQLite's "unable to open database file".
TEST_F(BackupTest, CompanionRefused_CauseNamed) {
  SetUpWith(account_, {"a"});
  const std::string good = files_ + "/good.db";
  BackUp(good);
  const std::string db_path = Database(account_);
  const std::string before = testsupport::ReadFile(db_path);
  struct Case {
    const char* name;
    std::function<void(const std::string&)> make;
    const char* cause;  // after the file's quoted path
  };
  const std::vector<Case> cases = {
      {"symlink",
       [&](const std::string& p) { ASSERT_EQ(symlink((files_ + "/none").c_str(), p.c_str()), 0); },
       " is a symbolic link, and a database is never opened through one"},
      {"hard link",
       [&](const std::string& p) {
         const std::string other = files_ + "/other-name";
         ASSERT_TRUE(testsupport::WriteFile(other, ""));
         ASSERT_EQ(link(other.c_str(), p.c_str()), 0);
       },
       " has 2 hard links, and a database must have one name"},
      {"fifo", [](const std::string& p) { ASSERT_EQ(mkfifo(p.c_str(), 0600), 0); },
       " is not a regular file"},
  };
  // (The -shm is never opened: whatever stands there is never followed.)
  for (const Case& c : cases) {
    for (const char* suffix : {"-wal"}) {
      const std::string companion = db_path + suffix;
      for (const char* command : {"backup", "restore"}) {
        SCOPED_TRACE(std::string(c.name) + " at " + suffix + ", " + command);
        for (const char* s : {"-wal", "-shm"}) unlink((db_path + s).c_str());
        unlink((files_ + "/other-name").c_str());
        c.make(companion);
        const bool backup = command == std::string("backup");
        const ToolOutcome o = Run({command, account_, backup ? files_ + "/copy.db" : good});
        EXPECT_EQ(o.status, 1) << o.Describe();
        EXPECT_NE(o.err.find("cannot open the database of '" + account_ + "'"), std::string::npos)
            << o.Describe();
        EXPECT_NE(o.err.find(" ('" + companion + "'" + c.cause + ")\n"), std::string::npos)
            << o.Describe();
        EXPECT_EQ(o.out, "");
        EXPECT_TRUE(testsupport::ReadFile(db_path) == before) << "the database was changed";
      }
    }
  }
  for (const char* s : {"-wal", "-shm"}) unlink((db_path + s).c_str());
  EXPECT_EQ(testsupport::ListDir(files_), (std::vector<std::string>{"good.db"}));
}

TEST_F(BackupTest, Backup_NoDatabaseOrAccountFails) {
  ToolOutcome o = Run({"backup", account_, files_ + "/copy.db"});
  EXPECT_EQ(o.status, 1) << o.Describe();
  EXPECT_NE(o.err.find("run `orvadevicedb setup " + account_ + "` first"), std::string::npos)
      << o.Describe();
  EXPECT_FALSE(std::ifstream(Database(account_)).good()) << "backup must not create a database";
  o = Run({"backup", "no-such-account-orva", files_ + "/copy.db"});
  EXPECT_EQ(o.status, 1) << o.Describe();
  EXPECT_NE(o.err.find("unknown account 'no-such-account-orva'"), std::string::npos)
      << o.Describe();
  EXPECT_TRUE(testsupport::ListDir(files_).empty());
}

// The copy is one snapshot, taken in one read transaction held from its
// first page to its last: a database of one step's pages, and one of many
// steps, which a writer that keeps committing would otherwise make the
// copy start again and again (or tear).
TEST_F(BackupTest, Backup_WhileAChildWrites_CopyHoldsExactlyTheCommittedRecords) {
  struct Case {
    const char* name;
    int fillers;  // records "f000000", ... of 600-byte names, before the writer starts
  };
  const Case kCases[] = {{"a few pages", 0}, {"many steps of pages", 4000}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    SetUpWith(account_, {});
    std::vector<std::string> fillers;
    {
      SqliteDb db(Database(account_));
      db.Exec("BEGIN");
      for (int n = 0; n < c.fillers; ++n) {
        fillers.push_back(Numbered("f", n));
        db.ExecBound("INSERT INTO user (id, name, device) VALUES (?1, ?2, 'device')",
                     {fillers.back(), std::string(600, 'n')});
      }
      db.Exec("COMMIT");
    }
    const std::unique_ptr<testsupport::ReportingChild> writer = StartWriter(account_);
    ASSERT_GT(writer->pid(), 0);
    if (!WaitForAcks(*writer, 20)) {
      StopWriter(*writer);
      FAIL() << "the writer does not write";
    }

    for (int round = 0; round < 8; ++round) {
      const std::string file = files_ + "/copy" + std::to_string(round) + ".db";
      // Each copy is taken of a database that has moved on.
      if (round > 0 && !WaitForAcks(*writer, Acks(*writer) + 5)) {
        StopWriter(*writer);
        FAIL() << "round " << round << ": the writer stopped writing";
      }
      const int before = Acks(*writer);
      bool timed_out = false;
      const ToolOutcome o = tooltest::RunToolWithin(ORVADEVICEDB_TOOL, {"backup", account_, file},
                                                    Outside("run"), 60, timed_out);
      const int after = Acks(*writer);
      if (timed_out) StopWriter(*writer);
      ASSERT_FALSE(timed_out) << "round " << round << ": the copy never ended";
      ASSERT_EQ(o.status, 0) << "round " << round << " " << o.Describe();
      EXPECT_EQ(IntegrityOf(file), "ok") << "round " << round;
      const std::vector<std::string> ids = Ids(file);
      const int k = static_cast<int>(ids.size()) - c.fillers;
      ASSERT_GE(k, 0) << "round " << round << ": records are missing";
      EXPECT_TRUE(std::equal(fillers.begin(), fillers.end(), ids.begin()))
          << "round " << round << ": records written before are missing";
      // Every record committed before the copy began, none that was not
      // committed, and no gap: the writer commits one record at a time.
      EXPECT_GE(k, before) << "round " << round << ": acknowledged records are missing";
      EXPECT_LE(k, after + 1) << "round " << round << ": more records than were committed";
      for (int n = 0; n < k; ++n) {
        ASSERT_EQ(ids[static_cast<size_t>(c.fillers + n)], Numbered("w", n)) << "round " << round;
      }
      EXPECT_EQ(testsupport::ParseJson(o.out)["records"], c.fillers + k) << "round " << round;
    }
    StopWriter(*writer);
    for (const std::string& name : testsupport::ListDir(files_)) {
      unlink((files_ + "/" + name).c_str());
    }
    testsupport::RemoveDatabase(Database(account_));
  }
}

// A -wal written for a database of 512-byte pages beside the live one of
// 4096: every command that reads it fails as corruption and names the cause,
// also once a failed read has left a -shm (the tool's own statements, the
// integrity check and the restore's copy among them), and the database
// file stays as it was.
TEST_F(BackupTest, WalOfAnotherPageSize_EveryCommandNamesTheCause) {
  SetUpWith(account_, {"a", "b"});
  const std::string file = files_ + "/copy.db";
  BackUp(file);
  const std::string db_path = Database(account_);
  ASSERT_TRUE(testsupport::WriteFile(
      db_path + "-wal",
      testsupport::WalLeftBehind(
          Outside("small.db"), 512,
          "CREATE TABLE user (id TEXT PRIMARY KEY NOT NULL, name TEXT NOT NULL, device TEXT NOT "
          "NULL, ctime BIGINT NOT NULL DEFAULT 0, mtime BIGINT NOT NULL DEFAULT 0);"
          "INSERT INTO user (id, name, device) VALUES ('a', 'n', 'd')",
          "UPDATE user SET name = 'changed'")));
  std::remove((db_path + "-shm").c_str());
  const std::string database = testsupport::ReadFile(db_path);

  const std::string cause =
      "database disk image is malformed (the -wal holds pages of another "
      "size than the database's)";
  const std::vector<std::vector<std::string>> commands = {{"list", account_},
                                                          {"check", account_},
                                                          {"backup", account_, Outside("new.db")},
                                                          {"restore", account_, file},
                                                          {"get", account_, "a"}};
  for (const std::vector<std::string>& command : commands) {
    const ToolOutcome o = Run(command);
    EXPECT_EQ(o.status, 1) << o.Describe();
    EXPECT_NE((o.out + o.err).find(cause), std::string::npos) << o.Describe();
  }
  EXPECT_TRUE(testsupport::ReadFile(db_path) == database) << "the database file was changed";
  EXPECT_NE(access(Outside("new.db").c_str(), F_OK), 0) << "a backup of unreadable pages";
}

TEST_F(BackupTest, Usage_ExitTwo) {
  const std::string file = files_ + "/copy.db";
  const std::vector<std::vector<std::string>> cases = {
      {"backup", account_},
      {"restore", account_},
      {"backup", account_, file, "extra"},
      {"restore", account_, file, "--force"},
      {"list", "--force", account_},
  };
  for (const std::vector<std::string>& args : cases) {
    const ToolOutcome o = Run(args);
    std::string joined;
    for (const std::string& a : args) joined += a + " ";
    EXPECT_EQ(o.status, 2) << joined << o.Describe();
    EXPECT_FALSE(o.err.empty()) << joined;
    EXPECT_EQ(o.out, "") << joined;
  }
  EXPECT_TRUE(testsupport::ListDir(files_).empty());
  const ToolOutcome help = Run({"--help"});
  EXPECT_NE(help.out.find("  backup ACCOUNT FILE [--force]"), std::string::npos) << help.out;
  EXPECT_NE(help.out.find("  restore ACCOUNT FILE"), std::string::npos) << help.out;
}

TEST_F(BackupTest, Report_WriteErrorFails) {
  SetUpWith(account_, {"a"});
  if (access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no /dev/full";
  const std::string file = files_ + "/copy.db";
  const std::string scratch = Outside("full");
  // The tool's standard output is /dev/full: the report cannot be written.
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    const int out = open("/dev/full", O_WRONLY);
    const int err = open((scratch + ".err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (out < 0 || err < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0) _exit(100);
    execl(ORVADEVICEDB_TOOL, ORVADEVICEDB_TOOL, "backup", account_.c_str(), file.c_str(),
          static_cast<char*>(nullptr));
    _exit(101);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1);
  EXPECT_NE(testsupport::ReadFile(scratch + ".err")
                .find("writing the report to standard output failed: No space left on device"),
            std::string::npos)
      << testsupport::ReadFile(scratch + ".err");
}

// Runs the tool with `args` and its standard output on /dev/full; the
// outcome's err is its standard error.
ToolOutcome RunOnFullOutput(const std::vector<std::string>& args, const std::string& scratch) {
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid < 0) return ToolOutcome{-1, "", ""};
  if (pid == 0) {
    const int out = open("/dev/full", O_WRONLY);
    const int err = open((scratch + ".err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (out < 0 || err < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0) _exit(100);
    std::vector<char*> argv{const_cast<char*>(ORVADEVICEDB_TOOL)};
    for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    execv(ORVADEVICEDB_TOOL, argv.data());
    _exit(101);
  }
  int status = 0;
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return ToolOutcome{-1, "", ""};
  return ToolOutcome{WEXITSTATUS(status), "", testsupport::ReadFile(scratch + ".err")};
}

// A report that cannot be written fails the command, and its line says that
// the work itself was done.
TEST_F(BackupTest, Report_WriteError_SaysTheWorkWasDone) {
  if (access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no /dev/full";
  SetUpWith(account_, {"a"});
  const std::string file = files_ + "/copy.db";
  BackUp(file);
  ASSERT_EQ(Run({"add", account_, "b", "n", "d"}).status, 0);
  const std::string copy = files_ + "/second.db";
  struct Case {
    std::vector<std::string> args;
    std::string done;
    std::function<void()> expect;
  };
  const std::vector<Case> cases = {
      {{"backup", account_, copy},
       "the database of '" + account_ + "' was backed up into '" + copy + "'",
       [&] {
         EXPECT_EQ(Ids(copy), (std::vector<std::string>{"a", "b"}));
       }},
      {{"restore", account_, file},
       "'" + file + "' was restored into the database of '" + account_ + "'",
       [&] { EXPECT_EQ(Ids(Database(account_)), (std::vector<std::string>{"a"})); }},
  };
  for (const Case& c : cases) {
    const ToolOutcome o = RunOnFullOutput(c.args, Outside("full"));
    EXPECT_EQ(o.status, 1) << c.args[0] << " " << o.Describe();
    EXPECT_NE(o.err.find("orvadevicedb: " + c.done +
                         "; only its report is missing: writing the report to standard output "
                         "failed: No space left on device\n"),
              std::string::npos)
        << c.args[0] << " " << o.Describe();
    c.expect();
  }
}

using testsupport::HasRawControl;

// Names from the command line and from the restored file reach the terminal
// escaped, as in every other line of the tool.
TEST_F(BackupTest, Messages_NamesEscaped) {
  SetUpWith(account_, {"a"});
  const std::string good = files_ + "/good.db";
  BackUp(good);
  const std::string hostile = "\x1b]0;owned\x07\x1b[2J";
  const std::string shown = "\\x1B]0;owned\\x07\\x1B[2J";

  // An existing file whose name holds control characters.
  const std::string existing = files_ + "/" + hostile + "\n.db";
  ASSERT_TRUE(testsupport::WriteFile(existing, "keep me"));
  ToolOutcome o = Run({"backup", account_, existing});
  EXPECT_EQ(o.status, 1) << o.Describe();
  EXPECT_NE(o.err.find("'" + files_ + "/" + shown + "\\n.db' exists; add --force to replace it"),
            std::string::npos)
      << o.Describe();
  EXPECT_FALSE(HasRawControl(o.err)) << o.Describe();

  // A trigger whose name holds them, read from the file being restored.
  const std::string trigger = files_ + "/trigger.db";
  ASSERT_TRUE(testsupport::WriteFile(trigger, testsupport::ReadFile(good)));
  SqliteDb(trigger).Exec("CREATE TRIGGER \"" + hostile +
                         "\" AFTER INSERT ON user BEGIN DELETE FROM user; END");
  o = Run({"restore", account_, trigger});
  EXPECT_EQ(o.status, 1) << o.Describe();
  EXPECT_NE(o.err.find("holds the trigger '" + shown + "', which the schema does not have"),
            std::string::npos)
      << o.Describe();
  EXPECT_FALSE(HasRawControl(o.err)) << o.Describe();
  EXPECT_EQ(Ids(Database(account_)), (std::vector<std::string>{"a"}));
}

// The report is valid UTF-8 whatever the file's name: an invalid byte is
// printed as U+FFFD, with a warning.
TEST_F(BackupTest, Report_PathNotValidUtf8_PrintedAsReplacement) {
  SetUpWith(account_, {"a"});
  const std::string file = files_ + "/copy\xff.db";
  for (const char* command : {"backup", "restore"}) {
    const ToolOutcome o = Run({command, account_, file});
    ASSERT_EQ(o.status, 0) << command << " " << o.Describe();
    EXPECT_EQ(o.out.find('\xff'), std::string::npos) << command << " " << o.out;
    EXPECT_EQ(testsupport::ParseJson(o.out)[command], files_ + "/copy\xEF\xBF\xBD.db") << o.out;
    EXPECT_NE(o.err.find("orvadevicedb: warning: the report holds paths that are not valid UTF-8"),
              std::string::npos)
        << command << " " << o.Describe();
    EXPECT_EQ(o.err.find('\xff'), std::string::npos) << command << " " << o.Describe();
  }
}

// A preference folder that cannot be had is named by its cause, as for the
// other commands; restore looks at the account only once the file passed.
TEST_F(BackupTest, NoPreferenceFolder_CauseNamed) {
  SetUpWith(account_, {"a"});
  const std::string good = files_ + "/good.db";
  BackUp(good);
  const std::string not_a_folder = dir_ + "/file";
  ASSERT_TRUE(testsupport::WriteFile(not_a_folder, "x"));
  setenv("ORVA_PREFERENCE_ROOT", not_a_folder.c_str(), 1);
  const std::string line = "orvadevicedb: no preference folder for '" + account_ +
                           "': the preference root '" + not_a_folder + "' is not a folder";
  for (const char* command : {"backup", "restore"}) {
    const ToolOutcome o =
        Run({command, account_, command == std::string("backup") ? files_ + "/copy.db" : good});
    EXPECT_EQ(o.status, 1) << command << " " << o.Describe();
    EXPECT_NE(o.err.find(line + "\n"), std::string::npos) << command << " " << o.Describe();
    EXPECT_EQ(o.out, "") << command;
  }
  const ToolOutcome o = Run({"restore", account_, files_ + "/none.db"});
  EXPECT_EQ(o.status, 1) << o.Describe();
  EXPECT_EQ(o.err.find("preference"), std::string::npos)
      << "restore looked at the account before the file " << o.Describe();
  setenv("ORVA_PREFERENCE_ROOT", dir_.c_str(), 1);
  EXPECT_EQ(testsupport::ListDir(files_), (std::vector<std::string>{"good.db"}));
}

TEST_F(BackupTest, Privileged_AccountsFilesStayTheAccounts) {
  const std::string account = "nobody";
  struct passwd* entry = getpwnam(account.c_str());
  if (geteuid() != 0 || entry == nullptr) GTEST_SKIP() << "needs root and the account nobody";
  const uid_t uid = entry->pw_uid;
  const gid_t gid = entry->pw_gid;
  ASSERT_EQ(chmod(dir_.c_str(), 0755), 0) << "the account must reach its folder";
  const std::string folder = dir_ + "/" + account;
  const std::string db_path = Database(account);
  auto expect_all_the_accounts = [&](const std::string& when) {
    for (const std::string& name : testsupport::ListDir(folder)) {
      struct stat st {};
      ASSERT_EQ(lstat((folder + "/" + name).c_str(), &st), 0);
      EXPECT_EQ(st.st_uid, uid) << when << ": " << name << " is not the account's";
      EXPECT_EQ(st.st_gid, gid) << when << ": " << name << " is not the account's group's";
    }
  };

  SetUpWith(account, {"a", "b"});
  expect_all_the_accounts("after setup");
  const std::string file = files_ + "/copy.db";
  ToolOutcome o = Run({"backup", account, file});
  ASSERT_EQ(o.status, 0) << o.Describe();
  EXPECT_EQ(testsupport::OwnerOf(file), 0u) << "the copy belongs to the caller";
  expect_all_the_accounts("after backup");

  ASSERT_EQ(Run({"add", account, "c", "n", "d"}).status, 0);
  o = Run({"restore", account, file});
  ASSERT_EQ(o.status, 0) << o.Describe();
  EXPECT_EQ(Ids(db_path), (std::vector<std::string>{"a", "b"}));
  expect_all_the_accounts("after restore");

  testsupport::RemoveDatabase(db_path);
  o = Run({"restore", account, file});
  ASSERT_EQ(o.status, 0) << o.Describe();
  EXPECT_EQ(testsupport::ParseJson(o.out)["created"], true);
  expect_all_the_accounts("after a restore that set the database up");

  // The account itself uses what was restored.
  std::fflush(nullptr);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (!testsupport::DropPrivilegesTo(account)) _exit(10);
    ORVALoginService::UserList users(account);
    Json::Value all;
    if (!users.GetUserList(all) || all.size() != 2) _exit(11);
    _exit(users.Create("mine", "n", "d") ? 0 : 12);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << "the account cannot use its restored database (10 drop, 11 read, 12 write): "
      << (WIFEXITED(status) ? WEXITSTATUS(status) : -1);

  // Root works on the account's files as the account: a database the
  // account made read-only is not written over.
  ASSERT_EQ(chmod(db_path.c_str(), 0400), 0);
  const std::string read_only = testsupport::ReadFile(db_path);
  o = Run({"restore", account, file});
  EXPECT_EQ(o.status, 1) << o.Describe();
  EXPECT_TRUE(testsupport::ReadFile(db_path) == read_only)
      << "root wrote the account's read-only file";
  ASSERT_EQ(chmod(db_path.c_str(), 0600), 0);

  // A hard link the account put in its database's place, to a root file it
  // may write, is refused, and the file is left as it was.
  const std::string victim = files_ + "/root-file";
  ASSERT_TRUE(testsupport::WriteFile(victim, "root's file"));
  ASSERT_EQ(chmod(victim.c_str(), 0666), 0);
  testsupport::RemoveDatabase(db_path);
  const pid_t planter = fork();
  ASSERT_GE(planter, 0);
  if (planter == 0) {
    if (!testsupport::DropPrivilegesTo(account)) _exit(10);
    _exit(link(victim.c_str(), db_path.c_str()) == 0 ? 0 : 11);
  }
  ASSERT_EQ(waitpid(planter, &status, 0), planter);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    GTEST_SKIP() << "the kernel refused the account's hard link";
  }
  for (const char* command : {"restore", "backup"}) {
    o = Run({command, account, command == std::string("backup") ? files_ + "/c2.db" : file});
    EXPECT_EQ(o.status, 1) << command << " " << o.Describe();
  }
  EXPECT_EQ(testsupport::ReadFile(victim), "root's file");
  EXPECT_EQ(testsupport::OwnerOf(victim), 0u);
}

}  // namespace
}  // namespace backuptest
