// Test support: a plain SQLite connection, independent of the code under
// test, for preparing database files and looking at what they hold.
// Failures raise std::runtime_error with SQLite's message.
#ifndef ORVADEVICEDB_TESTS_SUPPORT_SQLITE_DB_H_
#define ORVADEVICEDB_TESTS_SUPPORT_SQLITE_DB_H_

#include <string>
#include <vector>

struct sqlite3;

namespace testsupport {

class SqliteDb {
 public:
  // Opens (and creates) `path`.
  explicit SqliteDb(const std::string& path);
  ~SqliteDb();
  SqliteDb(const SqliteDb&) = delete;
  SqliteDb& operator=(const SqliteDb&) = delete;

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
  // How long a statement waits for a lock another connection holds.
  void SetBusyTimeout(int milliseconds);

 private:
  sqlite3* db_ = nullptr;
};

}  // namespace testsupport

#endif  // ORVADEVICEDB_TESTS_SUPPORT_SQLITE_DB_H_
