#include "backup.h"

#include <fcntl.h>
#include <json/json.h>
#include <soci/soci.h>
#include <soci/sqlite3/soci-sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "act_as_account.h"
#include "fd.h"
#include "orvadbquery/session.h"
#include "orvadevicedb/setup.h"
#include "schema.h"
#include "text.h"

namespace orvatool {
namespace {

// SOCI's sqlite3 header puts SQLite's API in a namespace of its own.
namespace sq = sqlite_api;

// The database file's header: it starts with the magic text (its NUL
// included); bytes 18 and 19 say which journal writes and reads need, 1 for
// a rollback journal and 2 for a write-ahead log.
constexpr const char kSqliteMagic[] = "SQLite format 3";
constexpr size_t kHeaderSize = 100;
constexpr size_t kWriteVersionAt = 18;
constexpr size_t kReadVersionAt = 19;
constexpr unsigned char kRollbackJournal = 1;
constexpr unsigned char kWriteAheadLog = 2;

// SQLite's integrity check, up to the first ten findings.
constexpr const char kIntegrityCheck[] = "PRAGMA integrity_check(10)";

// How much of a candidate file one read takes.
constexpr size_t kReadChunk = 64 * 1024;
// The largest file a restore reads into memory (it is checked whole there).
constexpr off_t kMaxCandidateBytes = off_t{1} << 30;

std::string SystemError(int error) { return std::strerror(error); }

// A private in-memory database.
class MemoryDatabase {
 public:
  MemoryDatabase() {
    if (sq::sqlite3_open_v2(":memory:", &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE,
                            nullptr) != SQLITE_OK) {
      const std::string error = db_ != nullptr ? sq::sqlite3_errmsg(db_) : "out of memory";
      throw Failure("cannot open an in-memory database: " + error);
    }
  }
  ~MemoryDatabase() { sq::sqlite3_close_v2(db_); }
  MemoryDatabase(const MemoryDatabase&) = delete;
  MemoryDatabase& operator=(const MemoryDatabase&) = delete;
  sq::sqlite3* get() const { return db_; }

 private:
  sq::sqlite3* db_ = nullptr;
};

// Every row of `sql` on `db`, each column as text (NULL as ""). Raises with
// `what` and SQLite's message when the statement fails.
std::vector<std::vector<std::string>> Rows(sq::sqlite3* db, const char* sql,
                                           const std::string& what) {
  sq::sqlite3_stmt* statement = nullptr;
  int rc = sq::sqlite3_prepare_v2(db, sql, -1, &statement, nullptr);
  std::vector<std::vector<std::string>> rows;
  while (rc == SQLITE_OK || rc == SQLITE_ROW) {
    rc = sq::sqlite3_step(statement);
    if (rc != SQLITE_ROW) break;
    std::vector<std::string> row;
    for (int i = 0; i < sq::sqlite3_column_count(statement); ++i) {
      const unsigned char* text = sq::sqlite3_column_text(statement, i);
      row.emplace_back(text != nullptr ? reinterpret_cast<const char*>(text) : "");
    }
    rows.push_back(std::move(row));
  }
  sq::sqlite3_finalize(statement);
  if (rc != SQLITE_DONE) throw Failure(what + ": " + Escaped(sq::sqlite3_errmsg(db)));
  return rows;
}

long long CountRecords(sq::sqlite3* db, const std::string& what) {
  return std::stoll(Rows(db, "SELECT count(*) FROM \"user\"", what).at(0).at(0));
}

// "ok", or SQLite's findings (the first few), joined by "; ".
std::string IntegrityCheck(sq::sqlite3* db, const std::string& what) {
  std::string findings;
  for (const std::vector<std::string>& row : Rows(db, kIntegrityCheck, what)) {
    findings += (findings.empty() ? "" : "; ") + row.at(0);
  }
  return findings;
}

// The account's live database through the query library's safe open.
std::unique_ptr<orvadbquery::Session> OpenLive(const std::string& account,
                                               const std::string& db_path) {
  try {
    return orvadbquery::Session::SQLite("\"" + db_path + "\"");
  } catch (const soci::soci_error& error) {
    throw Failure("cannot open the database of " + Quoted(account) + ": " + Escaped(error.what()));
  }
}

sq::sqlite3* Handle(orvadbquery::Session& session) {
  return static_cast<soci::sqlite3_session_backend*>(session.soci_session().get_backend())->conn_;
}

// Copies every page of `from` into `to` in one step: one read transaction on
// the source, one write transaction on the destination. Locks are waited for
// with the connections' busy handlers.
void CopyPages(sq::sqlite3* from, sq::sqlite3* to, const std::string& what) {
  sq::sqlite3_backup* backup = sq::sqlite3_backup_init(to, "main", from, "main");
  if (backup == nullptr) throw Failure(what + ": " + Escaped(sq::sqlite3_errmsg(to)));
  const int step = sq::sqlite3_backup_step(backup, -1);
  const int finish = sq::sqlite3_backup_finish(backup);
  if (step != SQLITE_DONE || finish != SQLITE_OK) {
    // The error sits on the destination; a failed step's code may say more.
    const std::string message =
        finish != SQLITE_OK ? sq::sqlite3_errmsg(to) : sq::sqlite3_errstr(step);
    throw Failure(what + ": " + Escaped(message));
  }
}

// Marks a database image as one without a write-ahead log: an in-memory
// image has none, and a copy kept in a file must open where no -wal and
// -shm can be made (read-only media).
void MarkRollbackJournal(unsigned char* image, size_t size) {
  if (size >= kHeaderSize && image[kWriteVersionAt] == kWriteAheadLog &&
      image[kReadVersionAt] == kWriteAheadLog) {
    image[kWriteVersionAt] = image[kReadVersionAt] = kRollbackJournal;
  }
}

// --- backup ---

struct Copy {
  std::string image;
  long long records = 0;
};

// A consistent copy of the live database, taken in one read transaction
// while others keep writing.
Copy CopyLive(const std::string& account, const std::string& db_path) {
  const std::string what = "copying the database of " + Quoted(account) + " failed";
  Copy copy;
  MemoryDatabase memory;
  {
    ActAsAccount as_account(account, db_path);
    std::unique_ptr<orvadbquery::Session> session = OpenLive(account, db_path);
    sq::sqlite3* live = Handle(*session);
    CopyPages(live, memory.get(), what);
  }
  copy.records = CountRecords(memory.get(), what);
  const std::string findings = IntegrityCheck(memory.get(), what);
  if (findings != "ok") {
    throw Failure("the database of " + Quoted(account) +
                  " is damaged (integrity check: " + Escaped(findings) + "); nothing was written");
  }
  sq::sqlite3_int64 size = 0;
  unsigned char* image = sq::sqlite3_serialize(memory.get(), "main", &size, 0);
  if (image == nullptr) throw Failure(what + ": out of memory");
  MarkRollbackJournal(image, static_cast<size_t>(size));
  copy.image.assign(reinterpret_cast<const char*>(image), static_cast<size_t>(size));
  sq::sqlite3_free(image);
  return copy;
}

// --- FILE ---

// Where FILE is: its folder, opened without following a symbolic link at any
// folder on the way, and its last name. Everything done with FILE is done
// through the folder's descriptor, so that no link planted on the way (by
// whoever may write in a folder of it) sends root's copy or read elsewhere.
struct Place {
  Fd folder;
  std::string name;  // the last name, never empty, "." or ".."
  std::string file;  // FILE as given, for messages
};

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
  for (std::string::size_type at = 0; at < folders_end;) {
    std::string::size_type end = file.find('/', at);
    if (end > folders_end) end = folders_end;
    const std::string component = file.substr(at, end - at);
    at = end + 1;
    if (component.empty() || component == ".") continue;
    Fd next(openat(folder.get(), component.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (next.get() < 0) {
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
    folder = std::move(next);
  }
  if (to_write) {
    Fd readable(openat(folder.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (readable.get() < 0) {
      throw Failure("cannot use " + Quoted(file) +
                    ": cannot open its folder: " + SystemError(errno));
    }
    folder = std::move(readable);
  }
  return Place{std::move(folder), name, file};
}

// The device and inode of each file of the live database that is there.
struct LiveFile {
  const char* what;
  dev_t device;
  ino_t inode;
};
// The live database's files, by the suffix of their names.
constexpr struct {
  const char* suffix;
  const char* what;
} kLiveFiles[] = {{"", "the database"},
                  {"-wal", "the -wal file of the database"},
                  {"-shm", "the -shm file of the database"},
                  {"-journal", "the -journal file of the database"}};

std::vector<LiveFile> LiveFiles(const std::string& db_path) {
  std::vector<LiveFile> files;
  for (const auto& file : kLiveFiles) {
    struct stat st {};
    if (lstat((db_path + file.suffix).c_str(), &st) == 0) {
      files.push_back({file.what, st.st_dev, st.st_ino});
    }
  }
  return files;
}

// Refuses a FILE whose companions SQLite would read with it: a -wal or
// -journal holds changes that SQLite would apply to the copy (it would read
// as another database), and a -shm says that a program has that database
// open. This also keeps a backup off any other live database.
void CheckCompanions(const Place& place) {
  for (const char* suffix : {"-wal", "-shm", "-journal"}) {
    struct stat st {};
    if (fstatat(place.folder.get(), (place.name + suffix).c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
      throw Failure(Quoted(place.file + suffix) + " is there: " + Quoted(place.file) +
                    " is, or was, a database in use, and SQLite would read that file with the "
                    "copy; a backup goes to a name without one");
    }
  }
}

// Refuses the names of the live database's files in its own folder, whether
// the files are there or not: a -wal or -journal written there would be read
// by every program that opens the database.
void CheckNotLiveName(const Place& place, const std::string& db_path, const std::string& account) {
  const std::string::size_type slash = db_path.rfind('/');
  const std::string folder = slash == std::string::npos ? "." : db_path.substr(0, slash + 1);
  const std::string base = db_path.substr(slash == std::string::npos ? 0 : slash + 1);
  struct stat live_folder {};
  struct stat target_folder {};
  if (stat(folder.c_str(), &live_folder) != 0 || fstat(place.folder.get(), &target_folder) != 0 ||
      live_folder.st_dev != target_folder.st_dev || live_folder.st_ino != target_folder.st_ino) {
    return;
  }
  for (const auto& file : kLiveFiles) {
    if (place.name == base + file.suffix) {
      throw Failure(Quoted(place.file) + " is " + file.what + " of " + Quoted(account) +
                    "; a backup never replaces it");
    }
  }
}

// Refuses a symbolic link or anything but a regular file at `place`, a file
// of the live database (by device and inode, whatever its name), and an
// existing file unless `force`.
void CheckTarget(const Place& place, bool force, const std::vector<LiveFile>& live,
                 const std::string& account) {
  CheckCompanions(place);
  struct stat st {};
  if (fstatat(place.folder.get(), place.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return;
    throw Failure("cannot use " + Quoted(place.file) + ": " + SystemError(errno));
  }
  if (S_ISLNK(st.st_mode)) throw Failure(Quoted(place.file) + " is a symbolic link");
  for (const LiveFile& file : live) {
    if (file.device == st.st_dev && file.inode == st.st_ino) {
      throw Failure(Quoted(place.file) + " is " + file.what + " of " + Quoted(account) +
                    "; a backup never replaces it");
    }
  }
  if (!S_ISREG(st.st_mode)) throw Failure(Quoted(place.file) + " is not a regular file");
  if (!force) throw Failure(Quoted(place.file) + " exists; add --force to replace it");
}

void WriteAll(int fd, const std::string& data, const std::string& what) {
  size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw Failure(what + ": " + SystemError(errno));
    done += static_cast<size_t>(n);
  }
}

// Gives `from` the name `to` in `folder` unless `to` exists (then false,
// errno EEXIST). A file system without RENAME_NOREPLACE gets a hard link
// and an unlink.
bool RenameWithoutReplacing(int folder, const std::string& from, const std::string& to) {
  if (renameat2(folder, from.c_str(), folder, to.c_str(), RENAME_NOREPLACE) == 0) return true;
  if (errno != EINVAL && errno != ENOSYS) return false;
  if (linkat(folder, from.c_str(), folder, to.c_str(), 0) != 0) return false;
  unlinkat(folder, from.c_str(), 0);
  return true;
}

// Creates a new file ".NAME.XXXXXX" in `place`'s folder, exclusively (never
// through a link), mode 0600; returns its descriptor and sets `temporary`.
Fd CreateTemporary(const Place& place, std::string& temporary) {
  static const char kLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  constexpr int kAttempts = 100;
  constexpr int kRandomLetters = 6;
  std::random_device random;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    temporary = "." + place.name + ".";
    for (int i = 0; i < kRandomLetters; ++i) {
      temporary += kLetters[random() % (sizeof kLetters - 1)];
    }
    Fd fd(openat(place.folder.get(), temporary.c_str(),
                 O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (fd.get() >= 0) return fd;
    if (errno != EEXIST) break;
  }
  throw Failure("cannot create a file beside " + Quoted(place.file) + ": " + SystemError(errno));
}

// Writes `data` to a new temporary file beside FILE, syncs it, renames it
// into place (over an existing regular file only when `force`) and syncs the
// folder. The temporary file is removed when any step fails.
void WriteInPlace(const Place& place, const std::string& data, bool force,
                  const std::vector<LiveFile>& live, const std::string& account) {
  std::string name;
  Fd out = CreateTemporary(place, name);
  const std::string slash = place.file.rfind('/') == std::string::npos
                                ? ""
                                : place.file.substr(0, place.file.rfind('/') + 1);
  const std::string temporary = slash + name;
  const std::string what = "writing " + Quoted(temporary) + " failed";
  const int folder = place.folder.get();
  try {
    WriteAll(out.get(), data, what);
    if (fsync(out.get()) != 0 || !out.Close()) throw Failure(what + ": " + SystemError(errno));
    CheckCompanions(place);  // again, just before the name changes
    if (force) {
      CheckTarget(place, true, live, account);
      if (renameat(folder, name.c_str(), folder, place.name.c_str()) != 0) {
        throw Failure("renaming " + Quoted(temporary) + " to " + Quoted(place.file) +
                      " failed: " + SystemError(errno));
      }
    } else if (!RenameWithoutReplacing(folder, name, place.name)) {
      if (errno == EEXIST) CheckTarget(place, false, live, account);
      throw Failure("renaming " + Quoted(temporary) + " to " + Quoted(place.file) +
                    " failed: " + SystemError(errno));
    }
  } catch (...) {
    unlinkat(folder, name.c_str(), 0);
    throw;
  }
  if (fsync(folder) != 0) {
    throw Failure("syncing the folder of " + Quoted(place.file) + " failed: " + SystemError(errno));
  }
}

// --- restore ---

// Reads `file` whole through one descriptor: never through a symbolic link,
// and only a regular file (O_NONBLOCK keeps a FIFO from waiting for a
// writer).
std::string ReadCandidate(const Place& place) {
  const std::string& file = place.file;
  Fd in(openat(place.folder.get(), place.name.c_str(),
               O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (in.get() < 0) {
    if (errno == ELOOP) throw Failure(Quoted(file) + " is a symbolic link");
    throw Failure("cannot open " + Quoted(file) + ": " + SystemError(errno));
  }
  struct stat st {};
  if (fstat(in.get(), &st) != 0) {
    throw Failure("cannot read " + Quoted(file) + ": " + SystemError(errno));
  }
  if (!S_ISREG(st.st_mode)) throw Failure(Quoted(file) + " is not a regular file");
  if (st.st_size > kMaxCandidateBytes) {
    throw Failure(Quoted(file) + " is " + std::to_string(st.st_size) + " bytes, more than the " +
                  std::to_string(kMaxCandidateBytes) +
                  " a restore reads (a database of user records is far smaller)");
  }
  std::string content;
  content.reserve(static_cast<size_t>(st.st_size));
  char buffer[kReadChunk];
  for (;;) {
    const ssize_t n = read(in.get(), buffer, sizeof buffer);
    if (n > 0) {
      content.append(buffer, static_cast<size_t>(n));
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      throw Failure("cannot read " + Quoted(file) + ": " + SystemError(errno));
    }
  }
  // A log or journal beside the file holds changes that its bytes alone lack.
  for (const char* suffix : {"-wal", "-journal"}) {
    struct stat companion {};
    if (fstatat(place.folder.get(), (place.name + suffix).c_str(), &companion,
                AT_SYMLINK_NOFOLLOW) == 0 &&
        companion.st_size > 0) {
      throw Failure(Quoted(file) + " has changes in " + Quoted(file + suffix) +
                    " that are not in the file itself; open it with sqlite3 once to fold them in");
    }
  }
  return content;
}

std::string Lowercase(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

// Loads `content` into `memory` (read-only) and checks that it is a database
// of this build's schema. Returns its number of records.
long long LoadCandidate(const std::string& file, const std::string& content,
                        const MemoryDatabase& memory) {
  const std::string name = Quoted(file);
  if (content.size() < kHeaderSize ||
      std::memcmp(content.data(), kSqliteMagic, sizeof kSqliteMagic) != 0) {
    throw Failure(name + " is not a SQLite database");
  }
  sq::sqlite3* db = memory.get();
  // The file is outside input: its schema runs nothing with side effects, and
  // nothing here can change it.
  sq::sqlite3_db_config(db, SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
  sq::sqlite3_db_config(db, SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, nullptr);
  sq::sqlite3_db_config(db, SQLITE_DBCONFIG_DQS_DML, 0, nullptr);
  sq::sqlite3_db_config(db, SQLITE_DBCONFIG_DQS_DDL, 0, nullptr);
  auto* image = static_cast<unsigned char*>(sq::sqlite3_malloc64(content.size()));
  if (image == nullptr) throw Failure(name + " does not fit in memory");
  std::memcpy(image, content.data(), content.size());
  MarkRollbackJournal(image, content.size());
  const auto size = static_cast<sq::sqlite3_int64>(content.size());
  if (sq::sqlite3_deserialize(db, "main", image, size, size,
                              SQLITE_DESERIALIZE_FREEONCLOSE | SQLITE_DESERIALIZE_READONLY) !=
      SQLITE_OK) {
    throw Failure(name + " cannot be loaded: " + Escaped(sq::sqlite3_errmsg(db)));
  }

  const std::string findings = IntegrityCheck(db, name + " is damaged");
  if (findings != "ok") {
    throw Failure(name + " is damaged (integrity check: " + Escaped(findings) + ")");
  }

  const auto version = Rows(db,
                            "SELECT typeof(\"value\"), \"value\" FROM \"config\" "
                            "WHERE \"key\" = 'version'",
                            name + " has no schema version");
  const std::int32_t newest = ORVALoginService::DBSetupHandler::kNewestDBVersion;
  if (version.size() != 1 || version[0][0] != "integer") {
    throw Failure(name + " has no schema version");
  }
  const long long stored = std::stoll(version[0][1]);
  if (stored < 1 || stored > newest) {
    throw Failure(name + " has schema version " + version[0][1] + "; this build knows 1 to " +
                  std::to_string(newest));
  }

  // Code in the file would run in every program that uses the database.
  const auto code = Rows(db,
                         "SELECT \"type\", \"name\" FROM \"sqlite_master\" "
                         "WHERE \"type\" IN ('trigger', 'view')",
                         name + " cannot be read");
  if (!code.empty()) {
    throw Failure(name + " holds the " + code[0][0] + " " + Quoted(code[0][1]) + ", which " +
                  "the schema does not have");
  }
  const auto table = Rows(db, "SELECT \"type\" FROM \"sqlite_master\" WHERE \"name\" = 'user'",
                          name + " cannot be read");
  const auto columns =
      Rows(db, "SELECT \"name\", \"pk\" FROM pragma_table_info('user')", name + " cannot be read");
  std::map<std::string, std::string> found;
  for (const std::vector<std::string>& column : columns) found[Lowercase(column[0])] = column[1];
  const std::map<std::string, std::string> expected = {
      {"id", "1"}, {"name", "0"}, {"device", "0"}, {"ctime", "0"}, {"mtime", "0"}};
  if (table.size() != 1 || table[0][0] != "table" || found != expected) {
    throw Failure(name +
                  " has no table \"user\" of the columns id (its primary key), name, device, "
                  "ctime and mtime");
  }
  // Every object as this build makes it, and no other: what a restore
  // copies is the whole file, and the library and the tool rely on each
  // column's type, key and constraints.
  const std::string difference = SchemaDifference(Rows(db, kSchemaQuery, name + " cannot be read"));
  if (!difference.empty()) throw Failure(name + " " + difference);
  return CountRecords(db, name + " cannot be read");
}

// Sets up the account's database, as the library does, when there is none
// yet; true when it did. An existing one is left to the copy alone: setting
// it up would take its lock once more, and could change it before the copy
// is known to succeed.
bool SetUpWhenMissing(const std::string& account) {
  ORVALoginService::DBSetupHandler setup(account);
  if (setup.DoesDBExist()) return false;
  bool done = false;
  try {
    done = setup.SetupDB();
  } catch (const std::exception& error) {
    throw Failure("setting up the database of " + Quoted(account) +
                  " failed: " + Escaped(error.what()));
  }
  if (!done) throw Failure("setting up the database of " + Quoted(account) + " failed");
  return true;
}

// Writes the report at once, so that a failure to write it is the command's.
// The work is done by then: `done` says so ("backed up into 'FILE'") in the
// line about the failure.
int Report(const Json::Value& report, bool pretty, const std::string& done) {
  const std::string text = ReportText(report, pretty);
  std::fflush(stdout);
  try {
    WriteAll(STDOUT_FILENO, text, "writing the report to standard output failed");
  } catch (const Failure& failure) {
    return Fail(done + "; only its report is missing: " + failure.what());
  }
  return kOk;
}

// Runs `work`, which touches the account's live database; its failure
// names what keeps the database from being used, when the tool sees it (a
// link, a hard link or a special file at the -wal or -shm, where SQLite says
// only "unable to open database file").
template <typename Work>
auto OnLiveDatabase(const Call& call, Work work) -> decltype(work()) {
  try {
    return work();
  } catch (const Failure& failure) {
    const std::string blocked = call.ExplainDatabase();
    if (blocked.empty()) throw;
    throw Failure(std::string(failure.what()) + " (" + blocked + ")");
  }
}

}  // namespace

int Backup(Call& call) {
  const std::string& account = call.account();
  const std::string& file = call.argument(2);
  const bool force = call.options().force;
  const Place place = Locate(file, true);
  const std::vector<LiveFile> live = LiveFiles(call.db_path());
  CheckNotLiveName(place, call.db_path(), account);
  CheckTarget(place, force, live, account);
  const Copy copy = OnLiveDatabase(call, [&] { return CopyLive(account, call.db_path()); });
  // Outside the account's scope: the copy is the caller's.
  WriteInPlace(place, copy.image, force, live, account);
  Json::Value report;
  report["backup"] = file;
  report["account"] = account;
  report["database"] = call.db_path();
  report["records"] = static_cast<Json::Int64>(copy.records);
  report["bytes"] = static_cast<Json::UInt64>(copy.image.size());
  return Report(report, call.options().pretty,
                "the database of " + Quoted(account) + " was backed up into " + Quoted(file));
}

int Restore(Call& call) {
  const std::string& account = call.account();
  const std::string& file = call.argument(2);
  // Read and checked before anything of the account's is touched.
  const std::string content = ReadCandidate(Locate(file, false));
  MemoryDatabase candidate;
  const long long records = LoadCandidate(file, content, candidate);

  if (!call.ResolvePath()) return kFailed;
  const std::string& db_path = call.db_path();
  const bool created = SetUpWhenMissing(account);
  OnLiveDatabase(call, [&] {
    ActAsAccount as_account(account, db_path);
    std::unique_ptr<orvadbquery::Session> session = OpenLive(account, db_path);
    sq::sqlite3* live = Handle(*session);
    const std::string what = "restoring " + Quoted(file) + " into the database of " +
                             Quoted(account) + " failed; the database is unchanged";
    const std::string page_size =
        Rows(candidate.get(), "PRAGMA page_size", Quoted(file) + " cannot be read").at(0).at(0);
    const std::string live_page_size = Rows(live, "PRAGMA page_size", what).at(0).at(0);
    if (page_size != live_page_size) {
      throw Failure(Quoted(file) + " has pages of " + page_size + " bytes, the database of " +
                    Quoted(account) + " of " + live_page_size + "; the database is unchanged");
    }
    // In place, in one transaction: a session already waiting for the
    // database's lock then writes into the restored database, not into a
    // file that a rename took the name from.
    CopyPages(candidate.get(), live, what);
  });
  Json::Value report;
  report["restore"] = file;
  report["account"] = account;
  report["database"] = db_path;
  report["records"] = static_cast<Json::Int64>(records);
  report["bytes"] = static_cast<Json::UInt64>(content.size());
  report["created"] = created;
  return Report(report, call.options().pretty,
                Quoted(file) + " was restored into the database of " + Quoted(account));
}

}  // namespace orvatool
