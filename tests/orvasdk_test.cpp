// The SDK stand-in, for real: host accounts, ORVA_PREFERENCE_ROOT, refused
// names, the buffer size, links planted at an account's folder, and the
// folder given to the account when root makes it or left it ungiven.
#include "orvasdk/orvasdk.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <string>

#include "support/files.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace {

class OrvaSdkTest : public testsupport::TempDirTest {
 protected:
  // Calls ORVAUserPreferenceDirGet with a buffer of `size` bytes filled
  // with '#'; `out` gets the buffer's text.
  int DirGet(const char* user, int size, std::string& out) {
    // At least one byte is allocated so that &buffer[0] is usable, while the size passed on stays
    // as given, zero or negative included.
    std::string buffer(static_cast<size_t>(size > 0 ? size : 1), '#');
    const int rc = ORVAUserPreferenceDirGet(user, &buffer[0], size);
    // The search for the NUL is bounded because a refused call leaves none. out is then the whole
    // row of '#', which lets tests see that the buffer was not touched.
    out.assign(buffer.data(), strnlen(buffer.data(), buffer.size()));
    return rc;
  }

  // The account the tests run as (root in CI, and "nobody" too): the SDK
  // names only a folder that is its caller's, or one root gives away.
  const std::string me_ = testsupport::CurrentAccount();
};

TEST_F(OrvaSdkTest, PreferenceDir_CallerGetsItsOwnFolder) {
  std::string folder;
  const int rc = DirGet(me_.c_str(), 1024, folder);
  EXPECT_EQ(folder, dir_ + "/" + me_);
  EXPECT_EQ(rc, static_cast<int>(folder.size()));
  struct stat st;
  ASSERT_EQ(lstat(folder.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  std::string again;
  EXPECT_EQ(DirGet(me_.c_str(), 1024, again), rc) << "an existing folder is used as it is";
  EXPECT_EQ(again, folder);
}

TEST_F(OrvaSdkTest, PreferenceDir_MissingRootIsMade) {
  const std::string root = Path("new-root");
  ASSERT_EQ(setenv("ORVA_PREFERENCE_ROOT", root.c_str(), 1), 0);
  std::string folder;
  EXPECT_GT(DirGet(me_.c_str(), 1024, folder), 0);
  EXPECT_EQ(folder, root + "/" + me_);
  struct stat st;
  EXPECT_EQ(stat(folder.c_str(), &st), 0);
}

TEST_F(OrvaSdkTest, PreferenceDir_FolderGivenToTheAccountByRoot) {
  // Changing a folder's owner to another account needs root's rights, so the test means nothing
  // for other users.
  if (geteuid() != 0) GTEST_SKIP() << "only root gives folders away";
  struct passwd* nobody = getpwnam("nobody");
  if (nobody == nullptr) GTEST_SKIP() << "no account nobody";
  std::string folder;
  ASSERT_GT(DirGet("nobody", 1024, folder), 0);
  struct stat st;
  ASSERT_EQ(stat(folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, nobody->pw_uid);
  EXPECT_EQ(st.st_gid, nobody->pw_gid);
  // Only the account's own folder changes hands; the folder above it stays with root.
  EXPECT_EQ(testsupport::OwnerOf(dir_), 0u);
}

// A folder that is already at the account's place when root asks for it:
// `prepare` makes it, and `given` tells whether root gives it to the account;
// a folder that is not given stays its owner's and is not named at all.
struct ExistingFolderCase {
  const char* label;
  std::function<void(const std::string& folder)> prepare;
  bool given;
  // Read only when given is false, so its value in the first case has no effect.
  uid_t owner_if_kept;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// ExistingFolderCase. It makes failures show the label instead of the bytes of the struct.
void PrintTo(const ExistingFolderCase& c, std::ostream* out) { *out << c.label; }

class OrvaSdkExistingFolderTest : public OrvaSdkTest,
                                  public ::testing::WithParamInterface<ExistingFolderCase> {};

TEST_P(OrvaSdkExistingFolderTest, PreferenceDir_OnlyAnEmptyFolderOfRootsIsGivenToTheAccount) {
  if (geteuid() != 0) GTEST_SKIP() << "only root gives folders away";
  struct passwd* nobody = getpwnam("nobody");
  if (nobody == nullptr) GTEST_SKIP() << "no account nobody";
  const std::string place = Path("nobody");
  ASSERT_EQ(mkdir(place.c_str(), 0700), 0);
  // An ASSERT failing inside prepare leaves only the lambda: the failure is recorded, but the test
  // goes on with the folder as it is.
  GetParam().prepare(place);

  std::string folder;
  const int result = DirGet("nobody", 1024, folder);
  struct stat st;
  // Looks at the place itself rather than at the returned text, which names no folder when the
  // call is refused.
  ASSERT_EQ(lstat(place.c_str(), &st), 0);
  if (GetParam().given) {
    ASSERT_GT(result, 0);
    EXPECT_EQ(folder, place);
    EXPECT_EQ(st.st_uid, nobody->pw_uid) << "the folder an interrupted call left was not given";
    EXPECT_EQ(st.st_gid, nobody->pw_gid);
  } else {
    EXPECT_LT(result, 0) << "a folder of someone else's was named as the account's";
    EXPECT_EQ(st.st_uid, GetParam().owner_if_kept)
        << "a folder other than an empty one of root's was given away";
  }
}

// A folder is handed over only if it is both root's and empty. The second case breaks the one
// condition and the third the other; chown accepts the number 4242 whether or not an account has
// it.
INSTANTIATE_TEST_SUITE_P(
    Folders, OrvaSdkExistingFolderTest,
    ::testing::Values(
        // What a call interrupted between making the folder and giving it
        // away leaves.
        ExistingFolderCase{"EmptyOfRoots", [](const std::string&) {}, true, 0},
        ExistingFolderCase{"RootsWithAFile",
                           [](const std::string& folder) {
                             ASSERT_TRUE(testsupport::WriteFile(folder + "/root's", "x"));
                           },
                           false, 0},
        ExistingFolderCase{
            "EmptyOfAThirdAccount",
            [](const std::string& folder) { ASSERT_EQ(chown(folder.c_str(), 4242, 4242), 0); },
            false, 4242}),
    [](const ::testing::TestParamInfo<ExistingFolderCase>& info) { return info.param.label; });

struct RefusedName {
  const char* label;
  const char* name;
};

class OrvaSdkRefusedTest : public OrvaSdkTest, public ::testing::WithParamInterface<RefusedName> {};

// Both calls must turn the name down without side effects: the 1024 '#' characters and the ids
// 4242 and 4343 stay as they were, and no folder appears below dir_.
TEST_P(OrvaSdkRefusedTest, BothCalls_RefuseTheName) {
  std::string folder;
  EXPECT_EQ(DirGet(GetParam().name, 1024, folder), -1);
  EXPECT_EQ(folder, std::string(1024, '#')) << "the buffer was written on failure";
  uid_t uid = 4242;
  gid_t gid = 4343;
  EXPECT_EQ(ORVAUserGetUGID(GetParam().name, &uid, &gid), -1);
  EXPECT_EQ(uid, 4242u) << "nothing is written on failure";
  EXPECT_EQ(gid, 4343u);
  EXPECT_TRUE(testsupport::ListDir(dir_).empty()) << "nothing may be made";
}

// Used as part of a path, a slash or a dot name would lead to a place other than a folder directly
// below the root. SlashInside begins with a real account's name, so checking only the first part
// would let it through.
INSTANTIATE_TEST_SUITE_P(Names, OrvaSdkRefusedTest,
                         ::testing::Values(RefusedName{"Unknown", "no-such-account-orva"},
                                           RefusedName{"Empty", ""}, RefusedName{"Slash", "/x"},
                                           RefusedName{"SlashInside", "root/x"},
                                           RefusedName{"Dot", "."}, RefusedName{"DotDot", ".."}),
                         [](const ::testing::TestParamInfo<RefusedName>& info) {
                           return info.param.label;
                         });

// A size of zero or below is refused just like a null pointer, and the id lookup needs room for
// both ids.
TEST_F(OrvaSdkTest, PreferenceDir_NullArgumentsRefused) {
  char buffer[64];
  EXPECT_EQ(ORVAUserPreferenceDirGet(nullptr, buffer, sizeof buffer), -1);
  EXPECT_EQ(ORVAUserPreferenceDirGet("root", nullptr, 64), -1);
  EXPECT_EQ(ORVAUserPreferenceDirGet("root", buffer, 0), -1);
  EXPECT_EQ(ORVAUserPreferenceDirGet("root", buffer, -5), -1);
  uid_t uid;
  EXPECT_EQ(ORVAUserGetUGID("root", &uid, nullptr), -1);
  EXPECT_EQ(ORVAUserGetUGID("root", nullptr, nullptr), -1);
}

TEST_F(OrvaSdkTest, PreferenceDir_FolderMustFitTheBuffer) {
  const std::string expected = dir_ + "/" + me_;
  const int exact = static_cast<int>(expected.size()) + 1;
  std::string folder;
  EXPECT_EQ(DirGet(me_.c_str(), exact - 1, folder), -1) << "no room for the NUL";
  EXPECT_EQ(folder, std::string(static_cast<size_t>(exact - 1), '#'));
  EXPECT_EQ(DirGet(me_.c_str(), exact, folder), exact - 1);
  EXPECT_EQ(folder, expected);
}

TEST_F(OrvaSdkTest, PreferenceDir_LinkAtTheFolderIsNotFollowed) {
  const std::string elsewhere = Path("elsewhere");
  ASSERT_EQ(mkdir(elsewhere.c_str(), 0755), 0);
  ASSERT_EQ(symlink(elsewhere.c_str(), Path(me_).c_str()), 0);
  std::string folder;
  EXPECT_EQ(DirGet(me_.c_str(), 1024, folder), -1);
  struct stat st;
  ASSERT_EQ(stat(elsewhere.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u) << "the link's target was changed";
}

TEST_F(OrvaSdkTest, PreferenceDir_FileAtTheFolderIsRefused) {
  ASSERT_TRUE(testsupport::WriteFile(Path(me_), "not a folder"));
  std::string folder;
  EXPECT_EQ(DirGet(me_.c_str(), 1024, folder), -1);
}

// A failure says why in errno: a limit of the system (no free descriptor,
// set in a child) as the system said it, a folder of someone else's, one
// that does not fit, and 0 for an account that is not there.
TEST_F(OrvaSdkTest, PreferenceDir_FailureLeavesItsCauseInErrno) {
  const auto lowest_free = [] {
    const int fd = open("/", O_PATH | O_CLOEXEC);
    if (fd >= 0) close(fd);
    return static_cast<rlim_t>(fd);
  };
  const int status = testsupport::RunInChild([&] {
    const struct rlimit none = {lowest_free(), lowest_free()};
    if (setrlimit(RLIMIT_NOFILE, &none) != 0) return 3;
    char buffer[1024];
    errno = 0;
    if (ORVAUserPreferenceDirGet("root", buffer, sizeof buffer) != -1) return 1;
    return errno == EMFILE ? 0 : 2;
  });
  EXPECT_EQ(status, 0) << testsupport::DescribeStatus(status) << " (2: another errno)";

  std::string folder;
  errno = EINTR;
  EXPECT_EQ(DirGet("no-such-account-orva", 1024, folder), -1);
  EXPECT_EQ(errno, 0);
  errno = 0;
  EXPECT_EQ(DirGet("root", 4, folder), -1);
  EXPECT_EQ(errno, ENAMETOOLONG);
  if (geteuid() != 0) return;
  const std::string someone_elses = dir_ + "/root";
  ASSERT_EQ(mkdir(someone_elses.c_str(), 0700), 0);
  ASSERT_EQ(chown(someone_elses.c_str(), 12345, 12345), 0);
  errno = 0;
  EXPECT_EQ(DirGet("root", 1024, folder), -1);
  EXPECT_EQ(errno, EPERM);
}

// Root's lookup that a descriptor limit stops after it made the account's
// folder leaves it root's and empty, and says so (EMFILE); the next lookup
// without the limit gives it to the account.
TEST_F(OrvaSdkTest, PreferenceDir_FolderLeftByADescriptorLimitIsGivenByTheNextLookup) {
  struct passwd* nobody = getpwnam("nobody");
  if (geteuid() != 0 || nobody == nullptr) GTEST_SKIP() << "needs root and the account nobody";
  const uid_t account = nobody->pw_uid;
  const int status = testsupport::RunInChild([&] {
    // One descriptor free: the root's is opened, the new folder's is not.
    const int fd = open("/", O_PATH | O_CLOEXEC);
    if (fd < 0) return 3;
    close(fd);
    const struct rlimit one = {static_cast<rlim_t>(fd) + 1, static_cast<rlim_t>(fd) + 1};
    if (setrlimit(RLIMIT_NOFILE, &one) != 0) return 3;
    char buffer[1024];
    errno = 0;
    if (ORVAUserPreferenceDirGet("nobody", buffer, sizeof buffer) != -1) return 1;
    return errno == EMFILE ? 0 : 2;
  });
  ASSERT_EQ(status, 0) << testsupport::DescribeStatus(status) << " (2: another errno)";
  const std::string folder = dir_ + "/nobody";
  EXPECT_EQ(testsupport::OwnerOf(folder), 0u) << "the limit came before the folder was given";
  std::string named;
  EXPECT_GT(DirGet("nobody", 1024, named), 0);
  EXPECT_EQ(named, folder);
  EXPECT_EQ(testsupport::OwnerOf(folder), account);
}

TEST_F(OrvaSdkTest, GetUGID_HostAccounts) {
  // Started at 1 so that the zeros expected for root must have been written by the call.
  uid_t uid = 1;
  gid_t gid = 1;
  ASSERT_EQ(ORVAUserGetUGID("root", &uid, &gid), 0);
  EXPECT_EQ(uid, 0u);
  EXPECT_EQ(gid, 0u);

  struct passwd* nobody = getpwnam("nobody");
  // A plain return instead of a skip, because the checks on root have already run and should count
  // as passed.
  if (nobody == nullptr) return;
  ASSERT_NE(ORVAUserGetUGID("nobody", &uid, &gid), -1);
  EXPECT_EQ(uid, nobody->pw_uid);
  EXPECT_EQ(gid, nobody->pw_gid);
  EXPECT_TRUE(testsupport::ListDir(dir_).empty()) << "the id lookup makes no folder";
}

}  // namespace
