#include "powercut_vfs.h"

#include <dirent.h>
#include <pthread.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <new>
#include <set>
#include <stdexcept>
#include <vector>

#include "support.h"
#include "support/wrapping_vfs.h"

namespace reliability {
namespace powercut {
namespace {

using testsupport::wrapping_vfs::Call;
using testsupport::wrapping_vfs::FileCall;

constexpr int kSlots = 4;                    // the database, its WAL and journal, one spare
constexpr std::size_t kMaxImage = 8u << 20;  // bytes of one file's synced image
constexpr std::size_t kMaxLog = 24u << 20;   // bytes of one file's pending record
constexpr long long kSector = 512;
constexpr std::size_t kMaxPath = 512;

// One file of the folder. Its synced image is images[slot][current].
struct Slot {
  char path[kMaxPath];  // empty: unused
  int current;
  bool exists[2];  // the synced state: the name is there
  long long size[2];
  long long log_size;  // bytes of pending records
  bool there_now;      // the file exists on disk now
  long generation;     // bumped when the file is made or deleted
  long synced_generation;
};

// A pending change, followed by `amount` bytes for a write.
struct Record {
  int truncate;  // 0: a write of `amount` bytes at `offset`; 1: a truncation to `offset`
  int amount;
  long long offset;
};

struct Shared {
  pthread_mutex_t mutex;  // robust and process-shared
  std::atomic<int> active;
  std::atomic<int> cut;
  std::atomic<long> events;
  long cut_at;
  long long cut_time;  // steady clock, nanoseconds
  int stop;
  pid_t starter;
  int overflow;
  char folder[kMaxPath];
  Slot slots[kSlots];
};

Shared* g_shared = nullptr;
unsigned char* g_images = nullptr;  // [kSlots][2][kMaxImage]
unsigned char* g_logs = nullptr;    // [kSlots][kMaxLog]

unsigned char* Image(int slot, int which) {
  return g_images + (static_cast<std::size_t>(slot) * 2 + which) * kMaxImage;
}
unsigned char* Log(int slot) { return g_logs + static_cast<std::size_t>(slot) * kMaxLog; }

// This thread's operation.
thread_local long t_write_serial = 0;  // serial of the last WAL write, 0: none
thread_local long t_sync_serial = 0;   // serial of the last main database sync
thread_local long t_serial = 0;

// The first sync of a WAL or journal opened for creation syncs its folder too
// (the unix VFS's rule); these handles of this process have not synced yet.
std::mutex g_handles_mutex;
std::set<const void*>* g_unsynced_handles = new std::set<const void*>();

bool EndsWith(const std::string& text, const char* suffix) {
  const std::size_t length = std::strlen(suffix);
  return text.size() >= length && text.compare(text.size() - length, length, suffix) == 0;
}

// True for a file whose contents the model keeps.
bool Tracked(const char* path) {
  if (path == nullptr || g_shared->active.load() == 0) return false;
  const std::string name(path);
  const std::string folder = std::string(g_shared->folder) + "/";
  return name.compare(0, folder.size(), folder) == 0 &&
         name.find('/', folder.size()) == std::string::npos && !EndsWith(name, "-shm");
}

void Lock() {
  const int rc = pthread_mutex_lock(&g_shared->mutex);
  if (rc == EOWNERDEAD) pthread_mutex_consistent(&g_shared->mutex);  // its owner was cut off
}
void Unlock() { pthread_mutex_unlock(&g_shared->mutex); }

int FindSlot(const char* path, bool add) {
  for (int i = 0; i < kSlots; ++i) {
    if (std::strcmp(g_shared->slots[i].path, path) == 0) return i;
  }
  if (!add) return -1;
  for (int i = 0; i < kSlots; ++i) {
    Slot& slot = g_shared->slots[i];
    if (slot.path[0] == '\0') {
      std::memset(&slot, 0, sizeof slot);
      std::snprintf(slot.path, sizeof slot.path, "%s", path);
      return i;
    }
  }
  g_shared->overflow = 1;
  return -1;
}

bool ThereNow(const char* path) {
  struct stat st;
  return lstat(path, &st) == 0;
}

// Makes `content` the synced image of `slot` (written to the other buffer,
// then switched to, so that a process cut off half-way leaves the old one).
void SetImage(int index, const unsigned char* content, std::size_t size, bool exists) {
  Slot& slot = g_shared->slots[index];
  if (size > kMaxImage) {
    g_shared->overflow = 1;
    return;
  }
  const int next = 1 - slot.current;
  if (size > 0) std::memcpy(Image(index, next), content, size);
  slot.size[next] = static_cast<long long>(size);
  slot.exists[next] = exists;
  slot.current = next;
  slot.log_size = 0;
  slot.synced_generation = slot.generation;
}

// The file's current content, read through its open handle (opening the
// database file anew and closing it would drop this process's locks on it).
bool ReadWhole(sqlite3_file* file, std::vector<unsigned char>& content) {
  sqlite3_int64 size = 0;
  if (file->pMethods->xFileSize(file, &size) != SQLITE_OK) return false;
  content.assign(static_cast<std::size_t>(size), 0);
  return size == 0 ||
         file->pMethods->xRead(file, content.data(), static_cast<int>(size), 0) == SQLITE_OK;
}

// The folder is synced: every name in it is durable as it is now.
void SyncFolder() {
  for (int i = 0; i < kSlots; ++i) {
    Slot& slot = g_shared->slots[i];
    if (slot.path[0] == '\0' || slot.synced_generation == slot.generation) continue;
    // Made or deleted since its last sync: durable now as empty or absent,
    // with the writes since its making still pending.
    const long long pending = slot.log_size;
    SetImage(i, nullptr, 0, slot.there_now);
    slot.log_size = slot.there_now ? pending : 0;
  }
}

void AppendRecord(int index, const Record& record, const void* data) {
  Slot& slot = g_shared->slots[index];
  const std::size_t bytes = sizeof record + (record.truncate ? 0 : record.amount);
  if (static_cast<std::size_t>(slot.log_size) + bytes > kMaxLog) {
    g_shared->overflow = 1;
    return;
  }
  unsigned char* at = Log(index) + slot.log_size;
  std::memcpy(at, &record, sizeof record);
  if (!record.truncate) std::memcpy(at + sizeof record, data, record.amount);
  slot.log_size += static_cast<long long>(bytes);
}

int FailureOf(Call call) {
  switch (call) {
    case Call::kOpen:
      return SQLITE_CANTOPEN;
    case Call::kRead:
      return SQLITE_IOERR_READ;
    case Call::kWrite:
      return SQLITE_IOERR_WRITE;
    case Call::kTruncate:
      return SQLITE_IOERR_TRUNCATE;
    case Call::kSync:
      return SQLITE_IOERR_FSYNC;
    case Call::kFileSize:
      return SQLITE_IOERR_FSTAT;
    case Call::kLock:
      return SQLITE_IOERR_LOCK;
    case Call::kShm:
      return SQLITE_IOERR_SHMLOCK;
    case Call::kDelete:
      return SQLITE_IOERR_DELETE;
    case Call::kClose:
    case Call::kUnlock:
    case Call::kOther:
      return SQLITE_OK;
  }
  return SQLITE_OK;
}

// What a call after the cut does: the process ends, or the call fails. The
// process that started the recording never ends here.
int AfterCut(const FileCall& call) {
  if (static_cast<Stop>(g_shared->stop) == Stop::kKill && getpid() != g_shared->starter) {
    raise(SIGKILL);
  }
  return FailureOf(call.call);
}

bool Changes(Call call) {
  return call == Call::kWrite || call == Call::kTruncate || call == Call::kSync ||
         call == Call::kDelete;
}

int Before(const FileCall& call) {
  if (g_shared->active.load() == 0) return SQLITE_OK;
  const bool tracked = Tracked(call.path);
  if (!tracked || !(Changes(call.call) || call.call == Call::kOpen)) {
    return g_shared->cut.load() != 0 ? AfterCut(call) : SQLITE_OK;
  }
  Lock();  // released in After(), or below when the call does not run
  if (g_shared->cut.load() == 0 && Changes(call.call) &&
      g_shared->events.fetch_add(1) + 1 == g_shared->cut_at) {
    g_shared->cut_time = std::chrono::duration_cast<std::chrono::nanoseconds>(
                             std::chrono::steady_clock::now().time_since_epoch())
                             .count();
    g_shared->cut = 1;
  }
  if (g_shared->cut.load() != 0) {
    const int rc = AfterCut(call);
    Unlock();
    return rc;
  }
  if (call.call == Call::kOpen) {
    const int index = FindSlot(call.path, true);
    if (index >= 0) g_shared->slots[index].there_now = ThereNow(call.path);
  }
  return SQLITE_OK;
}

void After(const FileCall& call, int rc) {
  if (call.call == Call::kClose) {  // its address may be reused
    std::lock_guard<std::mutex> lock(g_handles_mutex);
    g_unsynced_handles->erase(call.real);
  }
  if (g_shared->active.load() == 0 || !Tracked(call.path)) return;
  if (!(Changes(call.call) || call.call == Call::kOpen)) return;
  const int index = FindSlot(call.path, call.call == Call::kOpen);
  if (index >= 0 && rc == SQLITE_OK) {
    Slot& slot = g_shared->slots[index];
    switch (call.call) {
      case Call::kOpen:
        if (!slot.there_now && ThereNow(call.path)) {
          slot.there_now = true;
          ++slot.generation;
          slot.log_size = 0;
        }
        if ((call.flags & SQLITE_OPEN_CREATE) != 0 &&
            (call.flags &
             (SQLITE_OPEN_WAL | SQLITE_OPEN_MAIN_JOURNAL | SQLITE_OPEN_SUPER_JOURNAL)) != 0) {
          std::lock_guard<std::mutex> lock(g_handles_mutex);
          g_unsynced_handles->insert(call.real);
        }
        break;
      case Call::kWrite:
        AppendRecord(index, Record{0, call.amount, call.offset}, call.data);
        if (EndsWith(call.path, "-wal")) t_write_serial = ++t_serial;
        break;
      case Call::kTruncate:
        AppendRecord(index, Record{1, 0, call.offset}, nullptr);
        break;
      case Call::kSync: {
        std::vector<unsigned char> content;
        if (ReadWhole(call.real, content)) {
          SetImage(index, content.data(), content.size(), true);
        } else {
          g_shared->overflow = 1;
        }
        if ((call.flags & SQLITE_OPEN_MAIN_DB) != 0) t_sync_serial = ++t_serial;
        bool folder = false;
        {
          std::lock_guard<std::mutex> lock(g_handles_mutex);
          folder = g_unsynced_handles->erase(call.real) != 0;
        }
        if (folder) SyncFolder();
        break;
      }
      case Call::kDelete:
        slot.there_now = false;
        ++slot.generation;
        slot.log_size = 0;
        if (call.flags != 0) SyncFolder();
        break;
      default:
        break;
    }
  }
  Unlock();
}

void Register() {
  void* memory =
      mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  void* images = mmap(nullptr, kSlots * 2 * kMaxImage, PROT_READ | PROT_WRITE,
                      MAP_SHARED | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  void* logs = mmap(nullptr, kSlots * kMaxLog, PROT_READ | PROT_WRITE,
                    MAP_SHARED | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (memory == MAP_FAILED || images == MAP_FAILED || logs == MAP_FAILED) {
    throw std::runtime_error("cannot map the power-cut record");
  }
  g_shared = new (memory) Shared();
  g_images = static_cast<unsigned char*>(images);
  g_logs = static_cast<unsigned char*>(logs);
  pthread_mutexattr_t attributes;
  pthread_mutexattr_init(&attributes);
  pthread_mutexattr_setpshared(&attributes, PTHREAD_PROCESS_SHARED);
  pthread_mutexattr_setrobust(&attributes, PTHREAD_MUTEX_ROBUST);
  pthread_mutex_init(&g_shared->mutex, &attributes);
  pthread_mutexattr_destroy(&attributes);

  testsupport::wrapping_vfs::Hooks hooks;
  hooks.before = Before;
  hooks.after = After;
  testsupport::wrapping_vfs::Register("reliability-powercut", hooks);
}

CutStats g_last_cut;

// The file's content after the pending records, as `variant` says.
std::vector<unsigned char> Replay(int index, Variant variant, std::mt19937& random) {
  const Slot& slot = g_shared->slots[index];
  const unsigned char* image = Image(index, slot.current);
  std::vector<unsigned char> out(image, image + slot.size[slot.current]);
  if (slot.log_size > 0) ++g_last_cut.files_with_pending;
  if (variant == Variant::kDrop || slot.synced_generation != slot.generation) return out;

  // The records, and for every sector the writes that touched it.
  std::vector<std::pair<Record, const unsigned char*>> records;
  for (long long at = 0; at < slot.log_size;) {
    Record record;
    std::memcpy(&record, Log(index) + at, sizeof record);
    records.emplace_back(record, Log(index) + at + sizeof record);
    at += static_cast<long long>(sizeof record) + (record.truncate ? 0 : record.amount);
  }
  if (records.empty()) return out;
  std::map<long long, int> touches;  // sector -> writes
  for (const auto& entry : records) {
    const Record& record = entry.first;
    if (record.truncate || record.amount <= 0) continue;
    for (long long s = record.offset / kSector; s <= (record.offset + record.amount - 1) / kSector;
         ++s) {
      ++touches[s];
    }
  }
  // Each sector keeps the first `kept` writes that touched it.
  std::map<long long, int> kept;
  for (const auto& touch : touches) {
    const int keep = std::uniform_int_distribution<int>(0, touch.second)(random);
    kept[touch.first] = keep;
    ++(keep == 0              ? g_last_cut.sectors_dropped
       : keep == touch.second ? g_last_cut.sectors_kept
                              : g_last_cut.sectors_between);
  }
  // The length as of a random moment.
  const std::size_t moment = std::uniform_int_distribution<std::size_t>(0, records.size())(random);
  long long length = static_cast<long long>(out.size());
  for (std::size_t i = 0; i < moment; ++i) {
    const Record& record = records[i].first;
    length = record.truncate ? record.offset : std::max(length, record.offset + record.amount);
  }
  std::map<long long, int> seen;
  for (const auto& entry : records) {
    const Record& record = entry.first;
    if (record.truncate || record.amount <= 0) continue;
    for (long long s = record.offset / kSector; s <= (record.offset + record.amount - 1) / kSector;
         ++s) {
      if (++seen[s] > kept[s]) continue;
      const long long from = std::max<long long>(record.offset, s * kSector);
      const long long to = std::min<long long>(record.offset + record.amount, (s + 1) * kSector);
      if (static_cast<long long>(out.size()) < to) out.resize(static_cast<std::size_t>(to), 0);
      std::memcpy(out.data() + from, entry.second + (from - record.offset),
                  static_cast<std::size_t>(to - from));
    }
  }
  out.resize(static_cast<std::size_t>(length), 0);
  return out;
}

}  // namespace

const char* Name(Stop stop) { return stop == Stop::kKill ? "killed" : "failing"; }
const char* Name(Variant variant) { return variant == Variant::kDrop ? "dropped" : "torn"; }

void Install() {
  static std::once_flag once;
  std::call_once(once, Register);
}

void Start(const std::string& folder, long cut_at, Stop stop) {
  Install();
  g_shared->active = 0;
  std::memset(g_shared->slots, 0, sizeof g_shared->slots);
  std::snprintf(g_shared->folder, sizeof g_shared->folder, "%s", folder.c_str());
  g_shared->events = 0;
  g_shared->cut = 0;
  g_shared->cut_at = cut_at;
  g_shared->stop = static_cast<int>(stop);
  g_shared->starter = getpid();
  g_shared->overflow = 0;
  {
    std::lock_guard<std::mutex> lock(g_handles_mutex);
    g_unsynced_handles->clear();
  }
  // What is there now counts as synced.
  if (DIR* dir = opendir(folder.c_str())) {
    while (struct dirent* entry = readdir(dir)) {
      const std::string path = folder + "/" + entry->d_name;
      struct stat st;
      if (lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || EndsWith(path, "-shm")) {
        continue;
      }
      std::string content;
      const int index = FindSlot(path.c_str(), true);
      if (index < 0 || !ReadFile(path, content)) {
        g_shared->overflow = 1;
        continue;
      }
      g_shared->slots[index].there_now = true;
      SetImage(index, reinterpret_cast<const unsigned char*>(content.data()), content.size(), true);
    }
    closedir(dir);
  }
  g_shared->active = 1;
}

long Events() { return g_shared->events.load(); }
bool CutHappened() { return g_shared->cut.load() != 0; }
long long CutTime() { return CutHappened() ? g_shared->cut_time : -1; }

CutStats LastCut() { return g_last_cut; }

std::string ApplyCut(Variant variant, std::mt19937& random) {
  g_shared->active = 0;
  g_last_cut = CutStats();
  std::string problem = g_shared->overflow ? "the power-cut record overflowed" : "";
  const std::string folder = g_shared->folder;
  for (int i = 0; i < kSlots; ++i) {
    const Slot& slot = g_shared->slots[i];
    if (slot.path[0] == '\0') continue;
    const std::string path = slot.path;
    if (!slot.exists[slot.current]) {
      if (unlink(path.c_str()) != 0 && errno != ENOENT) problem = "cannot remove " + path;
      continue;
    }
    const std::vector<unsigned char> content = Replay(i, variant, random);
    if (!WriteFile(path, std::string(content.begin(), content.end()))) {
      problem = "cannot write " + path;
    }
  }
  if (DIR* dir = opendir(folder.c_str())) {
    while (struct dirent* entry = readdir(dir)) {
      const std::string name = entry->d_name;
      if (EndsWith(name, "-shm")) unlink((folder + "/" + name).c_str());
    }
    closedir(dir);
  }
  return problem;
}

void BeginOperation() {
  t_write_serial = 0;
  t_sync_serial = 0;
}

Operation EndOperation() {
  Operation operation;
  operation.wrote_wal = t_write_serial != 0;
  operation.checkpointed = operation.wrote_wal && t_sync_serial > t_write_serial;
  return operation;
}

}  // namespace powercut
}  // namespace reliability
