/*
 * Holds one comparison of a WHERE clause as a column, an operator and a value. ConditionalQuery
 * puts the operator into the SQL text as it stands, so ConditionFactory accepts only operators
 * from a fixed list.
 */
#include "orvadbquery/condition.h"

#include <soci/soci-backend.h>

#include <cctype>
#include <string>
#include <utility>

namespace orvadbquery {
namespace {

std::string Upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

}  // namespace

Condition::Condition(std::string column, std::string op, std::string value)
    : column_(std::move(column)), op_(std::move(op)), value_(std::move(value)) {}

Condition Condition::ConditionFactory(const std::string& column, const std::string& op,
                                      const std::string& value) {
  static const char* const kOperators[] = {"=",  "==", "!=", "<>",   "<",
                                           "<=", ">",  ">=", "LIKE", "GLOB"};
  // Upper-casing makes "like" match and be stored as "LIKE". The match is otherwise exact, so an
  // operator with a space around it is refused.
  const std::string normalised = Upper(op);
  for (const char* known : kOperators) {
    if (normalised == known) return Condition(column, normalised, value);
  }
  throw soci::soci_error("Unsupported comparison operator in a condition");
}

Condition Condition::Equal(const std::string& column, const std::string& text) {
  return Condition(column, "=", text);
}

}  // namespace orvadbquery
