#include "maintenance/restore.h"

#include <fcntl.h>
#include <soci/soci.h>
#include <soci/sqlite3/soci-sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "database_files.h"
#include "maintenance/failure.h"
#include "maintenance/place.h"
#include "maintenance/schema.h"
#include "maintenance/text.h"
#include "orvadevicedb/setup.h"

namespace orvatool {
namespace {

// SOCI's sqlite3 header puts SQLite's API in a namespace of its own.
namespace sq = sqlite_api;

// The database file's header starts with the magic text (its NUL included).
constexpr const char kSqliteMagic[] = "SQLite format 3";

// How much of a candidate file one read takes.
constexpr size_t kReadChunk = size_t{64} * 1024;

// Copies every page of `from` into `to` in one step: one read transaction on
// the source, one write transaction on the destination. Locks are waited for
// with the connections' busy handlers.
void CopyPages(Connection& from, Connection& to, const std::string& what) {
  sq::sqlite3_backup* backup = sq::sqlite3_backup_init(to.handle(), "main", from.handle(), "main");
  if (backup == nullptr) throw Failure(what + ": " + Escaped(sq::sqlite3_errmsg(to.handle())));
  const int step = sq::sqlite3_backup_step(backup, -1);
  const int finish = sq::sqlite3_backup_finish(backup);
  if (step != SQLITE_DONE || finish != SQLITE_OK) {
    // The error sits on the destination; a failed step's code may say more.
    const std::string message = finish != SQLITE_OK
                                    ? to.Explain(finish, sq::sqlite3_errmsg(to.handle()))
                                    : sq::sqlite3_errstr(step);
    throw Failure(what + ": " + Escaped(message));
  }
}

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
  if (st.st_size > kMaxDatabaseBytes) {
    throw Failure(Quoted(file) + " is " + std::to_string(st.st_size) + " bytes, more than the " +
                  std::to_string(kMaxDatabaseBytes) +
                  " a restore reads (a database of user records is far smaller)");
  }
  std::string content;
  content.reserve(static_cast<size_t>(st.st_size));
  char buffer[kReadChunk];
  for (;;) {
    const ssize_t n = read(in.get(), buffer, sizeof buffer);
    if (n > 0) {
      content.append(buffer, static_cast<size_t>(n));
      if (content.size() > static_cast<size_t>(kMaxDatabaseBytes)) {
        throw Failure(Quoted(file) + " grew past the " + std::to_string(kMaxDatabaseBytes) +
                      " bytes a restore reads while it was read");
      }
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      throw Failure("cannot read " + Quoted(file) + ": " + SystemError(errno));
    }
  }
  // A log or journal beside the file holds changes that its bytes alone lack.
  for (const auto& kept : ORVALoginService::internal::kCompanions) {
    if (!kept.holds_changes) continue;
    const std::string suffix = kept.suffix;
    struct stat companion {};
    if (fstatat(place.folder.get(), (place.name + suffix).c_str(), &companion,
                AT_SYMLINK_NOFOLLOW) != 0) {
      continue;
    }
    // Only a regular file of FILE's own can hold its changes: anything
    // else there is named for what it is, and never opened.
    if (S_ISLNK(companion.st_mode)) {
      throw Failure(Quoted(file + suffix) + ", beside " + Quoted(file) +
                    ", is a symbolic link; a restore reads no file beside one");
    }
    if (!S_ISREG(companion.st_mode)) {
      throw Failure(Quoted(file + suffix) + ", beside " + Quoted(file) +
                    ", is not a regular file; a restore reads no file beside one");
    }
    if (companion.st_size > 0) {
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

// Refuses a candidate whose schema is not exactly this build's: no trigger
// or view, the table "user" of the library's columns, and every object as
// the schema script makes it. Only the schema is read.
void CheckCandidateSchema(Connection& db, const std::string& name) {
  // Code in the file would run in every program that uses the database.
  const Rows code = db.Query(
      "SELECT \"type\", \"name\" FROM \"sqlite_master\" WHERE \"type\" IN ('trigger', 'view')",
      name + " is damaged: its schema cannot be read");
  if (!code.empty()) {
    throw Failure(name + " holds the " + code[0][0] + " " + Quoted(code[0][1]) + ", which " +
                  "the schema does not have");
  }
  const Rows table = db.Query("SELECT \"type\" FROM \"sqlite_master\" WHERE \"name\" = 'user'",
                              name + " is damaged: its schema cannot be read");
  const Rows columns = db.Query("SELECT \"name\", \"pk\" FROM pragma_table_info('user')",
                                name + " is damaged: its schema cannot be read");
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
  const std::string difference =
      SchemaDifference(db.Query(kSchemaQuery, name + " is damaged: its schema cannot be read"));
  if (!difference.empty()) throw Failure(name + " " + difference);
}

// Refuses a candidate without a schema version this build knows.
void CheckCandidateVersion(Connection& db, const std::string& name) {
  const Rows version =
      db.Query("SELECT typeof(\"value\"), \"value\" FROM \"config\" WHERE \"key\" = 'version'",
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
}

// Loads `content` into `db` (read-only) and checks it (CheckCandidate).
// Returns its number of records.
long long LoadCandidate(const std::string& file, const std::string& content, MemoryDatabase& db) {
  const std::string name = Quoted(file);
  if (content.size() < kHeaderSize ||
      std::memcmp(content.data(), kSqliteMagic, sizeof kSqliteMagic) != 0) {
    throw Failure(name + " is not a SQLite database");
  }
  // The file format's write and read versions: 1 for a rollback journal,
  // 2 for WAL mode. A file in WAL mode has its latest changes in a -wal
  // beside it, which a restore does not read (SQLite's own message for
  // such a file loaded into memory is only "unable to open database file").
  const unsigned char write_version = static_cast<unsigned char>(content[18]);
  const unsigned char read_version = static_cast<unsigned char>(content[19]);
  if (write_version == 2 || read_version == 2) {
    throw Failure(name +
                  " is refused: its header marks a database in WAL mode, whose latest changes "
                  "are in a -wal file that a restore does not read; a file that `orvadevicedb "
                  "backup` makes is taken");
  }
  if (write_version != 1 || read_version != 1) {
    throw Failure(name + " is refused: its header's file format versions (" +
                  std::to_string(write_version) + ", " + std::to_string(read_version) +
                  ") are not SQLite's (1, or 2 for WAL mode)");
  }
  std::string error;
  if (!db.Load(content, error)) throw Failure(name + " cannot be loaded: " + Escaped(error));
  return CheckCandidate(db, name);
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
                  " failed: " + RaisedText(error));
  }
  if (!done) throw Failure("setting up the database of " + Quoted(account) + " failed");
  return true;
}

}  // namespace

long long CheckCandidate(Connection& db, const std::string& name) {
  // The schema first: the integrity check evaluates the schema's CHECK
  // constraints and index expressions, code of the file's that only a
  // schema other than this build's can hold.
  CheckCandidateSchema(db, name);
  const std::string findings = IntegrityCheck(db, name + " is damaged");
  if (findings != "ok") {
    throw Failure(name + " is damaged (integrity check: " + Escaped(findings) + ")");
  }
  CheckCandidateVersion(db, name);
  const std::string difference = StorageDifference(db);
  if (!difference.empty()) throw Failure(name + " " + difference);
  return CountRecords(db, name + " cannot be read");
}

void CopyIntoLive(Connection& candidate, const std::string& name, LiveDatabase& live,
                  const std::string& account, const std::string& what) {
  const std::string page_size =
      candidate.Query("PRAGMA page_size", name + " cannot be read").at(0).at(0);
  const std::string live_page_size = live.Query("PRAGMA page_size", what).at(0).at(0);
  if (page_size != live_page_size) {
    throw Failure(name + " has pages of " + page_size + " bytes, the database of " +
                  Quoted(account) + " of " + live_page_size + "; the database is unchanged");
  }
  CopyPages(candidate, live, what);
}

RestoreCandidate::RestoreCandidate(const std::string& file) : file_(file) {
  const std::string content = ReadCandidate(Locate(file, false));
  bytes_ = content.size();
  records_ = LoadCandidate(file, content, database_);
}

bool RestoreInto(RestoreCandidate& candidate, const std::string& account,
                 const std::string& db_path) {
  const bool created = SetUpWhenMissing(account);
  OnLiveDatabase(account, db_path, [&] {
    LiveDatabase live(account, db_path, Access::kWrite);
    const std::string what = "restoring " + Quoted(candidate.file()) + " into the database of " +
                             Quoted(account) + " failed; the database is unchanged";
    CopyIntoLive(candidate.database(), Quoted(candidate.file()), live, account, what);
  });
  return created;
}

}  // namespace orvatool
