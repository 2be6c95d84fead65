// The fixture of the tool's backup and restore tests (backup_test.cpp,
// restore_test.cpp): a temporary preference root, a folder outside it for
// the backups, the built tool (ORVADEVICEDB_TOOL) run with its output caught
// there, a set-up database holding given ids, and a child that keeps
// creating records through the library. Each test program includes it once.
#ifndef ORVADEVICEDB_TESTS_BACKUP_FIXTURE_H_
#define ORVADEVICEDB_TESTS_BACKUP_FIXTURE_H_

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "orvadevicedb/userlist.h"
#include "support/files.h"
#include "support/process.h"
#include "support/sqlite_db.h"
#include "support/temp_dir.h"

namespace backuptest {

using testsupport::SqliteDb;
using testsupport::ToolOutcome;

inline std::vector<std::string> Ids(const std::string& path) {
  return testsupport::StoredIds(path);
}

using testsupport::FolderState;
using testsupport::IntegrityOf;

inline std::string Numbered(const std::string& prefix, int n) {
  char id[32];
  std::snprintf(id, sizeof id, "%s%06d", prefix.c_str(), n);
  return id;
}

class BackupTest : public testsupport::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    account_ = testsupport::CurrentAccount();
    ASSERT_FALSE(account_.empty());
    // Backups are kept outside the preference root (dir_), where backup
    // refuses to write; an account must reach them (the privileged tests).
    outside_ = std::make_unique<testsupport::TempFolder>("orvadevicedb-files");
    ASSERT_EQ(chmod(outside_->path().c_str(), 0755), 0);
    files_ = Outside("files");
    ASSERT_EQ(mkdir(files_.c_str(), 0755), 0);
  }

  void TearDown() override {
    outside_.reset();
    TempDirTest::TearDown();
  }

  // `name` in the folder beside files_, outside the preference root.
  std::string Outside(const std::string& name) const { return outside_->path() + "/" + name; }

  ToolOutcome Run(const std::vector<std::string>& args) {
    return testsupport::RunTool(ORVADEVICEDB_TOOL, args, Outside("run"));
  }

  std::string Database(const std::string& account) const {
    return dir_ + "/" + account + "/loginservice.db";
  }

  // Sets up the account's database holding `ids`.
  void SetUpWith(const std::string& account, const std::vector<std::string>& ids) {
    const ToolOutcome o = Run({"setup", account});
    ASSERT_EQ(o.status, 0) << o.Describe();
    SqliteDb db(Database(account));
    db.Exec("BEGIN");
    for (const std::string& id : ids) {
      db.ExecBound("INSERT INTO user (id, name, device) VALUES (?1, ?2, 'device')",
                   {id, "name of " + id});
    }
    db.Exec("COMMIT");
  }

  // A backup of the account's database at `file`.
  void BackUp(const std::string& file) {
    const ToolOutcome o = Run({"backup", account_, file});
    ASSERT_EQ(o.status, 0) << o.Describe();
  }

  std::string account_;
  std::unique_ptr<testsupport::TempFolder> outside_;
  std::string files_;  // where the tests keep their backups
};

// Starts a child that creates the records "w000000", "w000001", ... of
// `account` one at a time through the library, and writes a line after each
// Create returned true.
inline std::unique_ptr<testsupport::ReportingChild> StartWriter(const std::string& account) {
  return std::make_unique<testsupport::ReportingChild>([&account](int fd) {
    ORVALoginService::UserList users(account);
    for (int n = 0;; ++n) {
      if (!users.Create(Numbered("w", n), "name", "device")) return 2;
      if (write(fd, "\n", 1) != 1) return 3;
    }
  });
}

// The records the writer has acknowledged so far.
inline int Acks(testsupport::ReportingChild& writer) {
  return static_cast<int>(writer.Lines().size());
}

// Waits until the writer has acknowledged `count` records; false when it
// ended first or took more than 30 seconds.
inline bool WaitForAcks(testsupport::ReportingChild& writer, int count) {
  return writer.WaitForLines(static_cast<size_t>(count), std::chrono::seconds(30));
}

// Kills the writer; it must not have ended by itself (a failed Create).
inline void StopWriter(testsupport::ReportingChild& writer) {
  const int status = writer.Kill();
  EXPECT_TRUE(WIFSIGNALED(status)) << "the writer failed: exit " << WEXITSTATUS(status);
}

}  // namespace backuptest

#endif  // ORVADEVICEDB_TESTS_BACKUP_FIXTURE_H_
