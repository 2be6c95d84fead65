/*
 * Gives tests throwaway folders and a redirected preference root, and reads, writes, lists,
 * compares and locks files. PreferenceRoot joins the two scoped objects: a TempFolder supplies the
 * path and a ScopedPreferenceRoot publishes it in the environment. The folder reports build on
 * ListDir and lstat, so they describe a link itself and not its target.
 */
#include "support/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <system_error>

namespace testsupport {

TempFolder::TempFolder(const std::string& prefix) : owner_(getpid()) {
  const char* base = std::getenv("TMPDIR");
  std::string pattern =
      std::string(base != nullptr && base[0] != '\0' ? base : "/tmp") + "/" + prefix + "-XXXXXX";
  // mkdtemp overwrites the X's in place, so it needs a writable buffer, and pattern holds the real
  // path afterwards.
  if (mkdtemp(&pattern[0]) == nullptr) {
    throw std::runtime_error("cannot make a temporary folder " + pattern);
  }
  path_ = pattern;
}

TempFolder::~TempFolder() {
  if (keep_ || getpid() != owner_) return;
  std::error_code ignored;
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::filesystem::remove_all(path_, ignored);
}

ScopedPreferenceRoot::ScopedPreferenceRoot(const std::string& root) {
  const char* previous = std::getenv("ORVA_PREFERENCE_ROOT");
  // A variable that was set but empty counts as present, so it is put back as empty and not unset.
  // The value is copied because setenv may invalidate the pointer from getenv.
  had_previous_ = previous != nullptr;
  if (had_previous_) previous_ = previous;
  if (setenv("ORVA_PREFERENCE_ROOT", root.c_str(), 1) != 0) {
    throw std::runtime_error("cannot set ORVA_PREFERENCE_ROOT");
  }
}

ScopedPreferenceRoot::~ScopedPreferenceRoot() {
  if (had_previous_) {
    setenv("ORVA_PREFERENCE_ROOT", previous_.c_str(), 1);
  } else {
    unsetenv("ORVA_PREFERENCE_ROOT");
  }
}

// folder_ must stay declared before scoped_: its path is needed to build scoped_, and the variable
// is restored before the folder goes. mkdtemp makes the folder with mode 0700, hence the chmod.
PreferenceRoot::PreferenceRoot() : scoped_(folder_.path()) { chmod(folder_.path().c_str(), 0755); }

std::string PreferenceRoot::DatabasePath(const std::string& account) const {
  return folder_.path() + "/" + account + "/loginservice.db";
}

std::string CurrentAccount() {
  const struct passwd* entry = getpwuid(geteuid());
  if (entry == nullptr) {
    throw std::runtime_error("uid " + std::to_string(geteuid()) + " has no account entry");
  }
  return entry->pw_name;
}

bool WriteFile(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  // Closing before the test flushes the buffer, so a late write error also turns the result false.
  out.close();
  return static_cast<bool>(out);
}

bool ReadFile(const std::string& path, std::string& content) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream buffer;
  buffer << in.rdbuf();
  content = buffer.str();
  return true;
}

std::string ReadFile(const std::string& path) {
  std::string content;
  return ReadFile(path, content) ? content : std::string();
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
  std::sort(names.begin(), names.end());
  return names;
}

uid_t OwnerOf(const std::string& path) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return static_cast<uid_t>(-1);
  return st.st_uid;
}

std::map<std::string, std::string> FolderState(const std::string& folder) {
  std::map<std::string, std::string> state;
  std::vector<std::string> names = ListDir(folder);
  // The folder itself is looked at too, so a change of its own mode or owner shows.
  names.push_back(".");
  for (const std::string& name : names) {
    const std::string path = folder + "/" + name;
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0) {
      state[name] = "gone";
      continue;
    }
    std::ostringstream entry;
    entry << "inode " << st.st_ino << ", size " << st.st_size << ", uid " << st.st_uid << ", gid "
          << st.st_gid << ", mode " << std::oct << st.st_mode << std::dec << ", mtime "
          << st.st_mtim.tv_sec << "." << st.st_mtim.tv_nsec;
    // Only regular files are read: opening a FIFO could block. The mode above is octal with the
    // type bits, such as 100644 for a plain 0644 file.
    if (S_ISREG(st.st_mode)) entry << ", content " << std::hash<std::string>()(ReadFile(path));
    state[name] = entry.str();
  }
  return state;
}

std::vector<std::string> NotOwnedBy(const std::string& folder, uid_t uid) {
  std::vector<std::string> others;
  for (const std::string& name : ListDir(folder)) {
    struct stat st {};
    if (lstat((folder + "/" + name).c_str(), &st) != 0) {
      others.push_back(name + " (gone)");
    } else if (st.st_uid != uid) {
      others.push_back(name + " (uid " + std::to_string(st.st_uid) + ")");
    }
  }
  return others;
}

void RemoveDatabase(const std::string& path) {
  // A companion left behind could be taken for part of a new database made at the same path.
  for (const char* suffix : {"", "-wal", "-shm", "-journal"}) unlink((path + suffix).c_str());
}

bool LockRange(int fd, short type, off_t start, off_t length) {
  struct flock range {};
  range.l_type = type;
  // The start counts from the beginning of the file, and a length of 0 reaches to its end. The
  // lock belongs to the process, so a second call from the same process never conflicts with it.
  range.l_whence = SEEK_SET;
  range.l_start = start;
  range.l_len = length;
  return fcntl(fd, F_SETLK, &range) == 0;
}

}  // namespace testsupport
