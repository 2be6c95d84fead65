#include "support/damage.h"

#include <cstddef>
#include <string>
#include <utility>

#include "support/files.h"
#include "support/sqlite_db.h"

namespace testsupport {
namespace {

std::size_t Read2(const std::string& bytes, std::size_t at) {
  return (static_cast<unsigned char>(bytes[at]) << 8) | static_cast<unsigned char>(bytes[at + 1]);
}

}  // namespace

bool SwapRootChildren(const std::string& path, const std::string& table, int divider,
                      std::string& why) {
  long long root = 0;
  long long page_size = 0;
  {
    SqliteDb db(path, SqliteDb::kExisting);
    root = db.Int("SELECT rootpage FROM sqlite_master WHERE type = 'table' AND name = ?", {table});
    page_size = db.Int("PRAGMA page_size");
  }
  std::string bytes;
  if (!ReadFile(path, bytes)) {
    why = "cannot read " + path;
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

}  // namespace testsupport
