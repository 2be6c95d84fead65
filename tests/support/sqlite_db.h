// Test support: a plain SQLite connection, independent of the code under
// test, for preparing database files and looking at what they hold.
//
// Two ways to answer, chosen by the method: Exec, ExecBound, Column, Int and
// HasTable raise std::runtime_error with SQLite's message; TryExec,
// IntegrityCheck, ReadUsers and Version answer (false, -1, the findings) and
// keep the message in error(), for code that must look at a broken file or
// that runs in a forked child. Not copyable; one thread at a time.
#ifndef ORVADEVICEDB_TESTS_SUPPORT_SQLITE_DB_H_
#define ORVADEVICEDB_TESTS_SUPPORT_SQLITE_DB_H_

#include <map>
#include <string>
#include <vector>

struct sqlite3;

namespace testsupport {

// A stored row of the table "user".
struct UserRow {
  std::string name;
  std::string device;
  long long ctime;
  long long mtime;
  bool operator==(const UserRow& other) const {
    return name == other.name && device == other.device && ctime == other.ctime &&
           mtime == other.mtime;
  }
};

class SqliteDb {
 public:
  enum Open {
    // Opens and creates the file; raises when it cannot. Waits up to 5 s
    // for a lock another connection holds.
    kCreate,
    // Opens an existing file read-write and never creates it; a failure
    // leaves ok() false and error() saying why (the raising methods then
    // raise it). Waits up to 10 s for a lock.
    kExisting,
  };

  explicit SqliteDb(const std::string& path, Open open = kCreate);
  ~SqliteDb();
  SqliteDb(const SqliteDb&) = delete;
  SqliteDb& operator=(const SqliteDb&) = delete;

  bool ok() const { return db_ != nullptr; }
  // SQLite's message for the last failure that was answered.
  const std::string& error() const { return error_; }

  // Runs one or more statements.
  void Exec(const std::string& sql);
  // Runs `sql` with `params` bound as text to ?1, ?2, ...
  void ExecBound(const std::string& sql, const std::vector<std::string>& params);
  // The first column of every row, as text ("<NULL>" for NULL).
  std::vector<std::string> Column(const std::string& sql,
                                  const std::vector<std::string>& params = {});
  // The first column of the first row as an integer; raises without a row.
  long long Int(const std::string& sql, const std::vector<std::string>& params = {});
  bool HasTable(const std::string& name);

  // Runs one or more statements; false (error() set) on failure.
  bool TryExec(const std::string& sql);
  // "ok", or SQLite's findings, or the error that kept the check from running.
  std::string IntegrityCheck();
  // Every row of "user" by id; false (error() set) when they cannot be read.
  bool ReadUsers(std::map<std::string, UserRow>& rows);
  // The value of config "version", or -1 when it cannot be read.
  long long Version();

  // How long a statement waits for a lock another connection holds.
  void SetBusyTimeout(int milliseconds);
  // The connection, for what the methods above do not cover (null when not
  // open). It belongs to this object.
  ::sqlite3* handle() { return db_; }

 private:
  // Raises "not open: ..." when the file could not be opened.
  ::sqlite3* Checked();

  ::sqlite3* db_ = nullptr;
  std::string error_;
};

// The -wal that a writer leaves behind when it ends without closing (its
// frames not checkpointed): a database at `path` is made in WAL mode with
// pages of `page_size` bytes and `schema` run, then a child runs `change`
// and exits. Raises std::runtime_error when any of it fails.
std::string WalLeftBehind(const std::string& path, int page_size, const std::string& schema,
                          const std::string& change);

// Makes the database `to` anew from the one at `from` (which may be the same
// path): `pragma` runs first, then pages of 4096 bytes and full auto_vacuum
// as setup makes them, `from`'s schema as SQLite stores it, config version
// 1, and a record (name 'n', device 'd') for each id of `from`, in rowid
// order. `from` and its companion files are removed once read. Raises
// std::runtime_error with SQLite's message when a step fails.
void RemakeDatabase(const std::string& from, const std::string& to, const std::string& pragma);

// The ids stored in the database file at `path`, sorted.
std::vector<std::string> StoredIds(const std::string& path);

// "ok", or what is wrong with the database at `path` (its one finding,
// "several findings", or why it could not be checked).
std::string IntegrityOf(const std::string& path);

}  // namespace testsupport

#endif  // ORVADEVICEDB_TESTS_SUPPORT_SQLITE_DB_H_
