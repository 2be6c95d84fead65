// GetDBPath against a scripted SDK, and Trim.
#include "orvadevicedb/utils.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "support/fake_sdk.h"
#include "support/syslog_capture.h"

namespace {

using testsupport::FakeSdkTest;

class GetDBPathTest : public FakeSdkTest {};

// A row of the folder table: the SDK answers with `folder` and returns `result`, and GetDBPath
// must then produce `expected`. The label becomes part of the test's name, so it has to be unique
// within the table and made of letters and digits.
struct FolderCase {
  const char* label;
  std::string folder;
  int result;
  std::string expected;
};

class GetDBPathFolderTest : public FakeSdkTest, public ::testing::WithParamInterface<FolderCase> {};

// Runs once for each row of the table below, all of which are successes: the scripted result is
// zero or positive in every one.
TEST_P(GetDBPathFolderTest, GetDBPath_JoinsFolderAndFileName) {
  const FolderCase& c = GetParam();
  testsupport::fake_sdk::script().folder = c.folder;
  testsupport::fake_sdk::script().dir_result = c.result;
  // Starts out non-empty so that the comparison below fails if GetDBPath appends to the caller's
  // string instead of replacing it.
  std::string path = "something held before";

  ASSERT_TRUE(ORVALoginService::GetDBPath("alice", path));
  EXPECT_EQ(path, c.expected);
  // Asserted, not expected: a failure stops the test here, before the [0] lookups below could
  // index an empty list.
  ASSERT_EQ(testsupport::fake_sdk::script().dir_calls, 1);
  EXPECT_EQ(testsupport::fake_sdk::script().dir_users[0], "alice");
  EXPECT_EQ(testsupport::fake_sdk::script().dir_sizes[0], 1024)
      << "the folder buffer is 1024 bytes";
  EXPECT_TRUE(testsupport::syslog_capture::Lines().empty()) << testsupport::syslog_capture::Dump();
}

// The file name is joined with one slash and nothing is normalised: "/a/b/" gives a double slash,
// and an empty folder gives "/loginservice.db". The results 7 and 12345 show that a positive value
// counts as success just as 0 does. FillsBuffer is the longest folder that fits: one slash and
// 1022 letters are 1023 characters, and the terminating NUL makes 1024.
INSTANTIATE_TEST_SUITE_P(
    Folders, GetDBPathFolderTest,
    ::testing::Values(
        FolderCase{"Plain", "/a/b", 0, "/a/b/loginservice.db"},
        FolderCase{"TrailingSlash", "/a/b/", 0, "/a/b//loginservice.db"},
        FolderCase{"Empty", "", 0, "/loginservice.db"},
        FolderCase{"Relative", "rel/dir", 7, "rel/dir/loginservice.db"},
        FolderCase{"PositiveResult", "/p", 12345, "/p/loginservice.db"},
        FolderCase{"SpacesAndQuotes", "/a \"b\"/c=d", 0, "/a \"b\"/c=d/loginservice.db"},
        FolderCase{"NonAscii", "/home/j\xC3\xBCrgen", 0, "/home/j\xC3\xBCrgen/loginservice.db"},
        FolderCase{"FillsBuffer", std::string("/") + std::string(1022, 'x'), 0,
                   std::string("/") + std::string(1022, 'x') + "/loginservice.db"}),
    [](const ::testing::TestParamInfo<FolderCase>& info) { return info.param.label; });

TEST_F(GetDBPathTest, GetDBPath_NegativeResultLeavesPathAndLogsOnce) {
  // Several values, so that a check against -1 alone would not pass.
  for (int result : {-1, -2, -1000}) {
    // Drops the line logged by the previous round; without this the second round would find two
    // lines where one is expected.
    testsupport::syslog_capture::Clear();
    testsupport::fake_sdk::script().dir_result = result;
    // A recognisable value, so that clearing or partly writing the caller's string on failure
    // shows up.
    std::string path = "/kept/as/it/was";

    EXPECT_FALSE(ORVALoginService::GetDBPath("alice", path)) << "result " << result;
    EXPECT_EQ(path, "/kept/as/it/was") << "result " << result;
    ASSERT_EQ(testsupport::syslog_capture::Lines().size(), 1u)
        << testsupport::syslog_capture::Dump();
    EXPECT_EQ(testsupport::syslog_capture::Count("utils.cpp", "Failed to get preference folder"), 1)
        << testsupport::syslog_capture::Dump();
    EXPECT_EQ(testsupport::syslog_capture::Lines()[0].priority,
              testsupport::syslog_capture::kLibraryPriority);
  }
}

// The SDK's cause (errno) is in the line, and left in errno for the
// caller; an SDK that gives none leaves the line as it was.
TEST_F(GetDBPathTest, GetDBPath_FailureLogsTheSdksCauseOnce) {
  // Pairs the errno the scripted SDK leaves with the text expected in the log. With 0 there is no
  // cause to name, so the line ends without a colon and reason; the other two carry the system's
  // text for that errno.
  const std::vector<std::pair<int, std::string>> cases = {
      {0, "Failed to get preference folder"},
      {EMFILE, "Failed to get preference folder: Too many open files"},
      {ENOSPC, "Failed to get preference folder: No space left on device"},
  };
  for (const auto& [error, line] : cases) {
    SCOPED_TRACE(line);
    testsupport::syslog_capture::Clear();
    testsupport::fake_sdk::script().dir_result = -1;
    testsupport::fake_sdk::script().dir_errno = error;
    std::string path;
    EXPECT_FALSE(ORVALoginService::GetDBPath("alice", path));
    // Has to be read before the log helpers below run, since library calls in between may
    // overwrite errno.
    EXPECT_EQ(errno, error);
    // One copy of the log serves both the size check and the [0] lookup.
    const auto lines = testsupport::syslog_capture::Lines();
    ASSERT_EQ(lines.size(), 1u) << testsupport::syslog_capture::Dump();
    EXPECT_EQ(testsupport::syslog_capture::Count("utils.cpp", line), 1)
        << testsupport::syslog_capture::Dump();
    EXPECT_EQ(lines[0].priority, testsupport::syslog_capture::kLibraryPriority);
  }
}

// Complements the test with a preset path: on failure an empty string must not receive even the
// bare "/loginservice.db".
TEST_F(GetDBPathTest, GetDBPath_NegativeResultLeavesEmptyPathEmpty) {
  testsupport::fake_sdk::script().dir_result = -1;
  std::string path;
  EXPECT_FALSE(ORVALoginService::GetDBPath("alice", path));
  EXPECT_TRUE(path.empty());
}

TEST_F(GetDBPathTest, GetDBPath_TwoCallsAskTheSdkTwice) {
  testsupport::fake_sdk::script().folder = "/prefs/alice";
  std::string first;
  std::string second;
  ASSERT_TRUE(ORVALoginService::GetDBPath("alice", first));
  ASSERT_TRUE(ORVALoginService::GetDBPath("alice", second));
  EXPECT_EQ(testsupport::fake_sdk::script().dir_calls, 2) << "nothing may be cached between calls";
  EXPECT_EQ(first, "/prefs/alice/loginservice.db");
  EXPECT_EQ(second, first);

  // Changing the answer between calls catches a cache that a mere comparison of two equal paths
  // would miss. `second` still holds the old path here, so it also has to be overwritten.
  testsupport::fake_sdk::script().folder = "/prefs/moved";
  ASSERT_TRUE(ORVALoginService::GetDBPath("alice", second));
  EXPECT_EQ(second, "/prefs/moved/loginservice.db") << "a third call sees the SDK's new answer";
}

TEST_F(GetDBPathTest, GetDBPath_PassesTheAccountNameUnchanged) {
  std::string path;
  ASSERT_TRUE(ORVALoginService::GetDBPath("name with space", path));
  // An empty account name is not rejected beforehand; it reaches the SDK like any other, and the
  // call succeeds.
  ASSERT_TRUE(ORVALoginService::GetDBPath("", path));
  ASSERT_EQ(testsupport::fake_sdk::script().dir_users.size(), 2u);
  EXPECT_EQ(testsupport::fake_sdk::script().dir_users[0], "name with space");
  EXPECT_EQ(testsupport::fake_sdk::script().dir_users[1], "");
}

struct TrimCase {
  const char* label;
  std::string input;
  std::string expected;
};

class TrimTest : public ::testing::TestWithParam<TrimCase> {};

TEST_P(TrimTest, Trim_RemovesOuterWhiteSpaceOnly) {
  const TrimCase& c = GetParam();
  // A separate copy is handed to Trim, so the row's own input stays available as the reference for
  // the check that the argument is unchanged.
  const std::string input = c.input;
  EXPECT_EQ(ORVALoginService::Trim(input), c.expected);
  EXPECT_EQ(input, c.input) << "the argument must not change";
}

// After the byte order mark the space counts as inner text, because the mark itself is not
// trimmed; only the last space goes. The NUL row gives explicit lengths, since building a string
// from the bare literal would stop at the NUL: four characters go in and the two in the middle
// come out.
INSTANTIATE_TEST_SUITE_P(
    Texts, TrimTest,
    ::testing::Values(TrimCase{"InnerSpaceKept", "  a b \n", "a b"},
                      TrimCase{"OnlyWhiteSpace", "\t\r\n", ""}, TrimCase{"Empty", "", ""},
                      TrimCase{"NothingToTrim", "abc", "abc"},
                      TrimCase{"SingleCharacter", " x ", "x"},
                      TrimCase{"VerticalTabAndFormFeed", "\v\fx\v\f", "x"},
                      TrimCase{"CrLfAround", "\r\nSELECT 1\r\n", "SELECT 1"},
                      TrimCase{"CrLfInside", "a\r\nb", "a\r\nb"},
                      TrimCase{"ByteOrderMarkIsNotSpace", "\xEF\xBB\xBF SELECT 1 ",
                               "\xEF\xBB\xBF SELECT 1"},
                      TrimCase{"HighByteIsNotSpace", "\xA0x\xA0", "\xA0x\xA0"},
                      TrimCase{"NulIsNotSpace", std::string(" \0a ", 4), std::string("\0a", 2)}),
    [](const ::testing::TestParamInfo<TrimCase>& info) { return info.param.label; });

}  // namespace
