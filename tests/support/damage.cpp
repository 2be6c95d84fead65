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

std::size_t Read2(const std::string& bytes, std::size_t at) {
  return (static_cast<unsigned char>(bytes[at]) << 8) | static_cast<unsigned char>(bytes[at + 1]);
}

std::size_t Read4(const std::string& bytes, std::size_t at) {
  return (Read2(bytes, at) << 16) | Read2(bytes, at + 2);
}

// SQLite's variable-length integer at `at`; `at` is moved past it.
long long ReadVarint(const std::string& bytes, std::size_t& at) {
  unsigned long long value = 0;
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

}  // namespace

bool DamageLeafPage(const std::string& path, const std::string& name, std::size_t n,
                    std::vector<long long>& rowids, std::string& why) {
  long long root = 0;
  long long page_size = 0;
  std::string bytes;
  if (!ReadWithRootPage(path, "name = ?", name, root, page_size, bytes, why)) return false;
  const auto size = static_cast<std::size_t>(page_size);
  const auto page_at = [&](std::size_t number) { return (number - 1) * size; };
  const std::size_t top = page_at(static_cast<std::size_t>(root));
  const auto kind = static_cast<unsigned char>(bytes[top]);
  if (root < 2 || top + size > bytes.size() || (kind != kTableInterior && kind != kIndexInterior)) {
    why = "the root page of " + name + " is not an interior page";
    return false;
  }
  std::vector<std::size_t> children;
  const std::size_t cells = Read2(bytes, top + 3);
  for (std::size_t i = 0; i < cells; ++i) {
    children.push_back(Read4(bytes, top + Read2(bytes, top + 12 + 2 * i)));
  }
  children.push_back(Read4(bytes, top + 8));
  if (n >= children.size()) {
    why = name + " has " + std::to_string(children.size()) + " leaves";
    return false;
  }
  const std::size_t leaf = page_at(children[n]);
  const auto leaf_kind = static_cast<unsigned char>(bytes[leaf]);
  if (leaf + size > bytes.size() || (leaf_kind != kTableLeaf && leaf_kind != kIndexLeaf)) {
    why = "child " + std::to_string(n) + " of " + name + " is not a leaf page";
    return false;
  }
  rowids.clear();
  if (leaf_kind == kTableLeaf) {
    for (std::size_t i = 0; i < Read2(bytes, leaf + 3); ++i) {
      std::size_t at = leaf + Read2(bytes, leaf + 8 + 2 * i);
      ReadVarint(bytes, at);  // the payload's size
      rowids.push_back(ReadVarint(bytes, at));
    }
  }
  for (std::size_t i = 0; i < size; ++i) bytes[leaf + i] = '\xee';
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
  const std::size_t cell = page + Read2(bytes, page + 12);
  const std::size_t right = page + 8;
  for (int i = 0; i < 4; ++i) std::swap(bytes[cell + i], bytes[right + i]);
  if (static_cast<unsigned char>(bytes[cell + 4]) >= 0x80) {
    why = "the cell's key is not a one-byte varint";
    return false;
  }
  bytes[cell + 4] = static_cast<char>(divider);
  return WriteFile(path, bytes);
}

bool MarkHeaderWal(const std::string& path) {
  std::string bytes;
  if (!ReadFile(path, bytes) || bytes.size() < 100) return false;
  bytes[18] = 2;
  bytes[19] = 2;
  return WriteFile(path, bytes);
}

void OverwritePage(const std::string& path, int page) {
  constexpr std::size_t kPageSize = 4096;
  std::string bytes;
  if (page < 1 || !ReadFile(path, bytes) || bytes.size() < page * kPageSize) {
    throw std::runtime_error(path + " has no page " + std::to_string(page));
  }
  std::mt19937 random(static_cast<unsigned>(page));
  for (std::size_t i = 0; i < kPageSize; ++i) {
    bytes[(page - 1) * kPageSize + i] = static_cast<char>(random());
  }
  if (!WriteFile(path, bytes)) throw std::runtime_error("cannot write " + path);
}

}  // namespace testsupport
