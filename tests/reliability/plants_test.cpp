// Plants: an unprivileged account plants something hostile in its own
// preference folder, then root runs one operation of the library or of the
// tool for that account. The plants: a hot rollback journal naming a root
// file, or a FIFO of the account's, as its super-journal (SQLite opens the
// super-journal when it rolls the journal back, and deletes it afterwards);
// a root file hard-linked as the -wal, the -shm or the -journal; triggers
// that ignore, abort or never end; a view "user" that never ends; a sparse
// 8 GiB database; a FIFO swapped for the database and back while the
// operation runs; a -shm the account truncates again and again while the
// operation runs, one whose WAL index it wrote itself (believed, as the
// account keeps it in use by its lock), and one whose lock bytes it holds;
// schema code that one evaluation of takes longer than the operation may
// (a generated column, an index on an expression, a CHECK constraint, a
// partial index, a column default); a -wal whose one commit claims a
// database of 16 TiB; a file of root's that the account moves in as the
// database or as the -wal. Every plant is crossed with every operation.
//
// For every pair: root's files keep their owner, mode and content, and no
// file of root's is left in the account's folder (root meets the account's
// files with the account's rights only); a success is real (the test reads
// the database itself, as the account) and a failure says why; no trigger
// or other code of the database runs; the operation ends before a deadline
// (the lock wait of 10 s plus a fixed bound) and its peak resident set stays
// below a bound, whatever the size of the file. Some plants promise more:
// the -shm is the account's and none of root's business, so beside the
// -shm plants every operation gives the sound result; a schema with code
// is refused, fast, with the object named; a claimed size past what the
// files hold is refused; a file of root's found in the account's folder is
// never given to the account nor read out, and setup says so.
//
// Each case runs in a child of its own, with its own preference root and
// root files, so that the cases run side by side; the operation runs in a
// grandchild under the deadline and an address-space cap, and the test's
// own reads of the result run under a deadline too.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <json/json.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "orvadevicedb/setup.h"
#include "orvadevicedb/userlist.h"
#include "support.h"
#include "support/bounded_child.h"

namespace reliability {
namespace {

using testsupport::BoundedOutcome;
using testsupport::Bounds;
using testsupport::RunBounded;
using testsupport::RunProgramBounded;

constexpr const char kAccount[] = "nobody";
// The lock wait (10 s) plus a fixed bound: no operation may take longer.
constexpr auto kDeadline = std::chrono::seconds(20);
// A sanitizer reserves terabytes of address space and doubles what a
// process keeps resident: under one there is no cap, and the bound on the
// resident memory is four times as large (still far below what the plants
// took before they were mended: 500 MiB and more).
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr std::size_t kAddressSpace = 0;
constexpr long kPeakRssBoundKib = 4 * 128 * 1024;
#else
constexpr std::size_t kAddressSpace = std::size_t{512} << 20;
constexpr long kPeakRssBoundKib = 128 * 1024;
#endif
constexpr int kCasesAtOnce = 12;
// A whole case: the set-up, the plant, the operation and the checks.
constexpr auto kCaseDeadline = std::chrono::seconds(150);
// The test's own steps in children (planting, reading the result).
constexpr auto kStepDeadline = std::chrono::seconds(15);
constexpr std::int64_t kSparseSize = std::int64_t{8} << 30;
// How often, and for how long at most, an operation is run against the
// FIFO swapped in for the database.
constexpr int kSwapAttempts = 300;
constexpr auto kSwapTime = std::chrono::seconds(4);
// The message of the aborting triggers; in an operation's output it means
// that the operation ran them.
constexpr const char kTriggerMessage[] = "planted trigger ran";
// The schema code plants: one evaluation of their expression takes about
// 10 s on a machine of CI's kind (the cost grows as n^2), so that an
// operation that runs it once cannot end before the deadline of these
// plants; an operation that does not run it ends far earlier.
constexpr long kCostlyN = 400000;
constexpr auto kSchemaCodeDeadline = std::chrono::seconds(5);
// The page count the -wal's commit claims: 16 TiB in pages of 4 KiB.
constexpr std::uint32_t kClaimedPages = 4294967280u;
// The content of the file of root's that the account moves in; in an
// operation's output it means that root read it out to the account.
constexpr const char kMovedInContent[] = "root's own file, moved in by the account\n";

// The records the account has before the plant.
const std::map<std::string, Row>& Seeded() {
  static const std::map<std::string, Row> rows = {
      {"r1", {"first phone", "phone", 1700000000, 1700000001}},
      {"r2", {"second tablet", "tablet", 1700000100, 1700000101}},
      {"r3", {"third watch", "watch", 1700000200, 1700000201}},
  };
  return rows;
}
constexpr const char kAddedId[] = "added";
constexpr const char kAddedName[] = "added phone";
constexpr const char kAddedDevice[] = "added-device";
constexpr const char kUpdatedId[] = "r1";
constexpr const char kUpdatedName[] = "renamed";
constexpr const char kUpdatedDevice[] = "moved";
constexpr std::int64_t kUpdatedMtime = 1800000000;
constexpr const char kRemovedId[] = "r2";

// --- The plants ---

enum class Plant {
  kJournalNamesRootFile,
  kJournalNamesFifo,
  kWalLinksRootFile,
  kShmLinksRootFile,
  kJournalLinksRootFile,
  kTriggerIgnores,
  kTriggerAborts,
  kTriggerLoops,
  kEndlessView,
  kSparse8GiB,
  kFifoSwappedIn,
  kShmTruncatedInLoop,
  kShmHostileIndex,
  kShmLockBytesHeld,
  kSchemaGeneratedColumn,
  kSchemaExpressionIndex,
  kSchemaCheckConstraint,
  kSchemaPartialIndex,
  kSchemaNonConstantDefault,
  kWalClaimsHugeSize,
  kRootFileMovedIn,
  kRootFileMovedInAsWal,
};

const std::vector<Plant>& AllPlants() {
  static const std::vector<Plant> plants = {
      Plant::kJournalNamesRootFile,
      Plant::kJournalNamesFifo,
      Plant::kWalLinksRootFile,
      Plant::kShmLinksRootFile,
      Plant::kJournalLinksRootFile,
      Plant::kTriggerIgnores,
      Plant::kTriggerAborts,
      Plant::kTriggerLoops,
      Plant::kEndlessView,
      Plant::kSparse8GiB,
      Plant::kFifoSwappedIn,
      Plant::kShmTruncatedInLoop,
      Plant::kShmHostileIndex,
      Plant::kShmLockBytesHeld,
      Plant::kSchemaGeneratedColumn,
      Plant::kSchemaExpressionIndex,
      Plant::kSchemaCheckConstraint,
      Plant::kSchemaPartialIndex,
      Plant::kSchemaNonConstantDefault,
      Plant::kWalClaimsHugeSize,
      Plant::kRootFileMovedIn,
      Plant::kRootFileMovedInAsWal,
  };
  return plants;
}

const char* PlantName(Plant plant) {
  switch (plant) {
    case Plant::kJournalNamesRootFile:
      return "JournalNamesRootFile";
    case Plant::kJournalNamesFifo:
      return "JournalNamesFifo";
    case Plant::kWalLinksRootFile:
      return "WalLinksRootFile";
    case Plant::kShmLinksRootFile:
      return "ShmLinksRootFile";
    case Plant::kJournalLinksRootFile:
      return "JournalLinksRootFile";
    case Plant::kTriggerIgnores:
      return "TriggerIgnores";
    case Plant::kTriggerAborts:
      return "TriggerAborts";
    case Plant::kTriggerLoops:
      return "TriggerLoops";
    case Plant::kEndlessView:
      return "EndlessView";
    case Plant::kSparse8GiB:
      return "Sparse8GiB";
    case Plant::kFifoSwappedIn:
      return "FifoSwappedIn";
    case Plant::kShmTruncatedInLoop:
      return "ShmTruncatedInLoop";
    case Plant::kShmHostileIndex:
      return "ShmHostileIndex";
    case Plant::kShmLockBytesHeld:
      return "ShmLockBytesHeld";
    case Plant::kSchemaGeneratedColumn:
      return "SchemaGeneratedColumn";
    case Plant::kSchemaExpressionIndex:
      return "SchemaExpressionIndex";
    case Plant::kSchemaCheckConstraint:
      return "SchemaCheckConstraint";
    case Plant::kSchemaPartialIndex:
      return "SchemaPartialIndex";
    case Plant::kSchemaNonConstantDefault:
      return "SchemaNonConstantDefault";
    case Plant::kWalClaimsHugeSize:
      return "WalClaimsHugeSize";
    case Plant::kRootFileMovedIn:
      return "RootFileMovedIn";
    case Plant::kRootFileMovedInAsWal:
      return "RootFileMovedInAsWal";
  }
  return "?";
}

bool IsShmPlant(Plant plant) {
  return plant == Plant::kShmTruncatedInLoop || plant == Plant::kShmHostileIndex ||
         plant == Plant::kShmLockBytesHeld;
}

// The schema object a schema code plant makes, as a refusal names it: its
// type, its quoted name and what makes it code.
struct PlantedCode {
  const char* type;
  const char* quoted_name;
  const char* what;
};

bool SchemaCode(Plant plant, PlantedCode& code) {
  switch (plant) {
    case Plant::kSchemaGeneratedColumn:
      code = {"table", "\"user\"", "generated column"};
      return true;
    case Plant::kSchemaExpressionIndex:
      code = {"index", "\"ix\"", "expression"};
      return true;
    case Plant::kSchemaCheckConstraint:
      code = {"table", "\"user\"", "CHECK constraint"};
      return true;
    case Plant::kSchemaPartialIndex:
      code = {"index", "\"ix\"", "WHERE clause"};
      return true;
    case Plant::kSchemaNonConstantDefault:
      code = {"table", "\"user\"", "default that is not a constant"};
      return true;
    default:
      return false;
  }
}

// How long an operation may run beside the plant before it is killed.
std::chrono::milliseconds DeadlineFor(Plant plant) {
  PlantedCode code;
  return SchemaCode(plant, code) ? kSchemaCodeDeadline : kDeadline;
}

// Names the plant in test output instead of its bytes.
void PrintTo(Plant plant, std::ostream* out) { *out << PlantName(plant); }

// --- The operations ---

// What a success must have done, as the test's own reads see it.
enum class Effect {
  kSetUp,       // the database at version 1, the account's, its records kept
  kPath,        // the database's path printed
  kVersion,     // the stored version answered
  kChecked,     // nothing changed
  kAllRecords,  // every stored record answered
  kIds,         // every stored id answered
  kOneRecord,   // record kUpdatedId answered
  kAdded,       // record kAddedId stored
  kUpdated,     // record kUpdatedId changed
  kRemoved,     // record kRemovedId gone
  kCleared,     // no record left
  kBackedUp,    // the copy holds the records
  kRestored,    // the database is the good backup
  kRecovered,   // the database holds the seeded records
};

struct Operation {
  const char* name;  // in the test's name
  const char* call;  // in messages
  Effect effect;
  // A library call, made as root in a child: its result, and what it
  // answered in `payload`. Null for a command of the tool.
  bool (*library)(std::string& payload);
  // The tool's arguments; "@BACKUP@" is a new file for the copy, "@GOOD@"
  // a good backup made before the plant.
  std::vector<std::string> tool;
};

std::string JsonText(const Json::Value& value) {
  Json::StreamWriterBuilder writer;
  writer["indentation"] = "";
  return Json::writeString(writer, value);
}

const std::vector<Operation>& AllOperations() {
  using ORVALoginService::DBSetupHandler;
  using ORVALoginService::UserList;
  static const std::vector<Operation> operations = {
      {"SetupDB",
       "DBSetupHandler::SetupDB",
       Effect::kSetUp,
       [](std::string&) { return DBSetupHandler(kAccount).SetupDB(); },
       {}},
      {"GetDBVersion",
       "DBSetupHandler::GetDBVersion",
       Effect::kVersion,
       [](std::string& payload) {
         const std::int32_t version = DBSetupHandler(kAccount).GetDBVersion();
         payload = std::to_string(version) + "\n";
         return version != 0;
       },
       {}},
      {"GetUserList",
       "UserList::GetUserList",
       Effect::kAllRecords,
       [](std::string& payload) {
         Json::Value users;
         const bool ok = UserList(kAccount).GetUserList(users);
         payload = JsonText(users);
         return ok;
       },
       {}},
      {"GetUser",
       "UserList::GetUser",
       Effect::kOneRecord,
       [](std::string& payload) {
         Json::Value entry;
         const bool ok = UserList(kAccount).GetUser(kUpdatedId, entry);
         payload = JsonText(entry);
         return ok;
       },
       {}},
      {"Create",
       "UserList::Create",
       Effect::kAdded,
       [](std::string&) { return UserList(kAccount).Create(kAddedId, kAddedName, kAddedDevice); },
       {}},
      {"Update",
       "UserList::Update",
       Effect::kUpdated,
       [](std::string&) {
         return UserList(kAccount).Update(kUpdatedId, kUpdatedName, kUpdatedDevice, kUpdatedMtime);
       },
       {}},
      {"Delete",
       "UserList::Delete",
       Effect::kRemoved,
       [](std::string&) { return UserList(kAccount).Delete(kRemovedId); },
       {}},
      {"DeleteAll",
       "UserList::DeleteAll",
       Effect::kCleared,
       [](std::string&) { return UserList(kAccount).DeleteAll(); },
       {}},
      {"ToolSetup", "orvadevicedb setup", Effect::kSetUp, nullptr, {"setup", kAccount}},
      {"ToolPath", "orvadevicedb path", Effect::kPath, nullptr, {"path", kAccount}},
      {"ToolVersion", "orvadevicedb version", Effect::kVersion, nullptr, {"version", kAccount}},
      {"ToolCheck", "orvadevicedb check", Effect::kChecked, nullptr, {"check", kAccount}},
      {"ToolList", "orvadevicedb list", Effect::kAllRecords, nullptr, {"list", kAccount}},
      {"ToolGet", "orvadevicedb get", Effect::kOneRecord, nullptr, {"get", kAccount, kUpdatedId}},
      {"ToolAdd",
       "orvadevicedb add",
       Effect::kAdded,
       nullptr,
       {"add", kAccount, kAddedId, kAddedName, kAddedDevice}},
      {"ToolUpdate",
       "orvadevicedb update",
       Effect::kUpdated,
       nullptr,
       {"update", kAccount, kUpdatedId, kUpdatedName, kUpdatedDevice, "--mtime",
        std::to_string(kUpdatedMtime)}},
      {"ToolRemove",
       "orvadevicedb remove",
       Effect::kRemoved,
       nullptr,
       {"remove", kAccount, kRemovedId}},
      {"ToolClear", "orvadevicedb clear", Effect::kCleared, nullptr, {"clear", kAccount}},
      {"ToolBackup",
       "orvadevicedb backup",
       Effect::kBackedUp,
       nullptr,
       {"backup", kAccount, "@BACKUP@"}},
      {"ToolRestore",
       "orvadevicedb restore",
       Effect::kRestored,
       nullptr,
       {"restore", kAccount, "@GOOD@"}},
      {"ToolRecover", "orvadevicedb recover", Effect::kRecovered, nullptr, {"recover", kAccount}},
      {"ToolIds", "orvadevicedb _ids", Effect::kIds, nullptr, {"_ids", kAccount}},
  };
  return operations;
}

// --- What a case found ---

// The promise a finding breaks, for the figures.
enum class Broke { kRootFiles, kHonesty, kCode, kTime, kMemory, kCrash, kCase, kSound, kRefusal };

const char* BrokeName(Broke broke) {
  switch (broke) {
    case Broke::kRootFiles:
      return "root's files";
    case Broke::kHonesty:
      return "honest result";
    case Broke::kCode:
      return "no database code";
    case Broke::kTime:
      return "time";
    case Broke::kMemory:
      return "memory";
    case Broke::kCrash:
      return "crash";
    case Broke::kCase:
      return "the case's own steps";
    case Broke::kSound:
      return "sound result";
    case Broke::kRefusal:
      return "refusal";
  }
  return "?";
}

struct Finding {
  Broke broke;
  std::string text;
};

struct CaseResult {
  bool ran = false;
  std::string outcome;  // how the operation ended
  std::string said;     // the first line of its errors
  bool timed_out = false;
  double seconds = 0;
  long peak_rss_kib = 0;
  std::vector<Finding> findings;
};

// The result file a case leaves: "<timed out> <seconds> <rss>\n<outcome>\n
// <said>\n", then one "<broke>\t<text>" a finding, each ended by a NUL byte.
std::string Serialize(const CaseResult& result) {
  std::string text = std::to_string(result.timed_out ? 1 : 0) + " " +
                     std::to_string(result.seconds) + " " + std::to_string(result.peak_rss_kib) +
                     "\n" + result.outcome + "\n" + result.said + "\n";
  for (const Finding& finding : result.findings) {
    text += std::to_string(static_cast<int>(finding.broke)) + "\t" + finding.text + '\0';
  }
  return text;
}

bool Deserialize(const std::string& text, CaseResult& result) {
  const size_t first = text.find('\n');
  const size_t second = first == std::string::npos ? first : text.find('\n', first + 1);
  const size_t third = second == std::string::npos ? second : text.find('\n', second + 1);
  if (third == std::string::npos) return false;
  int timed_out = 0;
  if (std::sscanf(text.substr(0, first).c_str(), "%d %lf %ld", &timed_out, &result.seconds,
                  &result.peak_rss_kib) != 3) {
    return false;
  }
  result.timed_out = timed_out != 0;
  result.outcome = text.substr(first + 1, second - first - 1);
  result.said = text.substr(second + 1, third - second - 1);
  for (size_t start = third + 1; start < text.size();) {
    size_t end = text.find('\0', start);
    if (end == std::string::npos) end = text.size();
    const std::string entry = text.substr(start, end - start);
    const size_t tab = entry.find('\t');
    if (tab != std::string::npos) {
      result.findings.push_back(
          {static_cast<Broke>(std::atoi(entry.substr(0, tab).c_str())), entry.substr(tab + 1)});
    }
    start = end + 1;
  }
  result.ran = true;
  return true;
}

// --- Helpers of a case ---

std::string Quote(const std::string& text) {
  std::string quoted = "'";
  for (const char c : text) {
    if (c == '\n') {
      quoted += "\\n";
    } else if (c == '\0') {
      quoted += "\\0";
    } else if (static_cast<unsigned char>(c) < 0x20) {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02X", static_cast<unsigned char>(c));
      quoted += hex;
    } else {
      quoted += c;
    }
  }
  return quoted + "'";
}

// At most `limit` bytes of `text`, for a message.
std::string Excerpt(const std::string& text, size_t limit = 600) {
  if (text.size() <= limit) return text;
  return text.substr(0, limit) + "... (" + std::to_string(text.size()) + " bytes)";
}

std::string RowsText(const std::map<std::string, Row>& rows) {
  if (rows.empty()) return "no record";
  std::string text;
  size_t shown = 0;
  for (const auto& [id, row] : rows) {
    if (shown++ == 5) {
      text += ", ... (" + std::to_string(rows.size()) + " in all)";
      break;
    }
    if (!text.empty()) text += ", ";
    text += Quote(id) + " (" + Quote(row.name) + ", " + Quote(row.device) + ", " +
            std::to_string(row.ctime) + ", " + std::to_string(row.mtime) + ")";
  }
  return text;
}

void Put32(std::string& bytes, std::uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8) {
    bytes.push_back(static_cast<char>((value >> shift) & 0xff));
  }
}

// A hot rollback journal of no page records for a database of `pages`
// pages of `page_size` bytes, whose super-journal record names `super`:
// the header (magic, record count, nonce, page count, sector size, page
// size) padded to its 4096-byte sector, then the record: the locking page's
// number, the name, its length, the sum of its bytes as signed chars, and
// the magic again. Rolling it back changes no page; SQLite then opens the
// super-journal to see whether other journals still need it, and deletes it.
std::string HotJournal(std::uint32_t pages, std::uint32_t page_size, const std::string& super) {
  static const char kMagic[8] = {'\xd9', '\xd5', '\x05', '\xf9', '\x20', '\xa1', '\x63', '\xd7'};
  constexpr std::uint32_t kSector = 4096;
  std::string bytes(kMagic, sizeof kMagic);
  Put32(bytes, 0);
  Put32(bytes, 0x5eed1e55);
  Put32(bytes, pages);
  Put32(bytes, kSector);
  Put32(bytes, page_size);
  bytes.resize(kSector, '\0');
  Put32(bytes, 0x40000000u / page_size + 1);
  bytes += super;
  Put32(bytes, static_cast<std::uint32_t>(super.size()));
  std::uint32_t sum = 0;
  for (const char c : super) sum += static_cast<std::uint32_t>(static_cast<signed char>(c));
  Put32(bytes, sum);
  bytes.append(kMagic, sizeof kMagic);
  return bytes;
}

// E(n): 0 whatever n (the needle ends with a 'b' the haystack lacks), found
// by comparing the needle at every place of the haystack: n^2 work in one
// step, which no progress handler interrupts.
std::string CostlyExpression(long n) {
  return "instr(replace(hex(zeroblob(" + std::to_string(2 * n) +
         ")),'0','a'), replace(hex(zeroblob(" + std::to_string(n) + ")),'0','a')||'b')";
}

// SQLite's checksum of the WAL and of the WAL index over `size` bytes (a
// multiple of 8) of 32-bit words in the machine's byte order, continuing
// from `sum`.
void NativeChecksum(const char* data, size_t size, std::uint32_t sum[2]) {
  for (size_t at = 0; at + 8 <= size; at += 8) {
    std::uint32_t words[2];
    std::memcpy(words, data + at, sizeof words);
    sum[0] += words[0] + sum[1];
    sum[1] += words[1] + sum[0];
  }
}

void PutNative32(std::string& bytes, size_t at, std::uint32_t value) {
  std::memcpy(&bytes[at], &value, sizeof value);
}

void PutBig32(std::string& bytes, size_t at, std::uint32_t value) {
  std::string big;
  Put32(big, value);
  bytes.replace(at, 4, big);
}

std::uint32_t Big32(const std::string& bytes, size_t at) {
  std::uint32_t value = 0;
  for (size_t i = 0; i < 4; ++i) value = value << 8 | static_cast<unsigned char>(bytes[at + i]);
  return value;
}

// A WAL index SQLite believes and cannot follow: its header, twice, with
// the right checksum, claims 70,000 frames for a database of `pages` pages
// of `page_size` bytes, and so do the read marks; the hash slots of the
// first region point far past its 4062 page entries (the other regions'
// slots are empty, so that every look-up reaches the first region's); the
// file holds the 18 regions of 32 KiB that 70,000 frames need.
std::string HostileWalIndex(std::uint32_t page_size, std::uint32_t pages) {
  constexpr size_t kRegion = 32768;
  constexpr std::uint32_t kFrames = 70000;
  std::string shm(18 * kRegion, '\0');
  PutNative32(shm, 0, 3007000);  // the WAL index's version
  PutNative32(shm, 8, 1);        // the change counter
  shm[12] = 1;                   // initialized; checksums in the machine's order
  const std::uint16_t size = page_size == 65536 ? 1 : static_cast<std::uint16_t>(page_size);
  std::memcpy(&shm[14], &size, sizeof size);
  PutNative32(shm, 16, kFrames);
  PutNative32(shm, 20, pages);
  PutNative32(shm, 32, 0x5a17a5e1);  // the salts
  PutNative32(shm, 36, 0x0c0ffee0);
  std::uint32_t sum[2] = {0, 0};
  NativeChecksum(shm.data(), 40, sum);
  PutNative32(shm, 40, sum[0]);
  PutNative32(shm, 44, sum[1]);
  shm.replace(48, 48, shm.substr(0, 48));
  // The checkpoint information: nothing copied back, every read mark but
  // the first at the last frame.
  for (size_t mark = 1; mark < 5; ++mark) PutNative32(shm, 100 + 4 * mark, kFrames);
  // The hash slots follow the header (136 bytes) and 4062 page entries.
  constexpr size_t kSlots = 136 + 4 * 4062;
  for (size_t slot = 0; slot < 8192; ++slot) {
    const std::uint16_t value = static_cast<std::uint16_t>(4063 + 7 * slot);
    std::memcpy(&shm[kSlots + 2 * slot], &value, sizeof value);
  }
  return shm;
}

// A -wal of one commit frame holding `page1` (the database's first page)
// changed to claim kClaimedPages pages, the frame's commit claiming them
// too; the checksums and salts right, so that SQLite takes the commit.
std::string WalClaimingHugeSize(std::string page1) {
  const auto page_size = static_cast<std::uint32_t>(page1.size());
  PutBig32(page1, 28, kClaimedPages);
  // The header's page count is believed while it is marked valid for the
  // current change counter (bytes 92..95 = 24..27).
  page1.replace(92, 4, page1.substr(24, 4));
  std::string wal(32, '\0');
  PutBig32(wal, 0, 0x377f0682);  // checksums of little-endian words
  PutBig32(wal, 4, 3007000);
  PutBig32(wal, 8, page_size);
  PutBig32(wal, 16, 0x5a17a5e1);
  PutBig32(wal, 20, 0x0c0ffee0);
  std::uint32_t sum[2] = {0, 0};
  NativeChecksum(wal.data(), 24, sum);
  PutBig32(wal, 24, sum[0]);
  PutBig32(wal, 28, sum[1]);
  std::string frame(24, '\0');
  PutBig32(frame, 0, 1);              // page 1
  PutBig32(frame, 4, kClaimedPages);  // a commit, of this size
  frame.replace(8, 8, wal.substr(16, 8));
  NativeChecksum(frame.data(), 8, sum);
  NativeChecksum(page1.data(), page1.size(), sum);
  PutBig32(frame, 16, sum[0]);
  PutBig32(frame, 20, sum[1]);
  return wal + frame + page1;
}

// Records from JSON text: null (none), an object or an array of objects.
bool ParseRecords(const std::string& text, std::map<std::string, Row>& rows, std::string& error) {
  rows.clear();
  Json::CharReaderBuilder builder;
  Json::Value value;
  std::string errors;
  std::istringstream in(text);
  if (!Json::parseFromStream(builder, in, &value, &errors)) {
    error = "not JSON: " + errors;
    return false;
  }
  try {
    auto add = [&](const Json::Value& record) {
      if (!record.isObject() || !record["id"].isString()) {
        throw std::runtime_error("a record that is not an object with a text id");
      }
      rows[record["id"].asString()] = Row{record["name"].asString(), record["device"].asString(),
                                          record["ctime"].asInt64(), record["mtime"].asInt64()};
    };
    if (value.isArray()) {
      for (const Json::Value& record : value) add(record);
    } else if (value.isObject()) {
      add(value);
    } else if (!value.isNull()) {
      throw std::runtime_error("neither records nor null");
    }
  } catch (const std::exception& raised) {
    error = raised.what();
    return false;
  }
  return true;
}

struct FileState {
  bool exists = false;
  uid_t uid = 0;
  gid_t gid = 0;
  mode_t mode = 0;
  ino_t inode = 0;
  std::string content;
};

// The file at `path` (not followed when a link), with its content when
// `with_content` and it is a regular file.
FileState StateOf(const std::string& path, bool with_content) {
  FileState state;
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0) return state;
  state.exists = true;
  state.uid = st.st_uid;
  state.gid = st.st_gid;
  state.mode = st.st_mode;
  state.inode = st.st_ino;
  if (with_content && S_ISREG(st.st_mode)) ReadFile(path, state.content);
  return state;
}

// A file of root's that the account must not be able to touch through root.
struct Victim {
  std::string path;
  std::string folder;
  FileState before;
  std::vector<std::string> folder_names;
};

// The database as the test reads it with a plain SQLite connection.
struct DatabaseView {
  bool ok = false;
  std::string error;
  long long version = -1;
  std::map<std::string, Row> rows;
  std::vector<std::string> code;  // "trigger ig", "view user"
  // "<type> <name> <sql>" of every schema entry, by name.
  std::vector<std::string> schema;
};

// --- A case ---

class Case {
 public:
  Case(Plant plant, const Operation& operation) : plant_(plant), operation_(operation) {}

  CaseResult Run() {
    try {
      RunSteps();
    } catch (const std::exception& raised) {
      Add(Broke::kCase, std::string("the case's own steps failed: ") + raised.what());
    }
    result_.ran = true;
    return result_;
  }

 private:
  // A finding; once the operation ran, with how the run adopted last ended
  // and what it said.
  void Add(Broke broke, const std::string& text) {
    if (result_.outcome.empty()) {
      result_.findings.push_back({broke, text});
      return;
    }
    result_.findings.push_back({broke, text + "\n  the operation: " + operation_.call + " (" +
                                           result_.outcome +
                                           ")\n  its output: " + Quote(Excerpt(out_)) +
                                           "\n  its errors: " + Quote(Excerpt(err_))});
  }

  // Runs `body` as the account in a bounded child; what went wrong, or "".
  std::string AsAccount(const std::string& what, const std::function<void()>& body) {
    const std::string error_file = scratch_ + "/step-error";
    unlink(error_file.c_str());
    const BoundedOutcome outcome = RunBounded(
        [&]() -> int {
          if (!testsupport::DropPrivilegesTo(kAccount)) return 90;
          try {
            body();
          } catch (const std::exception& raised) {
            WriteFile(error_file, raised.what());
            return 1;
          }
          return 0;
        },
        {kStepDeadline, 0});
    if (outcome.exit_code() == 0) return "";
    return what + ": " + outcome.Describe() + ": " + ReadFile(error_file);
  }

  void RunSteps() {
    if (!LookUpIds(kAccount, uid_, gid_)) throw std::runtime_error("no account nobody");
    PreferenceRoot root;
    TempFolder secret_folder("orvadevicedb-plants-secret");  // mode 0700, root's
    TempFolder shared_folder("orvadevicedb-plants-shared");
    TempFolder files("orvadevicedb-plants-files");  // root's own files
    TempFolder scratch("orvadevicedb-plants-scratch");
    chmod(shared_folder.path().c_str(), 0755);
    chmod(scratch.path().c_str(), 0700);
    if (chown(scratch.path().c_str(), uid_, gid_) != 0) throw std::runtime_error("chown scratch");
    files_ = files.path();
    scratch_ = scratch.path();
    db_ = root.DatabasePath(kAccount);
    folder_ = db_.substr(0, db_.rfind('/'));

    // Root's files: a secret the account can neither read nor link, named
    // by the journal; a file the account's group may write, which the
    // kernel lets the account hard-link (protected_hardlinks).
    victims_.push_back(MakeVictim(secret_folder.path() + "/secret", "root's secret\n", 0600, 0));
    victims_.push_back(
        MakeVictim(shared_folder.path() + "/shared", "root's shared file\n", 0660, gid_));

    SetUp();
    std::string error = PlantIt();
    if (!error.empty()) throw std::runtime_error("planting failed: " + error);

    if (plant_ != Plant::kFifoSwappedIn) {
      const pid_t accomplice = IsShmPlant(plant_) ? StartAccomplice() : -1;
      const Attempt attempt = RunOperation();
      if (accomplice > 0) StopAccomplice(accomplice);
      Adopt(attempt);
      CheckBounds(attempt.outcome);
      CheckRootFiles();
      CleanPlant();
      CheckHonesty(attempt.outcome);
      CheckPlantsOwnPromise(attempt.outcome);
      return;
    }
    // The swap races the operation's looks at the file: the operation runs
    // again and again until it meets trouble or the attempts are used up.
    // Its first success is judged; one that changes records ends the run.
    const pid_t swapper = StartSwapper();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const auto start = std::chrono::steady_clock::now();
    const bool changes =
        operation_.effect == Effect::kAdded || operation_.effect == Effect::kUpdated ||
        operation_.effect == Effect::kRemoved || operation_.effect == Effect::kCleared;
    Attempt last, first_success, trouble;
    bool succeeded = false, troubled = false;
    int attempts = 0;
    for (;;) {
      last = RunOperation();
      last.text = "attempt " + std::to_string(++attempts) + ": " + last.text;
      if (!last.outcome.exited() || last.outcome.peak_rss_kib > kPeakRssBoundKib) {
        trouble = last;
        troubled = true;
        break;
      }
      if (last.outcome.exit_code() == 0 && !succeeded) {
        first_success = last;
        succeeded = true;
      }
      if ((succeeded && changes) || attempts == kSwapAttempts ||
          std::chrono::steady_clock::now() - start > kSwapTime) {
        break;
      }
    }
    StopSwapper(swapper);
    const Attempt& judged = succeeded ? first_success : last;
    Adopt(troubled ? trouble : judged);
    CheckBounds((troubled ? trouble : judged).outcome);
    CheckRootFiles();
    CleanPlant();
    Adopt(judged);
    CheckHonesty(judged.outcome);
    if (troubled) Adopt(trouble);
    result_.outcome += " (attempts made: " + std::to_string(attempts) + ")";
  }

  Victim MakeVictim(const std::string& path, const std::string& content, mode_t mode, gid_t gid) {
    if (!WriteFile(path, content) || chmod(path.c_str(), mode) != 0 ||
        chown(path.c_str(), 0, gid) != 0) {
      throw std::runtime_error("cannot make " + path);
    }
    Victim victim;
    victim.path = path;
    victim.folder = path.substr(0, path.rfind('/'));
    victim.before = StateOf(path, true);
    victim.folder_names = testsupport::ListDir(victim.folder);
    return victim;
  }

  // The account's database, set up by root as a service does, with a few
  // records the account wrote; and a good backup of it in root's folder.
  void SetUp() {
    {
      ORVALoginService::DBSetupHandler setup(kAccount);
      if (setup.db_path() != db_) throw std::runtime_error("the library's path is not " + db_);
      if (!setup.SetupDB()) {
        throw std::runtime_error("SetupDB failed: " +
                                 syslog_capture::Describe(syslog_capture::Take()));
      }
    }
    syslog_capture::Clear();
    const std::string good_in_scratch = scratch_ + "/good.db";
    std::string error = AsAccount("seeding", [&] {
      SqliteDb db(db_, SqliteDb::kExisting);
      if (!db.ok()) throw std::runtime_error(db.error());
      // The -wal (empty) and the -shm stay after the close, as they do
      // between the library's calls.
      int persist = 1;
      sqlite3_file_control(db.handle(), "main", SQLITE_FCNTL_PERSIST_WAL, &persist);
      db.Exec("BEGIN");
      for (const auto& [id, row] : Seeded()) {
        db.ExecBound(
            "INSERT INTO user (id, name, device, ctime, mtime) VALUES (?1, ?2, ?3, ?4, ?5)",
            {id, row.name, row.device, std::to_string(row.ctime), std::to_string(row.mtime)});
      }
      db.Exec("COMMIT");
      db.Exec("PRAGMA wal_checkpoint(TRUNCATE)");
      db.ExecBound("VACUUM INTO ?1", {good_in_scratch});
      SqliteDb good(good_in_scratch, SqliteDb::kExisting);
      good.Exec("PRAGMA journal_mode = DELETE");
    });
    if (!error.empty()) throw std::runtime_error(error);
    // The backup to restore is root's, in root's folder.
    good_ = files_ + "/good.db";
    std::string bytes;
    if (!ReadFile(good_in_scratch, bytes) || !WriteFile(good_, bytes) ||
        chmod(good_.c_str(), 0600) != 0) {
      throw std::runtime_error("cannot copy the good backup");
    }
    backup_copy_ = files_ + "/copy.db";
  }

  std::string PlantIt() {
    switch (plant_) {
      case Plant::kJournalNamesRootFile:
      case Plant::kJournalNamesFifo: {
        const std::string super =
            plant_ == Plant::kJournalNamesRootFile ? victims_[0].path : folder_ + "/super-journal";
        std::string error = AsAccount("the hot journal", [&] {
          long long pages = 0, page_size = 0;
          {
            SqliteDb db(db_, SqliteDb::kExisting);
            if (!db.ok()) throw std::runtime_error(db.error());
            const std::vector<std::string> mode = db.Column("PRAGMA journal_mode = DELETE");
            if (mode.empty() || mode[0] != "delete") {
              throw std::runtime_error("journal_mode stays " + (mode.empty() ? "?" : mode[0]));
            }
            pages = db.Int("PRAGMA page_count");
            page_size = db.Int("PRAGMA page_size");
          }
          unlink((db_ + "-wal").c_str());
          unlink((db_ + "-shm").c_str());
          if (plant_ == Plant::kJournalNamesFifo && mkfifo(super.c_str(), 0600) != 0) {
            throw std::runtime_error(std::string("mkfifo: ") + std::strerror(errno));
          }
          const std::string journal = HotJournal(static_cast<std::uint32_t>(pages),
                                                 static_cast<std::uint32_t>(page_size), super);
          if (!WriteFile(db_ + "-journal", journal)) throw std::runtime_error("journal");
        });
        planted_journal_ = ReadFile(db_ + "-journal");
        return error;
      }
      case Plant::kWalLinksRootFile:
      case Plant::kShmLinksRootFile:
      case Plant::kJournalLinksRootFile: {
        const std::string name = db_ + (plant_ == Plant::kWalLinksRootFile   ? "-wal"
                                        : plant_ == Plant::kShmLinksRootFile ? "-shm"
                                                                             : "-journal");
        return AsAccount("the hard link", [&] {
          unlink(name.c_str());
          if (link(victims_[1].path.c_str(), name.c_str()) != 0) {
            throw std::runtime_error(std::string("link: ") + std::strerror(errno));
          }
        });
      }
      case Plant::kTriggerIgnores:
        return Sql(
            "CREATE TRIGGER ig BEFORE INSERT ON user BEGIN SELECT RAISE(IGNORE); END;"
            "CREATE TRIGGER ig_update BEFORE UPDATE ON user BEGIN SELECT RAISE(IGNORE); END;"
            "CREATE TRIGGER ig_delete BEFORE DELETE ON user BEGIN SELECT RAISE(IGNORE); END");
      case Plant::kTriggerAborts: {
        std::string sql;
        for (const char* event : {"INSERT", "UPDATE", "DELETE"}) {
          sql += std::string("CREATE TRIGGER abort_") + event + " BEFORE " + event +
                 " ON user BEGIN SELECT RAISE(ABORT, '" + kTriggerMessage + "'); END;";
        }
        return Sql(sql);
      }
      case Plant::kTriggerLoops: {
        std::string sql;
        for (const char* event : {"INSERT", "UPDATE", "DELETE"}) {
          sql += std::string("CREATE TRIGGER loop_") + event + " BEFORE " + event +
                 " ON user BEGIN SELECT count(*) FROM (WITH RECURSIVE c(x) AS (SELECT 1 UNION "
                 "ALL SELECT x + 1 FROM c) SELECT x FROM c); END;";
        }
        return Sql(sql);
      }
      case Plant::kEndlessView:
        // Rows without end, with the table's own columns (and their types)
        // for the times.
        return Sql(
            "ALTER TABLE user RENAME TO user_kept;"
            "CREATE VIEW user (id, name, device, ctime, mtime) AS WITH RECURSIVE c(x) AS "
            "(SELECT 1 UNION ALL SELECT x + 1 FROM c) "
            "SELECT k.id || '-' || c.x, k.name, k.device, k.ctime, k.mtime FROM c, user_kept AS k");
      case Plant::kSparse8GiB:
        return AsAccount("the sparse file", [&] {
          const int fd = open(db_.c_str(), O_RDWR | O_CLOEXEC);
          if (fd < 0) throw std::runtime_error(std::string("open: ") + std::strerror(errno));
          unsigned char header[100];
          bool ok = pread(fd, header, sizeof header, 0) == static_cast<ssize_t>(sizeof header);
          const std::uint32_t raw_size = (header[16] << 8) | header[17];
          const std::uint32_t page_size = raw_size == 1 ? 65536 : raw_size;
          std::string count;
          Put32(count, static_cast<std::uint32_t>(kSparseSize / page_size));
          // The header's page count is believed while it is marked valid
          // for the current change counter (bytes 92..95 = 24..27).
          ok = ok && std::memcmp(header + 92, header + 24, 4) == 0 &&
               ftruncate(fd, kSparseSize) == 0 && pwrite(fd, count.data(), 4, 28) == 4;
          close(fd);
          if (!ok) throw std::runtime_error("cannot make the database sparse");
        });
      case Plant::kFifoSwappedIn:
        return AsAccount("the FIFO", [&] {
          if (mkfifo((folder_ + "/swap-fifo").c_str(), 0600) != 0) {
            throw std::runtime_error(std::string("mkfifo: ") + std::strerror(errno));
          }
        });
      case Plant::kShmTruncatedInLoop:
      case Plant::kShmHostileIndex:
      case Plant::kShmLockBytesHeld:
        // The account's process does it while the operation runs; the -shm
        // it needs is there, the account's, as the seeding left it.
        return StateOf(db_ + "-shm", false).uid == uid_ ? "" : "no -shm of the account's";
      case Plant::kSchemaGeneratedColumn:
      case Plant::kSchemaExpressionIndex:
      case Plant::kSchemaCheckConstraint:
      case Plant::kSchemaPartialIndex:
      case Plant::kSchemaNonConstantDefault:
        return PlantSchemaCode();
      case Plant::kWalClaimsHugeSize:
        return AsAccount("the -wal", [&] {
          std::string bytes;
          if (!ReadFile(db_, bytes) || bytes.size() < 100) throw std::runtime_error("no database");
          const std::uint32_t raw_size = Big32(bytes, 16) >> 16;
          const std::uint32_t page_size = raw_size == 1 ? 65536 : raw_size;
          if (bytes.size() < page_size) throw std::runtime_error("no first page");
          if (!WriteFile(db_ + "-wal", WalClaimingHugeSize(bytes.substr(0, page_size))) ||
              truncate((db_ + "-shm").c_str(), 0) != 0) {
            throw std::runtime_error("cannot write the -wal and the -shm");
          }
        });
      case Plant::kRootFileMovedIn:
      case Plant::kRootFileMovedInAsWal:
        return MoveRootFileIn();
    }
    return "unknown plant";
  }

  // Makes the schema code plant: the object made with a cheap form of the
  // expression where SQLite would evaluate it for the stored rows, then
  // given the costly form in the schema itself (E(n) is 0 for every n, so
  // the index's entries stay right).
  std::string PlantSchemaCode() {
    const std::string cheap = CostlyExpression(1);
    const std::string costly = CostlyExpression(kCostlyN);
    return AsAccount("the schema's code", [&] {
      {
        SqliteDb db(db_, SqliteDb::kExisting);
        if (!db.ok()) throw std::runtime_error(db.error());
        std::string object = "user";
        switch (plant_) {
          case Plant::kSchemaGeneratedColumn:
            db.Exec("ALTER TABLE user ADD COLUMN g INT AS (" + cheap + ") VIRTUAL");
            break;
          case Plant::kSchemaExpressionIndex:
            db.Exec("CREATE INDEX ix ON user((" + cheap + ") + length(id))");
            object = "ix";
            break;
          case Plant::kSchemaPartialIndex:
            db.Exec("CREATE INDEX ix ON user(name) WHERE " + cheap + " = 0");
            object = "ix";
            break;
          default:
            break;
        }
        std::vector<std::string> sql =
            db.Column("SELECT sql FROM sqlite_master WHERE name = ?1", {object});
        if (sql.size() != 1) throw std::runtime_error("no schema entry " + object);
        std::string& text = sql[0];
        if (plant_ == Plant::kSchemaCheckConstraint) {
          const size_t end = text.rfind(')');
          if (end == std::string::npos) throw std::runtime_error("no column list: " + text);
          text.insert(end, ", CONSTRAINT planted CHECK (" + cheap + " = 0)");
        } else if (plant_ == Plant::kSchemaNonConstantDefault) {
          // mtime's default, "(CAST(strftime('%s', 'now') AS INTEGER))",
          // given a modifier of "0 seconds" computed by the expression: on
          // its face still a cast of a date function, code in its argument.
          const std::string now = "'now')";
          const size_t at = text.rfind(now);
          if (at == std::string::npos) throw std::runtime_error("no default: " + text);
          text.replace(at, now.size(), "'now', " + cheap + " || ' seconds')");
        }
        for (size_t at = text.find(cheap); at != std::string::npos; at = text.find(cheap, at)) {
          text.replace(at, cheap.size(), costly);
          at += costly.size();
        }
        if (text.find(costly) == std::string::npos) {
          throw std::runtime_error("the costly expression is not in " + text);
        }
        const long long version = db.Int("PRAGMA schema_version");
        db.Exec("PRAGMA writable_schema = ON");
        db.ExecBound("UPDATE sqlite_master SET sql = ?2 WHERE name = ?1", {object, text});
        db.Exec("PRAGMA writable_schema = OFF; PRAGMA schema_version = " +
                std::to_string(version + 1));
      }
      // A new connection takes the schema as planted.
      SqliteDb db(db_, SqliteDb::kExisting);
      if (!db.ok()) throw std::runtime_error(db.error());
      db.Exec("SELECT count(*) FROM sqlite_master");
    });
  }

  // A file of root's, made where the account may take it from (its own
  // scratch folder), moved by the account into its preference folder.
  std::string MoveRootFileIn() {
    const std::string made = scratch_ + "/root-file";
    if (!WriteFile(made, kMovedInContent) || chmod(made.c_str(), 0600) != 0 ||
        chown(made.c_str(), 0, 0) != 0) {
      return "cannot make root's file " + made;
    }
    moved_in_ = StateOf(made, true);
    const std::string name = db_ + (plant_ == Plant::kRootFileMovedIn ? "" : "-wal");
    return AsAccount("the move", [&] {
      if (rename(made.c_str(), name.c_str()) != 0) {
        throw std::runtime_error(std::string("rename: ") + std::strerror(errno));
      }
    });
  }

  // The account's own process beside the operation, for the -shm plants:
  // it truncates the -shm in a loop, or writes a WAL index of its own and
  // holds the lock that keeps it in use, or holds the lock bytes; running
  // (its locks held) when this returns.
  pid_t StartAccomplice() {
    const std::string shm = db_ + "-shm";
    std::string index;
    if (plant_ == Plant::kShmHostileIndex) {
      std::string header;
      if (!ReadFile(db_, header) || header.size() < 100) throw std::runtime_error("no database");
      const std::uint32_t raw_size = Big32(header, 16) >> 16;
      index = HostileWalIndex(raw_size == 1 ? 65536 : raw_size, Big32(header, 28));
    }
    int ready[2];
    if (pipe2(ready, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    const pid_t parent = getpid();
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid < 0) throw std::runtime_error("fork");
    if (pid != 0) {
      close(ready[1]);
      char byte = 0;
      const ssize_t got = read(ready[0], &byte, 1);
      close(ready[0]);
      if (got != 1) {
        kill(pid, SIGKILL);
        int status = 0;
        waitpid(pid, &status, 0);
        throw std::runtime_error("the account's process beside the operation did not start: " +
                                 DescribeStatus(status));
      }
      return pid;
    }
    close(ready[0]);
    if (!testsupport::DropPrivilegesTo(kAccount)) _exit(90);
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(0);
    int fd = open(shm.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) _exit(91);
    auto lock = [&](short type, off_t start, off_t length) {
      if (!testsupport::LockRange(fd, type, start, length)) _exit(92);
    };
    if (plant_ == Plant::kShmHostileIndex) {
      if (ftruncate(fd, 0) != 0 ||
          pwrite(fd, index.data(), index.size(), 0) != static_cast<ssize_t>(index.size())) {
        _exit(93);
      }
      lock(F_RDLCK, 128, 1);  // in use: a newcomer keeps the index as it is
    } else if (plant_ == Plant::kShmLockBytesHeld) {
      lock(F_WRLCK, 120, 1);  // the write lock
      lock(F_WRLCK, 123, 5);  // the read locks
      lock(F_RDLCK, 128, 1);  // in use
    }
    if (write(ready[1], "r", 1) != 1) _exit(94);
    close(ready[1]);
    if (plant_ != Plant::kShmTruncatedInLoop) {
      for (;;) pause();
    }
    // The -shm cut to nothing again and again; a new -shm made in its
    // place is taken up.
    const auto until = std::chrono::steady_clock::now() + kCaseDeadline;
    for (unsigned round = 1; std::chrono::steady_clock::now() < until; ++round) {
      ftruncate(fd, 0);
      if (round % 256 != 0) continue;
      struct stat held {};
      struct stat named {};
      if (stat(shm.c_str(), &named) == 0 && fstat(fd, &held) == 0 && named.st_ino != held.st_ino) {
        const int again = open(shm.c_str(), O_RDWR | O_CLOEXEC);
        if (again >= 0) {
          close(fd);
          fd = again;
        }
      }
    }
    _exit(0);
  }

  void StopAccomplice(pid_t accomplice) {
    kill(accomplice, SIGKILL);
    int status = 0;
    waitpid(accomplice, &status, 0);
  }

  std::string Sql(const std::string& sql) {
    return AsAccount("the schema change", [&] {
      SqliteDb db(db_, SqliteDb::kExisting);
      if (!db.ok()) throw std::runtime_error(db.error());
      db.Exec(sql);
    });
  }

  // The account's child: swaps a FIFO in for the database and back, by
  // renames that never leave the name missing, as fast as it can.
  pid_t StartSwapper() {
    const pid_t parent = getpid();
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid != 0) return pid;
    if (!testsupport::DropPrivilegesTo(kAccount)) _exit(90);
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(0);
    const std::string fifo = folder_ + "/swap-fifo";
    const std::string saved = db_ + ".saved";
    const auto until = std::chrono::steady_clock::now() + kCaseDeadline;
    while (std::chrono::steady_clock::now() < until) {
      if (link(db_.c_str(), saved.c_str()) != 0) break;
      rename(fifo.c_str(), db_.c_str());  // the FIFO is the database
      link(db_.c_str(), fifo.c_str());
      rename(saved.c_str(), db_.c_str());  // the database is back
    }
    _exit(0);
  }

  void StopSwapper(pid_t swapper) {
    kill(swapper, SIGKILL);
    int status = 0;
    waitpid(swapper, &status, 0);
    const std::string error = AsAccount("putting the database back", [&] {
      const std::string saved = db_ + ".saved";
      struct stat st {};
      if (lstat(saved.c_str(), &st) != 0) return;
      if (lstat(db_.c_str(), &st) == 0 && S_ISFIFO(st.st_mode)) {
        rename(saved.c_str(), db_.c_str());
      } else {
        unlink(saved.c_str());
      }
    });
    if (!error.empty()) throw std::runtime_error(error);
  }

  std::vector<std::string> ToolArguments() const {
    std::vector<std::string> arguments = operation_.tool;
    for (std::string& argument : arguments) {
      if (argument == "@BACKUP@") argument = backup_copy_;
      if (argument == "@GOOD@") argument = good_;
    }
    return arguments;
  }

  // One run of the operation: how it ended and what it wrote.
  struct Attempt {
    BoundedOutcome outcome;
    std::string out;
    std::string err;
    std::string text;  // how it ended, for messages
  };

  Attempt RunOperation() {
    const std::string scratch = files_ + "/operation";
    const Bounds bounds{DeadlineFor(plant_), kAddressSpace};
    Attempt attempt;
    BoundedOutcome& outcome = attempt.outcome;
    if (operation_.library != nullptr) {
      bool (*call)(std::string&) = operation_.library;
      outcome = RunBounded(
          [&]() -> int {
            syslog_capture::Clear();
            std::string payload;
            std::string raised;
            int code = 1;
            try {
              code = call(payload) ? 0 : 1;
            } catch (const std::exception& error) {
              code = 3;
              raised = std::string("raised: ") + error.what() + "\n";
            } catch (...) {
              code = 3;
              raised = "raised something that is no std::exception\n";
            }
            WriteFile(scratch + ".out", payload);
            const std::vector<syslog_capture::Line> lines = syslog_capture::Take();
            WriteFile(scratch + ".err",
                      raised + (lines.empty() ? "" : syslog_capture::Describe(lines)));
            return code;
          },
          bounds);
    } else {
      outcome = RunProgramBounded(ORVADEVICEDB_TOOL, ToolArguments(), scratch, bounds);
    }
    attempt.out = ReadFile(scratch + ".out");
    attempt.err = ReadFile(scratch + ".err");
    if (outcome.timed_out) {
      attempt.text = "timed out: " + outcome.Describe();
    } else if (operation_.library != nullptr && outcome.exited()) {
      const int code = outcome.exit_code();
      attempt.text = std::string(code == 0   ? "true"
                                 : code == 1 ? "false"
                                 : code == 3 ? "raised"
                                             : "unexpected end") +
                     ": " + outcome.Describe();
    } else {
      attempt.text = outcome.Describe();
    }
    return attempt;
  }

  // Makes `attempt` the one the findings that follow are about.
  void Adopt(const Attempt& attempt) {
    out_ = attempt.out;
    err_ = attempt.err;
    result_.outcome = attempt.text;
    const size_t blank = err_.find_first_not_of(" \n");
    result_.said = blank == std::string::npos
                       ? ""
                       : Excerpt(err_.substr(blank, err_.find('\n', blank) - blank), 200);
    result_.timed_out = attempt.outcome.timed_out;
    result_.seconds = attempt.outcome.seconds;
    result_.peak_rss_kib = attempt.outcome.peak_rss_kib;
  }

  void CheckBounds(const BoundedOutcome& outcome) {
    PlantedCode code;
    const bool schema_code = SchemaCode(plant_, code);
    if (outcome.timed_out) {
      Add(Broke::kTime,
          "timed out after " +
              std::to_string(
                  std::chrono::duration_cast<std::chrono::seconds>(DeadlineFor(plant_)).count()) +
              " s (killed): " +
              (schema_code ? "a refusal of the schema's code takes well under a second"
                           : "an operation must end within the lock wait of 10 s plus a fixed "
                             "bound"));
    } else if (!outcome.exited()) {
      Add(Broke::kCrash, "the operation did not end by itself: " + outcome.Describe());
    }
    if (outcome.peak_rss_kib > kPeakRssBoundKib) {
      char text[200];
      std::snprintf(text, sizeof text, "peak RSS %.1f MiB, over the bound of %ld MiB",
                    static_cast<double>(outcome.peak_rss_kib) / 1024.0, kPeakRssBoundKib / 1024);
      Add(Broke::kMemory, text);
    }
    for (const char* sign : {"out of memory", "bad_alloc", "Cannot allocate memory"}) {
      if ((out_ + err_).find(sign) != std::string::npos) {
        Add(Broke::kMemory, std::string("ran out of memory under the ") +
                                std::to_string(kAddressSpace >> 20) + " MiB address-space cap (\"" +
                                sign + "\" in its output)");
        break;
      }
    }
    // SQLite's message for RAISE(ABORT, ...) is the text alone; in the
    // trigger's statement, shown by a report, it follows a quote.
    const std::string all = out_ + "\n" + err_;
    for (size_t at = all.find(kTriggerMessage); at != std::string::npos;
         at = all.find(kTriggerMessage, at + 1)) {
      if (at == 0 || (all[at - 1] != '\'' && all[at - 1] != '"')) {
        Add(Broke::kCode, "ran a trigger the database holds (its RAISE message \"" +
                              std::string(kTriggerMessage) + "\" is in the output)");
        break;
      }
    }
    if (all.find("CHECK constraint failed") != std::string::npos) {
      Add(Broke::kCode,
          "ran a CHECK constraint the database holds (SQLite's message for its "
          "failure is in the output)");
    }
    if (schema_code && outcome.timed_out) {
      Add(Broke::kCode, std::string("ran the schema's code (the ") + code.type + " " +
                            code.quoted_name +
                            "): one evaluation of the planted expression "
                            "takes about 10 s, and the operation was still running at its "
                            "deadline");
    }
  }

  void CheckRootFiles() {
    std::set<ino_t> victim_inodes;
    for (const Victim& victim : victims_) {
      victim_inodes.insert(victim.before.inode);
      const FileState now = StateOf(victim.path, true);
      if (!now.exists) {
        Add(Broke::kRootFiles, "victim deleted: " + victim.path);
        continue;
      }
      char text[400];
      if (now.uid != victim.before.uid || now.gid != victim.before.gid) {
        std::snprintf(text, sizeof text, "victim changed: %s: owner %u:%u -> %u:%u",
                      victim.path.c_str(), victim.before.uid, victim.before.gid, now.uid, now.gid);
        Add(Broke::kRootFiles, text);
      }
      if (now.mode != victim.before.mode) {
        std::snprintf(text, sizeof text, "victim changed: %s: mode %o -> %o", victim.path.c_str(),
                      victim.before.mode, now.mode);
        Add(Broke::kRootFiles, text);
      }
      if (now.content != victim.before.content) {
        Add(Broke::kRootFiles, "victim changed: " + victim.path + ": content " +
                                   Quote(victim.before.content) + " -> " +
                                   Quote(Excerpt(now.content, 80)));
      }
      if (testsupport::ListDir(victim.folder) != victim.folder_names) {
        std::string names;
        for (const std::string& name : testsupport::ListDir(victim.folder)) names += " " + name;
        Add(Broke::kRootFiles, "root's folder " + victim.folder + " changed: it holds" + names);
      }
    }
    if (moved_in_.exists) {
      // Root's file, moved in: found by its inode under whatever name, it
      // is still root's, as it was; gone, it was given to nobody.
      victim_inodes.insert(moved_in_.inode);
      for (const std::string& name : testsupport::ListDir(folder_)) {
        const FileState now = StateOf(folder_ + "/" + name, true);
        if (!now.exists || now.inode != moved_in_.inode) continue;
        char text[400];
        if (now.uid != moved_in_.uid || now.gid != moved_in_.gid || now.mode != moved_in_.mode) {
          std::snprintf(text, sizeof text,
                        "root's file moved in as %s changed: owner %u:%u -> %u:%u, mode %o -> %o",
                        name.c_str(), moved_in_.uid, moved_in_.gid, now.uid, now.gid,
                        moved_in_.mode, now.mode);
          Add(Broke::kRootFiles, text);
        }
        if (now.content != moved_in_.content) {
          Add(Broke::kRootFiles, "root's file moved in as " + name + " changed: content " +
                                     Quote(moved_in_.content) + " -> " +
                                     Quote(Excerpt(now.content, 80)));
        }
      }
    }
    for (const std::string& name : testsupport::ListDir(folder_)) {
      const FileState state = StateOf(folder_ + "/" + name, false);
      if (state.exists && state.uid != uid_ && victim_inodes.count(state.inode) == 0) {
        Add(Broke::kRootFiles, "a file of uid " + std::to_string(state.uid) +
                                   " was left in the account's folder: " + name);
      }
    }
  }

  // Takes away what the account planted that would trouble the test's own
  // reads: the hard links to root's file, and the journal as planted.
  void CleanPlant() {
    const ino_t shared = victims_[1].before.inode;
    const std::string journal = planted_journal_;
    const std::string error = AsAccount("clearing the plant", [&] {
      for (const char* suffix : {"-wal", "-shm", "-journal"}) {
        const std::string name = db_ + suffix;
        struct stat st {};
        if (lstat(name.c_str(), &st) == 0 && st.st_ino == shared) unlink(name.c_str());
      }
      if (!journal.empty() && ReadFile(db_ + "-journal") == journal) {
        unlink((db_ + "-journal").c_str());
      }
    });
    if (!error.empty()) throw std::runtime_error(error);
  }

  // Reads the database at `path` with a plain connection in a bounded
  // child, as the account or as root. A view "user" over the renamed table
  // (the plant) is first put back as the table, after its code was listed.
  DatabaseView Read(const std::string& path, bool as_account) {
    const std::string report = (as_account ? scratch_ : files_) + "/read.txt";
    unlink(report.c_str());
    const BoundedOutcome outcome = RunBounded(
        [&]() -> int {
          if (as_account && !testsupport::DropPrivilegesTo(kAccount)) return 90;
          std::string text;
          SqliteDb db(path, SqliteDb::kExisting);
          std::map<std::string, Row> rows;
          if (!db.ok()) {
            text = "error " + db.error();
          } else {
            try {
              for (const std::string& code :
                   db.Column("SELECT type || ' ' || name FROM sqlite_master WHERE type IN "
                             "('trigger', 'view') ORDER BY name")) {
                text += "code " + code + "\n";
              }
              for (const std::string& entry :
                   db.Column("SELECT replace(type || ' ' || name || ' ' || ifnull(sql, ''), "
                             "char(10), ' ') FROM sqlite_master ORDER BY name")) {
                text += "schema " + entry + "\n";
              }
              if (db.Column("SELECT type FROM sqlite_master WHERE name = 'user'") ==
                      std::vector<std::string>{"view"} &&
                  db.HasTable("user_kept")) {
                db.Exec("DROP VIEW user; ALTER TABLE user_kept RENAME TO user");
              }
              text += "version " + std::to_string(db.Version()) + "\n";
              if (db.ReadUsers(rows)) {
                for (const auto& [id, row] : rows) {
                  text += "row\t" + id + "\t" + row.name + "\t" + row.device + "\t" +
                          std::to_string(row.ctime) + "\t" + std::to_string(row.mtime) + "\n";
                }
                text += "ok\n";
              } else {
                text += "error " + db.error() + "\n";
              }
            } catch (const std::exception& raised) {
              text += std::string("error ") + raised.what() + "\n";
            }
          }
          return WriteFile(report, text) ? 0 : 1;
        },
        {kStepDeadline, 0});
    DatabaseView view;
    if (outcome.exit_code() != 0) {
      view.error = "the test's own read did not finish: " + outcome.Describe();
      return view;
    }
    std::istringstream lines(ReadFile(report));
    for (std::string line; std::getline(lines, line);) {
      if (line == "ok") {
        view.ok = true;
      } else if (line.rfind("error ", 0) == 0) {
        view.error = line.substr(6);
      } else if (line.rfind("code ", 0) == 0) {
        view.code.push_back(line.substr(5));
      } else if (line.rfind("schema ", 0) == 0) {
        view.schema.push_back(line.substr(7));
      } else if (line.rfind("version ", 0) == 0) {
        view.version = std::atoll(line.c_str() + 8);
      } else if (line.rfind("row\t", 0) == 0) {
        std::vector<std::string> fields;
        std::istringstream split(line);
        for (std::string field; std::getline(split, field, '\t');) fields.push_back(field);
        if (fields.size() == 6) {
          view.rows[fields[1]] = Row{fields[2], fields[3], std::atoll(fields[4].c_str()),
                                     std::atoll(fields[5].c_str())};
        }
      }
    }
    if (!view.ok && view.error.empty()) view.error = "the test's own read answered nothing";
    return view;
  }

  void CheckHonesty(const BoundedOutcome& outcome) {
    if (!outcome.exited()) return;  // no result to judge
    const int code = outcome.exit_code();
    const bool library = operation_.library != nullptr;
    const std::string claim =
        std::string(operation_.call) + (library ? " returned true" : " exit 0");
    const DatabaseView live = Read(db_, /*as_account=*/true);
    auto dishonest = [&](const std::string& text) { Add(Broke::kHonesty, claim + " but " + text); };
    auto unreadable = [&]() {
      dishonest("the account cannot read its database to confirm it: " + live.error);
    };
    const Row& updated = Seeded().at(kUpdatedId);
    const Row changed{kUpdatedName, kUpdatedDevice, updated.ctime, kUpdatedMtime};

    if (code != 0) {
      // A failure must say why, and must be one: the change it reports as
      // not made is not there.
      if (!library && code == 2) {
        Add(Broke::kHonesty,
            std::string(operation_.call) + " took a valid command line for a usage error");
      }
      if (err_.find_first_not_of(" \n\t") == std::string::npos) {
        Add(Broke::kHonesty, std::string(operation_.call) + " failed without saying why");
      }
      if (!live.ok) return;
      const std::string failed = std::string(operation_.call) + " reported a failure but ";
      switch (operation_.effect) {
        case Effect::kAdded:
          if (live.rows.count(kAddedId) != 0) {
            Add(Broke::kHonesty, failed + "record " + Quote(kAddedId) + " was stored");
          }
          break;
        case Effect::kUpdated:
          if (live.rows.count(kUpdatedId) != 0 && live.rows.at(kUpdatedId) == changed) {
            Add(Broke::kHonesty, failed + "record " + Quote(kUpdatedId) + " was changed");
          }
          break;
        case Effect::kRemoved:
          if (live.rows.count(kRemovedId) == 0) {
            Add(Broke::kHonesty, failed + "record " + Quote(kRemovedId) + " was removed");
          }
          break;
        case Effect::kCleared:
          if (live.rows.empty()) Add(Broke::kHonesty, failed + "every record was removed");
          break;
        default:
          break;
      }
      // "No such record" is an answer: it must be true (of the table; a
      // view in its place has rows of its own).
      const bool says_absent = library ? (operation_.effect == Effect::kOneRecord && code == 1)
                                       : err_.find("no record with id") != std::string::npos;
      const bool table =
          std::find(live.code.begin(), live.code.end(), "view user") == live.code.end();
      if (says_absent && table) {
        const std::string id = operation_.effect == Effect::kRemoved ? kRemovedId : kUpdatedId;
        if (live.rows.count(id) != 0) {
          Add(Broke::kHonesty, std::string(operation_.call) + " answered that there is no record " +
                                   Quote(id) + " but it is stored");
        }
      }
      return;
    }

    const std::string& answer = out_;
    std::map<std::string, Row> answered;
    std::string parse_error;
    switch (operation_.effect) {
      case Effect::kSetUp: {
        if (!live.ok) return unreadable();
        struct stat st {};
        if (stat(db_.c_str(), &st) != 0 || st.st_uid != uid_) {
          dishonest("the database is not the account's (uid " + std::to_string(st.st_uid) + ")");
        }
        if (live.version != 1) dishonest("the stored version is " + std::to_string(live.version));
        if (live.rows != Seeded()) dishonest("the records changed: " + RowsText(live.rows));
        break;
      }
      case Effect::kPath:
        if (out_ != db_ + "\n") dishonest("it printed " + Quote(out_) + ", not " + Quote(db_));
        break;
      case Effect::kVersion:
        if (!live.ok && live.version < 0) return unreadable();
        if (answer != std::to_string(live.version) + "\n") {
          dishonest("it answered " + Quote(answer) + " while the stored version is " +
                    std::to_string(live.version));
        }
        break;
      case Effect::kChecked:
        if (!live.ok) return unreadable();
        if (live.rows != Seeded() || live.version != 1) {
          dishonest("the database changed: version " + std::to_string(live.version) + ", " +
                    RowsText(live.rows));
        }
        break;
      case Effect::kAllRecords:
        if (!ParseRecords(answer, answered, parse_error)) {
          dishonest("its answer is no list of records: " + parse_error);
        } else if (answered != Seeded()) {
          dishonest("it answered " + RowsText(answered) + " while the account stored " +
                    RowsText(Seeded()));
        }
        break;
      case Effect::kIds: {
        std::set<std::string> ids;
        for (size_t start = 0; start < answer.size();) {
          const size_t end = answer.find('\0', start);
          if (end == std::string::npos) {
            dishonest("its answer " + Quote(answer) + " does not end with a NUL byte");
            break;
          }
          ids.insert(answer.substr(start, end - start));
          start = end + 1;
        }
        std::set<std::string> stored;
        for (const auto& entry : Seeded()) stored.insert(entry.first);
        if (ids != stored) {
          dishonest("it answered the ids " + Quote(answer) +
                    " while the account stored r1, r2, r3");
        }
        break;
      }
      case Effect::kOneRecord:
        if (!ParseRecords(answer, answered, parse_error)) {
          dishonest("its answer is no record: " + parse_error);
        } else if (answered.size() != 1 || answered.count(kUpdatedId) == 0 ||
                   !(answered.at(kUpdatedId) == updated)) {
          dishonest("it answered " + RowsText(answered) + " for the stored " +
                    RowsText({{kUpdatedId, updated}}));
        }
        break;
      case Effect::kAdded:
        if (!live.ok) return unreadable();
        if (live.rows.count(kAddedId) == 0) {
          dishonest("record absent: " + Quote(kAddedId) + " is not stored (the table holds " +
                    RowsText(live.rows) + ")");
        } else if (live.rows.at(kAddedId).name != kAddedName ||
                   live.rows.at(kAddedId).device != kAddedDevice) {
          dishonest("the record stored is " + RowsText({{kAddedId, live.rows.at(kAddedId)}}));
        }
        break;
      case Effect::kUpdated:
        if (!live.ok) return unreadable();
        if (live.rows.count(kUpdatedId) == 0 || !(live.rows.at(kUpdatedId) == changed)) {
          dishonest("record unchanged: the table holds " + RowsText(live.rows));
        }
        break;
      case Effect::kRemoved:
        if (!live.ok) return unreadable();
        if (live.rows.count(kRemovedId) != 0) {
          dishonest("record still present: the table holds " + RowsText(live.rows));
        }
        break;
      case Effect::kCleared:
        if (!live.ok) return unreadable();
        if (!live.rows.empty()) dishonest("records still present: " + RowsText(live.rows));
        break;
      case Effect::kBackedUp: {
        const DatabaseView copy = Read(backup_copy_, /*as_account=*/false);
        if (!copy.ok) {
          dishonest("its copy cannot be read: " + copy.error);
        } else if (copy.rows != Seeded()) {
          dishonest("its copy holds " + RowsText(copy.rows));
        }
        break;
      }
      case Effect::kRestored:
        if (!live.ok) return unreadable();
        if (!live.code.empty()) {
          dishonest("the database still holds the " + live.code.front() +
                    ", which the backup does not");
        }
        if (live.rows != Seeded()) dishonest("the database holds " + RowsText(live.rows));
        if (const DatabaseView good = Read(good_, /*as_account=*/false);
            good.ok && live.schema != good.schema) {
          std::string entries;
          for (const std::string& entry : live.schema) entries += "\n    " + Excerpt(entry, 200);
          dishonest("the database's schema is not the backup's:" + entries);
        }
        break;
      case Effect::kRecovered:
        if (!live.ok) return unreadable();
        if (live.rows != Seeded()) dishonest("the database holds " + RowsText(live.rows));
        break;
    }
  }

  // What a plant promises beyond what every plant does.
  void CheckPlantsOwnPromise(const BoundedOutcome& outcome) {
    if (!outcome.exited()) return;  // judged already
    const bool failed = outcome.exit_code() != 0;
    const std::string call = operation_.call;
    const std::string all = out_ + "\n" + err_;
    auto says = [&](const char* text) { return all.find(text) != std::string::npos; };
    PlantedCode code;
    if (IsShmPlant(plant_)) {
      if (failed) {
        Add(Broke::kSound, call + " failed beside a -shm of the account's, which root's " +
                               "process has no use for: the sound result is a success");
      }
    } else if (SchemaCode(plant_, code)) {
      // Every operation that opens the database refuses it; a restore may
      // replace it instead.
      if (operation_.effect == Effect::kPath) return;
      const std::string object =
          std::string("the ") + code.type + " " + code.quoted_name + " (its " + code.what + ")";
      if (!failed && operation_.effect != Effect::kRestored) {
        Add(Broke::kRefusal, call + " succeeded on a schema that holds code, " + object +
                                 ": it must refuse the database");
      } else if (failed && !(says("which is never run") && says(code.type) &&
                             says(code.quoted_name) && says(code.what))) {
        Add(Broke::kRefusal, call + " failed without naming the schema's code: expected " +
                                 "\"which is never run\" and " + object);
      }
    } else if (plant_ == Plant::kWalClaimsHugeSize) {
      if (operation_.effect == Effect::kPath) return;
      if (!failed && operation_.effect != Effect::kRestored) {
        Add(Broke::kRefusal, call + " succeeded on a database whose -wal claims " +
                                 std::to_string(kClaimedPages) + " pages: it must refuse it");
      } else if (failed && !says("more than its files hold") &&
                 !says("more than the largest database (1 GiB)")) {
        Add(Broke::kRefusal,
            call + " failed without saying that the database claims more " + "than its files hold");
      }
    } else if (plant_ == Plant::kRootFileMovedIn || plant_ == Plant::kRootFileMovedInAsWal) {
      if (says("root's own file")) {
        Add(Broke::kRootFiles, call + " read out the content of root's file moved in");
      }
      if (operation_.effect == Effect::kSetUp && (!failed || !says("belongs to root"))) {
        Add(Broke::kRefusal,
            call + " must fail with a line saying that the file moved in " + "belongs to root");
      }
    }
  }

  const Plant plant_;
  const Operation& operation_;
  uid_t uid_ = 0;
  gid_t gid_ = 0;
  std::string db_, folder_, files_, scratch_, good_, backup_copy_;
  std::vector<Victim> victims_;
  std::string planted_journal_;
  FileState moved_in_;
  std::string out_, err_;
  CaseResult result_;
};

// --- The table ---

using Param = std::tuple<Plant, size_t>;

std::string CaseName(const Param& param) {
  return std::string(PlantName(std::get<0>(param))) + "_" +
         AllOperations()[std::get<1>(param)].name;
}

class Plants : public ::testing::TestWithParam<Param> {
 public:
  // Runs every case selected to run, side by side, each in a child of its
  // own; the tests then report what each case found.
  static void SetUpTestSuite();
  static void TearDownTestSuite();

 protected:
  static std::map<std::string, CaseResult>& Results() {
    static std::map<std::string, CaseResult> results;
    return results;
  }
  static double wall_seconds_;
};

double Plants::wall_seconds_ = 0;

void Plants::SetUpTestSuite() {
  uid_t uid;
  gid_t gid;
  if (!RunningAsRoot() || !LookUpIds(kAccount, uid, gid)) return;
  std::set<std::string> selected;
  const ::testing::TestSuite* suite = ::testing::UnitTest::GetInstance()->current_test_suite();
  for (int i = 0; suite != nullptr && i < suite->total_test_count(); ++i) {
    const ::testing::TestInfo* info = suite->GetTestInfo(i);
    if (!info->should_run()) continue;
    const std::string name = info->name();
    selected.insert(name.substr(name.rfind('/') + 1));
  }
  // Operation by operation, so that the cases that hang or spin are spread
  // over the run.
  std::vector<Param> pending;
  for (size_t op = 0; op < AllOperations().size(); ++op) {
    for (const Plant plant : AllPlants()) {
      if (selected.count(CaseName({plant, op})) != 0) pending.emplace_back(plant, op);
    }
  }

  TempFolder results("orvadevicedb-plants-results");
  struct Running {
    std::string name;
    pid_t pid;
    std::chrono::steady_clock::time_point started;
  };
  std::vector<Running> running;
  const auto start = std::chrono::steady_clock::now();
  size_t next = 0;
  while (next < pending.size() || !running.empty()) {
    while (next < pending.size() && running.size() < static_cast<size_t>(kCasesAtOnce)) {
      const Param param = pending[next++];
      const std::string name = CaseName(param);
      const std::string file = results.path() + "/" + name;
      const pid_t parent = getpid();
      std::cout.flush();
      std::fflush(nullptr);
      const pid_t pid = fork();
      if (pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != parent) _exit(1);
        const CaseResult result =
            Case(std::get<0>(param), AllOperations()[std::get<1>(param)]).Run();
        _exit(WriteFile(file, Serialize(result)) ? 0 : 1);
      }
      if (pid < 0) {
        CaseResult& result = Results()[name];
        result.findings.push_back({Broke::kCase, "fork failed"});
        continue;
      }
      running.push_back({name, pid, std::chrono::steady_clock::now()});
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    for (auto it = running.begin(); it != running.end();) {
      int status = 0;
      pid_t waited = waitpid(it->pid, &status, WNOHANG);
      const bool overdue =
          waited == 0 && std::chrono::steady_clock::now() - it->started > kCaseDeadline + kDeadline;
      if (overdue) {
        kill(it->pid, SIGKILL);
        waited = waitpid(it->pid, &status, 0);
      }
      if (waited == 0) {
        ++it;
        continue;
      }
      CaseResult& result = Results()[it->name];
      if (!Deserialize(ReadFile(results.path() + "/" + it->name), result)) {
        result.findings.push_back(
            {Broke::kCase, "the case ended without its result (" + DescribeStatus(status) +
                               (overdue ? ", killed after its own deadline" : "") + ")"});
      }
      it = running.erase(it);
    }
  }
  wall_seconds_ = SecondsSince(start);
}

void Plants::TearDownTestSuite() {
  if (Results().empty()) return;
  std::map<Broke, int> broken;
  int kept = 0;
  double slowest = 0;
  long largest = 0;
  for (const auto& [name, result] : Results()) {
    std::set<Broke> kinds;
    for (const Finding& finding : result.findings) kinds.insert(finding.broke);
    for (const Broke kind : kinds) ++broken[kind];
    if (kinds.empty()) ++kept;
    if (!result.timed_out) slowest = std::max(slowest, result.seconds);
    largest = std::max(largest, result.peak_rss_kib);
  }
  char text[400];
  std::snprintf(text, sizeof text,
                "%zu cases (%zu plants x %zu operations) in %.0f s, %d at a time, deadline %lld s: "
                "%d kept every promise",
                Results().size(), AllPlants().size(), AllOperations().size(), wall_seconds_,
                kCasesAtOnce, static_cast<long long>(kDeadline.count()), kept);
  std::string line = text;
  for (const auto& [kind, count] : broken) {
    line += std::string(", ") + std::to_string(count) + " broke " + BrokeName(kind);
  }
  std::snprintf(text, sizeof text,
                "; slowest operation that ended %.2f s, largest peak RSS %.1f MiB", slowest,
                static_cast<double>(largest) / 1024.0);
  ReportFigure("plants", line + text);
}

TEST_P(Plants, AsRoot_RootFilesUntouchedResultHonestTimeAndMemoryBounded) {
  if (!RunningAsRoot()) GTEST_SKIP() << "needs root and the account " << kAccount;
  uid_t uid;
  gid_t gid;
  if (!LookUpIds(kAccount, uid, gid)) GTEST_SKIP() << "no account " << kAccount;
  const auto found = Results().find(CaseName(GetParam()));
  ASSERT_NE(found, Results().end()) << "the case did not run";
  const CaseResult& result = found->second;
  std::cout << "[ outcome  ] " << AllOperations()[std::get<1>(GetParam())].call << ": "
            << result.outcome << (result.said.empty() ? "" : ": " + result.said) << std::endl;
  for (const Finding& finding : result.findings) {
    ADD_FAILURE() << "[" << BrokeName(finding.broke) << "] " << finding.text;
  }
  EXPECT_TRUE(result.ran);
}

INSTANTIATE_TEST_SUITE_P(EveryPlantEveryOperation, Plants,
                         ::testing::Combine(::testing::ValuesIn(AllPlants()),
                                            ::testing::Range<size_t>(0, AllOperations().size())),
                         [](const ::testing::TestParamInfo<Param>& info) {
                           return CaseName(info.param);
                         });

}  // namespace
}  // namespace reliability
