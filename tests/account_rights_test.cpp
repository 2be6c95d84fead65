// Whose rights an account's database is met with: the one rule of
// src/rights.h, for the library's sessions and the tool's commands alike.
// Root in a folder of someone else's works there with the folder owner's
// user and the folder's group and no other group; root in a folder of
// root's, and everyone else, with the process's own rights.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "orvadevicedb/lssession.h"
#include "rights.h"
#include "support/files.h"
#include "support/process.h"
#include "support/sqlite_db.h"
#include "support/syslog_capture.h"
#include "support/temp_dir.h"

namespace {

using ORVALoginService::FileRights;

// A uid and gid that no account of the machine has.
constexpr uid_t kThirdUid = 4242;
constexpr gid_t kThirdGid = 4343;

class FileRightsTest : public testsupport::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    // Reachable by every uid, so that what refuses is the rule, not a
    // folder on the way.
    ASSERT_EQ(chmod(dir_.c_str(), 0755), 0);
  }
  // A folder `name` in the test's folder, given to uid:gid.
  std::string Folder(const std::string& name, uid_t uid, gid_t gid) {
    const std::string folder = Path(name);
    EXPECT_EQ(mkdir(folder.c_str(), 0755), 0);
    if (geteuid() == 0) {
      EXPECT_EQ(chown(folder.c_str(), uid, gid), 0);
    }
    return folder;
  }
};

TEST_F(FileRightsTest, ForDatabase_TheFolderOwnersIdsForRootInAFolderOfSomeoneElse) {
  const testsupport::ThreadRights before = testsupport::CurrentThreadRights();
  struct Case {
    const char* label;
    std::string db_path;
    bool switches;  // as root
  };
  const Case cases[] = {
      {"a folder of someone else's", Folder("third", kThirdUid, kThirdGid) + "/x.db", true},
      {"a folder of root's", Folder("roots", 0, 0) + "/x.db", false},
      {"a name without a folder, in the working folder of root's", "x.db", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    {
      std::unique_ptr<FileRights> rights = FileRights::ForDatabase(c.db_path);
      const testsupport::ThreadRights now = testsupport::CurrentThreadRights();
      if (geteuid() == 0 && c.switches) {
        ASSERT_NE(rights, nullptr);
        EXPECT_EQ(now.uid, static_cast<long>(kThirdUid));
        EXPECT_EQ(now.gid, static_cast<long>(kThirdGid));
        EXPECT_EQ(now.groups, "");
        // Already working with someone's rights: nothing more is taken.
        EXPECT_EQ(FileRights::ForDatabase(c.db_path), nullptr);
      } else {
        EXPECT_EQ(rights, nullptr);
        EXPECT_EQ(now.uid, before.uid);
      }
    }
    const testsupport::ThreadRights after = testsupport::CurrentThreadRights();
    EXPECT_EQ(after.uid, before.uid);
    EXPECT_EQ(after.gid, before.gid);
    EXPECT_EQ(after.groups, before.groups);
  }
}

// A file of root's in a folder of a third owner (neither root nor the
// account whose database the folder is said to hold): the library's session
// meets it with the owner's rights and does not open it; the tool refuses
// the folder before it opens anything.
TEST_F(FileRightsTest, FileOfRootsInAThirdOwnersFolder_RefusedByTheSessionAndByTheTool) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  const std::string account = "nobody";
  const std::string folder = Folder(account, kThirdUid, kThirdGid);
  const std::string db_path = folder + "/loginservice.db";
  {
    testsupport::SqliteDb db(db_path);
    db.Exec(testsupport::ReadFile(LOGINSERVICE_SCHEMA_FILE_FOR_TESTS));
    db.Exec("INSERT INTO user (id, name, device) VALUES ('a', 'A', 'd')");
  }
  ASSERT_EQ(chmod(db_path.c_str(), 0644), 0);
  const std::string before = testsupport::ReadFile(db_path);

  // The library's own session on the file (the SDK names no preference
  // folder of a third owner for the account, so no UserList gets here).
  try {
    ORVALoginService::LSSession session(db_path);
    ADD_FAILURE() << "root's file was opened: "
                  << (session.query_session().RawQuery("SELECT count(*) FROM user")
                          ? "and read"
                          : session.query_session().error_message());
  } catch (const soci::soci_error& error) {
    // The kernel refuses the owner a write of root's file, and the guarded
    // file layer the read of a file that is not the owner's.
    const std::string what = error.what();
    EXPECT_EQ(what.rfind("Cannot open database \"" + db_path + "\"", 0), 0u) << what;
    EXPECT_TRUE(what.find("Permission denied") != std::string::npos ||
                what.find("Operation not permitted") != std::string::npos)
        << what;
  }

  const testsupport::ToolOutcome check =
      testsupport::RunTool(ORVADEVICEDB_TOOL, {"check", account}, Path("check"));
  EXPECT_EQ(check.status, 1) << check.Describe();
  EXPECT_NE(check.err.find("belongs to uid " + std::to_string(kThirdUid) + ", not to the account"),
            std::string::npos)
      << check.Describe();
  EXPECT_EQ(testsupport::ReadFile(db_path), before);
}

}  // namespace
