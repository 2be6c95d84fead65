/*
 * Walks to a file's folder component by component and then works only through that folder's
 * descriptor, so a path swapped afterwards can't redirect the work. Locate() yields the Place, and
 * a Temporary is created inside it and filled with WriteAll(). The caller then renames it and
 * calls Renamed(); until then, the destructor removes the file. Failures carry the errno text,
 * except RenameWithoutReplacing(), which returns false and leaves errno to its caller.
 */
#include "maintenance/place.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <random>
#include <string>

#include "maintenance/failure.h"
#include "maintenance/text.h"

namespace orvatool {
// Opens the folders of `file` one at a time (openat, O_NOFOLLOW), and when
// `to_write`, the last one for reading as well (it is synced after a
// rename). Raises Failure naming the folder that is a link, is not a folder
// or cannot be opened.
Place Locate(const std::string& file, bool to_write) {
  if (file.empty()) throw Failure("FILE is empty: give the path of a file");
  const std::string::size_type slash = file.rfind('/');
  const std::string name = slash == std::string::npos ? file : file.substr(slash + 1);
  if (name.empty() || name == "." || name == "..") {
    throw Failure(Quoted(file) + " names a folder, not a file");
  }
  const bool absolute = file[0] == '/';
  Fd folder(open(absolute ? "/" : ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (folder.get() < 0) {
    throw Failure("cannot use " + Quoted(file) + ": " + SystemError(errno));
  }
  const std::string::size_type folders_end = slash == std::string::npos ? 0 : slash;
  // For "/srv/a/f.db" folders_end is 6: the pieces are "" (skipped), "srv" and "a", and the last
  // name is never opened here.
  for (std::string::size_type at = 0; at < folders_end;) {
    std::string::size_type end = file.find('/', at);
    if (end > folders_end) end = folders_end;
    const std::string component = file.substr(at, end - at);
    at = end + 1;
    if (component.empty() || component == ".") continue;
    Fd next(openat(folder.get(), component.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (next.get() < 0) {
      // Saved first, since fstatat() below may overwrite errno.
      const int error = errno;
      const std::string shown = Quoted(file.substr(0, end));
      struct stat st {};
      if (fstatat(folder.get(), component.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        if (S_ISLNK(st.st_mode)) {
          throw Failure(shown +
                        " is a symbolic link; give FILE by its real path, without symbolic links");
        }
        if (!S_ISDIR(st.st_mode)) throw Failure(shown + " is not a folder");
      }
      throw Failure("cannot use " + Quoted(file) + ": " + shown + ": " + SystemError(error));
    }
    // The move closes the parent's descriptor, so a deep path doesn't pile up open ones.
    folder = std::move(next);
  }
  if (to_write) {
    // An O_PATH descriptor can't be synced; opening "." through it reaches the same folder without
    // walking the path again.
    Fd readable(openat(folder.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (readable.get() < 0) {
      throw Failure("cannot use " + Quoted(file) +
                    ": cannot open its folder: " + SystemError(errno));
    }
    folder = std::move(readable);
  }
  return Place{std::move(folder), name, file};
}

// Keeps a reference, so `place` must outlive this object: the destructor unlinks through its
// folder.
Temporary::Temporary(const Place& place) : place_(place), fd_(-1) {
  constexpr int kAttempts = 100;
  std::random_device random;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    std::string name = "." + place.name + ".";
    for (std::size_t i = 0; i < kTemporaryRandomLetters; ++i) {
      // sizeof counts the closing NUL, hence the - 1: 62 letters, indexes 0 to 61.
      name += kTemporaryLetters[random() % (sizeof kTemporaryLetters - 1)];
    }
    fd_ = Fd(openat(place.folder.get(), name.c_str(),
                    O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (fd_.get() >= 0) {
      name_ = name;
      // A new file of our own: nobody else holds it.
      (void)flock(fd_.get(), LOCK_EX | LOCK_NB);
      return;
    }
    // Only a taken name is worth another try; other errors would just repeat.
    if (errno != EEXIST) break;
  }
  throw Failure("cannot create a file beside " + Quoted(place.file) + ": " + SystemError(errno));
}

Temporary::~Temporary() {
  // Runs before fd_ is destroyed, so a descriptor not yet closed still holds the lock during the
  // removal.
  if (!name_.empty()) unlinkat(place_.folder.get(), name_.c_str(), 0);
}

std::string Temporary::shown() const {
  const std::string::size_type slash = place_.file.rfind('/');
  return (slash == std::string::npos ? "" : place_.file.substr(0, slash + 1)) + name_;
}

bool RenameWithoutReplacing(int folder, const std::string& from, const std::string& to) {
  if (renameat2(folder, from.c_str(), folder, to.c_str(), RENAME_NOREPLACE) == 0) return true;
  // These two say the flag or the call is unsupported; others, EEXIST among them, are the real
  // answer.
  if (errno != EINVAL && errno != ENOSYS) return false;
  // linkat() also fails with EEXIST on a taken name, and linking before unlinking never leaves the
  // file nameless.
  if (linkat(folder, from.c_str(), folder, to.c_str(), 0) != 0) return false;
  unlinkat(folder, from.c_str(), 0);
  return true;
}

void WriteAll(int fd, const std::string& data, const std::string& what) {
  size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw Failure(what + ": " + SystemError(errno));
    // A write may be short: if 60 of 100 bytes go out, the next call starts at 60 and asks for 40.
    done += static_cast<size_t>(n);
  }
}

}  // namespace orvatool
