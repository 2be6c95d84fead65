// Damage of known kinds made in a database file that no connection has
// open, byte by byte, for the tests of what the library does with a file
// SQLite reads without noticing that it is damaged.
#ifndef ORVADEVICEDB_TESTS_SUPPORT_DAMAGE_H_
#define ORVADEVICEDB_TESTS_SUPPORT_DAMAGE_H_

#include <cstddef>
#include <string>
#include <vector>

namespace testsupport {

// Swaps the two children of the root page of the table `table` (an
// interior page with one cell, as a table of two leaf pages has), so that
// the leaf with the larger rowids comes first, and sets the cell's key to
// `divider` (below 128). A lookup of a rowid up to `divider` then goes to
// the leaf that came last, and SQLite takes the last rowid of the other one
// for the largest. False, with `why`, when the root is not such a page.
bool SwapRootChildren(const std::string& path, const std::string& table, int divider,
                      std::string& why);

// Overwrites the leaf page `n` (0 the first, in key order) of the b-tree of
// the table or index `name` with 0xee bytes, so that SQLite fails every
// read that reaches it, and puts the rowids of the records it held (for a
// table) into `rowids`. The tree must be two levels deep: a root interior
// page whose children are leaves. False, with `why`, when it is not.
bool DamageLeafPage(const std::string& path, const std::string& name, std::size_t n,
                    std::vector<long long>& rowids, std::string& why);

// A leaf page of a b-tree: its number (1 the first page of the file) and,
// for a table, the rowids of the records it holds.
struct Leaf {
  std::size_t page = 0;
  std::vector<long long> rowids;
};

// The leaf pages of the table or index `name`, in key order, from a root
// interior page whose children are leaves. False, with `why`, when the
// tree is not two levels deep.
bool LeafPages(const std::string& path, const std::string& name, std::vector<Leaf>& leaves,
               std::string& why);

// Marks the file's header as that of a database in WAL mode (the read and
// write versions, bytes 18 and 19, 2).
bool MarkHeaderWal(const std::string& path);

}  // namespace testsupport

#endif  // ORVADEVICEDB_TESTS_SUPPORT_DAMAGE_H_
