// Test support: the query library tests' table "item" (key, text, n) with
// its three rows, and a row of it (key, text) read and written through
// SOCI's conversion of a whole row.
#ifndef ORVADEVICEDB_TESTS_SUPPORT_ITEM_ROW_H_
#define ORVADEVICEDB_TESTS_SUPPORT_ITEM_ROW_H_

#include <soci/soci.h>

#include <string>

#include "support/sqlite_db.h"
#include "support/temp_dir.h"

namespace testsupport {

// Makes the database `path` with the table "item" and the rows ('a',
// 'alpha', 1), ('b', 'beta', 2), ('c', 'gamma', NULL).
inline void MakeItemTable(const std::string& path) {
  SqliteDb db(path);
  db.Exec(
      "CREATE TABLE item (key TEXT PRIMARY KEY, text TEXT, n INTEGER);"
      "INSERT INTO item VALUES ('a', 'alpha', 1), ('b', 'beta', 2), ('c', 'gamma', NULL);");
}

struct Item {
  std::string key;
  std::string text;
};

// A temporary folder holding "q.db" with the item table (db_path_).
class ItemTableTest : public TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    db_path_ = Path("q.db");
    MakeItemTable(db_path_);
  }

  std::string db_path_;
};

}  // namespace testsupport

namespace soci {
template <>
struct type_conversion<testsupport::Item> {
  typedef values base_type;
  static void from_base(const values& v, indicator, testsupport::Item& item) {
    item.key = v.get<std::string>("key");
    item.text = v.get<std::string>("text");
  }
  static void to_base(const testsupport::Item& item, values& v, indicator& ind) {
    v.set("key", item.key, i_ok);
    v.set("text", item.text, i_ok);
    ind = i_ok;
  }
};
}  // namespace soci

#endif  // ORVADEVICEDB_TESTS_SUPPORT_ITEM_ROW_H_
