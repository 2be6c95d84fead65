// What every connection to an account's database checks before it reads or
// writes a record. The file is its folder owner's to shape: what SQLite
// would do on its own because of what the file says is looked at first.
//
// - Code the schema holds: SQLite evaluates a CHECK constraint, a generated
//   column, an index on an expression, a partial index's WHERE clause and a
//   default as it reads and writes rows, each evaluation one step that no
//   deadline can interrupt; triggers and views run statements of their own.
//   A schema that holds any of them (a default made of literals, CAST and
//   the date and time functions is not code: setup's own tables have one)
//   is refused before anything else runs.
// - Size: SQLite believes the page count a database's header or its WAL's
//   last commit gives, and some work (the integrity check) allocates by it.
//   A database that claims more than its files hold, or more than
//   kLargestDatabaseBytes, is refused.
//
// Private: the library's sessions and the tool's connections (check,
// backup, restore, recover) run the same checks; nothing is exported.
#ifndef ORVADEVICEDB_SRC_GUARD_SCHEMA_GUARD_H_
#define ORVADEVICEDB_SRC_GUARD_SCHEMA_GUARD_H_

#include <soci/soci-backend.h>
#include <soci/sqlite3/soci-sqlite3.h>
#include <sys/stat.h>

#include <cctype>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace ORVALoginService {
namespace internal {

// The largest database any operation works on (and the largest a backup
// makes or a restore reads).
constexpr long long kLargestDatabaseBytes = 1LL << 30;

namespace schema_guard {

// One token of SQLite's SQL, as its tokenizer splits a statement.
struct Token {
  enum Kind { kWord, kName, kLiteral, kOther } kind;
  std::string_view text;  // a word's or a symbol's text; a quoted name without its quotes
};

inline bool IsWordByte(unsigned char c, bool first) {
  return std::isalpha(c) != 0 || c == '_' || c >= 0x80 ||
         (!first && (std::isdigit(c) != 0 || c == '$'));
}

// The tokens of `sql`, comments and white space left out. An unterminated
// quote or comment runs to the end, as SQLite reads it.
inline std::vector<Token> Tokenize(std::string_view sql) {
  std::vector<Token> tokens;
  std::size_t at = 0;
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(sql[i]); };
  while (at < sql.size()) {
    const unsigned char c = byte(at);
    if (std::isspace(c) != 0) {
      ++at;
    } else if (c == '-' && at + 1 < sql.size() && sql[at + 1] == '-') {
      const std::size_t end = sql.find('\n', at);
      at = end == std::string_view::npos ? sql.size() : end + 1;
    } else if (c == '/' && at + 1 < sql.size() && sql[at + 1] == '*') {
      const std::size_t end = sql.find("*/", at + 2);
      at = end == std::string_view::npos ? sql.size() : end + 2;
    } else if (c == '\'' || c == '"' || c == '`' || c == '[') {
      // A string, or a quoted name; a doubled quote stands for itself.
      const char close = c == '[' ? ']' : static_cast<char>(c);
      std::size_t end = at + 1;
      for (;;) {
        end = sql.find(close, end);
        if (end == std::string_view::npos) {
          end = sql.size();
          break;
        }
        if (close != ']' && end + 1 < sql.size() && sql[end + 1] == close) {
          end += 2;
          continue;
        }
        break;
      }
      tokens.push_back({c == '\'' ? Token::kLiteral : Token::kName,
                        sql.substr(at + 1, end > at + 1 ? end - at - 1 : 0)});
      at = end + 1;
    } else if ((c == 'x' || c == 'X') && at + 1 < sql.size() && sql[at + 1] == '\'') {
      const std::size_t end = sql.find('\'', at + 2);
      at = end == std::string_view::npos ? sql.size() : end + 1;
      tokens.push_back({Token::kLiteral, {}});
    } else if (std::isdigit(c) != 0 ||
               (c == '.' && at + 1 < sql.size() && std::isdigit(byte(at + 1)) != 0)) {
      std::size_t end = at;
      while (end < sql.size() && (std::isalnum(byte(end)) != 0 || sql[end] == '.' ||
                                  ((sql[end] == '+' || sql[end] == '-') &&
                                   (sql[end - 1] == 'e' || sql[end - 1] == 'E')))) {
        ++end;
      }
      tokens.push_back({Token::kLiteral, sql.substr(at, end - at)});
      at = end;
    } else if (IsWordByte(c, true)) {
      std::size_t end = at + 1;
      while (end < sql.size() && IsWordByte(byte(end), false)) ++end;
      tokens.push_back({Token::kWord, sql.substr(at, end - at)});
      at = end;
    } else {
      tokens.push_back({Token::kOther, sql.substr(at, 1)});
      ++at;
    }
  }
  return tokens;
}

// A word, compared as SQLite compares keywords (ASCII letters without regard
// to case).
inline bool Is(const Token& token, std::string_view keyword) {
  if (token.kind != Token::kWord || token.text.size() != keyword.size()) return false;
  for (std::size_t i = 0; i < keyword.size(); ++i) {
    if (std::toupper(static_cast<unsigned char>(token.text[i])) != keyword[i]) return false;
  }
  return true;
}

inline bool IsSymbol(const Token& token, char symbol) {
  return token.kind == Token::kOther && token.text.size() == 1 && token.text[0] == symbol;
}

// True when the parenthesised default from `tokens[at]` (its "(") to its
// closing ")" is made of literals, CAST and the date and time functions
// only, whose work grows with the length of their arguments, no more: what
// setup's own tables use. `at` is left after the ")".
inline bool IsPlainDefault(const std::vector<Token>& tokens, std::size_t& at) {
  static constexpr std::string_view kWords[] = {
      "CAST",      "AS",           "NULL",         "TRUE",
      "FALSE",     "CURRENT_TIME", "CURRENT_DATE", "CURRENT_TIMESTAMP",
      "STRFTIME",  "DATETIME",     "DATE",         "TIME",
      "JULIANDAY", "UNIXEPOCH"};
  int depth = 0;
  bool type_name = false;  // after CAST's AS, up to its ")"
  bool plain = true;
  for (; at < tokens.size(); ++at) {
    const Token& token = tokens[at];
    if (IsSymbol(token, '(')) {
      ++depth;
    } else if (IsSymbol(token, ')')) {
      type_name = false;
      if (--depth == 0) {
        ++at;
        return plain;
      }
    } else if (token.kind == Token::kLiteral) {
    } else if (token.kind == Token::kWord) {
      bool known = type_name;
      for (std::string_view word : kWords) known = known || Is(token, word);
      plain = plain && known;
      if (Is(token, "AS")) type_name = true;
    } else if (!(IsSymbol(token, ',') || IsSymbol(token, '+') || IsSymbol(token, '-'))) {
      plain = false;
    }
  }
  return false;
}

// What in the CREATE TABLE statement `tokens` would run as code: empty when
// nothing does.
inline std::string TableCode(const std::vector<Token>& tokens) {
  if (tokens.size() > 1 && Is(tokens[1], "VIRTUAL")) return "is a virtual table";
  int depth = 0;
  for (std::size_t at = 0; at < tokens.size();) {
    const Token& token = tokens[at];
    if (IsSymbol(token, '(')) {
      ++depth;
    } else if (IsSymbol(token, ')')) {
      --depth;
    } else if (depth >= 1 && Is(token, "CHECK")) {
      return "has a CHECK constraint";
    } else if (depth == 1 && (Is(token, "AS") || Is(token, "GENERATED"))) {
      return "has a generated column";
    } else if (depth == 1 && Is(token, "DEFAULT") && at + 1 < tokens.size() &&
               IsSymbol(tokens[at + 1], '(')) {
      ++at;
      if (!IsPlainDefault(tokens, at)) return "has a default that is not a constant";
      continue;
    }
    ++at;
  }
  return "";
}

// What in the CREATE INDEX statement `tokens` would run as code: each of its
// columns must be a name (with COLLATE, ASC or DESC), and no WHERE may follow.
inline std::string IndexCode(const std::vector<Token>& tokens) {
  std::size_t at = 0;
  while (at < tokens.size() && !Is(tokens[at], "ON")) ++at;
  while (at < tokens.size() && !IsSymbol(tokens[at], '(')) ++at;
  if (at == tokens.size()) return "";  // SQLite could not read it either
  ++at;
  for (;;) {
    const auto name = [&] {
      return at < tokens.size() &&
             (tokens[at].kind == Token::kWord || tokens[at].kind == Token::kName);
    };
    if (!name()) return "is on an expression";
    ++at;
    if (at < tokens.size() && Is(tokens[at], "COLLATE")) {
      ++at;
      if (!name()) return "is on an expression";
      ++at;
    }
    if (at < tokens.size() && (Is(tokens[at], "ASC") || Is(tokens[at], "DESC"))) ++at;
    if (at < tokens.size() && IsSymbol(tokens[at], ',')) {
      ++at;
      continue;
    }
    if (at < tokens.size() && IsSymbol(tokens[at], ')')) break;
    return "is on an expression";
  }
  for (++at; at < tokens.size(); ++at) {
    if (Is(tokens[at], "WHERE")) return "has a WHERE clause";
  }
  return "";
}

}  // namespace schema_guard

// The first object of the schema on `db` that would run code, as "the
// trigger \"t\"", "the table \"user\" has a generated column", ...; empty
// when there is none. A schema that cannot be read raises soci::soci_error
// with SQLite's message, as `explain` gives it, after `failure`.
template <typename Explain>
std::string SchemaCode(sqlite_api::sqlite3* db, const std::string& failure, Explain&& explain) {
  namespace sq = sqlite_api;
  sq::sqlite3_stmt* statement = nullptr;
  int rc = sq::sqlite3_prepare_v2(
      db, "SELECT \"type\", \"name\", \"sql\" FROM \"sqlite_master\" WHERE \"sql\" IS NOT NULL", -1,
      &statement, nullptr);
  std::string code;
  if (rc == SQLITE_OK) {
    while (code.empty() && (rc = sq::sqlite3_step(statement)) == SQLITE_ROW) {
      const auto text = [&](int column) {
        const auto* bytes =
            reinterpret_cast<const char*>(sq::sqlite3_column_text(statement, column));
        return std::string_view(
            bytes != nullptr ? bytes : "",
            static_cast<std::size_t>(sq::sqlite3_column_bytes(statement, column)));
      };
      const std::string_view type = text(0);
      std::string what;
      if (type == "trigger" || type == "view") {
        what = " ";
      } else if (type == "table") {
        what = schema_guard::TableCode(schema_guard::Tokenize(text(2)));
      } else if (type == "index") {
        what = schema_guard::IndexCode(schema_guard::Tokenize(text(2)));
      }
      if (what.empty()) continue;
      code = "the " + std::string(type) + " \"" + std::string(text(1)) + "\"" +
             (what == " " ? "" : " " + what);
    }
  }
  if (code.empty() && rc != SQLITE_DONE) {
    const std::string message = explain(rc, sq::sqlite3_errmsg(db));
    sq::sqlite3_finalize(statement);
    throw soci::soci_error(failure + ": " + message);
  }
  sq::sqlite3_finalize(statement);
  return code;
}

namespace schema_guard {

// The first integer of `sql`'s single row on `db`; -1 with SQLite's `code`
// and `message` when it fails.
inline long long PragmaValue(sqlite_api::sqlite3* db, const char* sql, int& code,
                             std::string& message) {
  namespace sq = sqlite_api;
  sq::sqlite3_stmt* statement = nullptr;
  long long value = -1;
  code = sq::sqlite3_prepare_v2(db, sql, -1, &statement, nullptr);
  if (code == SQLITE_OK) code = sq::sqlite3_step(statement);
  if (code == SQLITE_ROW) {
    value = sq::sqlite3_column_int64(statement, 0);
  } else {
    message = sq::sqlite3_errmsg(db);
  }
  sq::sqlite3_finalize(statement);
  return value;
}

inline long long FileBytes(const std::string& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) ? st.st_size : 0;
}

}  // namespace schema_guard

// Why the database `db_path` open on `db` is too large to be worked on: it
// claims more pages than its file and its -wal hold, or more than
// kLargestDatabaseBytes; empty when neither. A size SQLite cannot tell
// raises soci::soci_error with SQLite's message, as `explain` gives it,
// after `failure`.
template <typename Explain>
std::string ClaimedSizeRefusal(sqlite_api::sqlite3* db, const std::string& db_path,
                               const std::string& failure, Explain&& explain) {
  int code = 0;
  std::string message;
  const long long pages = schema_guard::PragmaValue(db, "PRAGMA page_count", code, message);
  const long long page_size =
      pages < 0 ? 0 : schema_guard::PragmaValue(db, "PRAGMA page_size", code, message);
  if (pages < 0 || page_size <= 0) {
    throw soci::soci_error(failure + ": " + explain(code, message));
  }
  // Held to the largest size first: pages * page_size cannot overflow then.
  if (pages > kLargestDatabaseBytes / page_size) {
    return "it claims " + std::to_string(pages) + " pages of " + std::to_string(page_size) +
           " bytes, more than the largest database (1 GiB)";
  }
  const long long held =
      schema_guard::FileBytes(db_path) + schema_guard::FileBytes(db_path + "-wal");
  if (pages * page_size > held) {
    return "it claims " + std::to_string(pages) + " pages of " + std::to_string(page_size) +
           " bytes, more than its files hold (" + std::to_string(held) + " bytes)";
  }
  return "";
}

// Both checks above on the connection `db` to `db_path`, size first; raises
// soci::soci_error "Cannot use database \"PATH\": ..." when one refuses or
// fails. `explain(code, message)` gives SQLite's message for a failure with
// the cause the connection's guard knows (a lock held past the wait).
template <typename Explain>
void CheckBeforeUse(sqlite_api::sqlite3* db, const std::string& db_path, Explain&& explain) {
  const std::string failure = "Cannot use database \"" + db_path + "\"";
  const std::string too_large = ClaimedSizeRefusal(db, db_path, failure, explain);
  if (!too_large.empty()) throw soci::soci_error(failure + ": " + too_large);
  const std::string code = SchemaCode(db, failure, explain);
  if (!code.empty()) {
    throw soci::soci_error(failure + ": its schema holds code, which is never run: " + code);
  }
}

}  // namespace internal
}  // namespace ORVALoginService

#endif  // ORVADEVICEDB_SRC_GUARD_SCHEMA_GUARD_H_
