/*
 * Works on real folders and files through POSIX calls and standard streams. The helpers outside
 * the fixture report a failed file or account lookup by their return value (false, an empty result
 * or an owner of -1), so a caller that must tell a missing file from an empty one has to check
 * separately.
 */
#include "support/temp_dir.h"

#include <dirent.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include "support/syslog_capture.h"

namespace testsupport {

void TempDirTest::SetUp() {
  const char* base = std::getenv("TMPDIR");
  std::string pattern =
      std::string(base != nullptr && base[0] != '\0' ? base : "/tmp") + "/orvadevicedb-test-XXXXXX";
  // mkdtemp writes the chosen name over the X's, so it needs a writable buffer with its own
  // terminator.
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  ASSERT_NE(mkdtemp(buffer.data()), nullptr) << "cannot make a temporary folder";
  dir_ = buffer.data();
  ASSERT_EQ(setenv("ORVA_PREFERENCE_ROOT", dir_.c_str(), 1), 0);
  syslog_capture::Clear();
}

void TempDirTest::TearDown() {
  if (dir_.empty()) return;
  std::error_code ignored;
  std::filesystem::remove_all(dir_, ignored);
  unsetenv("ORVA_PREFERENCE_ROOT");
}

bool WriteFile(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
  // Closing flushes what is still buffered, so the state is read only afterwards; a full disk may
  // show up no earlier than here.
  out.close();
  return static_cast<bool>(out);
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::vector<std::string> ListDir(const std::string& dir) {
  std::vector<std::string> names;
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return names;
  while (dirent* entry = readdir(d)) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  closedir(d);
  // readdir gives no fixed order; sorting lets tests compare the result with a literal list.
  std::sort(names.begin(), names.end());
  return names;
}

uid_t OwnerOf(const std::string& path) {
  struct stat st;
  // lstat looks at a symbolic link itself, not at its target.
  if (lstat(path.c_str(), &st) != 0) return static_cast<uid_t>(-1);
  return st.st_uid;
}

std::string CurrentAccount() {
  struct passwd* entry = getpwuid(geteuid());
  return entry != nullptr ? entry->pw_name : "";
}

}  // namespace testsupport
