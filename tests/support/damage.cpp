/*
 * Edits SQLite database files at the byte level to produce chosen kinds of corruption. Functions
 * given a path and an object name ask SQLite for the root page, then load the whole file and work
 * on the bytes in memory; those that do damage write it back. Functions given the bytes find root
 * pages by parsing the schema records on page 1 themselves. Page numbers count from 1, so page n
 * starts at (n - 1) * page size, and stored integers are big-endian.
 */
#include "support/damage.h"

#include <cstddef>
#include <random>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "support/files.h"
#include "support/sqlite_db.h"

namespace testsupport {
namespace {

// The casts keep bytes from 0x80 up from being sign-extended: 0x12 0x34 gives 0x1234. The caller
// makes sure that both bytes exist.
std::size_t Read2(const std::string& bytes, std::size_t at) {
  return (static_cast<unsigned char>(bytes[at]) << 8) | static_cast<unsigned char>(bytes[at + 1]);
}

std::size_t Read4(const std::string& bytes, std::size_t at) {
  return (Read2(bytes, at) << 16) | Read2(bytes, at + 2);
}

// SQLite's variable-length integer at `at`; `at` is moved past it.
long long ReadVarint(const std::string& bytes, std::size_t& at) {
  unsigned long long value = 0;
  // Each of the first eight bytes adds seven bits and a ninth adds all eight, 64 in total; 0x81
  // 0x00 is 128. The end of the data also ends the number.
  for (int i = 0; i < 9 && at < bytes.size(); ++i) {
    const auto byte = static_cast<unsigned char>(bytes[at++]);
    if (i == 8) return static_cast<long long>((value << 8) | byte);
    value = (value << 7) | (byte & 0x7f);
    if ((byte & 0x80) == 0) break;
  }
  return static_cast<long long>(value);
}

constexpr unsigned char kIndexInterior = 0x02;
constexpr unsigned char kTableInterior = 0x05;
constexpr unsigned char kIndexLeaf = 0x0a;
constexpr unsigned char kTableLeaf = 0x0d;

// The root page of the object of `name` that `where` picks in
// sqlite_master, the page size, and the file's bytes; false with `why`
// when the file cannot be read.
bool ReadWithRootPage(const std::string& path, const char* where, const std::string& name,
                      long long& root, long long& page_size, std::string& bytes, std::string& why) {
  {
    // The inner block ends the connection object's life before the file is read as plain bytes.
    SqliteDb db(path, SqliteDb::kExisting);
    root = db.Int(std::string("SELECT rootpage FROM sqlite_master WHERE ") + where, {name});
    page_size = db.Int("PRAGMA page_size");
  }
  if (!ReadFile(path, bytes)) {
    why = "cannot read " + path;
    return false;
  }
  return true;
}

// The children of the root page `root` of `name` in `bytes` (pages of
// `page_size`), in key order; one that is not a leaf has the page number 0
// (and `why` says which).
bool LeavesOf(const std::string& bytes, const std::string& name, long long root,
              long long page_size, std::vector<Leaf>& leaves, std::string& why) {
  const auto size = static_cast<std::size_t>(page_size);
  const auto page_at = [&](std::size_t number) { return (number - 1) * size; };
  const std::size_t top = page_at(static_cast<std::size_t>(root));
  // Page 1 is refused because the 100-byte file header stands before its b-tree header, which
  // would shift the offsets used below.
  if (root < 2 || top + size > bytes.size() ||
      (static_cast<unsigned char>(bytes[top]) != kTableInterior &&
       static_cast<unsigned char>(bytes[top]) != kIndexInterior)) {
    why = "the root page of " + name + " is not an interior page";
    return false;
  }
  std::vector<std::size_t> children;
  const std::size_t cells = Read2(bytes, top + 3);
  for (std::size_t i = 0; i < cells; ++i) {
    // An interior page's header takes 12 bytes, then come two-byte cell offsets counted from the
    // page's start. A cell begins with the number of its left child.
    children.push_back(Read4(bytes, top + Read2(bytes, top + 12 + 2 * i)));
  }
  // The rightmost child is stored in the header, not in a cell, and holds the largest keys, so it
  // goes last: n cells give n + 1 children.
  children.push_back(Read4(bytes, top + 8));
  leaves.clear();
  for (std::size_t n = 0; n < children.size(); ++n) {
    const std::size_t leaf = page_at(children[n]);
    Leaf found;
    found.page = children[n];
    const auto kind = leaf + size > bytes.size() ? 0 : static_cast<unsigned char>(bytes[leaf]);
    if (kind != kTableLeaf && kind != kIndexLeaf) {
      // Damaged already, or not a leaf: left out, named by `why`.
      why = "child " + std::to_string(n) + " of " + name + " is not a leaf page";
      // The entry stays in the list with page 0, so that the positions of the other leaves still
      // match the key order.
      found.page = 0;
    } else if (kind == kTableLeaf) {
      // A leaf's header is 8 bytes, four fewer than an interior page's, as it has no rightmost
      // child. Index leaves hold no rowids, so their list stays empty.
      for (std::size_t i = 0; i < Read2(bytes, leaf + 3); ++i) {
        std::size_t at = leaf + Read2(bytes, leaf + 8 + 2 * i);
        ReadVarint(bytes, at);  // the payload's size
        found.rowids.push_back(ReadVarint(bytes, at));
      }
    }
    leaves.push_back(std::move(found));
  }
  return true;
}

}  // namespace

bool LeafPages(const std::string& path, const std::string& name, std::vector<Leaf>& leaves,
               std::string& why) {
  long long root = 0;
  long long page_size = 0;
  std::string bytes;
  if (!ReadWithRootPage(path, "name = ?", name, root, page_size, bytes, why) ||
      !LeavesOf(bytes, name, root, page_size, leaves, why)) {
    return false;
  }
  // LeavesOf succeeds even when a child is not a leaf; here one such child fails the whole call,
  // and `why` is already set.
  for (const Leaf& leaf : leaves) {
    if (leaf.page == 0) return false;
  }
  return true;
}

bool DamageLeafPage(const std::string& path, const std::string& name, std::size_t n,
                    std::vector<long long>& rowids, std::string& why) {
  long long root = 0;
  long long page_size = 0;
  std::string bytes;
  std::vector<Leaf> leaves;
  if (!ReadWithRootPage(path, "name = ?", name, root, page_size, bytes, why) ||
      !LeavesOf(bytes, name, root, page_size, leaves, why)) {
    return false;
  }
  if (n >= leaves.size()) {
    why = name + " has " + std::to_string(leaves.size()) + " leaves";
    return false;
  }
  // Only the chosen leaf has to be intact, so a later call can damage another leaf of the same
  // tree.
  if (leaves[n].page == 0) return false;
  rowids = leaves[n].rowids;
  const auto size = static_cast<std::size_t>(page_size);
  // 0xee is no b-tree page type, so the page is already invalid at its first byte.
  for (std::size_t i = 0; i < size; ++i) bytes[(leaves[n].page - 1) * size + i] = '\xee';
  return WriteFile(path, bytes);
}

bool SwapRootChildren(const std::string& path, const std::string& table, int divider,
                      std::string& why) {
  long long root = 0;
  long long page_size = 0;
  std::string bytes;
  if (!ReadWithRootPage(path, "type = 'table' AND name = ?", table, root, page_size, bytes, why)) {
    return false;
  }
  const std::size_t page = static_cast<std::size_t>((root - 1) * page_size);
  if (root < 2 || page + static_cast<std::size_t>(page_size) > bytes.size() || divider < 0 ||
      divider > 127) {
    why = "root page " + std::to_string(root) + " is not in the file, or the key is too large";
    return false;
  }
  if (bytes[page] != 0x05 || Read2(bytes, page + 3) != 1) {
    why = "the root page of " + table + " is not an interior page with one cell";
    return false;
  }
  // The cell is a four-byte left child followed by the key as a varint.
  const std::size_t cell = page + Read2(bytes, page + 12);
  const std::size_t right = page + 8;
  // With left child 3 and right child 4, the root afterwards names 4 on the left and 3 on the
  // right.
  for (int i = 0; i < 4; ++i) std::swap(bytes[cell + i], bytes[right + i]);
  // A longer key could not be replaced by one byte without moving data. The swap so far is only in
  // memory, so the file stays as it was.
  if (static_cast<unsigned char>(bytes[cell + 4]) >= 0x80) {
    why = "the cell's key is not a one-byte varint";
    return false;
  }
  bytes[cell + 4] = static_cast<char>(divider);
  return WriteFile(path, bytes);
}

bool MarkHeaderWal(const std::string& path) {
  std::string bytes;
  // Each step runs only if the one before it succeeded, so a file shorter than its header is not
  // written.
  return ReadFile(path, bytes) && MarkWal(bytes) && WriteFile(path, bytes);
}

// --- On a database file's bytes ---

namespace {

constexpr std::size_t kHeader = 100;

// Where the root page of one object of the schema table is stored in its
// record on page 1.
struct SchemaEntry {
  std::string name;
  std::size_t root_at = 0;    // the integer's first byte
  std::size_t root_size = 0;  // its bytes (0: the constant 0 or 1)
};

// The size of a value of SQLite's serial type `type`.
std::size_t SerialSize(long long type) {
  // Indexed by serial type: 0 is NULL, 1 to 6 are integers, 7 is a float, and 8 and 9 are the
  // constants 0 and 1, which take no bytes.
  static constexpr std::size_t kIntegers[] = {0, 1, 2, 3, 4, 6, 8, 8, 0, 0};
  if (type < 0) return 0;
  if (type < 10) return kIntegers[type];
  if (type < 12) return 0;
  // Even types are blobs and odd ones text; the integer division serves both, so 22 and 23 each
  // mean 5 bytes.
  return static_cast<std::size_t>((type - 12) / 2);
}

// The entries of the schema table that page 1 holds as a leaf, in cell
// order; an entry that runs past the page is left out.
std::vector<SchemaEntry> SchemaEntries(const std::string& db) {
  std::vector<SchemaEntry> entries;
  const std::size_t page = PageSizeOf(db);
  if (page == 0 || db.size() < page || static_cast<unsigned char>(db[kHeader]) != kTableLeaf) {
    return entries;
  }
  const std::size_t cells = Read2(db, kHeader + 3);
  for (std::size_t i = 0; i < cells && kHeader + 8 + 2 * i + 1 < page; ++i) {
    // Cell offsets on page 1 count from the start of the file, not from the b-tree header, so
    // kHeader is not added.
    std::size_t at = Read2(db, kHeader + 8 + 2 * i);
    if (at >= page) continue;
    ReadVarint(db, at);  // the payload's size
    ReadVarint(db, at);  // the rowid
    const std::size_t record = at;
    const auto header_size = static_cast<std::size_t>(ReadVarint(db, at));
    if (header_size == 0 || record + header_size > page) continue;
    std::vector<long long> types;
    while (at < record + header_size && types.size() < 5) types.push_back(ReadVarint(db, at));
    if (types.size() < 5) continue;
    // The record header's size includes its own varint, so the values start right after it.
    std::size_t value = record + header_size;
    SchemaEntry entry;
    for (std::size_t column = 0; column < 5; ++column) {
      const std::size_t size = SerialSize(types[column]);
      // A value that runs past the page stops the walk, but the fields found before it are kept.
      // The SQL text, the last column, can be that long.
      if (value + size > page) break;
      if (column == 1 && types[column] >= 13 && types[column] % 2 == 1) {
        entry.name = db.substr(value, size);
      }
      // Only types 1 to 6 store the root page in bytes that can be read or replaced; for others
      // root_size stays 0.
      if (column == 3 && types[column] >= 1 && types[column] <= 6) {
        entry.root_at = value;
        entry.root_size = size;
      }
      value += size;
    }
    entries.push_back(entry);
  }
  return entries;
}

}  // namespace

std::size_t PageSizeOf(const std::string& db) {
  if (db.size() < kHeader) return 0;
  // 65536 does not fit in two bytes, so the format stores it as 1.
  const std::size_t size = Read2(db, 16) == 1 ? 65536 : Read2(db, 16);
  // A power of two shares no bit with the number below it: 4096 & 4095 is 0.
  return size >= 512 && (size & (size - 1)) == 0 ? size : 0;
}

std::uint32_t SchemaRootPage(const std::string& db, const std::string& name) {
  for (const SchemaEntry& entry : SchemaEntries(db)) {
    if (entry.name != name || entry.root_size == 0) continue;
    std::uint32_t root = 0;
    for (std::size_t i = 0; i < entry.root_size; ++i) {
      root = (root << 8) | static_cast<unsigned char>(db[entry.root_at + i]);
    }
    return root;
  }
  return 0;
}

bool SetSchemaRootPage(std::string& db, const std::string& name, std::uint32_t root) {
  for (const SchemaEntry& entry : SchemaEntries(db)) {
    if (entry.name != name || entry.root_size == 0) continue;
    // Record integers are signed, so a field below four bytes must keep its top bit clear: one
    // byte holds up to 127, and 200 becomes 0x7f.
    const bool fits = entry.root_size >= 4 || root < (1u << (8 * entry.root_size - 1));
    for (std::size_t i = 0; i < entry.root_size; ++i) {
      const std::size_t shift = 8 * (entry.root_size - 1 - i);
      // In fields wider than four bytes, the bytes above the 32-bit root are set to zero.
      db[entry.root_at + i] = fits ? static_cast<char>(shift < 32 ? (root >> shift) & 0xff : 0)
                                   : static_cast<char>(i == 0 ? 0x7f : 0xff);
    }
    return true;
  }
  return false;
}

std::string PageOf(const std::string& db, std::size_t number) {
  const std::size_t page = PageSizeOf(db);
  if (page == 0 || number == 0 || number * page > db.size()) return "";
  return db.substr((number - 1) * page, page);
}

bool ReplaceRootPage(std::string& db, const std::string& table, const std::string& page) {
  const std::size_t size = PageSizeOf(db);
  const std::uint32_t root = SchemaRootPage(db, table);
  if (size == 0 || root < 2 || root * size > db.size()) return false;
  std::string replacement = page.substr(0, size);
  // Keeping the exact page size leaves the pages after it in place.
  replacement.resize(size, '\0');
  db.replace((root - 1) * size, size, replacement);
  return true;
}

bool HideConfigAndEmptyRoot(std::string& db, const std::string& table) {
  const std::size_t size = PageSizeOf(db);
  const std::uint32_t root = SchemaRootPage(db, table);
  // All checks come before the first change, so a false result leaves `db` untouched.
  if (size == 0 || root < 2 || root * size > db.size() || SchemaRootPage(db, "config") == 0) {
    return false;
  }
  for (std::size_t at = kHeader; (at = db.find("config", at)) != std::string::npos && at < size;) {
    // "config" becomes "xonfig", the same length, so the records stay well formed. The next search
    // starts at the same place and no longer matches here. The SQL text on page 1 is changed too.
    db[at] = 'x';
  }
  const std::size_t header = (root - 1) * size;
  db[header + 3] = 0;
  db[header + 4] = 0;
  return true;
}

bool MarkWal(std::string& db) {
  if (db.size() < kHeader) return false;
  db[18] = 2;
  db[19] = 2;
  return true;
}

void OverwritePage(const std::string& path, int page) {
  constexpr std::size_t kPageSize = 4096;
  std::string bytes;
  if (page < 1 || !ReadFile(path, bytes) || bytes.size() < page * kPageSize) {
    throw std::runtime_error(path + " has no page " + std::to_string(page));
  }
  // The standard fixes this generator's output for a given seed, so the damage is repeatable.
  std::mt19937 random(static_cast<unsigned>(page));
  for (std::size_t i = 0; i < kPageSize; ++i) {
    bytes[(page - 1) * kPageSize + i] = static_cast<char>(random());
  }
  if (!WriteFile(path, bytes)) throw std::runtime_error("cannot write " + path);
}

}  // namespace testsupport
