// The tool as a process under the system's limits (descriptors, file size,
// address space) and on file systems that are read-only or full: each is
// named as the cause, never a signal or another cause.
#include <gtest/gtest.h>
#include <json/json.h>
#include <pwd.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/files.h"
#include "support/json_text.h"
#include "support/process.h"
#include "support/sqlite_db.h"
#include "tool_fixture.h"

namespace tooltest {
namespace {

// A limit of the system that the tool meets (set in its process with
// setrlimit) ends it with exit status 1 and the limit named: never a
// signal (SIGXFSZ at the file size limit), never another cause (an empty
// path, a read-only database, "database error").
TEST_F(ToolTest, SystemLimits_NamedAsTheCauseNeverASignal) {
  struct LimitCase {
    const char* name;
    int resource;
    unsigned long limit;
    int records;  // set up before the run
    std::vector<std::string> args;
    std::vector<std::string> causes;  // on standard error (the library's line, the tool's)
    // The command may also work under the limit (how many descriptors a
    // session takes at once depends on its locking mode); then it must
    // have done its work, with nothing on standard error.
    bool may_work = false;
  };
  const std::string big_name(100 * 1024, 'n');  // below the 128 KiB an argument may take
  const std::vector<LimitCase> cases = {
      {"file size, at the commit",
       RLIMIT_FSIZE,
       48 * 1024,
       0,
       {"add", account_, "x", big_name, "d"},
       {"Failed to commit transaction: disk I/O error (extended result code 778, system error "
        "27: File too large)"}},
      {"descriptors, at the folder's lookup",
       RLIMIT_NOFILE,
       4,
       0,
       {"list", account_},
       {" Failed to get preference folder: Too many open files\n",
        "orvadevicedb: no preference folder for '" + account_ +
            "': the platform could not look the folder up: Too many open files\n"}},
      {"descriptors, at the database's open",
       RLIMIT_NOFILE,
       5,
       0,
       {"list", account_},
       {"unable to open database file (extended result code 14, system error 24: Too many open "
        "files)"},
       true},
      {"descriptors, at the database's open, for a change",
       RLIMIT_NOFILE,
       5,
       0,
       {"add", account_, "x", "n", "d"},
       {"unable to open database file (extended result code 14, system error 24: Too many open "
        "files)"},
       true},
      {"address space, for a long list",
       RLIMIT_AS,
       128ul << 20,
       100000,
       {"list", account_},
       {"orvadevicedb: out of memory: "}},
  };
  for (const LimitCase& c : cases) {
    SCOPED_TRACE(c.name);
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    // A sanitizer reserves terabytes of address space at the start: under an
    // address-space cap the tool cannot even begin.
    if (c.resource == RLIMIT_AS) continue;
#endif
    SetUpRecords(c.records);
    const Outcome o = testsupport::RunToolUnderLimit(ORVADEVICEDB_TOOL, c.args, output_ + "/run",
                                                     c.resource, c.limit);
    if (c.may_work && o.status == 0) {
      EXPECT_EQ(o.err, "") << Describe(o);
      testsupport::SqliteDb db(Database());
      EXPECT_EQ(db.Int("SELECT COUNT(*) FROM user WHERE id = 'x'"), c.args[0] == "add" ? 1 : 0);
      db.Exec("DELETE FROM user");
      continue;
    }
    EXPECT_EQ(o.status, 1) << Describe(o);
    const std::vector<std::string> own = ToolLines(o.err);
    EXPECT_EQ(own.size(), 1u) << Describe(o);
    for (const std::string& cause : c.causes) {
      EXPECT_NE(o.err.find(cause), std::string::npos) << cause << "\n" << Describe(o);
    }
    for (const char* other : {"empty path", "readonly", "std::bad_alloc"}) {
      EXPECT_EQ(o.err.find(other), std::string::npos) << other << "\n" << Describe(o);
    }
    testsupport::SqliteDb db(Database());
    EXPECT_EQ(db.Int("SELECT COUNT(*) FROM user WHERE id = 'x'"), 0) << "a failed add was stored";
    db.Exec("DELETE FROM user");
  }
}

// As root: the empty folder of root's that a setup kept by a descriptor
// limit leaves is not blamed on its owner when the limit is met again (the
// limit is named), and the next setup gives it to the account.
TEST_F(ToolTest, FolderLeftByADescriptorLimit_LimitNamedThenGivenBySetup) {
  struct passwd* nobody = getpwnam("nobody");
  if (geteuid() != 0 || nobody == nullptr) GTEST_SKIP() << "needs root and the account nobody";
  ASSERT_EQ(chmod(dir_.c_str(), 0755), 0);
  const std::string folder = dir_ + "/nobody";
  ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);  // root's, empty: what the limit left
  for (const char* command : {"setup", "list"}) {
    SCOPED_TRACE(command);
    const Outcome o = testsupport::RunToolUnderLimit(ORVADEVICEDB_TOOL, {command, "nobody"},
                                                     output_ + "/run", RLIMIT_NOFILE, 5);
    EXPECT_EQ(o.status, 1) << Describe(o);
    EXPECT_EQ(ToolLines(o.err),
              std::vector<std::string>{"orvadevicedb: no preference folder for 'nobody': the "
                                       "platform could not look the folder up: Too many open "
                                       "files"})
        << Describe(o);
    EXPECT_EQ(testsupport::OwnerOf(folder), 0u);
  }
  const Outcome o = Run({"setup", "nobody"});
  EXPECT_EQ(o.status, 0) << Describe(o);
  EXPECT_EQ(testsupport::OwnerOf(folder), nobody->pw_uid);
  std::filesystem::remove_all(folder);
}

// A tmpfs of `options` mounted at `at` (made here) for the object's life
// (root only); unmounted, lazily, when it goes.
class Tmpfs {
 public:
  Tmpfs(const std::string& at, const char* options) : at_(at) {
    if (mkdir(at.c_str(), 0755) != 0 || mount("tmpfs", at.c_str(), "tmpfs", 0, options) != 0) {
      error_ = std::strerror(errno);
      return;
    }
    mounted_ = true;
  }
  ~Tmpfs() {
    if (mounted_) umount2(at_.c_str(), MNT_DETACH);
  }
  Tmpfs(const Tmpfs&) = delete;
  Tmpfs& operator=(const Tmpfs&) = delete;
  bool mounted() const { return mounted_; }
  const std::string& error() const { return error_; }

 private:
  std::string at_;
  bool mounted_ = false;
  std::string error_;
};

// As root, on a file system mounted read-only: check names it (it is not
// sound), and so does every command that fails for it.
TEST_F(ToolTest, ReadOnlyFileSystem_Named) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to mount a file system";
  const std::string mount_point = dir_ + "/ro";
  const Tmpfs tmpfs(mount_point, "size=4m");
  if (!tmpfs.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here: " << tmpfs.error();
  setenv("ORVA_PREFERENCE_ROOT", mount_point.c_str(), 1);
  ASSERT_EQ(Run({"setup", account_}).status, 0);
  ASSERT_EQ(Run({"add", account_, "a", "n", "d"}).status, 0);
  const std::string folder = mount_point + "/" + account_;
  const std::string db_path = folder + "/loginservice.db";
  // Without -shm, a session must make one, and cannot.
  unlink((db_path + "-wal").c_str());
  unlink((db_path + "-shm").c_str());
  ASSERT_EQ(mount(nullptr, mount_point.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr), 0)
      << std::strerror(errno);
  const std::string cause = "'" + folder + "' is on a read-only file system";

  Outcome o = Run({"check", account_});
  EXPECT_EQ(o.status, 1) << Describe(o);
  const Json::Value report = testsupport::ParseJson(o.out);
  EXPECT_EQ(report["sound"], false);
  EXPECT_EQ(report["folder"]["account_can_write"], false);
  EXPECT_EQ(report["folder"]["read_only_file_system"], true);
  ASSERT_GE(report["problems"].size(), 1u) << o.out;
  EXPECT_EQ(report["problems"][0], cause) << o.out;

  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"list", account_},
        std::vector<std::string>{"add", account_, "b", "n", "d"},
        std::vector<std::string>{"clear", account_}}) {
    o = Run(args);
    EXPECT_EQ(o.status, 1) << args[0] << " " << Describe(o);
    ASSERT_EQ(ToolLines(o.err).size(), 1u) << args[0] << " " << Describe(o);
    EXPECT_NE(ToolLines(o.err)[0].find(cause), std::string::npos) << args[0] << " " << Describe(o);
  }
  setenv("ORVA_PREFERENCE_ROOT", dir_.c_str(), 1);
}

// As root, on a file system with no free block: a change fails naming it
// ("No space left on device"), and nothing of it is stored.
TEST_F(ToolTest, FullFileSystem_Named) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to mount a file system";
  const std::string mount_point = dir_ + "/full";
  const Tmpfs tmpfs(mount_point, "size=1m");
  if (!tmpfs.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here: " << tmpfs.error();
  setenv("ORVA_PREFERENCE_ROOT", mount_point.c_str(), 1);
  ASSERT_EQ(Run({"setup", account_}).status, 0);
  {
    // Every block left, taken by a file of someone else's.
    std::ofstream filler(mount_point + "/filler", std::ios::binary);
    const std::string block(4096, 'f');
    while (filler.write(block.data(), block.size()) && filler.flush()) {
    }
  }
  const Outcome o = Run({"add", account_, "x", std::string(100 * 1024, 'n'), "d"});
  EXPECT_EQ(o.status, 1) << Describe(o);
  EXPECT_NE(o.err.find("No space left on device"), std::string::npos) << Describe(o);
  unlink((mount_point + "/filler").c_str());
  EXPECT_EQ(testsupport::SqliteDb(mount_point + "/" + account_ + "/loginservice.db")
                .Int("SELECT COUNT(*) FROM user"),
            0);
  setenv("ORVA_PREFERENCE_ROOT", dir_.c_str(), 1);
}

}  // namespace
}  // namespace tooltest
