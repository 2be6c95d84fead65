/*
 * Builds a JSON report on one account's login database and answers whether a database has the
 * schema this build expects. CheckAccount works from the outside in: the account, its folder, the
 * database file and its companions, the content, then the schema script. Each step appends to one
 * Problems list, and the first entry becomes the return value. SQLite is opened only when the
 * database file is regular, not empty and drew no complaint from CheckFile. Both entry points open
 * it through OpenForReading, where ReadImmutable chooses between a locking read and one of the
 * main file alone.
 */
#include "check.h"

#include <fcntl.h>
#include <pwd.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include "fd.h"
#include "inspect.h"
#include "orvadbquery/session.h"
#include "orvadevicedb/setup.h"
#include "schema.h"
#include "text.h"

#ifndef LOGINSERVICE_SCHEMA_FILE
#error "LOGINSERVICE_SCHEMA_FILE must name the schema script"
#endif

namespace orvatool {
namespace {

// Collects the problems in the order they are found.
class Problems {
 public:
  void Add(const std::string& problem) { list_.append(problem); }
  const Json::Value& list() const { return list_; }
  std::string First() const { return list_.empty() ? "" : list_[0].asString(); }

 private:
  // Starting as an array makes an empty list print as [] instead of null.
  Json::Value list_{Json::arrayValue};
};

// Room for one entry of the account database.
constexpr std::size_t kPasswdBuffer = 16384;
// A read waits for a writer's lock as long as the library's sessions do.
constexpr int kBusyTimeoutMs = orvadbquery::Session::kBusyTimeoutSeconds * 1000;

// Gives null both when the lookup fails and when the uid has no entry: getpwuid_r returns 0 in the
// second case, so `found` has to be tested too.
Json::Value OwnerName(uid_t uid) {
  struct passwd entry {};
  struct passwd* found = nullptr;
  std::vector<char> buffer(kPasswdBuffer);
  if (getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) {
    return Json::Value();
  }
  // The name points into `buffer`, so it must be copied into the JSON value before the function
  // returns.
  return entry.pw_name;
}

// The member of the report that describes `path`, seen without following a
// link; `st` is filled when it exists.
Json::Value Describe(const std::string& path, struct stat& st, bool& exists) {
  Json::Value entry(Json::objectValue);
  entry["path"] = path;
  exists = lstat(path.c_str(), &st) == 0;
  entry["exists"] = exists;
  if (!exists) {
    // ENOENT is plain absence. Another error, such as a folder that may not be searched, also
    // leaves `exists` false, but the report then says why.
    if (errno != ENOENT) entry["error"] = std::strerror(errno);
    return entry;
  }
  entry["type"] = TypeText(st);
  entry["uid"] = static_cast<Json::UInt64>(st.st_uid);
  entry["gid"] = static_cast<Json::UInt64>(st.st_gid);
  entry["owner"] = OwnerName(st.st_uid);
  entry["mode"] = ModeText(st);
  entry["links"] = static_cast<Json::UInt64>(st.st_nlink);
  if (S_ISREG(st.st_mode)) entry["size"] = static_cast<Json::Int64>(st.st_size);
  return entry;
}

std::string FileUri(const std::string& path) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string uri = !path.empty() && path[0] == '/' ? "file://" : "file:";
  // The bytes must be unsigned: as a negative char, a byte above 0x7F would index outside kHex.
  // Byte 0xC3 gives 12 and 3, so "%C3".
  for (unsigned char c : path) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '.' || c == '_' || c == '~' || c == '/') {
      uri += static_cast<char>(c);
    } else {
      uri += '%';
      uri += kHex[c >> 4];
      uri += kHex[c & 0xF];
    }
  }
  return uri;
}

struct CloseDb {
  // The _v2 form accepts a connection with statements still open and ends it once they are
  // finalized.
  void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
struct FinalizeStatement {
  void operator()(sqlite3_stmt* statement) const { sqlite3_finalize(statement); }
};
using Db = std::unique_ptr<sqlite3, CloseDb>;
using Statement = std::unique_ptr<sqlite3_stmt, FinalizeStatement>;

// Runs `sql` and calls `row` for each row; false with `error` set when the
// statement failed.
template <typename Row>
bool Query(sqlite3* db, const char* sql, Row row, std::string& error) {
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v2(db, sql, -1, &raw, nullptr) != SQLITE_OK) {
    // The message belongs to the connection and may change with its next call, so it is copied at
    // once.
    error = sqlite3_errmsg(db);
    return false;
  }
  // Owned from here on, so the statement is finalized on each return and also when `row` throws.
  Statement statement(raw);
  int rc;
  while ((rc = sqlite3_step(statement.get())) == SQLITE_ROW) row(statement.get());
  // Rows are handed over as they arrive, so a failure half-way returns false after `row` has
  // already run. Callers must not take what was collected so far for a full answer.
  if (rc != SQLITE_DONE) {
    error = sqlite3_errmsg(db);
    return false;
  }
  return true;
}

// Opens the database for reading only; `immutable` for a WAL database
// without its -wal and -shm, so that SQLite makes neither. Symbolic links on
// the way are refused.
Db OpenForReading(const std::string& path, bool immutable, std::string& error) {
  sqlite3* raw = nullptr;
  // FileUri leaves no bare '?' in the path, so the one added here starts the query part.
  const std::string uri = FileUri(path) + (immutable ? "?immutable=1" : "?mode=ro");
  const int rc = sqlite3_open_v2(
      uri.c_str(), &raw, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI | SQLITE_OPEN_NOFOLLOW, nullptr);
  // SQLite usually hands out a connection even when the open fails, and it must be closed too, so
  // it is owned before `rc` is looked at.
  Db db(raw);
  if (rc != SQLITE_OK) {
    // Without a handle, as when memory for it ran out, only the code itself can be put into words.
    error = raw != nullptr ? sqlite3_errmsg(raw) : sqlite3_errstr(rc);
    return nullptr;
  }
  // The file is data from the account: no schema code runs with our rights.
  sqlite3_db_config(raw, SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
  sqlite3_db_config(raw, SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, nullptr);
  sqlite3_busy_timeout(raw, kBusyTimeoutMs);
  return db;
}

// The objects of the schema of `db`, as rows of kSchemaQuery; false with
// `error` set when they cannot be read.
bool ReadSchema(sqlite3* db, std::vector<std::vector<std::string>>& objects, std::string& error) {
  // Rows are appended to `objects`, so callers pass an empty vector, and one that a failed read
  // left partly filled must not be compared.
  return Query(
      db, kSchemaQuery,
      [&](sqlite3_stmt* s) {
        std::vector<std::string> row;
        for (int i = 0; i < sqlite3_column_count(s); ++i) {
          // An SQL NULL arrives as a null pointer, from which no std::string may be built; it is
          // kept as an empty string.
          const unsigned char* text = sqlite3_column_text(s, i);
          row.emplace_back(text != nullptr ? reinterpret_cast<const char*>(text) : "");
        }
        objects.push_back(std::move(row));
      },
      error);
}

// True when the file's header says it is in WAL mode (read and write
// versions 2, bytes 18 and 19).
bool HeaderSaysWal(const std::string& db_path) {
  // O_NONBLOCK keeps the open from hanging on a FIFO. A file that cannot be opened, or one shorter
  // than 20 bytes, counts as not WAL.
  Fd fd(open(db_path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  unsigned char header[20] = {};
  return fd.get() >= 0 && pread(fd.get(), header, sizeof header, 0) == sizeof header &&
         header[18] == 2 && header[19] == 2;
}

// Whether to read the file as immutable: only a WAL database without both
// companions, which a read-only connection could not open without making
// them. A rollback-journal database is read with its locks, so that a
// writer at work is waited for instead of being read half-way.
bool ReadImmutable(const std::string& db_path, bool wal_exists, bool shm_exists) {
  // The header is read only when a companion is missing. A WAL database with a -wal but no -shm is
  // read as immutable; with both present it is read with locks.
  return (!wal_exists || !shm_exists) && HeaderSaysWal(db_path);
}

// Opens the database as check does: reading its -wal only when a -shm is
// beside it.
Db OpenAsFound(const std::string& db_path, std::string& error) {
  struct stat st {};
  // Only whether lstat succeeds matters here. An entry of any type under that name counts as
  // present, and `st` is not looked at.
  const bool wal = lstat((db_path + "-wal").c_str(), &st) == 0;
  const bool shm = lstat((db_path + "-shm").c_str(), &st) == 0;
  return OpenForReading(db_path, ReadImmutable(db_path, wal, shm), error);
}

// The checks of one file of the database: a regular file with one name that
// belongs to the account.
void CheckFile(const char* what, const std::string& path, const struct stat& st,
               const Identity* account, Problems& problems) {
  // The tests form one chain, so a file adds at most one problem. `st` must come from lstat, or a
  // link would be judged by its target. The link test stands first because a link would fail the
  // regular-file test as well, with a vaguer message.
  if (S_ISLNK(st.st_mode)) {
    problems.Add(std::string(what) + " " + Quoted(path) + " is a symbolic link");
  } else if (!S_ISREG(st.st_mode)) {
    problems.Add(std::string(what) + " " + Quoted(path) + " is not a regular file");
  } else if (st.st_nlink != 1) {
    problems.Add(std::string(what) + " " + Quoted(path) + " has " + std::to_string(st.st_nlink) +
                 " hard links");
  } else if (account != nullptr && st.st_uid != account->uid) {
    // Reached only with a known account; for an unknown one the caller passes null and ownership
    // is not judged.
    problems.Add(std::string(what) + " " + Quoted(path) + " belongs to uid " +
                 std::to_string(st.st_uid) + ", not to " + account->description);
  }
}

}  // namespace

std::string CheckAccount(const std::string& account_name, Json::Value& report) {
  Problems problems;
  report = Json::Value(Json::objectValue);
  report["account"] = ToValidUtf8(account_name);

  Identity account;
  std::string why;
  // An unknown account does not end the check. The steps that need `account` test account_exists,
  // and the rest still run.
  const bool account_exists = LookUpAccount(account_name, account, why);
  report["account_exists"] = account_exists;
  if (account_exists) {
    report["uid"] = static_cast<Json::UInt64>(account.uid);
    report["gid"] = static_cast<Json::UInt64>(account.gid);
  } else {
    problems.Add(why);
  }

  std::string note;
  const std::string root = PreferenceRoot(&note);
  report["preference_root"] = root;
  if (!note.empty()) report["preference_root_note"] = note;
  const std::string folder = root + "/" + account_name;
  const std::string db_path = folder + "/loginservice.db";
  report["database"] = db_path;
  // The 1 is for the terminating NUL. With a buffer of 256 bytes, a path of 255 would pass and one
  // of 256 would be reported.
  if (folder.size() + 1 > kFolderBufferSize) {
    problems.Add("the preference folder path is longer than " +
                 std::to_string(kFolderBufferSize - 1) + " bytes");
  }

  struct stat st {};
  bool exists = false;
  // `st` and `exists` are used again for each database file below, so everything about the folder
  // must be settled before that loop.
  Json::Value folder_entry = Describe(folder, st, exists);
  if (!exists) {
    problems.Add("the preference folder " + Quoted(folder) + " does not exist");
  } else if (!S_ISDIR(st.st_mode)) {
    problems.Add("the preference folder " + Quoted(folder) + " is a " + TypeText(st) +
                 ", not a folder");
  } else if (account_exists) {
    folder_entry["account_can_enter"] = MayAccess(st, account, X_OK);
    // Permission bits do not show a read-only mount, so it is looked up separately and overrules
    // them for writing.
    const bool read_only = OnReadOnlyFileSystem(folder);
    if (read_only) folder_entry["read_only_file_system"] = true;
    // Making a file in a folder takes both write and search permission.
    folder_entry["account_can_write"] = MayAccess(st, account, W_OK | X_OK) && !read_only;
    if (st.st_uid != account.uid) {
      problems.Add("the preference folder " + Quoted(folder) + " belongs to uid " +
                   std::to_string(st.st_uid) + ", not to " + account.description);
    }
    const std::string blocked = ExplainFolders(db_path, account, true);
    if (!blocked.empty()) problems.Add(blocked);
  }
  // Assignment copies the entry, so it has to come after the members added above.
  report["folder"] = folder_entry;

  Json::Value files(Json::objectValue);
  bool database_usable = false;
  bool wal_exists = false;
  bool shm_exists = false;
  bool journal_exists = false;
  bool database_empty = false;
  std::size_t companions_from = 0;  // the first problem of the -wal, -shm and -journal
  struct File {
    const char* member;
    const char* suffix;
    const char* what;
    bool* exists;
  };
  // The database must stay first: its pass sets companions_from, which separates its problems from
  // those of the other three.
  const File kFiles[] = {{"database", "", "the database file", &database_usable},
                         {"wal", "-wal", "the -wal file", &wal_exists},
                         {"shm", "-shm", "the -shm file", &shm_exists},
                         {"journal", "-journal", "the -journal file", &journal_exists}};
  for (const File& file : kFiles) {
    const std::string path = db_path + file.suffix;
    files[file.member] = Describe(path, st, exists);
    if (!exists) {
      // Only the database itself has to exist; a missing -wal, -shm or -journal is a normal state.
      if (file.suffix[0] == '\0') {
        problems.Add("there is no database " + Quoted(path) + ": " + SetupHint(account_name));
      }
      continue;
    }
    const std::size_t before = problems.list().size();
    CheckFile(file.what, path, st, account_exists ? &account : nullptr, problems);
    *file.exists = true;
    if (file.suffix[0] != '\0') continue;
    // Replaces the plain "exists" stored through the pointer: the database is usable only if
    // CheckFile added nothing, which the unchanged count shows.
    database_usable = problems.list().size() == before && S_ISREG(st.st_mode);
    // SQLite opens a file of zero bytes as a valid empty database, so it is set aside here and
    // reported after the loop.
    database_empty = database_usable && st.st_size == 0;
    if (database_empty) database_usable = false;
    // If two problems are listed by now, this is 2; a -wal that is a link makes the list 3 long,
    // and 3 > 2 marks a companion problem.
    companions_from = problems.list().size();
  }
  if (database_empty) {
    // A setup that failed for a file beside it left it empty; it fails
    // again until that is mended.
    const bool companion_problem = problems.list().size() > companions_from;
    // Added after the loop so that a companion's problem comes earlier in the list, as "the
    // problem above" says.
    problems.Add("the database file " + Quoted(db_path) +
                 " is empty: " + (companion_problem ? "mend the problem above, then " : "") +
                 SetupHint(account_name));
  }
  report["files"] = files;

  // These three stay null in the report unless their query gives a value, so null differs from a
  // count of 0.
  Json::Value version;
  Json::Value integrity;
  Json::Value records;
  if (database_usable) {
    // If the header also says WAL, the open below is immutable and sees the main file alone, so
    // the version and record count may be older than the changes waiting in the -wal.
    if (wal_exists && !shm_exists) {
      report["wal_read"] = false;
      problems.Add(
          "the -wal file has no -shm beside it: its changes were not read (the next "
          "session of the library recovers them)");
    }
    std::string error;
    Db db = OpenForReading(db_path, ReadImmutable(db_path, wal_exists, shm_exists), error);
    if (db == nullptr) {
      problems.Add("cannot open the database: " + error);
    } else {
      integrity = Json::Value(Json::arrayValue);
      if (!Query(
              db.get(), "PRAGMA integrity_check",
              [&](sqlite3_stmt* s) {
                const unsigned char* text = sqlite3_column_text(s, 0);
                integrity.append(
                    ToValidUtf8(text != nullptr ? reinterpret_cast<const char*>(text) : ""));
              },
              error)) {
        problems.Add("integrity_check failed: " + error);
        // Drops rows gathered before the failure, so that a partial answer is not taken for a
        // finished check.
        integrity = Json::Value();
      } else if (integrity.size() != 1 || integrity[0].asString() != "ok") {
        problems.Add("integrity_check: " +
                     (integrity.empty() ? std::string("no answer") : integrity[0].asString()));
      }

      // Tells a missing row from one of the wrong type, since `version` stays null in both cases.
      // The text '3' sets `found` but no version, and so is reported as not a whole number.
      bool found = false;
      if (!Query(
              db.get(), "SELECT \"value\" FROM \"config\" WHERE \"key\" = 'version'",
              [&](sqlite3_stmt* s) {
                found = true;
                // The type is tested first because sqlite3_column_int64 would turn text such as
                // 'abc' into 0.
                if (sqlite3_column_type(s, 0) == SQLITE_INTEGER) {
                  version = static_cast<Json::Int64>(sqlite3_column_int64(s, 0));
                }
              },
              error)) {
        problems.Add("cannot read the version: " + error);
      } else if (version.isNull()) {
        // A version that differs either way, older or newer, is a problem; this order makes sure
        // asInt64 is called only on a stored number.
        problems.Add(found ? "the stored version is not a whole number"
                           : "no version stored: " + SetupHint(account_name));
      } else if (version.asInt64() != ORVALoginService::DBSetupHandler::kNewestDBVersion) {
        problems.Add("the stored version is " + std::to_string(version.asInt64()) +
                     "; this build knows version " +
                     std::to_string(ORVALoginService::DBSetupHandler::kNewestDBVersion));
      }

      // Runs whatever the queries before it gave, so one failure does not hide what the others can
      // tell.
      if (!Query(
              db.get(), "SELECT count(*) FROM \"user\"",
              [&](sqlite3_stmt* s) {
                records = static_cast<Json::Int64>(sqlite3_column_int64(s, 0));
              },
              error)) {
        problems.Add("cannot count the records: " + error);
      }

      std::vector<std::vector<std::string>> objects;
      if (!ReadSchema(db.get(), objects, error)) {
        problems.Add("cannot read the schema: " + error);
      } else {
        const std::string difference = SchemaDifference(objects);
        if (!difference.empty()) problems.Add("the database " + difference);
      }
    }
  }
  report["version"] = version;
  report["integrity_check"] = integrity;
  report["records"] = records;

  Json::Value schema(Json::objectValue);
  schema["path"] = LOGINSERVICE_SCHEMA_FILE;
  // Opening the script tests the real right to read it, and fstat on the descriptor judges the
  // very file that was opened. O_NONBLOCK keeps a FIFO there from blocking the check.
  const int script = open(LOGINSERVICE_SCHEMA_FILE, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  struct stat script_st {};
  const bool readable = script >= 0 && fstat(script, &script_st) == 0 && S_ISREG(script_st.st_mode);
  if (script >= 0) close(script);
  schema["readable"] = readable;
  if (!readable) {
    problems.Add("the schema script " + Quoted(LOGINSERVICE_SCHEMA_FILE) +
                 " cannot be read (setup needs it to create a database)");
  }
  report["schema_script"] = schema;

  report["problems"] = problems.list();
  report["sound"] = problems.list().empty();
  // The order of the steps decides which problem this is: an unknown account comes before whatever
  // is found in its folder or database.
  return problems.First();
}

// The && order matters: the schema is read only from an open database and compared only when it
// was read in full. The text in `error` is dropped, so the caller cannot tell a failed read from a
// different schema.
bool HasThisBuildsSchema(const std::string& db_path) {
  std::string error;
  Db db = OpenAsFound(db_path, error);
  std::vector<std::vector<std::string>> objects;
  return db != nullptr && ReadSchema(db.get(), objects, error) && SchemaDifference(objects).empty();
}

}  // namespace orvatool
