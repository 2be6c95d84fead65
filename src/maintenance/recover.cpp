#include "maintenance/recover.h"

#include <fcntl.h>
#include <soci/soci.h>
#include <soci/sqlite3/soci-sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <limits>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "database_files.h"
#include "maintenance/act_as_account.h"
#include "maintenance/database.h"
#include "maintenance/place.h"
#include "maintenance/restore.h"
#include "maintenance/schema.h"
#include "maintenance/text.h"
#include "protocol.h"

namespace orvatool {
namespace {

namespace sq = sqlite_api;

// SQLITE_TRANSIENT (SQLite copies the value), whose macro names its type
// outside SOCI's namespace for SQLite's API.
// NOLINTNEXTLINE(google-readability-casting,performance-no-int-to-ptr)
const sq::sqlite3_destructor_type kTransient = sq::sqlite3_destructor_type(-1);

// The index SQLite keeps for the table's primary key, id.
constexpr const char kIdIndex[] = "sqlite_autoindex_user_1";

// How much of an old file one read takes when it is kept. The query
// library's guard takes a read of the -wal of a page's size or more for a
// frame or a page and checks it as one; the copy reads it in pieces shorter
// than the smallest page, which the guard passes as they are.
constexpr int kCopyChunk = 64 * 1024;
constexpr int kWalCopyChunk = 256;

constexpr const char kColumns[] = "rowid, \"id\", \"name\", \"device\", \"ctime\", \"mtime\"";

// A statement on `db`, finalized when it goes.
class Statement {
 public:
  Statement(Connection& db, const std::string& sql) : db_(db) {
    rc_ = sq::sqlite3_prepare_v2(db.handle(), sql.c_str(), -1, &statement_, nullptr);
    prepared_ = rc_ == SQLITE_OK;
  }
  ~Statement() { sq::sqlite3_finalize(statement_); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  bool prepared() const { return prepared_; }
  sq::sqlite3_stmt* get() const { return statement_; }
  // SQLITE_ROW, SQLITE_DONE or the error's code.
  int Step() { return rc_ = sq::sqlite3_step(statement_); }
  // SQLite's message for the last failure, with the guard's cause.
  std::string Error() { return db_.Explain(rc_, sq::sqlite3_errmsg(db_.handle())); }

  void Bind(int at, long long value) { sq::sqlite3_bind_int64(statement_, at, value); }
  void Bind(int at, const std::string& text) {
    sq::sqlite3_bind_text(statement_, at, text.data(), static_cast<int>(text.size()), kTransient);
  }

 private:
  Connection& db_;
  sq::sqlite3_stmt* statement_ = nullptr;
  int rc_;
  bool prepared_;
};

// A record as read, with the type of each value.
struct Record {
  long long rowid = 0;
  std::string id, name, device;
  long long ctime = 0, mtime = 0;
  bool typed = false;  // id, name and device text, ctime and mtime integers
};

std::string Text(sq::sqlite3_stmt* statement, int column) {
  const unsigned char* text = sq::sqlite3_column_text(statement, column);
  return text != nullptr
             ? std::string(reinterpret_cast<const char*>(text),
                           static_cast<std::size_t>(sq::sqlite3_column_bytes(statement, column)))
             : std::string();
}

// The current row of a statement that selects kColumns.
Record ReadRecord(sq::sqlite3_stmt* statement) {
  Record record;
  record.rowid = sq::sqlite3_column_int64(statement, 0);
  record.typed = sq::sqlite3_column_type(statement, 1) == SQLITE_TEXT &&
                 sq::sqlite3_column_type(statement, 2) == SQLITE_TEXT &&
                 sq::sqlite3_column_type(statement, 3) == SQLITE_TEXT &&
                 sq::sqlite3_column_type(statement, 4) == SQLITE_INTEGER &&
                 sq::sqlite3_column_type(statement, 5) == SQLITE_INTEGER;
  if (!record.typed) return record;  // its values are never looked at
  record.id = Text(statement, 1);
  record.name = Text(statement, 2);
  record.device = Text(statement, 3);
  record.ctime = sq::sqlite3_column_int64(statement, 4);
  record.mtime = sq::sqlite3_column_int64(statement, 5);
  return record;
}

using Range = RowidRange;

// What the reading of the old table found (RecoverResult's counts), and
// what the reading may still take. The id index was read whole, or the
// table answered every read and the index named nothing more, while
// `counted` holds: `lost` then holds the ids of the records that could not
// be read (ReadThroughIndex).
struct Salvage : RecoverResult {
  long long reads = 0;
  std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::now() + kMaxReading;
  bool budget_spent = false;

  // Counts one more statement; false, and the budget marked spent, when
  // none may run any more.
  bool MayRead() {
    if (reads >= kMaxReads || std::chrono::steady_clock::now() > deadline) budget_spent = true;
    if (budget_spent) return false;
    ++reads;
    return true;
  }
};

void AddUnread(Salvage& salvage, long long first, long long last) {
  if (!salvage.unread.empty() &&
      salvage.unread.back().last != std::numeric_limits<long long>::max() &&
      salvage.unread.back().last + 1 == first) {
    salvage.unread.back().last = last;
    return;
  }
  salvage.unread.push_back({first, last});
}

bool InUnread(const Salvage& salvage, long long rowid) {
  const auto after =
      std::upper_bound(salvage.unread.begin(), salvage.unread.end(), rowid,
                       [](long long value, const Range& range) { return value < range.first; });
  return after != salvage.unread.begin() && rowid <= std::prev(after)->last;
}

// The fresh database the records go into.
class Fresh {
 public:
  explicit Fresh(MemoryDatabase& db) : db_(db) {}

  // Makes the database as setup makes one: the creation pragmas that a
  // database in memory takes (no WAL mode), then the schema script, in one
  // transaction that stays open for the records (Commit()).
  void Create() {
    std::string error;
    const std::string script = SchemaScript(error);
    if (!error.empty()) throw Failure(std::string(kBuildFailed) + error);
    const char* const page_size = ORVALoginService::protocol::kCreationPragmas[0];
    const char* const auto_vacuum = ORVALoginService::protocol::kCreationPragmas[1];
    for (const char* sql : {page_size, auto_vacuum, "BEGIN"}) Execute(sql);
    Execute(script.c_str());
  }

  void Commit() { Execute("COMMIT"); }

  // Saves `record` unless a record of its id is there with an mtime at
  // least as large; true when its id was there already.
  bool Save(const Record& record) {
    Statement find(db_, "SELECT \"mtime\" FROM \"user\" WHERE \"id\" = ?1");
    Check(find.prepared(), find);
    find.Bind(1, record.id);
    const int found = find.Step();
    Check(found == SQLITE_ROW || found == SQLITE_DONE, find);
    if (found == SQLITE_ROW && sq::sqlite3_column_int64(find.get(), 0) >= record.mtime) {
      return true;
    }
    Statement write(db_,
                    found == SQLITE_ROW
                        ? "UPDATE \"user\" SET \"name\" = ?2, \"device\" = ?3, \"ctime\" = ?4, "
                          "\"mtime\" = ?5 WHERE \"id\" = ?1"
                        : "INSERT INTO \"user\" (\"id\", \"name\", \"device\", \"ctime\", "
                          "\"mtime\") VALUES (?1, ?2, ?3, ?4, ?5)");
    Check(write.prepared(), write);
    write.Bind(1, record.id);
    write.Bind(2, record.name);
    write.Bind(3, record.device);
    write.Bind(4, record.ctime);
    write.Bind(5, record.mtime);
    Check(write.Step() == SQLITE_DONE, write);
    return found == SQLITE_ROW;
  }

  bool Has(const std::string& id) {
    Statement find(db_, "SELECT 1 FROM \"user\" WHERE \"id\" = ?1");
    Check(find.prepared(), find);
    find.Bind(1, id);
    const int found = find.Step();
    Check(found == SQLITE_ROW || found == SQLITE_DONE, find);
    return found == SQLITE_ROW;
  }

 private:
  static constexpr const char kBuildFailed[] = "building the recovered database failed: ";

  void Execute(const char* sql) {
    if (sq::sqlite3_exec(db_.handle(), sql, nullptr, nullptr, nullptr) != SQLITE_OK) {
      throw Failure(std::string(kBuildFailed) + Escaped(sq::sqlite3_errmsg(db_.handle())));
    }
  }
  static void Check(bool ok, Statement& statement) {
    if (!ok) throw Failure(std::string(kBuildFailed) + Escaped(statement.Error()));
  }

  MemoryDatabase& db_;
};

// Reads the old table's records of rowids `first` to `last` into `fresh`;
// a range that fails is halved, a single rowid that fails is unread.
void ReadRange(Connection& old, Fresh& fresh, long long first, long long last, Salvage& salvage) {
  if (!salvage.MayRead()) {
    AddUnread(salvage, first, last);
    return;
  }
  // A single rowid is looked up, not scanned: a scan ends by stepping to
  // the next record, which may be on a damaged page.
  Statement select(old, std::string("SELECT ") + kColumns + " FROM \"user\" WHERE " +
                            (first == last ? "rowid = ?1" : "rowid BETWEEN ?1 AND ?2") +
                            " ORDER BY rowid");
  if (!select.prepared()) {
    // Only the schema is read to prepare it: that is not damage of a page.
    throw Failure("the table \"user\" cannot be read: " + Escaped(select.Error()));
  }
  select.Bind(1, first);
  if (first != last) select.Bind(2, last);
  std::vector<Record> records;
  int rc = SQLITE_OK;
  while ((rc = select.Step()) == SQLITE_ROW) records.push_back(ReadRecord(select.get()));
  if (rc == SQLITE_DONE) {
    for (const Record& record : records) {
      if (record.rowid < first || record.rowid > last) {
        // Not a record of the range: a cell of a damaged page (one cut short
        // holds rowid 0 there). Its records are asked for by their ids.
        continue;
      }
      if (!record.typed) {
        salvage.refused.push_back(record.rowid);
      } else if (fresh.Save(record)) {
        ++salvage.duplicates;
      } else {
        ++salvage.saved;
      }
    }
    return;
  }
  if (first == last) {
    if (salvage.unread_cause.empty()) salvage.unread_cause = Escaped(select.Error());
    AddUnread(salvage, first, last);
    return;
  }
  // The middle, without overflow over the whole 64-bit range.
  const auto span = static_cast<std::uint64_t>(last) - static_cast<std::uint64_t>(first);
  const std::uint64_t middle_bits = static_cast<std::uint64_t>(first) + span / 2;
  const auto middle = static_cast<long long>(middle_bits);
  ReadRange(old, fresh, first, middle, salvage);
  ReadRange(old, fresh, middle + 1, last, salvage);
}

// The rowids to read: from the table's own smallest and largest, widened
// by the id index's (a damaged table can give wrong ones); the whole range
// when neither can be read. False when both say the table is empty.
bool RowidBounds(Connection& old, Range& bounds) {
  bool read_any = false;
  bool found_any = false;
  bounds = {std::numeric_limits<long long>::max(), std::numeric_limits<long long>::min()};
  for (const std::string& from :
       {std::string("\"user\""), std::string("\"user\" INDEXED BY \"") + kIdIndex + "\""}) {
    Statement bound(old, "SELECT min(rowid), max(rowid) FROM " + from);
    if (!bound.prepared() || bound.Step() != SQLITE_ROW) continue;
    read_any = true;
    if (sq::sqlite3_column_type(bound.get(), 0) != SQLITE_INTEGER) continue;
    found_any = true;
    bounds.first = std::min(bounds.first, sq::sqlite3_column_int64(bound.get(), 0));
    bounds.last = std::max(bounds.last, sq::sqlite3_column_int64(bound.get(), 1));
  }
  if (!read_any) {
    bounds = {std::numeric_limits<long long>::min(), std::numeric_limits<long long>::max()};
    return true;
  }
  return found_any;
}

// Asks the id index for every record it lists that is neither saved nor
// left out for its values' types: the unread ranges' records, and those a
// damaged table hides from a range read without failing (a page out of
// order). Each is tried once more by its id (the index's way to the
// record); those still unread are `lost`, their rowids unread. When the
// index cannot be read, the number lost is unknown.
void ReadThroughIndex(Connection& old, Fresh& fresh, Salvage& salvage) {
  Statement scan(old,
                 std::string("SELECT rowid, \"id\" FROM \"user\" INDEXED BY \"") + kIdIndex + "\"");
  const std::set<long long> refused(salvage.refused.begin(), salvage.refused.end());
  std::vector<std::pair<long long, std::string>> missing;
  int rc = SQLITE_ERROR;
  if (scan.prepared() && salvage.MayRead()) {
    while ((rc = scan.Step()) == SQLITE_ROW) {
      const long long rowid = sq::sqlite3_column_int64(scan.get(), 0);
      std::string id = Text(scan.get(), 1);
      if (refused.count(rowid) == 0 && !fresh.Has(id)) missing.emplace_back(rowid, std::move(id));
    }
  }
  // The table answered every read: what the index would add is only what a
  // damaged table hides without failing.
  const bool table_whole = salvage.unread.empty();
  std::vector<long long> hidden;  // rowids outside the unread ranges
  for (const auto& [rowid, id] : missing) {
    Statement select(old, std::string("SELECT ") + kColumns + " FROM \"user\" WHERE \"id\" = ?1");
    if (salvage.MayRead() && select.prepared()) {
      select.Bind(1, id);
      if (select.Step() == SQLITE_ROW) {
        const Record record = ReadRecord(select.get());
        if (record.typed && record.id == id && select.Step() == SQLITE_DONE) {
          if (fresh.Save(record)) {
            ++salvage.duplicates;
          } else {
            ++salvage.saved;
          }
          continue;
        }
      }
    }
    if (fresh.Has(id)) continue;
    salvage.lost.push_back(id);
    if (!InUnread(salvage, rowid)) hidden.push_back(rowid);
  }
  salvage.counted = rc == SQLITE_DONE || (table_whole && hidden.empty());
  if (hidden.empty()) return;
  for (const long long rowid : hidden) salvage.unread.push_back({rowid, rowid});
  std::sort(salvage.unread.begin(), salvage.unread.end(),
            [](const Range& a, const Range& b) { return a.first < b.first; });
  std::vector<Range> merged;
  for (const Range& range : salvage.unread) {
    if (!merged.empty() && merged.back().last != std::numeric_limits<long long>::max() &&
        range.first <= merged.back().last + 1) {
      merged.back().last = std::max(merged.back().last, range.last);
    } else {
      merged.push_back(range);
    }
  }
  salvage.unread = std::move(merged);
}

// Reads the records of the old database on `old` into `fresh`; returns its
// page size. Raises Failure when its schema is not this build's or no record
// can be read.
long long ReadOld(Connection& old, Fresh& fresh, Salvage& salvage) {
  Rows schema;
  std::string error;
  if (!old.TryQuery(kSchemaQuery, schema, error)) {
    throw Failure("its schema cannot be read (" + Escaped(error) + "); nothing was saved");
  }
  const std::string difference = SchemaDifference(schema);
  if (!difference.empty()) {
    throw Failure("it " + difference + "; recover reads databases of this build's schema");
  }
  const long long pages = std::stoll(old.Query("PRAGMA page_count", "its size").at(0).at(0));
  const long long page_size =
      std::stoll(old.Query("PRAGMA page_size", "its page size").at(0).at(0));
  if (page_size <= 0 || pages > kMaxDatabaseBytes / page_size) {
    throw Failure("it is " + std::to_string(pages * page_size) + " bytes, more than the " +
                  std::to_string(kMaxDatabaseBytes) + " a restore reads");
  }
  Range bounds{};
  if (RowidBounds(old, bounds)) ReadRange(old, fresh, bounds.first, bounds.last, salvage);
  ReadThroughIndex(old, fresh, salvage);
  if (salvage.saved == 0 && (!salvage.unread.empty() || !salvage.refused.empty())) {
    throw Failure("no record could be read");
  }
  return page_size;
}

// --- The old files, kept ---

// The UTC time as YYYYmmddTHHMMSS.
std::string Stamp() {
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  gmtime_r(&now, &utc);
  char text[sizeof "YYYYmmddTHHMMSS"];
  (void)std::strftime(text, sizeof text, "%Y%m%dT%H%M%S", &utc);
  return text;
}

bool Exists(int folder, const std::string& name) {
  struct stat st {};
  return fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 || errno != ENOENT;
}

bool Empty(sq::sqlite3_file* file) {
  sq::sqlite3_int64 size = 0;
  return file->pMethods->xFileSize(file, &size) == SQLITE_OK && size == 0;
}

// Copies `size` bytes, as `read(buffer, amount, at)` reads them (false
// when it cannot), in pieces of `chunk`, into a new file `name` in `folder`
// (shown as `shown`), synced, never over an existing one.
template <typename Read>
void KeepFile(sq::sqlite3_int64 size, Read read, int chunk, int folder, const std::string& name,
              const std::string& shown) {
  const std::string what = "keeping a copy of the old files as " + Quoted(shown) + " failed";
  Place place{Fd(dup(folder)), name, shown};
  if (place.folder.get() < 0) throw Failure(what + ": " + SystemError(errno));
  Temporary temporary(place);
  if (size > kMaxDatabaseBytes) {
    throw Failure(what + ": the file is larger than the " + std::to_string(kMaxDatabaseBytes) +
                  " bytes a restore reads");
  }
  std::string buffer(static_cast<std::size_t>(chunk), '\0');
  for (sq::sqlite3_int64 at = 0; at < size; at += chunk) {
    const int amount = static_cast<int>(std::min<sq::sqlite3_int64>(chunk, size - at));
    if (!read(&buffer[0], amount, at)) throw Failure(what + ": the old file cannot be read");
    WriteAll(temporary.fd().get(), buffer.substr(0, static_cast<std::size_t>(amount)), what);
  }
  if (fsync(temporary.fd().get()) != 0 || !temporary.fd().Close()) {
    throw Failure(what + ": " + SystemError(errno));
  }
  if (!RenameWithoutReplacing(place.folder.get(), temporary.name(), name)) {
    throw Failure(what + ": " + SystemError(errno));
  }
  temporary.Renamed();
}

// KeepFile() of what SQLite's open file `from` holds.
void KeepFile(sq::sqlite3_file* from, int chunk, int folder, const std::string& name,
              const std::string& shown) {
  sq::sqlite3_int64 size = 0;
  if (from->pMethods->xFileSize(from, &size) != SQLITE_OK) {
    throw Failure("keeping a copy of the old files as " + Quoted(shown) + " failed: its size");
  }
  KeepFile(
      size,
      [from](char* buffer, int amount, sq::sqlite3_int64 at) {
        return from->pMethods->xRead(from, buffer, amount, at) == SQLITE_OK;
      },
      chunk, folder, name, shown);
}

// The copies of the old files, removed when the switch failed.
class Kept {
 public:
  Kept() = default;
  Kept(const Kept&) = delete;
  Kept& operator=(const Kept&) = delete;

  // Removes the copies made (the switch failed), while the work is still
  // done as the account.
  void Discard() {
    for (const std::string& name : names_) unlinkat(folder_.get(), name.c_str(), 0);
    names_.clear();
    paths_.clear();
  }

  // Copies the database file and its -wal, as the open connection `live`
  // reads them (its lock held: nobody writes them meanwhile), to
  // DB.damaged-STAMP and DB.damaged-STAMP-wal beside `db_path`.
  void Make(LiveDatabase& live, const std::string& db_path) {
    std::string shown;
    const std::string name = FreeName(db_path, shown);
    sq::sqlite3_file* database = nullptr;
    sq::sqlite3_file* wal = nullptr;
    if (sq::sqlite3_file_control(live.handle(), "main", SQLITE_FCNTL_FILE_POINTER, &database) !=
            SQLITE_OK ||
        database == nullptr || database->pMethods == nullptr) {
      throw Failure("cannot read the old database file to keep it");
    }
    KeepFile(database, kCopyChunk, folder_.get(), name, shown);
    names_.push_back(name);
    paths_.push_back(shown);
    if (sq::sqlite3_file_control(live.handle(), "main", SQLITE_FCNTL_JOURNAL_POINTER, &wal) ==
            SQLITE_OK &&
        wal != nullptr && wal->pMethods != nullptr && !Empty(wal)) {
      KeepFile(wal, kWalCopyChunk, folder_.get(), name + "-wal", shown + "-wal");
      names_.push_back(name + "-wal");
      paths_.push_back(shown + "-wal");
    }
    SyncFolder(db_path);
  }

  // Keeps the first `size` of `bytes`, the old database file as it was read
  // (it has no -wal), as DB.damaged-STAMP beside `db_path`.
  void Make(const std::string& bytes, std::size_t size, const std::string& db_path) {
    std::string shown;
    const std::string name = FreeName(db_path, shown);
    KeepFile(
        static_cast<sq::sqlite3_int64>(std::min(size, bytes.size())),
        [&bytes](char* buffer, int amount, sq::sqlite3_int64 at) {
          std::memcpy(buffer, bytes.data() + at, static_cast<std::size_t>(amount));
          return true;
        },
        kCopyChunk, folder_.get(), name, shown);
    names_.push_back(name);
    paths_.push_back(shown);
    SyncFolder(db_path);
  }

  const std::vector<std::string>& paths() const { return paths_; }

 private:
  // Opens the folder of `db_path` and finds the name the copy of the
  // database file takes there (with `shown`, its path for messages), free
  // with its -wal.
  std::string FreeName(const std::string& db_path, std::string& shown) {
    const std::string folder = ORVALoginService::internal::FolderOf(db_path);
    const std::string base = ORVALoginService::internal::NameOf(db_path);
    folder_ = Fd(open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (folder_.get() < 0) {
      throw Failure("cannot open the folder of " + Quoted(db_path) + ": " + SystemError(errno));
    }
    constexpr int kTries = 100;
    const std::string stamped = base + ".damaged-" + Stamp();
    for (int n = 1; n <= kTries; ++n) {
      std::string candidate = n == 1 ? stamped : stamped + "-" + std::to_string(n);
      if (!Exists(folder_.get(), candidate) && !Exists(folder_.get(), candidate + "-wal")) {
        shown = folder == "/" ? std::string() : folder;
        shown += "/";
        shown += candidate;
        return candidate;
      }
    }
    throw Failure("no free name to keep the old files as, beside " + Quoted(db_path));
  }

  void SyncFolder(const std::string& db_path) {
    if (fsync(folder_.get()) != 0) {
      throw Failure("syncing the folder of " + Quoted(db_path) + " failed: " + SystemError(errno));
    }
  }

  Fd folder_{-1};
  std::vector<std::string> names_;
  std::vector<std::string> paths_;
};

// --- A database file cut short ---

// A database file that is shorter than its pages: its size is not a whole
// number of pages, or its header claims more pages than it holds. SQLite
// refuses the second as malformed, and the library's guard both (the
// database claims more than its files hold), so that no connection to it
// can be opened; recover reads the bytes that are there instead.
struct CutShort {
  std::string bytes;    // the file as it was read
  long long pages = 0;  // the pages a reading needs: the claim, or the pages begun
  long long page_size = 0;
  struct stat st {};  // the file when it was read
  uid_t reader = 0;   // whose rights it was read with
};

constexpr std::size_t kPageSizeAt = 16;
constexpr std::size_t kChangeCounterAt = 24;
constexpr std::size_t kPageCountAt = 28;
constexpr std::size_t kValidForAt = 92;
constexpr char kSqliteMagic[] = "SQLite format 3";

std::uint32_t Read4(const std::string& bytes, std::size_t at) {
  std::uint32_t value = 0;
  for (std::size_t i = 0; i < 4; ++i)
    value = (value << 8) | static_cast<unsigned char>(bytes[at + i]);
  return value;
}

bool NonEmpty(const std::string& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0 && (!S_ISREG(st.st_mode) || st.st_size > 0);
}

// True, with `cut` filled, when the account's database `db_path` is a file
// cut short that no -wal or -journal completes (with one of them, the
// connection reads it as SQLite would, or its guard names the cause). Read
// with the rights of `uid`, never through a link, and only a regular file
// of one name that `uid` owns, no larger than the tool reads; anything else
// is left to the library's open, which names it. (Root working as itself,
// in a folder of root's, reads the account's file there.)
bool ReadCutShort(const std::string& db_path, uid_t uid, CutShort& cut) {
  if (NonEmpty(db_path + "-wal") || NonEmpty(db_path + "-journal")) return false;
  cut.reader = uid;
  Fd in(open(db_path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (in.get() < 0 || fstat(in.get(), &cut.st) != 0 || !S_ISREG(cut.st.st_mode) ||
      cut.st.st_nlink != 1 || (cut.st.st_uid != uid && uid != 0) || cut.st.st_size < 0 ||
      cut.st.st_size > kMaxDatabaseBytes || cut.st.st_size < static_cast<off_t>(kHeaderSize)) {
    return false;
  }
  // Reads the file's bytes from `done` up to the size of cut.bytes; false
  // when it shrank or cannot be read (the open then says which).
  const auto read_up_to_size = [&](std::size_t done) {
    while (done < cut.bytes.size()) {
      const ssize_t n =
          pread(in.get(), &cut.bytes[done], cut.bytes.size() - done, static_cast<off_t>(done));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      done += static_cast<std::size_t>(n);
    }
    return true;
  };
  // The header first: whether the file is whole is told by its header and
  // its size, and only a file cut short is read whole.
  cut.bytes.assign(kHeaderSize, '\0');
  if (!read_up_to_size(0)) return false;
  if (cut.bytes.compare(0, sizeof kSqliteMagic, kSqliteMagic, sizeof kSqliteMagic) != 0) {
    return false;
  }
  const long long size_field = (static_cast<unsigned char>(cut.bytes[kPageSizeAt]) << 8) |
                               static_cast<unsigned char>(cut.bytes[kPageSizeAt + 1]);
  cut.page_size = size_field == 1 ? 65536 : size_field;
  if (cut.page_size < 512 || (cut.page_size & (cut.page_size - 1)) != 0) return false;
  const auto size = static_cast<long long>(cut.st.st_size);
  const long long begun = (size + cut.page_size - 1) / cut.page_size;
  // SQLite believes the header's count only when it was written with the
  // change counter it holds.
  const long long claimed = Read4(cut.bytes, kPageCountAt);
  const bool believed =
      claimed != 0 && cut.bytes.compare(kChangeCounterAt, 4, cut.bytes, kValidForAt, 4) == 0;
  cut.pages = believed ? std::max(claimed, begun) : begun;
  if (cut.pages * cut.page_size == size) return false;  // whole
  if (cut.pages > kMaxDatabaseBytes / cut.page_size) {
    throw Failure("it is cut short (" + std::to_string(size) + " bytes) and claims " +
                  std::to_string(cut.pages) + " pages of " + std::to_string(cut.page_size) +
                  " bytes, more than the " + std::to_string(kMaxDatabaseBytes) +
                  " a restore reads; nothing was saved");
  }
  cut.bytes.resize(static_cast<std::size_t>(size), '\0');
  return read_up_to_size(kHeaderSize);
}

// Puts the fresh database `fresh_db` in the place of the file `db_path`
// cut short, as `cut` was read: written whole, in WAL mode as setup leaves
// a database, beside it (as the account, never through a link, with the old
// file's mode) and renamed over it. No connection can have been open on the
// old file (none opens one cut short), so no writer of the library loses
// anything to the rename; a file that changed since it was read is left
// as it is.
std::string ReplaceCutShort(MemoryDatabase& fresh_db, const std::string& db_path,
                            const CutShort& cut) {
  const std::string what = "writing the recovered database beside " + Quoted(db_path) + " failed";
  sq::sqlite3_int64 size = 0;
  unsigned char* image = sq::sqlite3_serialize(fresh_db.handle(), "main", &size, 0);
  if (image == nullptr) throw Failure(what + ": it does not fit in memory");
  std::string bytes(reinterpret_cast<const char*>(image), static_cast<std::size_t>(size));
  sq::sqlite3_free(image);
  if (bytes.size() < kHeaderSize) throw Failure(what + ": it has no header");
  bytes[18] = bytes[19] = 2;  // WAL mode
  const std::string folder = ORVALoginService::internal::FolderOf(db_path);
  Place place{Fd(open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)),
              ORVALoginService::internal::NameOf(db_path), db_path};
  if (place.folder.get() < 0) throw Failure(what + ": " + SystemError(errno));
  Temporary temporary(place);
  WriteAll(temporary.fd().get(), bytes, what);
  // Root in a folder of its own gives the file to the old one's owner, as
  // setup gives the account its files there.
  if (cut.reader == 0 && cut.st.st_uid != 0 &&
      fchown(temporary.fd().get(), cut.st.st_uid, cut.st.st_gid) != 0) {
    throw Failure(what + ": " + SystemError(errno));
  }
  if (fchmod(temporary.fd().get(), cut.st.st_mode & 0777) != 0 ||
      fsync(temporary.fd().get()) != 0 || !temporary.fd().Close()) {
    throw Failure(what + ": " + SystemError(errno));
  }
  struct stat now {};
  if (fstatat(place.folder.get(), place.name.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0 ||
      now.st_ino != cut.st.st_ino || now.st_dev != cut.st.st_dev || now.st_size != cut.st.st_size ||
      now.st_mtim.tv_sec != cut.st.st_mtim.tv_sec ||
      now.st_mtim.tv_nsec != cut.st.st_mtim.tv_nsec || NonEmpty(db_path + "-wal") ||
      NonEmpty(db_path + "-journal")) {
    throw Failure("the database file changed while it was read; run recover again");
  }
  if (renameat(place.folder.get(), temporary.name().c_str(), place.folder.get(),
               place.name.c_str()) != 0) {
    throw Failure("putting the recovered database in place failed: " + SystemError(errno));
  }
  temporary.Renamed();
  if (fsync(place.folder.get()) != 0) {
    return "the recovered database is in place, but syncing its folder failed: " +
           SystemError(errno);
  }
  return std::string();
}

}  // namespace

bool CutShortImage(const std::string& account, const std::string& db_path, std::string& image) {
  const ActAsAccount as_account(db_path);
  CutShort cut;
  try {
    if (!ReadCutShort(db_path, ActingIdentity(account, db_path, true).uid, cut)) return false;
  } catch (const Failure&) {
    return false;  // larger than recover reads
  }
  cut.bytes.resize(static_cast<std::size_t>(cut.pages * cut.page_size), '\0');
  image = std::move(cut.bytes);
  return true;
}

RecoverResult RecoverDatabase(const std::string& account, const std::string& db_path, bool keep) {
  const std::string unchanged =
      "recovering the database of " + Quoted(account) + " failed; the database is unchanged: ";
  // Made before anything of the account's is read.
  MemoryDatabase fresh_db;
  Fresh fresh(fresh_db);
  fresh.Create();

  Salvage salvage;
  Kept kept;
  long long bytes = 0;
  long long cut_at = -1;  // the size of a file cut short
  std::string warning;
  OnLiveDatabase(account, db_path, [&] {
    // Declared first: the account's rights (the connection's, or those of
    // the reading of a file cut short) outlast the removal of the copies
    // when the switch fails.
    std::unique_ptr<LiveDatabase> opened;
    std::unique_ptr<ActAsAccount> as_account;
    try {
      as_account = std::make_unique<ActAsAccount>(db_path);
      CutShort cut;
      if (ReadCutShort(db_path, ActingIdentity(account, db_path, true).uid, cut)) {
        // Its missing pages read as empty ones: their records are unread.
        cut_at = static_cast<long long>(cut.bytes.size());
        cut.bytes.resize(static_cast<std::size_t>(cut.pages * cut.page_size), '\0');
        MemoryDatabase old;
        std::string error;
        if (!old.Load(cut.bytes, error)) {
          throw Failure("it is cut short, and its pages cannot be read: " + Escaped(error) +
                        "; nothing was saved");
        }
        ReadOld(old, fresh, salvage);
        fresh.Commit();
        CheckCandidate(fresh_db, "the recovered database");
        bytes =
            std::stoll(fresh_db.Query("PRAGMA page_count", "the recovered database").at(0).at(0)) *
            std::stoll(fresh_db.Query("PRAGMA page_size", "the recovered database").at(0).at(0));
        if (keep) {
          kept.Make(cut.bytes, static_cast<std::size_t>(cut_at), db_path);
        }
        warning = ReplaceCutShort(fresh_db, db_path, cut);
        return;
      }
      as_account.reset();
      // The library's guards: the exclusive locking mode, a schema that
      // holds code or a size the files do not have refused.
      try {
        opened = std::make_unique<LiveDatabase>(account, db_path, Access::kWrite);
      } catch (const Failure& failure) {
        throw Failure(std::string(failure.what()) + "; nothing was saved");
      }
      LiveDatabase& live = *opened;
      // Until the switch, the close leaves the -wal as it is: a recover
      // that fails changes no byte of the old files.
      sq::sqlite3_db_config(live.handle(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
      const long long page_size = ReadOld(live, fresh, salvage);
      fresh.Commit();
      CheckCandidate(fresh_db, "the recovered database");
      bytes =
          std::stoll(fresh_db.Query("PRAGMA page_count", "the recovered database").at(0).at(0)) *
          page_size;
      if (keep) kept.Make(live, db_path);
      CopyIntoLive(fresh_db, "the recovered database", live, account,
                   "copying the recovered database in failed");
      sq::sqlite3_db_config(live.handle(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 0, nullptr);
    } catch (const Failure& failure) {
      kept.Discard();
      throw Failure(unchanged + failure.what());
    }
  });

  // What the reading found, without its budget.
  RecoverResult result = static_cast<const RecoverResult&>(salvage);
  result.complete = !salvage.budget_spent;
  result.cut_at = cut_at;
  result.kept = kept.paths();
  result.bytes = bytes;
  result.warning = warning;
  return result;
}

}  // namespace orvatool
