#include "maintenance/inspect.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "database_files.h"
#include "maintenance/failure.h"
#include "maintenance/fd.h"
#include "maintenance/text.h"

namespace orvatool {
namespace {

// The buffer for one entry of the account database: what the system
// suggests, or the fallback; grown up to the largest while it is too small.
constexpr std::size_t kPasswdBufferFallback = 4096;
constexpr std::size_t kLargestPasswdBuffer = 1u << 20;
// The supplementary groups first made room for; grown when there are more.
constexpr int kGroupsFirstGuess = 32;

// The read, write and search bits of one class of users (owner, group,
// others) in a file's mode.
struct ModeBits {
  mode_t read;
  mode_t write;
  mode_t search;
};
constexpr ModeBits kOwnerBits{S_IRUSR, S_IWUSR, S_IXUSR};
constexpr ModeBits kGroupBits{S_IRGRP, S_IWGRP, S_IXGRP};
constexpr ModeBits kOtherBits{S_IROTH, S_IWOTH, S_IXOTH};

using ORVALoginService::internal::FolderOf;

// Checks one file beside the database: a companion that is there must be a
// regular file of one name that `who` can read and write.
std::string ExplainFile(const std::string& path, const Identity& who, bool write, bool required) {
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT && !required) return "";
    if (errno == ENOENT) return Quoted(path) + " does not exist";
    return "cannot look at " + Quoted(path) + ": " + SystemError(errno);
  }
  if (S_ISLNK(st.st_mode)) {
    return Quoted(path) + " is a symbolic link, and a database is never opened through one";
  }
  if (!S_ISREG(st.st_mode)) return Quoted(path) + " is not a regular file";
  if (st.st_nlink > 1) {
    return Quoted(path) + " has " + std::to_string(st.st_nlink) +
           " hard links, and a database must have one name";
  }
  if (!MayAccess(st, who, R_OK)) return who.description + " cannot read " + Quoted(path);
  if (write && !MayAccess(st, who, W_OK)) {
    return who.description + " cannot write " + Quoted(path);
  }
  return "";
}

// 1 when the folder open at `folder` holds nothing but "." and "..", 0
// when it holds more, -1 (errno set) when it cannot be read (no descriptor
// is free, say).
int IsEmptyFolder(int folder) {
  const int copy = dup(folder);
  if (copy < 0) return -1;
  DIR* dir = fdopendir(copy);
  if (dir == nullptr) {
    const int error = errno;
    close(copy);
    errno = error;
    return -1;
  }
  bool empty = true;
  while (const struct dirent* entry = readdir(dir)) {
    if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) {
      empty = false;
      break;
    }
  }
  closedir(dir);
  return empty ? 1 : 0;
}

// True for an errno that says a limit of the system was met.
bool IsLimit(int error) {
  return error == EMFILE || error == ENFILE || error == ENOMEM || error == ENOSPC ||
         error == EDQUOT;
}

}  // namespace

bool LookUpAccount(const std::string& name, Identity& account, std::string& why) {
  if (name.empty()) {
    why = "the account name is empty";
    return false;
  }
  if (name.find('/') != std::string::npos || name == "." || name == ".." ||
      name.find('\0') != std::string::npos) {
    why = Quoted(name) + " is not an account name";
    return false;
  }
  const long suggested = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(suggested > 0 ? static_cast<std::size_t>(suggested)
                                         : kPasswdBufferFallback);
  struct passwd entry {};
  struct passwd* found = nullptr;
  int rc = 0;
  while ((rc = getpwnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found)) == ERANGE &&
         buffer.size() < kLargestPasswdBuffer) {
    buffer.resize(buffer.size() * 2);
  }
  if (rc != 0) {
    why = "cannot look up the account " + Quoted(name) + ": " + SystemError(rc);
    return false;
  }
  if (found == nullptr) {
    why = "unknown account " + Quoted(name);
    return false;
  }
  account.description = "the account " + Quoted(name);
  account.uid = entry.pw_uid;
  account.gid = entry.pw_gid;
  int count = kGroupsFirstGuess;
  account.groups.assign(static_cast<std::size_t>(count), 0);
  while (getgrouplist(name.c_str(), entry.pw_gid, account.groups.data(), &count) < 0) {
    account.groups.assign(static_cast<std::size_t>(count) + 1, 0);
    count = static_cast<int>(account.groups.size());
  }
  account.groups.resize(static_cast<std::size_t>(count));
  return true;
}

Identity ThisProcess() {
  Identity self;
  self.uid = geteuid();
  self.gid = getegid();
  self.description = "this process (uid " + std::to_string(self.uid) + ")";
  const int count = getgroups(0, nullptr);
  if (count > 0) {
    self.groups.assign(static_cast<std::size_t>(count), 0);
    const int got = getgroups(count, self.groups.data());
    self.groups.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
  }
  return self;
}

std::string PreferenceRoot(std::string* note) {
  const char* configured = secure_getenv("ORVA_PREFERENCE_ROOT");
  if (configured != nullptr && configured[0] != '\0') return configured;
  if (note != nullptr) {
    const char* plain = std::getenv("ORVA_PREFERENCE_ROOT");
    if (plain != nullptr && plain[0] != '\0') {
      *note = "ORVA_PREFERENCE_ROOT is ignored in a program with raised privileges";
    } else if (plain != nullptr) {
      *note = "ORVA_PREFERENCE_ROOT is empty, so the default root is used";
    }
  }
  return kDefaultPreferenceRoot;
}

bool MayAccess(const struct stat& st, const Identity& who, int mode) {
  if (who.uid == 0) {
    // Root reads and writes anything, and enters a folder, or runs a file,
    // that someone may enter or run.
    return (mode & X_OK) == 0 || S_ISDIR(st.st_mode) ||
           (st.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) != 0;
  }
  const bool in_group = st.st_gid == who.gid || std::find(who.groups.begin(), who.groups.end(),
                                                          st.st_gid) != who.groups.end();
  const ModeBits& bits = st.st_uid == who.uid ? kOwnerBits : in_group ? kGroupBits : kOtherBits;
  const mode_t wanted = ((mode & R_OK) ? bits.read : 0) | ((mode & W_OK) ? bits.write : 0) |
                        ((mode & X_OK) ? bits.search : 0);
  return (st.st_mode & wanted) == wanted;
}

std::string ModeText(const struct stat& st) {
  char text[8];
  (void)std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(st.st_mode & ALLPERMS));
  return text;
}

std::string TypeText(const struct stat& st) {
  if (S_ISDIR(st.st_mode)) return "folder";
  if (S_ISREG(st.st_mode)) return "file";
  if (S_ISLNK(st.st_mode)) return "symbolic link";
  return "special file";
}

bool OnReadOnlyFileSystem(const std::string& path) {
  struct statvfs fs {};
  return statvfs(path.c_str(), &fs) == 0 && (fs.f_flag & ST_RDONLY) != 0;
}

std::string ExplainNoFolder(const std::string& account, int sdk_error) {
  // The tool's own look would meet the same limit, or none by now, and
  // then blame the folder.
  if (IsLimit(sdk_error)) {
    return "the platform could not look the folder up: " + SystemError(sdk_error);
  }
  Identity found;
  std::string why;
  if (!LookUpAccount(account, found, why)) return why;

  std::string note;
  const std::string root = PreferenceRoot(&note);
  const std::string suffix = note.empty() ? "" : " (" + note + ")";
  const std::string folder = root + "/" + account;
  if (folder.size() + 1 > kFolderBufferSize) {
    return "the preference folder path is " + std::to_string(folder.size()) +
           " bytes long, more than the " + std::to_string(kFolderBufferSize - 1) +
           " the platform allows" + suffix;
  }
  struct stat st {};
  if (stat(root.c_str(), &st) != 0) {
    if (errno == ENOENT) {
      return "the preference root " + Quoted(root) + " does not exist" + suffix;
    }
    return "cannot look at the preference root " + Quoted(root) + ": " + SystemError(errno) +
           suffix;
  }
  if (!S_ISDIR(st.st_mode)) {
    return "the preference root " + Quoted(root) + " is not a folder" + suffix;
  }
  Fd root_fd(open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (root_fd.get() < 0) {
    return "cannot open the preference root " + Quoted(root) + ": " + SystemError(errno) + suffix;
  }
  if (fstatat(root_fd.get(), account.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) {
      return "the preference folder " + Quoted(folder) + " does not exist and cannot be made" +
             (access(root.c_str(), W_OK | X_OK) != 0 ? ": " + SystemError(errno) : "") + suffix;
    }
    return "cannot look at the preference folder " + Quoted(folder) + ": " + SystemError(errno);
  }
  if (S_ISLNK(st.st_mode)) {
    return "the preference folder " + Quoted(folder) + " is a symbolic link";
  }
  if (!S_ISDIR(st.st_mode)) return "the preference folder " + Quoted(folder) + " is not a folder";
  Fd folder_fd(
      openat(root_fd.get(), account.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (folder_fd.get() < 0) {
    return "cannot open the preference folder " + Quoted(folder) + ": " + SystemError(errno);
  }
  // The platform names only a folder of the account's own. Root gives the
  // account an empty folder of root's (one it made and was kept from giving
  // away); any other folder of someone else's is refused.
  const int empty = geteuid() == 0 && st.st_uid == 0 ? IsEmptyFolder(folder_fd.get()) : 0;
  if (empty < 0) {
    // A folder of root's that may be the empty one a setup left when it
    // failed, which the next setup gives away.
    return "the preference folder " + Quoted(folder) + " belongs to uid 0, and whether it is " +
           "empty (left by a setup that failed, and given to the account by the next) cannot be " +
           "told: " + SystemError(errno);
  }
  if (st.st_uid != found.uid && empty == 0) {
    return "the preference folder " + Quoted(folder) + " belongs to uid " +
           std::to_string(st.st_uid) + ", not to " + found.description;
  }
  return "the platform named no preference folder for " + Quoted(account) +
         " (the account, the root and the folder look usable)" +
         (sdk_error != 0 ? ": " + SystemError(sdk_error) : "");
}

std::string ExplainFolders(const std::string& db_path, const Identity& who, bool write) {
  const std::string folder = FolderOf(db_path);
  // Every folder on the way, from the top: a link anywhere keeps SQLite
  // from opening the file.
  std::vector<std::string> steps;
  for (std::string::size_type slash = folder.find('/', 1); slash != std::string::npos;
       slash = folder.find('/', slash + 1)) {
    steps.push_back(folder.substr(0, slash));
  }
  steps.push_back(folder);
  for (const std::string& step : steps) {
    if (step.empty() || step.back() == '/') continue;
    struct stat st {};
    if (lstat(step.c_str(), &st) != 0) {
      if (errno == ENOENT) return Quoted(step) + " does not exist";
      return "cannot look at " + Quoted(step) + ": " + SystemError(errno);
    }
    if (S_ISLNK(st.st_mode)) {
      return Quoted(step) + " is a symbolic link, and a database is never opened through one";
    }
    if (!S_ISDIR(st.st_mode)) return Quoted(step) + " is not a folder";
    if (!MayAccess(st, who, X_OK)) return who.description + " cannot enter " + Quoted(step);
    if (&step == &steps.back() && write && !MayAccess(st, who, W_OK)) {
      return who.description + " cannot write in " + Quoted(step);
    }
    if (&step == &steps.back() && write && OnReadOnlyFileSystem(step)) {
      return Quoted(step) + " is on a read-only file system";
    }
  }
  return "";
}

std::string ExplainPath(const std::string& db_path, const Identity& who, bool write) {
  std::string why = ExplainFolders(db_path, who, write);
  if (why.empty()) why = ExplainFile(db_path, who, write, false);
  for (const auto& companion : ORVALoginService::internal::kCompanions) {
    if (why.empty()) why = ExplainFile(db_path + companion.suffix, who, true, false);
  }
  return why;
}

}  // namespace orvatool
