// Where a file the tool reads or makes stands (FILE of backup and restore,
// the files recover makes beside the database): its folder, opened without
// following a symbolic link at any folder on the way, and the files made
// there (exclusively, never through a link, given their name without
// replacing anything). Used by one thread.
#ifndef ORVADEVICEDB_SRC_MAINTENANCE_PLACE_H_
#define ORVADEVICEDB_SRC_MAINTENANCE_PLACE_H_

#include <cstddef>
#include <string>

#include "maintenance/fd.h"

namespace orvatool {

// Where a file is: its folder, opened without following a symbolic link at
// any folder on the way, and its last name. Everything done with the file
// is done through the folder's descriptor, so that no link planted on the
// way (by whoever may write in a folder of it) sends root's copy or read
// elsewhere.
struct Place {
  Fd folder;
  std::string name;  // the last name, never empty, "." or ".."
  std::string file;  // the file as given, for messages
};

constexpr char kTemporaryLetters[] =
    "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
constexpr std::size_t kTemporaryRandomLetters = 6;

// A new file ".NAME.XXXXXX" in `place`'s folder, made exclusively (never
// through a link) with mode 0600, open for reading and writing and held
// with an flock (an earlier backup's are removed only when no process holds
// them); removed when the object goes unless it was given its name
// (Renamed()). Raises Failure when none can be made.
class Temporary {
 public:
  explicit Temporary(const Place& place);
  ~Temporary();
  Temporary(const Temporary&) = delete;
  Temporary& operator=(const Temporary&) = delete;

  Fd& fd() { return fd_; }
  const std::string& name() const { return name_; }
  // The file's path as the place's folder was given, for messages.
  std::string shown() const;
  // The file has its name now: there is nothing to remove.
  void Renamed() { name_.clear(); }

 private:
  const Place& place_;
  Fd fd_;
  std::string name_;
};

// Gives `from` the name `to` in `folder` unless `to` exists (then false,
// errno EEXIST). A file system without RENAME_NOREPLACE gets a hard link
// and an unlink.
bool RenameWithoutReplacing(int folder, const std::string& from, const std::string& to);

// Writes all of `data` to `fd`; raises Failure "WHAT: ERROR" when it cannot.
void WriteAll(int fd, const std::string& data, const std::string& what);

// Opens the folders of `file` one at a time (openat, O_NOFOLLOW), and when
// `to_write`, the last one for reading as well (it is synced after a
// rename). Raises Failure naming the folder that is a link, is not a folder
// or cannot be opened.
Place Locate(const std::string& file, bool to_write);

}  // namespace orvatool

#endif  // ORVADEVICEDB_SRC_MAINTENANCE_PLACE_H_
