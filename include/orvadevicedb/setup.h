// DBSetupHandler: creates an account's database, brings its schema to the
// newest version and gives the file to the account.
//
// The object holds only the account name and the database path, resolved at
// construction; every call looks at the file afresh. It takes no lock of its
// own: concurrent setups are serialised by the database. Results are
// booleans (failures are logged); a database that cannot be opened or read
// raises soci::soci_error, which passes to the caller.
//
// Run as root in a folder of someone else's, the setup works there with the
// folder owner's rights (LSSession). The folder the SDK names is taken to
// be the account's: when it belongs to a third account and holds an
// up-to-date database, SetupDB() returns true without looking the account
// up, and UserList then works on that database (with that owner's rights,
// which gives root's callers nothing that owner could not do itself); this
// rests on the SDK, which names only a folder of the account's own.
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
  [[nodiscard]] bool SetDBPath();
  // True when the path names a non-empty regular file.
  [[nodiscard]] bool DoesDBExist() const;
  // The stored schema version, held to the 32-bit range. 0, with a line,
  // when SQLite finds no table config (a table or a view of that name in
  // any case), or it has no version row or a NULL version. Raises
  // soci::soci_error when the database cannot be opened or read (a damaged
  // page, a file that is not a database, a schema that holds code, a lock
  // held elsewhere for the whole lock wait).
  [[nodiscard]] std::int32_t GetDBVersion() const;
  // Runs every version handler newer than the stored version, then gives the
  // database and its -wal and -shm to the account. True when the account
  // can use its database: at version 1, or newer (left as it is), and, when
  // root sets it up, its files are the account's (in a folder of root's, a
  // database of root's left by an interrupted setup is handed over; in the
  // account's own folder root works as the account and gives nothing away).
  // False, with a line: an empty path (no line), a handler that failed (the
  // creation's version does not read back, say), the account's ids not
  // found (no line), or, as root, a folder that belongs to a third account
  // ("preference folder belongs to uid N, not to the account (uid M)"), a
  // file of root's in the account's folder ("... belongs to root: ...",
  // refused before any work) or a file that could not be handed over. True
  // with a line: a caller that is not root whose change of owner failed
  // ("could not give PATH to uid N: ..."; only root can give files away, so
  // the result is the same). Raises as GetDBVersion() does.
  [[nodiscard]] bool SetupDB();

  const std::string& db_path() const { return db_path_; }

 private:
  std::string db_path_;
  std::string user_name_;
};

// A version handler: brings the database at the path to its version.
typedef bool (*VersionHandler)(const std::string& db_path);

namespace internal {

// Creates a database of version 1: creation pragmas, then the schema script
// in one exclusive transaction (all of it or none of it is kept), committed
// only when the version reads back as 1 in it (false, with a line, when it
// does not).
[[nodiscard]] bool V1_CreateDatabase(const std::string& path);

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
