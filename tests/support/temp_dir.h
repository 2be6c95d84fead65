// Test support: a fixture that gives each test a fresh temporary folder,
// points ORVA_PREFERENCE_ROOT at it and clears the captured log lines. The
// folder and everything in it are removed, and the variable put back, when
// the test ends.
#ifndef ORVADEVICEDB_TESTS_SUPPORT_TEMP_DIR_H_
#define ORVADEVICEDB_TESTS_SUPPORT_TEMP_DIR_H_

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "support/files.h"
#include "support/syslog_capture.h"

namespace testsupport {

class TempDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = std::make_unique<TempFolder>();
    dir_ = folder_->path();
    root_ = std::make_unique<ScopedPreferenceRoot>(dir_);
    syslog_capture::Clear();
  }
  void TearDown() override {
    root_.reset();
    folder_.reset();
  }

  // `name` inside the test's folder.
  std::string Path(const std::string& name) const { return dir_ + "/" + name; }

  std::string dir_;

 private:
  std::unique_ptr<TempFolder> folder_;
  std::unique_ptr<ScopedPreferenceRoot> root_;
};

}  // namespace testsupport

#endif  // ORVADEVICEDB_TESTS_SUPPORT_TEMP_DIR_H_
