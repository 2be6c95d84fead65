// Test support: a fixture that gives each test a fresh temporary folder,
// points ORVA_PREFERENCE_ROOT at it and clears the captured log lines.
// The folder and everything in it are removed when the test ends.
#ifndef ORVADEVICEDB_TESTS_SUPPORT_TEMP_DIR_H_
#define ORVADEVICEDB_TESTS_SUPPORT_TEMP_DIR_H_

#include <gtest/gtest.h>
#include <sys/types.h>

#include <string>

namespace testsupport {

class TempDirTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // `name` inside the test's folder.
  std::string Path(const std::string& name) const { return dir_ + "/" + name; }

  std::string dir_;
};

// Writes `content` to `path` (replacing it); false when that failed.
bool WriteFile(const std::string& path, const std::string& content);
// The whole content of `path`; empty when it cannot be read.
std::string ReadFile(const std::string& path);
// The names in folder `dir`, sorted.
std::vector<std::string> ListDir(const std::string& dir);
// The owner of `path` (not following a link); -1 when it cannot be read.
uid_t OwnerOf(const std::string& path);
// The name of the account the test runs as.
std::string CurrentAccount();

}  // namespace testsupport

#endif  // ORVADEVICEDB_TESTS_SUPPORT_TEMP_DIR_H_
