// Splitting a text at a separator character.
#ifndef ORVADBQUERY_SPLIT_H_
#define ORVADBQUERY_SPLIT_H_

#include <string>
#include <vector>

namespace orvadbquery {

// The pieces of `text` between separators, in order, without the separators.
// Empty pieces are kept: "a;;b" gives "a", "", "b"; "" gives one empty piece.
std::vector<std::string> SplitString(const std::string& text, char separator);

}  // namespace orvadbquery

#endif  // ORVADBQUERY_SPLIT_H_
