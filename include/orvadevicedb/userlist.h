// UserList: reads and changes one account's user records as JSON values.
//
// The object holds only the database path, resolved at construction; each
// operation opens a session of its own, runs one statement and commits before
// it returns, so nothing is shared between calls and one UserList may be used
// from several threads. The database must have been set up (DBSetupHandler)
// first. Results are booleans: false is an answer of the database (an
// unknown id, an id already stored) or a failed commit, each call below
// says which, and which of them log a line. Every call raises
// soci::soci_error when its session cannot be opened or its transaction
// begun (an empty path, a file that is a link, hard-linked or not a regular
// file, a file that is not a database, a lock held longer than the wait);
// the builders' calls (all but DeleteAll) also raise for every other
// failure of their statement (no such table, a damaged page, an I/O error,
// a full disk, schema code that would run). A failed commit is logged
// ("Failed to commit transaction: " and SQLite's message) and makes a
// change return false. JsonCpp's exceptions, and SOCI's std::bad_cast for a
// column of another type, pass to the caller too.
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
  // id twice from a table whose key rules that out (a damaged table; a
  // table without that key may hold an id twice, and is listed as read);
  // what was appended before stays.
  [[nodiscard]] bool GetUserList(Json::Value& users) const;
  // Replaces `entry` with the object of the record `id` (the first one read,
  // in a table that holds the id twice); false, with `entry` untouched and
  // no line, when there is no such record. A read that fails raises.
  [[nodiscard]] bool GetUser(const std::string& id, Json::Value& entry) const;

  // Adds a record; false, with a line, for an empty id ("Input data is not
  // valid.", no cause), an insert a constraint refused (the id is already
  // stored) or the table's conflict clause ignored ("Failed to insert
  // user.: " and SQLite's message), or a failed commit.
  [[nodiscard]] bool Create(const std::string& id, const std::string& name,
                            const std::string& device);
  // Sets the name and device (and mtime unless it is -1) of record `id`;
  // false, with a line, when there is no such record ("Failed to update
  // user.: no record has this id"), a constraint refused the change (with
  // SQLite's message) or the commit failed.
  [[nodiscard]] bool Update(const std::string& id, const std::string& name,
                            const std::string& device, std::int64_t mtime);
  // Removes record `id`; false, with a line, when there is no such record
  // ("Failed to delete user.: no record has this id"), a constraint refused
  // it or the commit failed.
  [[nodiscard]] bool Delete(const std::string& id);
  // Removes every record; the table stays. The statement runs raw, so it
  // never raises: any failure of it (no such table, a damaged page, an I/O
  // error, a full disk, a trigger refused) is false with "Failed to delete
  // user table.: " and SQLite's message, and so is a failed commit.
  [[nodiscard]] bool DeleteAll();

 private:
  // The path; raises the empty path's cause when there is none.
  __attribute__((visibility("hidden"))) const std::string& Path() const;

  std::string db_path_;
};

}  // namespace ORVALoginService

#pragma GCC visibility pop

#endif  // ORVADEVICEDB_USERLIST_H_
