/*
 * Splits text at each separator and keeps empty pieces: "a,,b" split at ',' gives "a", "" and "b",
 * and empty text gives one empty piece.
 */
#include "orvadbquery/split.h"

namespace orvadbquery {

std::vector<std::string> SplitString(const std::string& text, char separator) {
  std::vector<std::string> pieces;
  std::string::size_type start = 0;
  for (;;) {
    std::string::size_type end = text.find(separator, start);
    if (end == std::string::npos) {
      pieces.emplace_back(text, start);
      return pieces;
    }
    pieces.emplace_back(text, start, end - start);
    start = end + 1;
  }
}

}  // namespace orvadbquery
