// UserList: reads and changes one account's user records as JSON values.
//
// The object holds only the database path, resolved at construction; each
// operation opens a session of its own, runs one statement and commits before
// it returns, so nothing is shared between calls and one UserList may be used
// from several threads. The database must have been set up (DBSetupHandler)
// first. Results are booleans: false is an answer of the database (an
// unknown id, an id already stored, a failed commit), logged with SQLite's
// message. Every call raises soci::soci_error when the database cannot be
// opened, read or changed (no such table, a damaged page, a file that is not
// a database, an I/O error, a full disk, a lock held longer than the wait,
// schema code that would run); JsonCpp's exceptions pass to the caller too.
#ifndef ORVADEVICEDB_USERLIST_H_
#define ORVADEVICEDB_USERLIST_H_

#include <json/value.h>

#include <cstdint>
#include <string>

#pragma GCC visibility push(default)

namespace ORVALoginService {

class UserList {
 public:
  // Resolves the account's database path, once: the object keeps it for
  // good. An account the SDK cannot name (logged with the SDK's cause, such
  // as "Too many open files" while the process has no free descriptor)
  // leaves it empty, and every call of this object then raises "Cannot open
  // a database with an empty path: ..." with that cause; make a new
  // UserList once it is mended.
  explicit UserList(const std::string& user_name);
  virtual ~UserList();

  // Appends every record's object to `users` (null or an array); a table
  // without rows leaves `users` exactly as it was. True unless it raised:
  // every failure SQLite reports raises, and so does a list that reads one
  // id twice (a damaged table); what was appended before stays.
  bool GetUserList(Json::Value& users) const;
  // Replaces `entry` with the object of the record `id`; false, with `entry`
  // untouched, when there is no such record.
  bool GetUser(const std::string& id, Json::Value& entry) const;

  // Adds a record; false for an empty id, an insert a constraint refused
  // (the id is already stored) or a failed commit.
  bool Create(const std::string& id, const std::string& name, const std::string& device);
  // Sets the name and device (and mtime unless it is -1) of record `id`;
  // false when there is no such record or the change failed.
  bool Update(const std::string& id, const std::string& name, const std::string& device,
              std::int64_t mtime);
  // Removes record `id`; false when there is no such record or it failed.
  bool Delete(const std::string& id);
  // Removes every record; the table stays.
  bool DeleteAll();

 private:
  // The path; raises the empty path's cause when there is none.
  __attribute__((visibility("hidden"))) const std::string& Path() const;

  std::string db_path_;
};

}  // namespace ORVALoginService

#pragma GCC visibility pop

#endif  // ORVADEVICEDB_USERLIST_H_
