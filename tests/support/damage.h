// Damage of known kinds made in a database file that no connection has
// open, byte by byte, for the tests of what the library does with a file
// SQLite reads without noticing that it is damaged. The functions on a
// file's bytes (a std::string) are shared with the database-file fuzzer,
// which applies them to its inputs: each does what it can and says whether
// it changed anything.
#ifndef ORVADEVICEDB_TESTS_SUPPORT_DAMAGE_H_
#define ORVADEVICEDB_TESTS_SUPPORT_DAMAGE_H_

#include <cstddef>
#include <cstdint>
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

// Overwrites page `page` (counted from 1, 4096 bytes) of the file `path`
// with random bytes, the same ones for the same page number. Raises
// std::runtime_error when the file has no such page or cannot be written.
void OverwritePage(const std::string& path, int page);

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

// --- On a database file's bytes ---

// The page size the header of `db` gives (512 to 65536), or 0.
std::size_t PageSizeOf(const std::string& db);

// The root page that the schema table names for the object `name`, read
// from page 1 (the schema of a database this small fits on it); 0 when it
// names none there.
std::uint32_t SchemaRootPage(const std::string& db, const std::string& name);

// A schema with an invalid root page: the object `name`'s root page set to
// `root` (as many bytes as the record gives it hold; 0xff.. when `root`
// does not fit, past any page of a small file). False when page 1 names no
// `name`.
bool SetSchemaRootPage(std::string& db, const std::string& name, std::uint32_t root);

// A table page out of order: the root page of `table` replaced by `page`
// (a page of another file, or another page of this one; cut or padded to
// the page size). False when the root page is not in the file.
bool ReplaceRootPage(std::string& db, const std::string& table, const std::string& page);

// Page `number` (1 the first) of `db`, empty when it is not in the file.
std::string PageOf(const std::string& db, std::size_t number);

// A file with tables and no `config` that fails the integrity check: the
// schema's `config` is renamed (its table and index, on page 1) and the
// root page of `table` loses its cells (bytes 3 and 4 of its b-tree
// header), so that the index has entries that the table does not. False
// when page 1 names no `config` or `table` has no root page in the file.
bool HideConfigAndEmptyRoot(std::string& db, const std::string& table);

// A header that marks the file as a database in WAL mode (bytes 18 and 19
// set to 2). False for a file shorter than its header.
bool MarkWal(std::string& db);

}  // namespace testsupport

#endif  // ORVADEVICEDB_TESTS_SUPPORT_DAMAGE_H_
