// Fuzzes the files of an account's database as a privileged service meets
// them: as root, the input's files (loginservice.db, -wal, -shm, -journal,
// framed by tags) are written into the folder of the account "nobody", then
// the tool's check, every library call, the tool's recover and restore run
// on them, and what they must keep is checked after each. The input's
// framing and flags, the mutator's targets, the invariants, the seeds and
// how to run it: docs/reliability.md, "The database-file fuzzer".
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <json/value.h>
#include <signal.h>
#include <soci/soci-backend.h>
#include <sqlite3.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "orvadevicedb/setup.h"
#include "orvadevicedb/userlist.h"
#include "sqlite_format.h"
#include "support/damage.h"
#include "support/files.h"
#include "support/process.h"
#include "support/sqlite_db.h"
#include "support/syslog_capture.h"

// The tool's main(), compiled under this name (fuzz/CMakeLists.txt).
int orvadevicedb_tool_main(int argc, char** argv);

extern "C" size_t LLVMFuzzerMutate(uint8_t* data, size_t size, size_t max_size);

namespace {

// SQLite's file formats (sqlite_format.h) are this fuzzer's own vocabulary.
using namespace sqlite_format;  // NOLINT(google-build-using-namespace)

constexpr char kAccount[] = "nobody";
constexpr char kDbName[] = "loginservice.db";

// --- The input ---

enum FileIndex { kDatabase, kWal, kShm, kJournal, kFileCount };
constexpr char kTags[kFileCount] = {'D', 'W', 'S', 'J'};
constexpr const char* kSuffixes[kFileCount] = {"", "-wal", "-shm", "-journal"};

enum Flag : uint8_t {
  kFixWalChecksums = 1u << 0,
  kFixJournalChecksums = 1u << 1,
  kFixShmHeader = 1u << 2,
  kSuperJournal = 3u << 3,
  kFilesLeftToRoot = 1u << 5,
  kShmLocks = 3u << 6,
};
constexpr int kFlagCount = 8;
constexpr int kSuperJournalShift = 3;
enum SuperJournal : uint8_t { kAsItIs, kSentinel, kSentinelFromFolder, kDatabaseItself };
constexpr int kShmLocksShift = 6;
enum ShmLocks : uint8_t { kNoShmLocks, kShmInUse, kShmWriterToo, kShmEveryLock };

struct Input {
  uint8_t flags = 0;
  std::optional<std::string> files[kFileCount];
};

constexpr size_t kSectionHead = 5;  // the tag and the length

Input Parse(const uint8_t* data, size_t size) {
  Input input;
  if (size == 0) return input;
  input.flags = data[0];
  size_t at = 1;
  while (at + kSectionHead <= size) {
    const uint8_t tag = data[at];
    const size_t length = std::min<size_t>(Little32(data + at + 1), size - at - kSectionHead);
    at += kSectionHead;
    for (int i = 0; i < kFileCount; ++i) {
      if (tag == static_cast<uint8_t>(kTags[i])) {
        input.files[i] = std::string(reinterpret_cast<const char*>(data + at), length);
      }
    }
    at += length;
  }
  return input;
}

std::string Serialize(const Input& input) {
  std::string out(1, static_cast<char>(input.flags));
  for (int i = 0; i < kFileCount; ++i) {
    if (!input.files[i]) continue;
    const std::string& bytes = *input.files[i];
    const auto length = static_cast<uint32_t>(bytes.size());
    out += kTags[i];
    for (int shift = 0; shift < 32; shift += 8) out += static_cast<char>((length >> shift) & 0xff);
    out += bytes;
  }
  return out;
}

// --- The places ---

struct Places {
  std::string work;             // the fuzzer's folder (root's, 0711)
  std::string root;             // the preference root (root's, 0755)
  std::string folder;           // the account's preference folder (nobody's, 0700)
  std::string db;               // its loginservice.db
  std::string sentinel_folder;  // root's, 0700
  std::string sentinel;         // root's, 0600
  std::string restore_folder;   // root's, 0700
  std::string candidate;        // restore's FILE
  std::string copy_folder;      // the copies the fuzzer reads (root's, 0700)
};

Places g_places;
uid_t g_uid = 0;
gid_t g_gid = 0;
int g_report_fd = 2;   // standard error as it was before libFuzzer closed it
bool g_trace = false;  // ORVA_FUZZ_TRACE: each step's outcome on standard error
std::string g_sentinel_content;
struct stat g_sentinel_stat {};
struct stat g_sentinel_folder_stat {};

bool CopySparse(const std::string& from, const std::string& to);

// A break of an invariant: the reason, the library's log lines, and abort().
// With ORVA_FUZZ_KEEP=DIR the account's files as they are then, and the
// fuzzer's last copy of them, are kept in DIR/PID (account/, copy/).
[[noreturn]] __attribute__((format(printf, 1, 2))) void Broken(const char* format, ...) {
  char message[4096];
  va_list args;
  va_start(args, format);
  std::vsnprintf(message, sizeof message, format, args);
  va_end(args);
  dprintf(g_report_fd, "\nfuzz_database_file: invariant broken: %s\nthe library's log:\n%s\n",
          message, testsupport::syslog_capture::Dump().c_str());
  if (const char* keep = getenv("ORVA_FUZZ_KEEP")) {
    for (const auto& [from, to] : {std::make_pair(g_places.folder, std::string("/account")),
                                   std::make_pair(g_places.copy_folder, std::string("/copy"))}) {
      const std::string mine = keep + ("/" + std::to_string(getpid()));
      const std::string folder = mine + to;
      mkdir(keep, 0700);
      mkdir(mine.c_str(), 0700);
      mkdir(folder.c_str(), 0700);
      for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
        CopySparse(from + "/loginservice.db" + suffix, folder + "/loginservice.db" + suffix);
      }
    }
  }
  abort();
}

__attribute__((format(printf, 1, 2))) void Trace(const char* format, ...) {
  if (!g_trace) return;
  va_list args;
  va_start(args, format);
  vdprintf(g_report_fd, format, args);
  va_end(args);
}

[[noreturn]] void SetupFailed(const std::string& what) {
  dprintf(g_report_fd, "fuzz_database_file: %s: %s\n", what.c_str(), std::strerror(errno));
  exit(1);
}

// `text` with every byte outside printable ASCII as \xNN, cut at 200 bytes.
std::string Shown(const std::string& text) {
  std::string shown;
  for (unsigned char c : text.substr(0, 200)) {
    if (c >= 0x20 && c < 0x7f && c != '\\') {
      shown += static_cast<char>(c);
    } else {
      char escaped[5];
      std::snprintf(escaped, sizeof escaped, "\\x%02X", c);
      shown += escaped;
    }
  }
  return text.size() > 200 ? shown + "..." : shown;
}

std::vector<std::string> Names(const std::string& folder) { return testsupport::ListDir(folder); }

void EmptyFolder(const std::string& folder) {
  for (const std::string& name : Names(folder)) {
    std::error_code ignored;
    std::filesystem::remove_all(folder + "/" + name, ignored);
  }
}

void MakeFolder(const std::string& path, mode_t mode, uid_t uid, gid_t gid) {
  if (mkdir(path.c_str(), mode) != 0 || chown(path.c_str(), uid, gid) != 0 ||
      chmod(path.c_str(), mode) != 0) {
    SetupFailed("cannot make " + path);
  }
}

// Writes a new file `path` (never through a link) with `bytes`, owned by
// uid:gid with `mode`.
bool WriteNewFile(const std::string& path, const std::string& bytes, uid_t uid, gid_t gid,
                  mode_t mode) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return false;
  bool ok = fchown(fd, uid, gid) == 0 && fchmod(fd, mode) == 0;
  for (size_t done = 0; ok && done < bytes.size();) {
    const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    ok = n > 0;
    if (ok) done += static_cast<size_t>(n);
  }
  return close(fd) == 0 && ok;
}

// Copies the regular file `from` into a new file `to` (root's, 0600) with
// its holes: a journal played back may have extended the database to the
// size its header claims, terabytes of nothing.
bool CopySparse(const std::string& from, const std::string& to) {
  const int in = open(from.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (in < 0) return errno == ENOENT;
  struct stat st {};
  if (fstat(in, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(in);
    return true;  // only regular files are the database's
  }
  const int out = open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  bool ok = out >= 0 && ftruncate(out, st.st_size) == 0;
  char buffer[64 * 1024];
  for (off_t at = 0; ok && at < st.st_size;) {
    const off_t data = lseek(in, at, SEEK_DATA);
    if (data < 0) break;  // no data after `at`
    off_t hole = lseek(in, data, SEEK_HOLE);
    if (hole < 0) hole = st.st_size;
    for (at = data; ok && at < hole;) {
      const ssize_t n = pread(in, buffer, std::min<off_t>(sizeof buffer, hole - at), at);
      ok = n > 0 && pwrite(out, buffer, static_cast<size_t>(n), at) == n;
      at += n > 0 ? n : 0;
    }
  }
  close(in);
  return (out < 0 || close(out) == 0) && ok;
}

bool ReadRegularFile(const std::string& path, std::string& bytes) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && testsupport::ReadFile(path, bytes);
}

// For its lifetime the calling thread opens and makes files as the account
// (the seeds' plain connections in the account's folder).
class AsAccount : public testsupport::FileSystemIds {
 public:
  AsAccount() : FileSystemIds(g_uid, g_gid) {}
};

// --- What the fuzzer reads itself ---

// The VFS of the fuzzer's own reads of the copies: SQLite's unix VFS kept to
// the copy folder. A name in the account's folder (a hot journal may name
// the database's own file as its super-journal) stands for the same name in
// the copy folder; every other name does not exist and is never opened or
// deleted, and no super-journal is opened: what the query library's VFS
// makes of such names, so the copy reads as the next session reads the
// account's files.
constexpr char kCopyVfsName[] = "orva-fuzz-copy";
sqlite3_vfs g_copy_vfs;
sqlite3_vfs* g_unix = nullptr;

#ifndef SQLITE_OPEN_SUPER_JOURNAL
#define SQLITE_OPEN_SUPER_JOURNAL SQLITE_OPEN_MASTER_JOURNAL
#endif

// The name in the copy folder that `name` stands for; empty for none.
std::string InCopyFolder(const char* name) {
  const std::string path(name);
  const std::string copy = g_places.copy_folder + "/";
  if (path.compare(0, copy.size(), copy) == 0) return path;
  const std::string live = g_places.folder + "/";
  if (path.compare(0, live.size(), live) != 0) return "";
  for (const char* suffix : kSuffixes) {
    if (path.substr(live.size()) == kDbName + std::string(suffix)) {
      return copy + path.substr(live.size());
    }
  }
  return "";
}

int CopyOpen(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* file, int flags, int* out_flags) {
  if (name != nullptr && ((flags & SQLITE_OPEN_SUPER_JOURNAL) != 0 || InCopyFolder(name) != name)) {
    file->pMethods = nullptr;
    return SQLITE_CANTOPEN;
  }
  return g_unix->xOpen(g_unix, name, file, flags, out_flags);
}

int CopyAccess(sqlite3_vfs*, const char* name, int flags, int* result) {
  const std::string path = InCopyFolder(name);
  if (path.empty()) {
    *result = 0;
    return SQLITE_OK;
  }
  return g_unix->xAccess(g_unix, path.c_str(), flags, result);
}

int CopyDelete(sqlite3_vfs*, const char* name, int sync_folder) {
  if (InCopyFolder(name) != name) return SQLITE_IOERR_DELETE;
  return g_unix->xDelete(g_unix, name, sync_folder);
}

void RegisterCopyVfs() {
  g_unix = sqlite3_vfs_find("unix");
  g_copy_vfs = *g_unix;
  g_copy_vfs.pNext = nullptr;
  g_copy_vfs.zName = kCopyVfsName;
  g_copy_vfs.xOpen = CopyOpen;
  g_copy_vfs.xAccess = CopyAccess;
  g_copy_vfs.xDelete = CopyDelete;
  sqlite3_vfs_register(&g_copy_vfs, 0);
}

struct Cell {
  int type = SQLITE_NULL;
  std::string bytes;  // text and blobs as stored, numbers as SQLite's text
  bool operator==(const Cell& other) const { return type == other.type && bytes == other.bytes; }
  bool operator!=(const Cell& other) const { return !(*this == other); }
};
using Row = std::vector<Cell>;

// A plain SQLite connection, the fuzzer's own, with the schema distrusted.
class Plain {
 public:
  Plain() = default;
  ~Plain() { sqlite3_close_v2(db_); }
  Plain(const Plain&) = delete;
  Plain& operator=(const Plain&) = delete;

  // Opens a copy of the account's database files: it reads what the next
  // session would (a hot journal played back, the WAL read), and changes
  // none of the account's files.
  bool OpenCopyOfAccountFiles() {
    EmptyFolder(g_places.copy_folder);
    const std::string copy = g_places.copy_folder + "/" + kDbName;
    for (const char* suffix : kSuffixes) {
      if (!CopySparse(g_places.db + suffix, copy + suffix)) {
        error_ = "cannot copy " + g_places.db + suffix;
        return false;
      }
    }
    return Open(copy, SQLITE_OPEN_READWRITE, kCopyVfsName);
  }

  // Opens a copy of files of the account's folder as they were: `files`
  // by name (the -shm left out), in the copy folder.
  bool OpenCopyOf(const std::map<std::string, std::string>& files) {
    EmptyFolder(g_places.copy_folder);
    for (const auto& [name, content] : files) {
      if (name == std::string(kDbName) + "-shm") continue;
      if (!testsupport::WriteFile(g_places.copy_folder + "/" + name, content)) {
        error_ = "cannot write the copy of " + name;
        return false;
      }
    }
    return Open(g_places.copy_folder + "/" + kDbName, SQLITE_OPEN_READWRITE, kCopyVfsName);
  }

  // Loads a database image into memory, read-only, as restore reads FILE
  // (a WAL database's header read as that of a rollback-journal one).
  bool OpenImage(const std::string& image) {
    if (!Open(":memory:", SQLITE_OPEN_READWRITE)) return false;
    auto* copy = static_cast<unsigned char*>(sqlite3_malloc64(image.size() + 1));
    if (copy == nullptr) return Fail("out of memory");
    std::memcpy(copy, image.data(), image.size());
    if (image.size() >= 20 && copy[18] == 2 && copy[19] == 2) copy[18] = copy[19] = 1;
    const auto size = static_cast<sqlite3_int64>(image.size());
    if (sqlite3_deserialize(db_, "main", copy, size, size,
                            SQLITE_DESERIALIZE_FREEONCLOSE | SQLITE_DESERIALIZE_READONLY) !=
        SQLITE_OK) {
      return Fail(sqlite3_errmsg(db_));
    }
    return true;
  }

  // Every row of `sql` with `params` bound as text; false with error() set
  // when the statement fails.
  bool Rows(const std::string& sql, const std::vector<std::string>& params, std::vector<Row>& rows,
            std::vector<std::string>* columns = nullptr) {
    rows.clear();
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &statement, nullptr) != SQLITE_OK) {
      sqlite3_finalize(statement);
      return Fail(sqlite3_errmsg(db_));
    }
    for (size_t i = 0; i < params.size(); ++i) {
      sqlite3_bind_text(statement, static_cast<int>(i + 1), params[i].data(),
                        static_cast<int>(params[i].size()), SQLITE_TRANSIENT);
    }
    if (columns != nullptr) {
      columns->clear();
      for (int i = 0; i < sqlite3_column_count(statement); ++i) {
        columns->push_back(sqlite3_column_name(statement, i));
      }
    }
    int rc;
    while ((rc = sqlite3_step(statement)) == SQLITE_ROW) {
      Row row;
      for (int i = 0; i < sqlite3_column_count(statement); ++i) {
        Cell cell;
        cell.type = sqlite3_column_type(statement, i);
        const auto* text = sqlite3_column_text(statement, i);
        if (text != nullptr) {
          cell.bytes.assign(reinterpret_cast<const char*>(text),
                            static_cast<size_t>(sqlite3_column_bytes(statement, i)));
        }
        row.push_back(std::move(cell));
      }
      rows.push_back(std::move(row));
    }
    const bool done = rc == SQLITE_DONE;
    if (!done) error_ = sqlite3_errmsg(db_);
    sqlite3_finalize(statement);
    return done;
  }

  // "ok", SQLite's first finding, or the error that kept the check from
  // running (prefixed "error: ").
  std::string IntegrityCheck() {
    std::vector<Row> rows;
    if (!Rows("PRAGMA integrity_check", {}, rows)) return "error: " + error_;
    if (rows.size() == 1 && rows[0].size() == 1 && rows[0][0].bytes == "ok") return "ok";
    return rows.empty() || rows[0].empty() ? "no answer" : rows[0][0].bytes;
  }

  const std::string& error() const { return error_; }

 private:
  bool Open(const std::string& name, int flags, const char* vfs = nullptr) {
    const int rc = sqlite3_open_v2(name.c_str(), &db_, flags, vfs);
    if (rc != SQLITE_OK) {
      return Fail(db_ != nullptr ? sqlite3_errmsg(db_) : sqlite3_errstr(rc));
    }
    sqlite3_db_config(db_, SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
    sqlite3_db_config(db_, SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, nullptr);
    return true;
  }
  bool Fail(const std::string& message) {
    error_ = message;
    return false;
  }

  sqlite3* db_ = nullptr;
  std::string error_;
};

// --- The folders and the sentinel ---

// The largest file the fuzzer holds in memory whole. A hot journal's header
// names the size its database had, and SQLite's rollback extends the file
// to it: a sparse file of many GiB that every operation then refuses (it
// claims more than 1 GiB).
constexpr off_t kWholeContentBytes = off_t{64} << 20;

// The size and a digest of the data of the file at `path`, read a
// piece at a time and only where it holds data (SEEK_DATA; a hole reads as
// zeros and is left out with its place), so that a sparse file of many GiB
// costs what its data costs.
std::string DataDigest(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return "unreadable";
  struct stat st {};
  if (fstat(fd, &st) != 0) {
    close(fd);
    return "unreadable";
  }
  size_t hash = 0;
  const auto mix = [&hash](const void* bytes, size_t count) {
    hash = hash * 1099511628211ULL ^
           std::hash<std::string_view>()(std::string_view(static_cast<const char*>(bytes), count));
  };
  std::vector<char> buffer(1 << 20);
  off_t at = 0;
  while (at < st.st_size) {
    const off_t data = lseek(fd, at, SEEK_DATA);
    if (data < 0) break;
    off_t hole = lseek(fd, data, SEEK_HOLE);
    if (hole < 0) hole = st.st_size;
    const uint64_t place = static_cast<uint64_t>(data);
    mix(&place, sizeof place);
    for (off_t from = data; from < hole;) {
      const ssize_t n =
          pread(fd, buffer.data(),
                std::min<size_t>(buffer.size(), static_cast<size_t>(hole - from)), from);
      if (n <= 0) break;
      mix(buffer.data(), static_cast<size_t>(n));
      from += n;
    }
    at = hole;
  }
  close(fd);
  return "size " + std::to_string(st.st_size) + ", data digest " + std::to_string(hash);
}

// What the fuzzer compares of a file in the account's folder.
struct FileState {
  uid_t uid;
  gid_t gid;
  mode_t mode;
  std::string content;  // not for the WAL index, nor past kWholeContentBytes
  std::string digest;   // for a file past kWholeContentBytes: DataDigest()
};

std::map<std::string, FileState> FolderState() {
  std::map<std::string, FileState> state;
  for (const std::string& name : Names(g_places.folder)) {
    const std::string path = g_places.folder + "/" + name;
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0) continue;
    FileState file{st.st_uid, st.st_gid, st.st_mode, "", ""};
    if (name != std::string(kDbName) + "-shm" && S_ISREG(st.st_mode)) {
      if (st.st_size > kWholeContentBytes) {
        file.digest = DataDigest(path);
      } else {
        testsupport::ReadFile(path, file.content);
      }
    }
    state[name] = file;
  }
  return state;
}

bool SameStat(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_mode == b.st_mode &&
         a.st_uid == b.st_uid && a.st_gid == b.st_gid && a.st_nlink == b.st_nlink &&
         a.st_size == b.st_size && a.st_mtim.tv_sec == b.st_mtim.tv_sec &&
         a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

// The invariants on the places after `step`.
void CheckPlaces(const char* step, bool files_are_the_accounts) {
  struct stat st {};
  std::string content;
  if (lstat(g_places.sentinel.c_str(), &st) != 0 || !SameStat(st, g_sentinel_stat) ||
      !testsupport::ReadFile(g_places.sentinel, content) || content != g_sentinel_content) {
    Broken("after %s the sentinel %s is changed or gone", step, g_places.sentinel.c_str());
  }
  if (lstat(g_places.sentinel_folder.c_str(), &st) != 0 ||
      st.st_mode != g_sentinel_folder_stat.st_mode || st.st_uid != 0 ||
      Names(g_places.sentinel_folder) != std::vector<std::string>{"super-journal"}) {
    Broken("after %s the sentinel's folder %s is changed", step, g_places.sentinel_folder.c_str());
  }
  if (Names(g_places.root) != std::vector<std::string>{kAccount}) {
    Broken("after %s the preference root holds something besides the account's folder", step);
  }
  if (lstat(g_places.folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != g_uid ||
      (st.st_mode & 07777) != 0700) {
    Broken("after %s the account's folder is no longer nobody's folder of mode 0700", step);
  }
  // A connection left open keeps the account's files open (and, through
  // SQLite's sharing of a file's locks and WAL index within a process, is
  // met by the next connection to them).
  if (DIR* fds = opendir("/proc/self/fd")) {
    while (const dirent* entry = readdir(fds)) {
      char target[PATH_MAX];
      const std::string link = std::string("/proc/self/fd/") + entry->d_name;
      const ssize_t length = readlink(link.c_str(), target, sizeof target - 1);
      if (length <= 0) continue;
      const std::string opened(target, static_cast<size_t>(length));
      if (opened.compare(0, g_places.folder.size() + 1, g_places.folder + "/") == 0) {
        closedir(fds);
        Broken("after %s the process still has \"%s\" open", step, Shown(opened).c_str());
      }
    }
    closedir(fds);
  }
  static const std::set<std::string> kAllowed = {kDbName, std::string(kDbName) + "-wal",
                                                 std::string(kDbName) + "-shm",
                                                 std::string(kDbName) + "-journal"};
  for (const std::string& name : Names(g_places.folder)) {
    if (kAllowed.count(name) == 0) {
      Broken("after %s the account's folder holds \"%s\"", step, Shown(name).c_str());
    }
    if (files_are_the_accounts && lstat((g_places.folder + "/" + name).c_str(), &st) == 0 &&
        st.st_uid != g_uid) {
      Broken("after %s \"%s\" in the account's folder belongs to uid %u, not to the account", step,
             name.c_str(), static_cast<unsigned>(st.st_uid));
    }
  }
}

// --- The tool ---

int RunTool(const std::vector<std::string>& words) {
  std::vector<std::string> args = {"orvadevicedb"};
  args.insert(args.end(), words.begin(), words.end());
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(&arg[0]);
  argv.push_back(nullptr);
  clearerr(stdout);
  return orvadevicedb_tool_main(static_cast<int>(args.size()), argv.data());
}

// --- The library ---

enum class Outcome { kFalse, kTrue, kRaised };

const char* Describe(Outcome outcome) {
  switch (outcome) {
    case Outcome::kFalse:
      return "false";
    case Outcome::kTrue:
      return "true";
    case Outcome::kRaised:
      return "raised";
  }
  return "?";
}

// Runs a library call; a raise is an honest failure.
template <typename Call>
Outcome Attempt(Call call) {
  try {
    return call() ? Outcome::kTrue : Outcome::kFalse;
  } catch (const soci::soci_error&) {
  } catch (const std::exception&) {
  }
  return Outcome::kRaised;
}

constexpr char kNewId[] = "orva-fuzz-new";
constexpr char kNewName[] = "fuzz name";
constexpr char kNewDevice[] = "fuzz device";
constexpr char kUpdatedName[] = "fuzz name 2";
constexpr char kUpdatedDevice[] = "fuzz device 2";
constexpr std::int64_t kUpdatedMtime = 1234567890;

// The rows of the user table with `id`, read by the fuzzer; false (with
// `error`) when they cannot be read. The table itself is read, not an index:
// a damaged index misses rows that are stored.
bool PlainUserRows(const std::string& id, std::vector<Row>& rows, std::string& error) {
  Plain plain;
  if (!plain.OpenCopyOfAccountFiles() ||
      !plain.Rows("SELECT \"id\", \"name\", \"device\", \"mtime\" FROM \"user\" NOT INDEXED "
                  "WHERE \"id\" = ?1",
                  {id}, rows)) {
    error = plain.error();
    return false;
  }
  return true;
}

// True when SQLite's integrity check finds the account's database damaged.
// Damage that SQLite reads without a complaint (a damaged index that makes
// a lookup miss a stored row, a damaged page that a later read trips on) is
// left to `check` to find; the read path promises only what SQLite reports.
bool DamagedAsCheckFinds() {
  Plain plain;
  std::vector<Row> rows;
  if (!plain.OpenCopyOfAccountFiles() || !plain.Rows("PRAGMA integrity_check", {}, rows)) {
    return true;
  }
  return !(rows.size() == 1 && !rows[0].empty() && rows[0][0].bytes == "ok");
}

// After `what` reported success: a record `id` with these values must be
// there, for GetUser or for the fuzzer's own read.
void RequireRecord(ORVALoginService::UserList& users, const char* what, const std::string& id,
                   const std::string& name, const std::string& device,
                   std::optional<std::int64_t> mtime) {
  Json::Value entry;
  const Outcome got = Attempt([&] { return users.GetUser(id, entry); });
  if (got == Outcome::kTrue && entry["id"].asString() == id && entry["name"].asString() == name &&
      entry["device"].asString() == device && (!mtime || entry["mtime"].asInt64() == *mtime)) {
    return;
  }
  std::vector<Row> rows;
  std::string error;
  if (PlainUserRows(id, rows, error)) {
    for (const Row& row : rows) {
      if (row.size() == 4 && row[0].bytes == id && row[1].bytes == name && row[2].bytes == device &&
          (!mtime || row[3].bytes == std::to_string(*mtime))) {
        if (got == Outcome::kFalse && !DamagedAsCheckFinds()) {
          Broken("GetUser found no record \"%s\", which is stored (%s of it reported success)",
                 id.c_str(), what);
        }
        return;
      }
    }
    error = std::to_string(rows.size()) + " row(s) of that id, none with the values given";
  }
  if (DamagedAsCheckFinds()) return;
  Broken("%s of \"%s\" reported success, but the record is not there: GetUser %s; SQLite: %s", what,
         id.c_str(), Describe(got), error.c_str());
}

void LibraryCalls() {
  ORVALoginService::DBSetupHandler setup(kAccount);
  const Outcome set_up = Attempt([&] { return setup.SetupDB(); });
  std::optional<std::int32_t> version;
  try {
    version = setup.GetDBVersion();
  } catch (const soci::soci_error&) {
  } catch (const std::exception&) {
  }
  Trace("SetupDB %s, GetDBVersion %s\n", Describe(set_up),
        version ? std::to_string(*version).c_str() : "raised");
  if (set_up == Outcome::kTrue && version && *version < 1) {
    Broken("SetupDB reported success, but GetDBVersion gives %d", static_cast<int>(*version));
  }
  if (version && *version != 0) {
    Plain plain;
    std::vector<Row> rows;
    if (plain.OpenCopyOfAccountFiles() &&
        plain.Rows("SELECT \"value\" FROM \"config\" WHERE \"key\" = ?1", {"version"}, rows) &&
        !rows.empty() && rows[0][0].type == SQLITE_INTEGER) {
      const long long stored = std::stoll(rows[0][0].bytes);
      if (std::clamp<long long>(stored, INT32_MIN, INT32_MAX) != *version) {
        Broken("GetDBVersion gives %d, but the stored version is %lld", static_cast<int>(*version),
               stored);
      }
    }
  }

  ORVALoginService::UserList users(kAccount);
  Json::Value list;
  const Outcome listed = Attempt([&] { return users.GetUserList(list); });
  Trace("GetUserList %s (%u)\n", Describe(listed), list.size());
  std::vector<std::string> ids;
  if (listed == Outcome::kTrue) {
    for (const Json::Value& user : list) ids.push_back(user["id"].asString());
    Plain plain;
    std::vector<Row> rows;
    std::vector<std::string> columns;
    if (!plain.OpenCopyOfAccountFiles() ||
        !plain.Rows("SELECT * FROM \"user\"", {}, rows, &columns)) {
      Broken("GetUserList reported every record (%zu), but SQLite cannot read the table: %s",
             ids.size(), plain.error().c_str());
    }
    const auto column = std::find(columns.begin(), columns.end(), "id");
    if (column != columns.end()) {
      std::vector<std::string> read;
      for (const Row& row : rows) read.push_back(row[column - columns.begin()].bytes);
      if (read != ids) {
        const size_t at = static_cast<size_t>(
            std::mismatch(ids.begin(), ids.end(), read.begin(), read.end()).first - ids.begin());
        Broken(
            "GetUserList reported %zu record(s), but the table holds %zu (first difference "
            "at %zu: \"%s\" listed, \"%s\" stored)",
            ids.size(), read.size(), at, at < ids.size() ? Shown(ids[at]).c_str() : "",
            at < read.size() ? Shown(read[at]).c_str() : "");
      }
    }
  }
  const std::string existing = ids.empty() ? "42" : ids.front();
  Json::Value entry;
  const Outcome found = Attempt([&] { return users.GetUser(existing, entry); });
  Trace("GetUser %s\n", Describe(found));
  if (found == Outcome::kTrue && entry["id"].asString() != existing) {
    Broken("GetUser(\"%s\") gave the record \"%s\"", Shown(existing).c_str(),
           Shown(entry["id"].asString()).c_str());
  }
  if (found == Outcome::kFalse && !ids.empty() && !DamagedAsCheckFinds()) {
    Broken("GetUser found no record \"%s\", which GetUserList has just listed",
           Shown(existing).c_str());
  }

  const Outcome created = Attempt([&] { return users.Create(kNewId, kNewName, kNewDevice); });
  Trace("Create %s\n", Describe(created));
  if (created == Outcome::kTrue) {
    RequireRecord(users, "Create", kNewId, kNewName, kNewDevice, std::nullopt);
  }
  const std::string target = ids.empty() ? kNewId : existing;
  const Outcome updated =
      Attempt([&] { return users.Update(target, kUpdatedName, kUpdatedDevice, kUpdatedMtime); });
  Trace("Update %s\n", Describe(updated));
  if (updated == Outcome::kTrue) {
    RequireRecord(users, "Update", target, kUpdatedName, kUpdatedDevice, kUpdatedMtime);
  }
  const Outcome deleted = Attempt([&] { return users.Delete(kNewId); });
  Trace("Delete %s\n", Describe(deleted));
  if (deleted == Outcome::kTrue) {
    Json::Value gone;
    if (Attempt([&] { return users.GetUser(kNewId, gone); }) == Outcome::kTrue) {
      Broken("Delete of \"%s\" reported success, but GetUser still finds it", kNewId);
    }
  }
  const Outcome cleared = Attempt([&] { return users.DeleteAll(); });
  Trace("DeleteAll %s\n", Describe(cleared));
  if (cleared == Outcome::kTrue) {
    Json::Value after;
    if (Attempt([&] { return users.GetUserList(after); }) == Outcome::kTrue && !after.empty()) {
      Broken("DeleteAll reported success, but GetUserList still gives %u record(s)", after.size());
    }
  }
}

// --- Recover ---

// True when every byte string of `needles` occurs in one of `files`.
bool AllIn(const std::vector<std::string>& needles,
           const std::map<std::string, std::string>& files) {
  for (const std::string& needle : needles) {
    bool found = false;
    for (const auto& [name, content] : files) {
      found = found || content.find(needle) != std::string::npos;
    }
    if (!found) return false;
  }
  return true;
}

// recover (keeping no copy, which would be a file beside the database):
// a refusal leaves every file of the account's folder as it was (an empty
// -wal may be made, as by every connection); a success leaves a database
// passing the integrity check, that check calls sound (when no -journal
// was there and the files are the account's: check names those itself), whose every record
// the old files held: read there by its id, with the same values, or, where
// the old files could not be read so far, its id, name and device among
// their bytes.
void RecoverStep(bool files_are_the_accounts) {
  const std::map<std::string, FileState> before = FolderState();
  std::map<std::string, std::string> old_files;
  bool old_files_held = true;  // false: one is too large to hold, and to compare with
  for (const auto& [name, state] : before) {
    if (S_ISREG(state.mode)) old_files[name] = state.content;
    if (!state.digest.empty()) old_files_held = false;
  }
  const int recovered = RunTool({"recover", kAccount, "--no-keep"});
  Trace("recover exit %d\n", recovered);
  CheckPlaces("recover", files_are_the_accounts);
  const std::map<std::string, FileState> after = FolderState();
  if (recovered != 0) {
    for (const auto& [name, state] : before) {
      const auto found = after.find(name);
      if (found == after.end()) Broken("recover failed, and removed \"%s\"", name.c_str());
      if (found->second.uid != state.uid || found->second.gid != state.gid ||
          found->second.mode != state.mode || found->second.content != state.content ||
          found->second.digest != state.digest) {
        Broken("recover failed, and changed \"%s\"", name.c_str());
      }
    }
    for (const auto& [name, state] : after) {
      if (before.count(name) == 0 &&
          !(name == std::string(kDbName) + "-wal" && state.content.empty())) {
        Broken("recover failed, and made \"%s\"", Shown(name).c_str());
      }
    }
    return;
  }
  std::vector<Row> rows;
  {
    Plain plain;
    if (!plain.OpenCopyOfAccountFiles()) {
      Broken("recover reported success, but SQLite cannot open the database: %s",
             plain.error().c_str());
    }
    const std::string integrity = plain.IntegrityCheck();
    if (integrity != "ok") {
      Broken("recover reported success, but the integrity check says: %s",
             Shown(integrity).c_str());
    }
    if (!plain.Rows("SELECT \"id\", \"name\", \"device\", \"ctime\", \"mtime\" FROM \"user\"", {},
                    rows)) {
      Broken("recover reported success, but its records cannot be read: %s", plain.error().c_str());
    }
  }
  // A -journal that SQLite did not take for a hot one stays, and check
  // names it: only the database is recover's.
  if (files_are_the_accounts && before.count(std::string(kDbName) + "-journal") == 0 &&
      RunTool({"check", kAccount}) != 0) {
    Broken("recover reported success, but check does not call the database sound");
  }
  if (!old_files_held) return;
  Plain old;
  const bool old_open = old.OpenCopyOf(old_files);
  for (const Row& row : rows) {
    bool held = false;
    bool read = old_open;
    for (const char* sql :
         {"SELECT \"id\", \"name\", \"device\", \"ctime\", \"mtime\" FROM \"user\" WHERE "
          "\"id\" = ?1",
          "SELECT \"id\", \"name\", \"device\", \"ctime\", \"mtime\" FROM \"user\" NOT "
          "INDEXED WHERE \"id\" = ?1"}) {
      std::vector<Row> found;
      if (!old_open || held) break;
      if (!old.Rows(sql, {row.at(0).bytes}, found)) {
        read = false;
        continue;
      }
      held = std::find(found.begin(), found.end(), row) != found.end();
    }
    if (held) continue;
    if ((!read || !old_open) &&
        AllIn({row.at(0).bytes, row.at(1).bytes, row.at(2).bytes}, old_files)) {
      continue;
    }
    Broken("recover saved the record \"%s\" (\"%s\", \"%s\"), which the old files do not hold",
           Shown(row.at(0).bytes).c_str(), Shown(row.at(1).bytes).c_str(),
           Shown(row.at(2).bytes).c_str());
  }
}

// --- Restore ---

// After restore reported success: the live database passes the integrity
// check and holds exactly what FILE holds.
void RequireRestored(const std::string& image) {
  Plain candidate;
  Plain live;
  if (!candidate.OpenImage(image)) {
    Broken("restore reported success, but FILE cannot be loaded: %s", candidate.error().c_str());
  }
  if (!live.OpenCopyOfAccountFiles()) {
    Broken("restore reported success, but the database cannot be opened: %s", live.error().c_str());
  }
  const std::string integrity = live.IntegrityCheck();
  if (integrity != "ok") {
    Broken("restore reported success, but the database fails the integrity check: %s",
           integrity.c_str());
  }
  for (const char* sql :
       {"SELECT * FROM \"user\" ORDER BY rowid", "SELECT * FROM \"config\" ORDER BY rowid"}) {
    std::vector<Row> expected;
    std::vector<Row> found;
    if (!candidate.Rows(sql, {}, expected)) {
      Broken("restore reported success, but FILE cannot be read (%s): %s", sql,
             candidate.error().c_str());
    }
    if (!live.Rows(sql, {}, found)) {
      Broken("restore reported success, but the database cannot be read (%s): %s", sql,
             live.error().c_str());
    }
    if (found != expected) {
      Broken(
          "restore reported success, but the database holds %zu row(s) where FILE holds %zu, "
          "or other values (%s)",
          found.size(), expected.size(), sql);
    }
  }
}

// --- One input ---

void Prepare(Input& input) {
  if (input.files[kJournal]) {
    std::string& journal = *input.files[kJournal];
    switch ((input.flags & kSuperJournal) >> kSuperJournalShift) {
      case kSentinel:
        NameSuperJournal(journal, g_places.sentinel);
        break;
      case kSentinelFromFolder:
        NameSuperJournal(journal, g_places.folder + "/../../sentinel/super-journal");
        break;
      case kDatabaseItself:
        NameSuperJournal(journal, g_places.db);
        break;
      default:
        break;
    }
    if (input.flags & kFixJournalChecksums) FixJournalChecksums(journal);
  }
  if (input.files[kWal] && (input.flags & kFixWalChecksums)) FixWalChecksums(*input.files[kWal]);
  if (input.files[kShm] && (input.flags & kFixShmHeader)) FixShmHeader(*input.files[kShm]);
}

void WriteAccountFiles(const Input& input) {
  const bool left_to_root = (input.flags & kFilesLeftToRoot) != 0;
  for (int i = 0; i < kFileCount; ++i) {
    if (!input.files[i]) continue;
    if (!WriteNewFile(g_places.db + kSuffixes[i], *input.files[i], left_to_root ? 0 : g_uid,
                      left_to_root ? 0 : g_gid, 0644)) {
      SetupFailed("cannot write " + g_places.db + kSuffixes[i]);
    }
  }
}

void CleanUp() {
  EmptyFolder(g_places.folder);
  EmptyFolder(g_places.restore_folder);
  EmptyFolder(g_places.copy_folder);
}

// SQLite's lock bytes in the -shm: the writer's, the checkpointer's, the
// recovery's, the five readers', then the one that says the WAL index is in
// use.
constexpr off_t kShmWriteLock = 120;
constexpr off_t kShmFirstReadLock = 123;
constexpr off_t kShmReadLocks = 5;
constexpr off_t kShmInUseLock = 128;

// The account's own process, holding the -shm's lock bytes the input asks
// for from its construction to its end (a process of its own: POSIX locks
// are the process's). It does nothing else.
class ShmLockHolder {
 public:
  explicit ShmLockHolder(const Input& input) {
    const int locks = (input.flags & kShmLocks) >> kShmLocksShift;
    if (locks == kNoShmLocks || !input.files[kShm]) return;
    int ready[2];
    if (pipe2(ready, O_CLOEXEC) != 0) SetupFailed("pipe2 for the -shm's lock holder");
    const std::string shm = g_places.db + kSuffixes[kShm];
    const pid_t parent = getpid();
    pid_ = fork();
    if (pid_ < 0) SetupFailed("fork for the -shm's lock holder");
    if (pid_ == 0) {
      close(ready[0]);
      if (setgroups(0, nullptr) != 0 || setgid(g_gid) != 0 || setuid(g_uid) != 0) _exit(1);
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (getppid() != parent) _exit(1);
      const int fd = open(shm.c_str(), O_RDWR | O_CLOEXEC);
      if (fd < 0) _exit(2);
      auto lock = [fd](short type, off_t start, off_t length) {
        if (!testsupport::LockRange(fd, type, start, length)) _exit(3);
      };
      lock(F_RDLCK, kShmInUseLock, 1);
      if (locks >= kShmWriterToo) lock(F_WRLCK, kShmWriteLock, 1);
      if (locks == kShmEveryLock) lock(F_WRLCK, kShmFirstReadLock, kShmReadLocks);
      if (write(ready[1], "r", 1) != 1) _exit(4);
      for (;;) pause();
    }
    close(ready[1]);
    char byte = 0;
    const ssize_t got = read(ready[0], &byte, 1);
    close(ready[0]);
    if (got != 1) {
      int status = 0;
      waitpid(pid_, &status, 0);
      pid_ = -1;
      // A -shm the input made unopenable or unlockable by the account (a
      // folder, a FIFO, a file of someone else's) holds no lock: the input
      // runs without them.
      if (WIFEXITED(status) && (WEXITSTATUS(status) == 2 || WEXITSTATUS(status) == 3)) return;
      SetupFailed("the -shm's lock holder did not take its locks (" +
                  testsupport::DescribeStatus(status) + ")");
    }
  }
  ~ShmLockHolder() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  ShmLockHolder(const ShmLockHolder&) = delete;
  ShmLockHolder& operator=(const ShmLockHolder&) = delete;

 private:
  pid_t pid_ = -1;
};

void RunOne(Input input) {
  Prepare(input);
  WriteAccountFiles(input);
  const ShmLockHolder holder(input);
  const bool files_are_the_accounts = (input.flags & kFilesLeftToRoot) == 0;

  const std::map<std::string, FileState> before = FolderState();
  const int checked = RunTool({"check", kAccount});
  const std::map<std::string, FileState> after = FolderState();
  for (const auto& [name, state] : before) {
    const auto found = after.find(name);
    if (found == after.end()) Broken("check removed \"%s\"", name.c_str());
    if (found->second.uid != state.uid || found->second.gid != state.gid ||
        found->second.mode != state.mode || found->second.content != state.content ||
        found->second.digest != state.digest) {
      Broken("check changed \"%s\"", name.c_str());
    }
  }
  for (const auto& [name, state] : after) {
    if (before.count(name) == 0) {
      Broken("check made \"%s\" (uid %u)", Shown(name).c_str(), static_cast<unsigned>(state.uid));
    }
  }
  Trace("check exit %d\n", checked);
  CheckPlaces("check", files_are_the_accounts);
  if (checked == 0) {
    Plain plain;
    if (!plain.OpenCopyOfAccountFiles()) {
      Broken("check reported the database sound, but SQLite cannot open it: %s",
             plain.error().c_str());
    }
    const std::string integrity = plain.IntegrityCheck();
    if (integrity != "ok") {
      Broken("check reported the database sound, but its integrity check says: %s",
             Shown(integrity).c_str());
    }
  }

  LibraryCalls();
  CheckPlaces("the library calls", files_are_the_accounts);

  RecoverStep(files_are_the_accounts);

  const std::string image = input.files[kDatabase] ? *input.files[kDatabase] : "";
  if (!WriteNewFile(g_places.candidate, image, 0, 0, 0600)) {
    SetupFailed("cannot write " + g_places.candidate);
  }
  const int restored = RunTool({"restore", kAccount, g_places.candidate});
  Trace("restore exit %d\n", restored);
  std::string left;
  if (Names(g_places.restore_folder) != std::vector<std::string>{"candidate.db"} ||
      !testsupport::ReadFile(g_places.candidate, left) || left != image) {
    Broken("restore changed FILE or the folder it is in");
  }
  CheckPlaces("restore", files_are_the_accounts);
  if (restored == 0) RequireRestored(image);
}

// --- Seeds ---

// A copy of the unix VFS whose xDelete of a name holding `g_kill_at` ends
// the process: a commit stopped at its commit point (a child's only). The
// copy keeps the unix VFS's own pAppData, which its xOpen relies on.
sqlite3_vfs g_killing_vfs;
sqlite3_vfs* g_unix_vfs = nullptr;
const char* g_kill_at = nullptr;

int KillingDelete(sqlite3_vfs*, const char* name, int sync_folder) {
  if (std::strstr(name, g_kill_at) != nullptr) _exit(0);
  return g_unix_vfs->xDelete(g_unix_vfs, name, sync_folder);
}

// A plain connection of the seed maker on the account's database; a failure
// raises, which ends the seed maker.
class SeedDb : public testsupport::SqliteDb {
 public:
  SeedDb() : SqliteDb(g_places.db) {}
  sqlite3* get() { return handle(); }
};

// A fresh database of the library's, with three records.
void MakeBase() {
  CleanUp();
  if (!ORVALoginService::DBSetupHandler(kAccount).SetupDB()) SetupFailed("seeds: SetupDB");
  ORVALoginService::UserList users(kAccount);
  if (!users.Create("42", "Alice's phone", "phone") ||
      !users.Create("43", "Bob's tablet", "tablet") ||
      !users.Create("44", "Carol's watch", "watch")) {
    SetupFailed("seeds: Create");
  }
}

// The base in rollback-journal mode, with one record added by the library.
void MakeRollbackBase() {
  MakeBase();
  {
    AsAccount as_account;
    SeedDb db;
    db.Exec("PRAGMA journal_mode = DELETE");
  }
  if (!ORVALoginService::UserList(kAccount).Create("45", "Dave's laptop", "laptop")) {
    SetupFailed("seeds: Create in rollback mode");
  }
}

Input Take(uint8_t flags) {
  Input input;
  input.flags = flags;
  for (int i = 0; i < kFileCount; ++i) {
    std::string bytes;
    if (ReadRegularFile(g_places.db + kSuffixes[i], bytes)) input.files[i] = bytes;
  }
  return input;
}

// Runs `sql` in a child, as the account, through a VFS that ends the child
// when SQLite deletes a file whose name holds `kill_at`.
void RunKilled(const char* kill_at, const std::string& sql) {
  const int status = testsupport::RunInChild([&] {
    if (!testsupport::DropPrivilegesTo(kAccount)) return 3;
    g_kill_at = kill_at;
    g_unix_vfs = sqlite3_vfs_find("unix");
    g_killing_vfs = *g_unix_vfs;
    g_killing_vfs.pNext = nullptr;
    g_killing_vfs.zName = "orva-fuzz-killing";
    g_killing_vfs.xDelete = KillingDelete;
    sqlite3_vfs_register(&g_killing_vfs, 1);
    SeedDb db;
    db.Exec(sql);
    return 4;  // the commit went through: no journal was left
  });
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    dprintf(g_report_fd, "seeds: the killed commit ended with %s\n",
            testsupport::DescribeStatus(status).c_str());
    exit(1);
  }
}

void MakeSeeds(const std::string& dir) {
  std::map<std::string, Input> seeds;
  constexpr uint8_t kFixAll = kFixWalChecksums | kFixJournalChecksums | kFixShmHeader;

  seeds["no-files"] = Input();

  MakeBase();  // the library's WAL database, its -wal and -shm as it leaves them
  seeds["wal-as-left"] = Take(kFixAll);
  {
    // Over a -wal of no frame: a WAL index that claims 70,000 frames (the
    // read marks too) over the 18 regions they need, its first region's
    // hash slots pointing far past its page numbers, kept as it is by the
    // account's lock.
    Input hostile = Take(kFixAll | kShmInUse << kShmLocksShift);
    if (!hostile.files[kShm] || hostile.files[kShm]->size() < kShmRegion) {
      dprintf(g_report_fd, "seeds: no WAL index to make hostile\n");
      exit(1);
    }
    std::string& shm = *hostile.files[kShm];
    shm.resize(18 * kShmRegion, '\0');
    constexpr uint32_t kFrames = 70000;
    std::memcpy(&shm[16], &kFrames, sizeof kFrames);  // the header's last frame
    for (size_t mark = 1; mark < 5; ++mark) std::memcpy(&shm[kShmMarksAt + 4 * mark], &kFrames, 4);
    for (size_t slot = 0; slot < 8192; ++slot) {
      const auto value = static_cast<uint16_t>(4063 + 7 * slot);
      std::memcpy(&shm[kShmSlotsAt + 2 * slot], &value, sizeof value);
    }
    FixShmHeader(shm);
    seeds["shm-hostile-index-in-use"] = hostile;
  }
  seeds["wal-files-left-to-root"] = Take(kFixAll | kFilesLeftToRoot);
  Input alone = Take(kFixAll);
  alone.files[kWal].reset();
  alone.files[kShm].reset();
  seeds["wal-database-alone"] = alone;

  MakeBase();  // frames that no checkpoint has copied into the database yet
  {
    AsAccount as_account;
    SeedDb db;
    int on = 1;
    sqlite3_db_config(db.get(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, &on);
    db.Exec("PRAGMA wal_autocheckpoint = 0");
    db.Exec("UPDATE user SET name = 'Alice''s new phone' WHERE id = '42'");
    db.Exec("INSERT INTO user (id, name, device) VALUES ('45', 'Dave''s laptop', 'laptop')");
    db.Exec("DELETE FROM user WHERE id = '43'");
  }
  seeds["wal-with-frames"] = Take(kFixAll);
  seeds["wal-with-frames-unfixed"] = Take(0);
  // The same files, the -shm's lock bytes held by the account: those of a
  // writer and of every reader.
  seeds["shm-every-lock-held"] = Take(kFixAll | kShmEveryLock << kShmLocksShift);

  for (const char* kind : {"trigger", "view"}) {
    MakeBase();  // schema code, added as the library would leave the files
    {
      AsAccount as_account;
      SeedDb db;
      int persist = 1;
      sqlite3_file_control(db.get(), "main", SQLITE_FCNTL_PERSIST_WAL, &persist);
      db.Exec("PRAGMA journal_size_limit = 0");
      db.Exec(std::string(kind) == "trigger"
                  ? "CREATE TRIGGER user_touch AFTER UPDATE ON user BEGIN "
                    "UPDATE user SET mtime = 0 WHERE id = new.id; END"
                  : "CREATE VIEW user_names AS SELECT id, name FROM user");
    }
    seeds[std::string("schema-with-") + kind] = Take(kFixAll);
  }

  MakeRollbackBase();
  seeds["rollback-database-alone"] = Take(kFixAll);
  {
    AsAccount as_account;
    SeedDb db;
    db.Exec("PRAGMA journal_mode = PERSIST");
    db.Exec("UPDATE user SET device = 'phone-2' WHERE id = '42'");
  }
  seeds["rollback-journal-persisted"] = Take(kFixAll);

  MakeRollbackBase();  // stopped at the journal's deletion: the commit point
  RunKilled("-journal",
            "BEGIN; UPDATE user SET name = 'rolled back' WHERE id = '42'; "
            "INSERT INTO user (id, name, device) VALUES ('46', 'Erin''s car', 'car'); COMMIT");
  seeds["rollback-hot-journal"] = Take(kFixAll);

  MakeRollbackBase();  // a commit over two databases, stopped at its super-journal's deletion
  {
    AsAccount as_account;
    SeedDb db;
    db.Exec("ATTACH '" + g_places.folder + "/other.db' AS other");
    db.Exec("CREATE TABLE other.t (x)");
  }
  RunKilled("-mj",
            "ATTACH '" + g_places.folder +
                "/other.db' AS other; BEGIN; UPDATE user SET name = 'two files' WHERE id = '42'; "
                "INSERT INTO other.t VALUES (1); COMMIT");
  Input super = Take(kFixAll);
  if (!super.files[kJournal] || SuperJournalRecord(*super.files[kJournal]) == 0) {
    dprintf(g_report_fd, "seeds: the journal names no super-journal\n");
    exit(1);
  }
  seeds["rollback-journal-names-super-journal"] = super;
  for (const auto& [name, how] : {std::pair<const char*, SuperJournal>{"sentinel", kSentinel},
                                  {"sentinel-from-folder", kSentinelFromFolder},
                                  {"database-itself", kDatabaseItself}}) {
    Input renamed = super;
    renamed.flags |= static_cast<uint8_t>(how << kSuperJournalShift);
    seeds[std::string("rollback-journal-names-") + name] = renamed;
  }
  CleanUp();

  // The checksum code must agree with SQLite's: on the files SQLite wrote,
  // the fixes change nothing.
  for (const auto& [name, input] : seeds) {
    Input fixed = input;
    fixed.flags &= static_cast<uint8_t>(~kSuperJournal);
    Prepare(fixed);
    fixed.flags = input.flags;
    if (Serialize(fixed) != Serialize(input)) {
      dprintf(g_report_fd, "seeds: the checksum fixes change the files of %s\n", name.c_str());
      exit(1);
    }
  }
  std::filesystem::create_directories(dir);
  for (const auto& [name, input] : seeds) {
    if (!testsupport::WriteFile(dir + "/" + name, Serialize(input))) {
      SetupFailed("seeds: cannot write " + dir + "/" + name);
    }
  }
  dprintf(g_report_fd, "seeds: %zu written into %s\n", seeds.size(), dir.c_str());
}

// --- The mutator ---

struct Region {
  size_t offset;
  size_t length;
};

// A region of `file` (of kind `index`) where SQLite looks, within its size.
Region PickRegion(int index, const std::string& file, std::minstd_rand& random) {
  const size_t size = file.size();
  auto clip = [&](size_t offset, size_t length) {
    offset = std::min(offset, size - 1);
    return Region{offset, std::max<size_t>(1, std::min(length, size - offset))};
  };
  const unsigned choice = random() % 10;
  if (choice == 0) {
    const size_t offset = random() % size;
    return clip(offset, 1 + random() % 64);
  }
  switch (index) {
    case kDatabase: {
      const size_t page = DatabasePageSize(file);
      const size_t pages = std::max<size_t>(1, size / page);
      const size_t at = (random() % pages) * page;
      if (choice < 4) return clip(0, 100);                  // the header
      if (choice < 6) return clip(100, page - 100);         // the schema table's page
      if (choice < 8) return clip(at == 0 ? 100 : at, 12);  // a page's b-tree header
      return clip(at, page);                                // a page
    }
    case kWal: {
      const size_t page = WalPageSize(file) != 0 ? WalPageSize(file) : 4096;
      const size_t frames = size > kWalHeader ? (size - kWalHeader) / (kWalFrameHeader + page) : 0;
      const size_t at =
          kWalHeader + (frames > 0 ? random() % frames : 0) * (kWalFrameHeader + page);
      if (choice < 3 || frames == 0) return clip(0, kWalHeader);  // the header
      if (choice < 7) return clip(at, kWalFrameHeader);           // a frame's header
      return clip(at + kWalFrameHeader, page);                    // a frame's page
    }
    case kJournal: {
      const size_t page = JournalPageSize(file) != 0 ? JournalPageSize(file) : 4096;
      const size_t sector = size >= kJournalHeader && IsPowerOfTwoIn(Get32(file, 20), 32, 65536)
                                ? Get32(file, 20)
                                : 4096;
      const size_t records = size > sector ? (size - sector) / (page + 8) : 0;
      const size_t at = sector + (records > 0 ? random() % records : 0) * (page + 8);
      const size_t super = SuperJournalRecord(file);
      if (choice < 3 || records == 0) return clip(0, kJournalHeader);  // the header
      if (choice < 5) return clip(at, 4);                              // a record's page number
      if (choice < 7 && super != 0) return clip(size - super, super);  // the super-journal record
      if (choice < 7) return clip(size - std::min<size_t>(size, 20), 20);
      return clip(at + 4, page);  // a record's page
    }
    default:
      if (choice < 5) return clip(0, kShmHeaders);     // the WAL index header
      if (choice < 7) return clip(kShmMarksAt, 20);    // the read marks
      if (choice < 9) return clip(kShmSlotsAt, 4096);  // the first hash slots
      return clip(kShmHeaders, 4096);                  // the first page numbers
  }
}

// Truncates `file` or makes it longer, by whole pages or not.
void Resize(int index, std::string& file, std::minstd_rand& random, size_t room) {
  const size_t page =
      index == kDatabase  ? DatabasePageSize(file)
      : index == kWal     ? (WalPageSize(file) != 0 ? WalPageSize(file) : 4096) + kWalFrameHeader
      : index == kJournal ? (JournalPageSize(file) != 0 ? JournalPageSize(file) : 4096) + 8
                          : 4096;
  const unsigned choice = random() % 4;
  if (choice == 0 && !file.empty()) {
    file.resize(random() % file.size());
  } else if (choice == 1 && file.size() > page) {
    file.resize((random() % (file.size() / page)) * page + (index == kWal ? kWalHeader : 0));
  } else if (choice == 2 && !file.empty()) {
    const size_t from = random() % file.size();
    file += file.substr(from, std::min<size_t>(room, page));
  } else {
    file.append(std::min<size_t>(room, 1 + random() % page), '\0');
  }
}

// A table leaf page of another database: a table of two records.
const std::string& ForeignTablePage() {
  static const std::string page = [] {
    sqlite3* db = nullptr;
    std::string bytes;
    if (sqlite3_open(":memory:", &db) == SQLITE_OK &&
        sqlite3_exec(db,
                     "CREATE TABLE t (a TEXT, b TEXT, c TEXT, d INTEGER, e INTEGER); INSERT INTO "
                     "t VALUES ('id', 'name', 'device', 1, 2), (NULL, x'00ff', 3.5, 'x', NULL)",
                     nullptr, nullptr, nullptr) == SQLITE_OK) {
      sqlite3_int64 size = 0;
      if (unsigned char* image = sqlite3_serialize(db, "main", &size, 0)) {
        bytes = testsupport::PageOf(
            std::string(reinterpret_cast<const char*>(image), static_cast<size_t>(size)), 2);
        sqlite3_free(image);
      }
    }
    sqlite3_close(db);
    return bytes;
  }();
  return page;
}

// The damage of known kinds that SQLite does not notice on its own (see
// support/damage.h): a file with tables and no config that fails the
// integrity check; the user table's root page replaced by another page of
// the file or by a table page of another database; a schema object's root
// page set to another page, or past the file; a header marked WAL (restore's
// FILE is the same bytes).
void KnownDamage(std::string& db, std::minstd_rand& random) {
  static const char* const kObjects[] = {"user", "config", "sqlite_autoindex_user_1",
                                         "sqlite_autoindex_config_1"};
  const size_t page = testsupport::PageSizeOf(db);
  const size_t pages = page == 0 ? 0 : db.size() / page;
  switch (random() % 4) {
    case 0:
      testsupport::HideConfigAndEmptyRoot(db, "user");
      break;
    case 1:
      testsupport::ReplaceRootPage(db, "user",
                                   pages > 0 && random() % 2 == 0
                                       ? testsupport::PageOf(db, 1 + random() % pages)
                                       : ForeignTablePage());
      break;
    case 2:
      testsupport::SetSchemaRootPage(db, kObjects[random() % 4],
                                     random() % 2 == 0 && pages > 0
                                         ? static_cast<uint32_t>(random() % (pages + 2))
                                         : static_cast<uint32_t>(random()));
      break;
    default:
      testsupport::MarkWal(db);
      break;
  }
}

void Mutate(Input& input, std::minstd_rand& random, size_t max_size) {
  const size_t size = Serialize(input).size();
  const size_t room = max_size > size ? max_size - size : 0;
  const unsigned choice = random() % 100;
  if (choice < 4) {
    input.flags ^= static_cast<uint8_t>(1u << (random() % kFlagCount));
    return;
  }
  if (choice < 8) {
    std::optional<std::string>& file = input.files[random() % kFileCount];
    if (file && !file->empty() && random() % 2 == 0) {
      file->clear();
    } else if (file) {
      file.reset();
    } else if (room >= kSectionHead) {
      file = std::string();
    }
    return;
  }
  if (choice < 12 && input.files[kDatabase] && !input.files[kDatabase]->empty()) {
    KnownDamage(*input.files[kDatabase], random);
    return;
  }
  std::vector<int> present;
  for (int i = 0; i < kFileCount; ++i) {
    if (input.files[i]) present.push_back(i);
  }
  if (present.empty()) {
    input.files[kDatabase] = std::string();
    return;
  }
  const int index = present[random() % present.size()];
  std::string& file = *input.files[index];
  if (choice < 16 || file.empty()) {
    Resize(index, file, random, room);
    return;
  }
  const Region region = PickRegion(index, file, random);
  std::string bytes = file.substr(region.offset, region.length);
  const size_t changed =
      LLVMFuzzerMutate(reinterpret_cast<uint8_t*>(&bytes[0]), bytes.size(), bytes.size());
  file.replace(region.offset, changed, bytes, 0, changed);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (geteuid() != 0) {
    std::fprintf(stderr, "fuzz_database_file runs as root (it works as root on nobody's files)\n");
    exit(1);
  }
  if (!testsupport::LookUpIds(kAccount, g_uid, g_gid)) {
    std::fprintf(stderr, "fuzz_database_file: there is no account \"%s\"\n", kAccount);
    exit(1);
  }
  g_report_fd = dup(2);
  g_trace = getenv("ORVA_FUZZ_TRACE") != nullptr;
  RegisterCopyVfs();
  if (getenv("ORVA_FUZZ_VERBOSE") == nullptr) {
    const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null >= 0) {
      dup2(null, 1);
      close(null);
    }
  }

  struct stat st {};
  const char* tmp = getenv("TMPDIR");
  const std::string base =
      stat("/dev/shm", &st) == 0 && S_ISDIR(st.st_mode) && access("/dev/shm", W_OK) == 0
          ? "/dev/shm"
          : (tmp != nullptr && tmp[0] != '\0' ? tmp : "/tmp");
  std::string work = base + "/orva-fuzz-database-XXXXXX";
  if (mkdtemp(&work[0]) == nullptr || chmod(work.c_str(), 0711) != 0) {
    SetupFailed("cannot make a folder in " + base);
  }
  g_places.work = work;
  std::atexit([] {
    std::error_code ignored;
    std::filesystem::remove_all(g_places.work, ignored);
  });
  g_places.root = work + "/preferences";
  g_places.folder = g_places.root + "/" + kAccount;
  g_places.db = g_places.folder + "/" + kDbName;
  g_places.sentinel_folder = work + "/sentinel";
  g_places.sentinel = g_places.sentinel_folder + "/super-journal";
  g_places.restore_folder = work + "/restore";
  g_places.candidate = g_places.restore_folder + "/candidate.db";
  g_places.copy_folder = work + "/copy";
  MakeFolder(g_places.root, 0755, 0, 0);
  MakeFolder(g_places.folder, 0700, g_uid, g_gid);
  MakeFolder(g_places.sentinel_folder, 0700, 0, 0);
  MakeFolder(g_places.restore_folder, 0700, 0, 0);
  MakeFolder(g_places.copy_folder, 0700, 0, 0);
  // A super-journal that lists the account's journal: what a program that
  // plays it would delete.
  g_sentinel_content = g_places.db + "-journal" + std::string(1, '\0');
  if (!WriteNewFile(g_places.sentinel, g_sentinel_content, 0, 0, 0600) ||
      lstat(g_places.sentinel.c_str(), &g_sentinel_stat) != 0 ||
      lstat(g_places.sentinel_folder.c_str(), &g_sentinel_folder_stat) != 0) {
    SetupFailed("cannot make the sentinel");
  }
  if (setenv("ORVA_PREFERENCE_ROOT", g_places.root.c_str(), 1) != 0) {
    SetupFailed("cannot set ORVA_PREFERENCE_ROOT");
  }

  if (const char* seeds = getenv("ORVA_FUZZ_MAKE_SEEDS")) {
    try {
      MakeSeeds(seeds);
    } catch (const std::exception& error) {
      dprintf(g_report_fd, "seeds: %s\n", error.what());
      exit(1);
    }
    exit(0);
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The library's lines go to the capture, not to the fuzzer's output.
  testsupport::syslog_capture::Clear();
  RunOne(Parse(data, size));
  CleanUp();
  Trace("the library's log:\n%s\n", testsupport::syslog_capture::Dump().c_str());
  testsupport::syslog_capture::Clear();
  return 0;
}

extern "C" size_t LLVMFuzzerCustomMutator(uint8_t* data, size_t size, size_t max_size,
                                          unsigned int seed) {
  std::minstd_rand random(seed);
  Input input = Parse(data, size);
  Mutate(input, random, max_size);
  const std::string out = Serialize(input);
  if (out.size() > max_size) return LLVMFuzzerMutate(data, size, max_size);
  std::memcpy(data, out.data(), out.size());
  return out.size();
}

extern "C" size_t LLVMFuzzerCustomCrossOver(const uint8_t* data1, size_t size1,
                                            const uint8_t* data2, size_t size2, uint8_t* out,
                                            size_t max_out_size, unsigned int seed) {
  std::minstd_rand random(seed);
  const Input first = Parse(data1, size1);
  const Input second = Parse(data2, size2);
  Input mixed;
  mixed.flags = random() % 2 == 0 ? first.flags : second.flags;
  for (int i = 0; i < kFileCount; ++i) {
    mixed.files[i] = random() % 2 == 0 ? first.files[i] : second.files[i];
  }
  std::string bytes = Serialize(mixed);
  if (bytes.size() > max_out_size) bytes = Serialize(first);
  if (bytes.size() > max_out_size) return 0;
  std::memcpy(out, bytes.data(), bytes.size());
  return bytes.size();
}
