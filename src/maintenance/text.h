// Text helpers of the orvadevicedb tool: UTF-8 validation and repair, and
// the escaped form in which ids, values and paths appear in its messages.
//
// Rule for text that is not valid UTF-8 (RFC 3629: no overlong forms, no
// surrogates, nothing above U+10FFFF): the tool refuses to store it, and
// prints each byte of a stored value that is not part of a valid sequence as
// U+FFFD, so that its JSON output is always valid UTF-8.
#ifndef ORVADEVICEDB_SRC_MAINTENANCE_TEXT_H_
#define ORVADEVICEDB_SRC_MAINTENANCE_TEXT_H_

#include <cstddef>
#include <exception>
#include <string>

namespace orvatool {

// The offset of the first byte of `text` that is not part of a valid UTF-8
// sequence, or std::string::npos when the whole text is valid.
std::size_t FirstInvalidUtf8(const std::string& text);

// `text` with each byte that is not part of a valid UTF-8 sequence replaced
// by U+FFFD.
std::string ToValidUtf8(const std::string& text);

// `text` for a message on a terminal, between single quotes: the quote and
// the backslash, control characters (C0, DEL, C1), the characters that
// reorder text on screen, and bytes that are not valid UTF-8 are written as
// escapes (\', \\, \n, \t, \r, \xNN, \uNNNN); everything else as it is.
std::string Quoted(const std::string& text);
// The same escapes without the quotes (a quote stays as it is), for text
// such as an error message from SQLite.
std::string Escaped(const std::string& text);
// What `error` says, shown as Escaped() shows text; the library's
// soci::soci_error comes with its outside text escaped already, so its
// backslashes are kept as they are (they would double), while a control
// character or a byte that is not UTF-8 in it is still escaped.
std::string RaisedText(const std::exception& error);

// "run `orvadevicedb setup ACCOUNT`", the account written as it would be
// typed (quoted as above unless it is a plain name); for a caller who can
// run no setup for the account (neither root nor the account itself),
// "root (or 'ACCOUNT' itself) can run `orvadevicedb setup ACCOUNT`".
std::string SetupHint(const std::string& account);

}  // namespace orvatool

#endif  // ORVADEVICEDB_SRC_MAINTENANCE_TEXT_H_
