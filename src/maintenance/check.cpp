#include "maintenance/check.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include "maintenance/database.h"
#include "maintenance/failure.h"
#include "maintenance/fd.h"
#include "maintenance/inspect.h"
#include "maintenance/recover.h"
#include "maintenance/schema.h"
#include "maintenance/text.h"
#include "orvadevicedb/setup.h"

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
  Json::ArrayIndex size() const { return list_.size(); }
  std::string First() const { return list_.empty() ? "" : list_[0].asString(); }

 private:
  Json::Value list_{Json::arrayValue};
};

// What check has found so far, handed from each step to the next.
struct Inspection {
  Inspection(const std::string& name, Json::Value& into) : account_name(name), report(into) {}

  const std::string account_name;
  Json::Value& report;
  Problems problems;
  Identity account;
  bool account_exists = false;
  std::string folder;
  std::string db_path;
  // The folder is there, and is the account's own: its files may be opened.
  bool folder_sound = false;
  // The database and the files beside it passed their checks: the database
  // is opened only then.
  bool files_sound = false;
  bool wal_exists = false;
  bool shm_exists = false;
  // SQLite's integrity check failed, or could not run.
  bool damaged = false;
  // The schema reads and is this build's: recover can save its records.
  bool recoverable = false;
};

// Room for one entry of the account database.
constexpr std::size_t kPasswdBuffer = 16384;

Json::Value OwnerName(uid_t uid) {
  struct passwd entry {};
  struct passwd* found = nullptr;
  std::vector<char> buffer(kPasswdBuffer);
  if (getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) {
    return Json::Value();
  }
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

// The problem with one file of the database, or "": a regular file with
// one name that belongs to the account.
std::string FileProblem(const char* what, const std::string& path, const struct stat& st,
                        const Identity* account) {
  const std::string file = std::string(what) + " " + Quoted(path);
  if (S_ISLNK(st.st_mode)) return file + " is a symbolic link";
  if (!S_ISREG(st.st_mode)) return file + " is not a regular file";
  if (st.st_nlink != 1) return file + " has " + std::to_string(st.st_nlink) + " hard links";
  if (account != nullptr && st.st_uid != account->uid) {
    return file + " belongs to uid " + std::to_string(st.st_uid) + ", not to " +
           account->description;
  }
  return "";
}

// --- The steps ---

// The account, in the host's account database.
void CheckAccountEntry(Inspection& in) {
  in.report["account"] = ToValidUtf8(in.account_name);
  std::string why;
  in.account_exists = LookUpAccount(in.account_name, in.account, why);
  in.report["account_exists"] = in.account_exists;
  if (in.account_exists) {
    in.report["uid"] = static_cast<Json::UInt64>(in.account.uid);
    in.report["gid"] = static_cast<Json::UInt64>(in.account.gid);
  } else {
    in.problems.Add(why);
  }
}

// The preference root and the account's folder in it, and the folders on
// the way to it.
void CheckFolder(Inspection& in) {
  std::string note;
  const std::string root = PreferenceRoot(&note);
  in.report["preference_root"] = root;
  if (!note.empty()) in.report["preference_root_note"] = note;
  in.folder = root + "/" + in.account_name;
  in.db_path = in.folder + "/loginservice.db";
  in.report["database"] = in.db_path;
  if (in.folder.size() + 1 > kFolderBufferSize) {
    in.problems.Add("the preference folder path is longer than " +
                    std::to_string(kFolderBufferSize - 1) + " bytes");
  }

  struct stat st {};
  bool exists = false;
  Json::Value entry = Describe(in.folder, st, exists);
  const std::string shown = "the preference folder " + Quoted(in.folder);
  if (!exists) {
    in.problems.Add(shown + " does not exist");
  } else if (!S_ISDIR(st.st_mode)) {
    in.problems.Add(shown + " is a " + TypeText(st) + ", not a folder");
  } else if (in.account_exists) {
    entry["account_can_enter"] = MayAccess(st, in.account, X_OK);
    const bool read_only = OnReadOnlyFileSystem(in.folder);
    if (read_only) entry["read_only_file_system"] = true;
    entry["account_can_write"] = MayAccess(st, in.account, W_OK | X_OK) && !read_only;
    in.folder_sound = st.st_uid == in.account.uid;
    if (!in.folder_sound) {
      in.problems.Add(shown + " belongs to uid " + std::to_string(st.st_uid) + ", not to " +
                      in.account.description);
    }
    const std::string blocked = ExplainFolders(in.db_path, in.account, true);
    if (!blocked.empty()) in.problems.Add(blocked);
  }
  in.report["folder"] = entry;
}

// The database file and its -wal, -shm and -journal: regular files with
// one name each, the account's.
// True when SQLite would take the rollback journal at `path` for a hot one:
// its first byte is not zero (a journal that ended is deleted, emptied or
// has its header zeroed). Such a journal is played back at the next open
// that may write, whatever its header holds: even one without the journal's
// magic may name a super-journal, which SQLite then goes on to open. Read
// without waiting and never through a symbolic link.
bool HoldsATransaction(const std::string& path) {
  Fd fd(open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  char first = 0;
  return fd.get() >= 0 && pread(fd.get(), &first, 1, 0) == 1 && first != 0;
}

void CheckFiles(Inspection& in) {
  struct File {
    const char* member;
    const char* suffix;
    const char* what;
    bool* exists;
  };
  bool database_exists = false;
  bool journal_exists = false;
  const File files[] = {{"database", "", "the database file", &database_exists},
                        {"wal", "-wal", "the -wal file", &in.wal_exists},
                        {"shm", "-shm", "the -shm file", &in.shm_exists},
                        {"journal", "-journal", "the -journal file", &journal_exists}};
  Json::Value entries(Json::objectValue);
  const Identity* account = in.account_exists ? &in.account : nullptr;
  const Json::ArrayIndex before = in.problems.size();
  bool database_empty = false;
  for (const File& file : files) {
    const std::string path = in.db_path + file.suffix;
    struct stat st {};
    entries[file.member] = Describe(path, st, *file.exists);
    if (!*file.exists) continue;
    const std::string problem = FileProblem(file.what, path, st, account);
    if (!problem.empty()) in.problems.Add(problem);
    if (file.suffix[0] == '\0') database_empty = problem.empty() && st.st_size == 0;
    if (file.exists == &journal_exists && problem.empty() && HoldsATransaction(path)) {
      // SQLite rolls it back at the next open that may write, and reads
      // the database without it until then: what check would read is not
      // what the library will.
      in.problems.Add(std::string(file.what) + " " + Quoted(path) +
                      " holds a transaction that did not end (a writer at work, or one that "
                      "was killed): the next session of the library rolls it back, so the "
                      "database is not read until then");
    }
  }
  in.report["files"] = entries;
  const bool file_problem = in.problems.size() > before;
  if (!database_exists) {
    in.problems.Add("there is no database " + Quoted(in.db_path) + ": " +
                    SetupHint(in.account_name));
  } else if (database_empty) {
    // A setup that failed for a file beside it left it empty; it fails
    // again until that is mended.
    in.problems.Add("the database file " + Quoted(in.db_path) +
                    " is empty: " + (file_problem ? "mend the problem above, then " : "") +
                    SetupHint(in.account_name));
  }
  in.files_sound = database_exists && !database_empty && !file_problem;
}

// The way out of a database that fails SQLite's integrity check.
constexpr const char kRestoreIt[] =
    "; the database is damaged: restore it from a backup (`orvadevicedb restore ACCOUNT FILE`, "
    "FILE made by `orvadevicedb backup`), or save what can be read of it (`orvadevicedb recover "
    "ACCOUNT`); setup refuses to build on it";

// Whether SQLite's message `error` for a failed statement says that the
// file is damaged: a lock held too long or a failed read is no verdict on
// the file.
bool SaysDamaged(const std::string& error) {
  return error.find("malformed") != std::string::npos ||
         error.find("not a database") != std::string::npos;
}

bool CompareSchema(Connection& db, Problems& problems);

// Whether the failure `what` to open the database `db_path` of `account`
// is damage: SQLite's word for it, or a file cut short (which neither SQLite
// nor the library's guard opens); `recoverable` when the file is cut short
// and the schema that its pages hold is this build's (recover reads it).
bool OpenFailureIsDamage(const std::string& account, const std::string& db_path,
                         const std::string& what, bool& recoverable) {
  std::string image;
  try {
    if (!CutShortImage(account, db_path, image)) return SaysDamaged(what);
  } catch (const Failure&) {
    return SaysDamaged(what);
  }
  MemoryDatabase cut;
  std::string error;
  Problems ignored;
  recoverable = cut.Load(image, error) && CompareSchema(cut, ignored);
  return true;
}

// SQLite's integrity check: its lines, or null when it could not run;
// `damaged` when it found damage or failed on it.
Json::Value ReadIntegrity(LiveDatabase& db, Problems& problems, bool& damaged) {
  Rows rows;
  std::string error;
  if (!db.TryQuery("PRAGMA integrity_check", rows, error)) {
    const bool damage = SaysDamaged(error);
    problems.Add("integrity_check failed: " + Escaped(error) + (damage ? kRestoreIt : ""));
    damaged = damage;
    return Json::Value();
  }
  Json::Value lines(Json::arrayValue);
  for (const std::vector<std::string>& row : rows) lines.append(ToValidUtf8(row.at(0)));
  if (lines.size() != 1 || lines[0].asString() != "ok") {
    problems.Add("integrity_check: " +
                 (lines.empty() ? std::string("no answer") : Escaped(lines[0].asString())) +
                 kRestoreIt);
    damaged = true;
  }
  return lines;
}

// The stored schema version, or null when none is stored as a whole number.
Json::Value ReadVersion(LiveDatabase& db, const std::string& account, bool damaged,
                        Problems& problems) {
  Rows rows;
  std::string error;
  if (!db.TryQuery("SELECT typeof(\"value\"), \"value\" FROM \"config\" WHERE \"key\" = 'version'",
                   rows, error)) {
    problems.Add("cannot read the version: " + Escaped(error));
    return Json::Value();
  }
  if (rows.empty()) {
    // Setup refuses to build on a damaged file.
    problems.Add(damaged ? std::string("no version stored")
                         : "no version stored: " + SetupHint(account));
    return Json::Value();
  }
  if (rows[0].at(0) != "integer") {
    problems.Add("the stored version is not a whole number");
    return Json::Value();
  }
  const Json::Int64 version = std::stoll(rows[0].at(1));
  if (version != ORVALoginService::DBSetupHandler::kNewestDBVersion) {
    problems.Add("the stored version is " + std::to_string(version) +
                 "; this build knows version " +
                 std::to_string(ORVALoginService::DBSetupHandler::kNewestDBVersion));
  }
  return version;
}

// True when the schema is exactly this build's; the difference is a problem
// otherwise.
bool CompareSchema(Connection& db, Problems& problems) {
  Rows objects;
  std::string error;
  if (!db.TryQuery(kSchemaQuery, objects, error)) {
    problems.Add("cannot read the schema: " + Escaped(error));
    return false;
  }
  const std::string difference = SchemaDifference(objects);
  if (!difference.empty()) problems.Add("the database " + difference);
  return difference.empty();
}

// The number of records of a database of this build's schema, or null.
Json::Value CountRecords(LiveDatabase& db, Problems& problems) {
  Rows rows;
  std::string error;
  if (!db.TryQuery("SELECT count(*) FROM \"user\"", rows, error)) {
    problems.Add("cannot count the records: " + Escaped(error));
    return Json::Value();
  }
  return static_cast<Json::Int64>(std::stoll(rows.at(0).at(0)));
}

// What the database holds, read on a connection that writes nothing
// (Access::kRead; the -shm is never opened) and only when the folder and
// every file passed: a link, hard link, special file or file of someone
// else's beside the database is never opened. Records are read only once
// the schema is known to be this build's.
void CheckContents(Inspection& in) {
  Json::Value integrity;
  Json::Value version;
  Json::Value records;
  if (in.folder_sound && in.files_sound) {
    std::unique_ptr<LiveDatabase> db;
    try {
      db = std::make_unique<LiveDatabase>(in.account_name, in.db_path, Access::kRead);
    } catch (const Failure& failure) {
      bool recoverable = false;
      in.damaged = OpenFailureIsDamage(in.account_name, in.db_path, failure.what(), recoverable);
      in.recoverable = recoverable;
      in.problems.Add(failure.what() + std::string(in.damaged ? kRestoreIt : ""));
    }
    if (db != nullptr) {
      integrity = ReadIntegrity(*db, in.problems, in.damaged);
      version = ReadVersion(*db, in.account_name, in.damaged, in.problems);
      if (CompareSchema(*db, in.problems)) {
        in.recoverable = true;
        const std::string difference = StorageDifference(*db);
        if (!difference.empty()) in.problems.Add("the database " + difference);
        records = CountRecords(*db, in.problems);
      }
    }
  }
  in.report["integrity_check"] = integrity;
  in.report["version"] = version;
  in.report["records"] = records;
}

// The schema script that setup runs to create a database.
void CheckSchemaScript(Inspection& in) {
  Json::Value schema(Json::objectValue);
  schema["path"] = LOGINSERVICE_SCHEMA_FILE;
  const int script = open(LOGINSERVICE_SCHEMA_FILE, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  struct stat st {};
  const bool readable = script >= 0 && fstat(script, &st) == 0 && S_ISREG(st.st_mode);
  if (script >= 0) close(script);
  schema["readable"] = readable;
  if (!readable) {
    in.problems.Add("the schema script " + Quoted(LOGINSERVICE_SCHEMA_FILE) +
                    " cannot be read (setup needs it to create a database)");
  }
  in.report["schema_script"] = schema;
}

}  // namespace

std::string CheckAccount(const std::string& account_name, Json::Value& report) {
  report = Json::Value(Json::objectValue);
  Inspection in(account_name, report);
  CheckAccountEntry(in);
  CheckFolder(in);
  CheckFiles(in);
  CheckContents(in);
  CheckSchemaScript(in);
  report["problems"] = in.problems.list();
  report["sound"] = in.problems.list().empty();
  // Which way out fits a damaged database (setup refuses to build on it):
  // recover, which saves every record it can read, the latest changes
  // among them, where it reads the file (its schema reads and is this
  // build's); a backup otherwise, restore being the only way to records
  // then. Every other problem names its own remedy.
  report["way_out"] = !in.damaged      ? Json::Value()
                      : in.recoverable ? Json::Value("recover")
                                       : Json::Value("restore");
  return in.problems.First();
}

bool IsDamaged(const std::string& account, const std::string& db_path) {
  std::unique_ptr<LiveDatabase> db;
  try {
    db = std::make_unique<LiveDatabase>(account, db_path, Access::kRead);
  } catch (const Failure& failure) {
    bool recoverable = false;
    return OpenFailureIsDamage(account, db_path, failure.what(), recoverable);
  }
  Problems ignored;
  bool damaged = false;
  ReadIntegrity(*db, ignored, damaged);
  return damaged;
}

bool HasThisBuildsSchema(const std::string& account, const std::string& db_path) {
  try {
    LiveDatabase db(account, db_path, Access::kRead);
    Problems ignored;
    return CompareSchema(db, ignored);
  } catch (const Failure&) {
    return false;
  }
}

}  // namespace orvatool
