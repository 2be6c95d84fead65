#include "orvadevicedb/userlist.h"

#include <soci/soci-backend.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <new>
#include <string>
#include <typeinfo>
#include <vector>

#include "log.h"
#include "orvadbquery/condition.h"
#include "orvadbquery/query.h"
#include "orvadevicedb/lssession.h"
#include "orvadevicedb/user.h"
#include "orvadevicedb/utils.h"
#include "protocol.h"
#include "raise.h"

namespace ORVALoginService {
namespace {

using protocol::kUserTable;

// Commits a change's transaction before the operation reports, so that a
// commit that fails (a full disk, an I/O error) is not reported as success.
// The session logs the failure; its own end then has nothing left to commit.
bool CommitChange(LSSession& session) {
  session.CommitTransaction();
  return !session.commit_failed();
}

// `message`, after it the failure of the session's pragmas when one came
// first.
std::string AfterPragmas(const LSSession& session, const std::string& message) {
  return internal::WithFirstCause(message, session.pragma_failure());
}

// The failure of the statement just run on the session's connection, with
// its guard's cause and after it the failure of the pragmas.
std::string Failure(LSSession& session) {
  return AfterPragmas(session, session.explain(session.query_session().error_message()));
}

// Why an update or delete changed nothing: the constraint that refused it,
// or no row with the id. The builders raise every other failure.
std::string WhyUnchanged(LSSession& session) {
  return session.query_session().error_code() != 0 ? Failure(session)
                                                   : AfterPragmas(session, "no record has this id");
}

// Why the record that a change has just written under `id` does not read
// back as written, inside the change's transaction; empty when it does.
// SQLite reports nothing when a damaged table takes a row where a lookup by
// its key does not find it (a page out of order makes an insert reuse a
// rowid, so that the id's index leads to another record): the write looks
// done, and the record is lost or another one is read under its id.
// `mtime` -1 is not compared (the table set it).
std::string WhyNotReadBack(LSSession& session, const std::string& id, const std::string& name,
                           const std::string& device, std::int64_t mtime) {
  constexpr const char kDamaged[] =
      "the record did not read back as written: the database is damaged";
  User stored;
  bool found = false;
  try {
    orvadbquery::SelectQuery query(session.query_session(), kUserTable);
    query.Into(stored);
    query.Where(orvadbquery::Condition::ConditionFactory("id", "=", id));
    found = query.Execute();
  } catch (const std::bad_cast&) {
    return std::string(kDamaged) + ": a value read back is of another type";
  } catch (const soci::soci_error& error) {
    return std::string(kDamaged) + ": reading it back failed: " + session.explain(error.what());
  }
  if (!found) return std::string(kDamaged) + ": no record has its id";
  const Json::Value read = stored.ToJson();
  if (read["id"] != id || read["name"] != name || read["device"] != device ||
      (mtime != -1 && read["mtime"].asInt64() != mtime)) {
    return std::string(kDamaged) + ": other values were read under its id";
  }
  return std::string();
}

// The hash of a listed record's id, and where the record is in the list.
struct IdHash {
  std::size_t hash;
  Json::ArrayIndex index;
};

// True when two of the listed records have the same id. The hashes are
// sorted, and only records of equal hashes are compared: a few machine
// words a record, where a set of the ids themselves costs a heap node each.
// The ids of one hash (which whoever writes the table can make as many of
// as it likes: the hash has no secret seed) are sorted in turn, so that
// even a table of one hash is checked in n log n.
bool HasAnIdTwice(std::vector<IdHash>& ids, const Json::Value& users) {
  std::sort(ids.begin(), ids.end(),
            [](const IdHash& a, const IdHash& b) { return a.hash < b.hash; });
  std::vector<const Json::Value*> same;
  for (std::size_t run = 0; run < ids.size();) {
    std::size_t end = run + 1;
    while (end < ids.size() && ids[end].hash == ids[run].hash) ++end;
    if (end - run > 1) {
      same.clear();
      for (std::size_t i = run; i < end; ++i) same.push_back(&users[ids[i].index]["id"]);
      std::sort(same.begin(), same.end(),
                [](const Json::Value* a, const Json::Value* b) { return *a < *b; });
      for (std::size_t i = 1; i < same.size(); ++i) {
        if (*same[i - 1] == *same[i]) return true;
      }
    }
    run = end;
  }
  return false;
}

// True when the table's own definition rules out a second row with one id:
// its primary key is the column id alone, or a unique index without a WHERE
// clause is on id alone. A table that the account redefined without such a
// key may hold an id twice (the lookup of one then finds the first).
bool IdIsUnique(orvadbquery::Session& session) {
  int unique = 0;
  session.soci_session() << "SELECT (SELECT count(*) = 1 AND max(name = 'id' COLLATE NOCASE) "
                            "FROM pragma_table_info('user') WHERE pk > 0) OR EXISTS (SELECT 1 "
                            "FROM pragma_index_list('user') AS l WHERE l.\"unique\" AND NOT "
                            "l.partial AND (SELECT count(*) FROM pragma_index_info(l.name)) = 1 "
                            "AND (SELECT name FROM pragma_index_info(l.name)) = 'id' COLLATE "
                            "NOCASE)",
      soci::into(unique);
  return unique != 0;
}

// Why a UserList has no path: the SDK's cause when the object was made,
// kept by the object's address, since the class's layout is part of the
// library's ABI and has no room for it. An object made without a path is
// here from its construction to its destruction; a copy (the implicit
// copy constructor, outside the library) is not, and its calls give the
// cause without the SDK's error.
std::mutex g_no_path_mutex;
// Set once an object was put in NoPathCauses(): until then a destructor
// has nothing to look for.
std::atomic<bool> g_any_no_path{false};
// Made on first use and never freed, so that no destructor of the library
// runs at exit. The caller holds g_no_path_mutex.
std::map<const UserList*, std::string>& NoPathCauses() {
  static auto* const causes = new std::map<const UserList*, std::string>();
  return *causes;
}

constexpr const char kNoFolder[] =
    "the platform named no preference folder for the account when this UserList was made";

}  // namespace

UserList::UserList(const std::string& user_name) {
  if (GetDBPath(user_name, db_path_)) return;
  const int error = errno;
  std::string why = kNoFolder;
  if (error != 0) why += std::string(": ") + std::strerror(error);
  try {
    std::lock_guard<std::mutex> lock(g_no_path_mutex);
    NoPathCauses()[this] = std::move(why);
    g_any_no_path.store(true, std::memory_order_relaxed);
  } catch (const std::bad_alloc&) {
    // The calls give the cause without the SDK's error.
  }
}

// Also an object that got a path since (by an assignment) may be in the
// map; a later object at its address must not find its cause.
UserList::~UserList() {
  if (!g_any_no_path.load(std::memory_order_relaxed)) return;
  std::lock_guard<std::mutex> lock(g_no_path_mutex);
  NoPathCauses().erase(this);
}

const std::string& UserList::Path() const {
  if (!db_path_.empty()) return db_path_;
  std::string why = kNoFolder;
  {
    std::lock_guard<std::mutex> lock(g_no_path_mutex);
    const auto found = NoPathCauses().find(this);
    if (found != NoPathCauses().end()) why = found->second;
  }
  throw soci::soci_error("Cannot open a database with an empty path: " + why +
                         " (its line \"Failed to get preference folder\" is in the log); a new "
                         "UserList looks the folder up again");
}

// A read that fails raises (the query library's rule), so a list read to
// Fetch()'s false holds every record SQLite delivered, and an id that
// Execute() did not find is not stored as far as SQLite can tell. Damage
// that SQLite reads without a complaint (a page that a damaged pointer
// makes it read twice) shows as an id delivered twice: that list is
// refused when the table's key rules such a pair out. A table without that
// key (the account's own definition) may hold one id twice, and its list is
// given as read.
bool UserList::GetUserList(Json::Value& users) const {
  return internal::OnSession(Path(), [&](LSSession& session) {
    User user;
    orvadbquery::SelectQuery query(session.query_session(), kUserTable);
    query.Into(user);
    query.ExecuteWithoutPreFetch();
    std::vector<IdHash> ids;
    while (query.Fetch()) {
      ids.push_back({std::hash<std::string>()(user.id()), users.size()});
      users.append(user.ToJson());
    }
    if (HasAnIdTwice(ids, users) && IdIsUnique(session.query_session())) {
      throw soci::soci_error("Cannot list the records of \"" + db_path_ +
                             "\": a record's id was read twice, which the table's key rules out, "
                             "so the table is damaged: database disk image is malformed");
    }
    return true;
  });
}

bool UserList::GetUser(const std::string& id, Json::Value& entry) const {
  return internal::OnSession(Path(), [&](LSSession& session) {
    User user;
    orvadbquery::SelectQuery query(session.query_session(), kUserTable);
    query.Into(user);
    query.Where(orvadbquery::Condition::ConditionFactory("id", "=", id));
    const bool found = query.Execute();
    if (found) entry = user.ToJson();
    return found;
  });
}

bool UserList::Create(const std::string& id, const std::string& name, const std::string& device) {
  return internal::OnSession(Path(), [&](LSSession& session) {
    const User user(id, name, device);
    orvadbquery::InsertQuery query(session.query_session(), kUserTable);
    if (!user.IsValid()) {
      ORVA_LOG_ERROR("Input data is not valid.");
      return false;
    }
    query.SetInsertAll(user.GetInsertFields());
    query.Use(user);
    if (!query.Execute()) {
      ORVA_LOG_ERROR("Failed to insert user.: %s", Failure(session).c_str());
      return false;
    }
    const std::string damaged = WhyNotReadBack(session, id, name, device, -1);
    if (!damaged.empty()) {
      session.should_commit_ = false;
      ORVA_LOG_ERROR("Failed to insert user.: %s", AfterPragmas(session, damaged).c_str());
      return false;
    }
    return CommitChange(session);
  });
}

bool UserList::Update(const std::string& id, const std::string& name, const std::string& device,
                      std::int64_t mtime) {
  return internal::OnSession(Path(), [&](LSSession& session) {
    const User user(id, name, device, mtime);
    orvadbquery::UpdateQuery query(session.query_session(), kUserTable);
    query.Where(orvadbquery::Condition::ConditionFactory("id", "=", id));
    user.BindUpdateField(query);
    if (!query.Execute()) {
      ORVA_LOG_ERROR("Failed to update user.: %s", WhyUnchanged(session).c_str());
      return false;
    }
    const std::string damaged = WhyNotReadBack(session, id, name, device, mtime);
    if (!damaged.empty()) {
      session.should_commit_ = false;
      ORVA_LOG_ERROR("Failed to update user.: %s", AfterPragmas(session, damaged).c_str());
      return false;
    }
    return CommitChange(session);
  });
}

bool UserList::Delete(const std::string& id) {
  return internal::OnSession(Path(), [&](LSSession& session) {
    orvadbquery::DeleteQuery query(session.query_session(), kUserTable);
    query.Where(orvadbquery::Condition::ConditionFactory("id", "=", id));
    if (!query.Execute()) {
      ORVA_LOG_ERROR("Failed to delete user.: %s", WhyUnchanged(session).c_str());
      return false;
    }
    return CommitChange(session);
  });
}

bool UserList::DeleteAll() {
  return internal::OnSession(Path(), [&](LSSession& session) {
    if (!session.query_session().RawQuery(protocol::kDeleteAllUsers)) {
      ORVA_LOG_ERROR("Failed to delete user table.: %s", Failure(session).c_str());
      return false;
    }
    return CommitChange(session);
  });
}

}  // namespace ORVALoginService
