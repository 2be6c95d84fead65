// Test support: reads the JSON a program printed. A text that is not JSON
// fails the test (non-fatally, naming the parser's errors and the text) and
// reads as null. Header only: it needs GoogleTest and JsonCpp, which only
// the programs that include it link.
#ifndef ORVADEVICEDB_TESTS_SUPPORT_JSON_TEXT_H_
#define ORVADEVICEDB_TESTS_SUPPORT_JSON_TEXT_H_

#include <gtest/gtest.h>
#include <json/json.h>

#include <sstream>
#include <string>

namespace testsupport {

inline Json::Value ParseJson(const std::string& text) {
  Json::Value value;
  std::string errors;
  Json::CharReaderBuilder builder;
  std::istringstream in(text);
  EXPECT_TRUE(Json::parseFromStream(builder, in, &value, &errors)) << errors << "\n" << text;
  return value;
}

}  // namespace testsupport

#endif  // ORVADEVICEDB_TESTS_SUPPORT_JSON_TEXT_H_
