// Test support: the platform SDK's two functions, defined by the test program
// itself (fake_sdk.cpp), so that they take precedence over liborvasdk.so.7's.
// A test scripts what they answer and counts the calls; FakeSdkTest resets
// the script for each test and answers with the test's temporary folder.
// With `pass_through` set, both calls go to the real SDK instead.
#ifndef ORVADEVICEDB_TESTS_SUPPORT_FAKE_SDK_H_
#define ORVADEVICEDB_TESTS_SUPPORT_FAKE_SDK_H_

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace testsupport {
namespace fake_sdk {

struct Script {
  // ORVAUserPreferenceDirGet: the folder text written and the result.
  std::string folder;
  int dir_result = 0;
  // The errno a failing ORVAUserPreferenceDirGet leaves.
  int dir_errno = 0;
  // ORVAUserGetUGID: the result and the ids written when it is not -1.
  int ugid_result = 0;
  uid_t uid = 0;
  gid_t gid = 0;
  // Runs inside ORVAUserGetUGID, before it answers.
  std::function<void()> on_ugid;
  // Both calls go to the real SDK.
  bool pass_through = false;

  // What was asked.
  int dir_calls = 0;
  int ugid_calls = 0;
  std::vector<std::string> dir_users;
  std::vector<std::string> ugid_users;
  std::vector<int> dir_sizes;
};

// The script the two functions follow.
Script& script();
// A fresh script: folder `folder`, success, the process's own ids.
void Reset(const std::string& folder);

}  // namespace fake_sdk

// A temporary folder that the fake SDK names as every account's folder.
class FakeSdkTest : public TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    fake_sdk::Reset(dir_);
  }
  // The database path the library derives from the fake's folder.
  std::string DbPath() const { return dir_ + "/loginservice.db"; }
};

}  // namespace testsupport

#endif  // ORVADEVICEDB_TESTS_SUPPORT_FAKE_SDK_H_
