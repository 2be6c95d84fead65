#include "orvasdk/orvasdk.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr const char kDefaultPreferenceRoot[] = "/var/lib/orva/preferences";

bool IsAcceptableAccountName(const char *user) {
  if (user == nullptr || user[0] == '\0') return false;
  if (std::strchr(user, '/') != nullptr) return false;
  return std::strcmp(user, ".") != 0 && std::strcmp(user, "..") != 0;
}

// Looks the account up in the host's account database. On failure errno is
// the lookup's error, or 0 when there is no such account.
bool LookUpAccount(const char *user, uid_t *uid, gid_t *gid) {
  if (!IsAcceptableAccountName(user)) {
    errno = 0;
    return false;
  }
  long suggested = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(suggested > 0 ? static_cast<size_t>(suggested) : 4096);
  for (;;) {
    struct passwd entry {};
    struct passwd *found = nullptr;
    int rc = getpwnam_r(user, &entry, buffer.data(), buffer.size(), &found);
    if (rc == ERANGE && buffer.size() < (1u << 20)) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    if (rc != 0 || found == nullptr) {
      errno = rc;
      return false;
    }
    *uid = found->pw_uid;
    *gid = found->pw_gid;
    return true;
  }
}

std::string PreferenceRoot() {
  const char *configured = secure_getenv("ORVA_PREFERENCE_ROOT");
  return (configured != nullptr && configured[0] != '\0') ? configured : kDefaultPreferenceRoot;
}

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) close(fd_);
  }
  Fd(const Fd &) = delete;
  Fd &operator=(const Fd &) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// 1 for a folder that root made for another account but was interrupted
// before it gave it away (killed, or kept by a limit such as no free
// descriptor): empty and still root's. The account could never enter it,
// and nothing in it can be lost by giving it away now. 0 for any other
// folder; -1, errno set, when it cannot be told.
int LeftUngiven(int folder, uid_t uid) {
  struct stat st {};
  if (uid == 0) return 0;
  if (fstat(folder, &st) != 0) return -1;
  if (st.st_uid != 0) return 0;
  int copy = dup(folder);
  if (copy < 0) return -1;
  DIR *dir = fdopendir(copy);
  if (dir == nullptr) {
    const int error = errno;
    close(copy);
    errno = error;
    return -1;
  }
  bool empty = true;
  while (struct dirent *entry = readdir(dir)) {
    if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) {
      empty = false;
      break;
    }
  }
  closedir(dir);
  return empty ? 1 : 0;
}

// Makes sure `<root>/<user>` is a real folder (not a link) that belongs to
// the account, giving it to the account when root just made it. 0, or the
// errno of the step that failed (EPERM for a folder of someone else's).
int EnsureFolder(const std::string &root, const char *user, uid_t uid, gid_t gid) {
  if (mkdir(root.c_str(), 0755) != 0 && errno != EEXIST) return errno;
  Fd root_fd(open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (root_fd.get() < 0) return errno;

  bool created = mkdirat(root_fd.get(), user, 0700) == 0;
  if (!created && errno != EEXIST) return errno;

  // O_NOFOLLOW: a link planted at the folder's place is refused, never used.
  Fd folder(openat(root_fd.get(), user, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (folder.get() < 0) return errno;
  if (geteuid() == 0) {
    const int ungiven = created ? 1 : LeftUngiven(folder.get(), uid);
    if (ungiven < 0) return errno;
    if (ungiven == 1 && fchown(folder.get(), uid, gid) != 0) return errno;
  }
  // A folder of anyone else's is not the account's preference folder: what
  // it holds is its owner's to plant, and a privileged caller would work on
  // that owner's files in the account's name.
  struct stat st {};
  if (fstat(folder.get(), &st) != 0) return errno;
  return st.st_uid == uid ? 0 : EPERM;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int ORVAUserPreferenceDirGet(const char *user,
                                                                               char *buf,
                                                                               int size) {
  uid_t uid = 0;
  gid_t gid = 0;
  if (buf == nullptr || size <= 0) {
    errno = EINVAL;
    return -1;
  }
  if (!LookUpAccount(user, &uid, &gid)) return -1;

  const std::string root = PreferenceRoot();
  const std::string folder = root + "/" + user;
  if (folder.size() + 1 > static_cast<size_t>(size)) {
    errno = ENAMETOOLONG;
    return -1;
  }
  if (const int error = EnsureFolder(root, user, uid, gid)) {
    errno = error;
    return -1;
  }

  std::memcpy(buf, folder.c_str(), folder.size() + 1);
  return static_cast<int>(folder.size());
}

extern "C" __attribute__((visibility("default"))) int ORVAUserGetUGID(const char *user, uid_t *uid,
                                                                      gid_t *gid) {
  uid_t found_uid = 0;
  gid_t found_gid = 0;
  if (uid == nullptr || gid == nullptr || !LookUpAccount(user, &found_uid, &found_gid)) {
    return -1;
  }
  *uid = found_uid;
  *gid = found_gid;
  return 0;
}
