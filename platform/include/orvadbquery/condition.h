// A condition of a select, update or delete: a column compared with a bound
// value. The column is quoted as an identifier and the value always bound.
#ifndef ORVADBQUERY_CONDITION_H_
#define ORVADBQUERY_CONDITION_H_

#include <string>

namespace orvadbquery {

class Condition {
 public:
  // `op` is one of "=", "==", "!=", "<>", "<", "<=", ">", ">=", "LIKE",
  // "GLOB" (in any case); any other raises soci::soci_error.
  static Condition ConditionFactory(const std::string& column, const std::string& op,
                                    const std::string& value);
  // `column` = `text`.
  static Condition Equal(const std::string& column, const std::string& text);

  const std::string& column() const { return column_; }
  const std::string& op() const { return op_; }
  const std::string& value() const { return value_; }

 private:
  Condition(std::string column, std::string op, std::string value);

  std::string column_;
  std::string op_;
  std::string value_;
};

}  // namespace orvadbquery

#endif  // ORVADBQUERY_CONDITION_H_
