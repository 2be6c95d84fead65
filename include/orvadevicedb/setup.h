// DBSetupHandler: creates an account's database, brings its schema to the
// newest version and gives the file to the account.
//
// The object holds only the account name and the database path, resolved at
// construction; every call looks at the file afresh. It takes no lock of its
// own: concurrent setups are serialised by the database. Results are
// booleans (failures are logged); SOCI's exceptions pass to the caller.
#ifndef ORVADEVICEDB_SETUP_H_
#define ORVADEVICEDB_SETUP_H_

#include <cstdint>
#include <string>

#pragma GCC visibility push(default)

namespace ORVALoginService {

class DBSetupHandler {
 public:
  // The schema version a database has once every handler has run.
  static const std::int32_t kNewestDBVersion;

  // Resolves the account's database path; an account the SDK cannot name
  // leaves it empty, and SetupDB() then returns false.
  explicit DBSetupHandler(const std::string& user_name);

  // Resolves the path again; true when it was set.
  bool SetDBPath();
  // True when the path names a non-empty regular file.
  bool DoesDBExist() const;
  // The stored schema version, 0 when none could be read.
  std::int32_t GetDBVersion() const;
  // Runs every version handler newer than the stored version, then gives the
  // file to the account. True when the database is at a known version and
  // the account's ids were found.
  bool SetupDB();

  const std::string& db_path() const { return db_path_; }

 private:
  std::string db_path_;
  std::string user_name_;
};

// A version handler: brings the database at the path to its version.
typedef bool (*VersionHandler)(const std::string& db_path);

namespace internal {

// Creates a database of version 1: creation pragmas, then the schema script
// in one exclusive transaction (all of it or none of it is kept).
bool V1_CreateDatabase(const std::string& path);

struct VersionHandlerEntry {
  std::int32_t version;
  VersionHandler handler;  // null: the end of the table
};

// The handlers in ascending order of version, closed by an entry without a
// handler whose version is the largest 32-bit value.
extern const VersionHandlerEntry version_handler_map[2];

}  // namespace internal
}  // namespace ORVALoginService

#pragma GCC visibility pop

#endif  // ORVADEVICEDB_SETUP_H_
