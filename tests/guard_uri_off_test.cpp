// The library's sessions with file-name URIs turned off in SQLite, as
// upstream SQLite builds have it by default: they still open exactly the
// named file, through the library's own VFS (the query library opens the
// URI it is handed as a URI). The program turns URIs off before
// anything initialises SQLite, so it has a main of its own.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>

#include "guard/open.h"
#include "orvadbquery/orvadbquery.h"
#include "support/bounded_child.h"
#include "support/temp_dir.h"

namespace {

using ORVALoginService::internal::OpenSession;

class UriOffTest : public testsupport::TempDirTest {};

// Declared first: the process finds out once whether SQLite reads URIs, and
// that must happen in the child, inside the planted folder. Whatever the
// caller's working folder holds, a session opens nothing there: a FIFO
// under any name would block the open for good.
TEST_F(UriOffTest, SQLite_OpensNothingInTheWorkingFolder) {
  const std::string work = Path("work");
  ASSERT_EQ(mkdir(work.c_str(), 0700), 0);
  // The names of the query library's probe for URIs, as it was and as it is.
  for (const char* name : {"file:orva-uri-probe?vfs=orva-no-such-vfs",
                           "file:orva-uri-probe?vfs=orva-uri-probe-named"}) {
    ASSERT_EQ(mkfifo((work + "/" + name).c_str(), 0600), 0) << name;
  }
  const std::string db = Path("plain.db");
  const testsupport::BoundedOutcome outcome = testsupport::RunBounded(
      [&] {
        if (chdir(work.c_str()) != 0) return 2;
        auto opened = OpenSession(db);
        return opened.session->RawQuery("CREATE TABLE t (x)") ? 0 : 1;
      },
      {std::chrono::seconds(5)});
  EXPECT_TRUE(outcome.exited() && outcome.exit_code() == 0) << outcome.Describe();
}

TEST_F(UriOffTest, SQLite_OpensTheNamedFileWithoutUris) {
  for (const std::string name : {"plain.db", "file:name.db", "q?vfs=unix-none.db", "p%41.db"}) {
    {
      auto opened = OpenSession(Path(name));
      ASSERT_TRUE(opened.session->RawQuery("CREATE TABLE t (x)"))
          << name << ": " << opened.session->error_message();
    }
    EXPECT_EQ(access(Path(name).c_str(), F_OK), 0) << name << " was not created";
  }
  std::vector<std::string> expected = {"file:name.db", "p%41.db", "plain.db", "q?vfs=unix-none.db"};
  EXPECT_EQ(testsupport::ListDir(dir_), expected);
}

TEST_F(UriOffTest, SQLite_StillRefusesASymbolicLink) {
  ASSERT_TRUE(testsupport::WriteFile(Path("target"), ""));
  ASSERT_EQ(symlink(Path("target").c_str(), Path("link.db").c_str()), 0);
  EXPECT_THROW(OpenSession(Path("link.db")), soci::soci_error);
}

}  // namespace

int main(int argc, char** argv) {
  if (sqlite3_config(SQLITE_CONFIG_URI, 0) != SQLITE_OK) {
    std::fprintf(stderr, "SQLite was initialised before main\n");
    return 1;
  }
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
