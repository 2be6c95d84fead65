// Test support: a row of the query library tests' table "item" (key, text),
// read and written through SOCI's conversion of a whole row.
#ifndef ORVADEVICEDB_TESTS_SUPPORT_ITEM_ROW_H_
#define ORVADEVICEDB_TESTS_SUPPORT_ITEM_ROW_H_

#include <soci/soci.h>

#include <string>

namespace testsupport {

struct Item {
  std::string key;
  std::string text;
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
