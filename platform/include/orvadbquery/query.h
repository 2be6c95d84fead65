// Builders for one statement on one table: select, insert, update, delete,
// and raw statements.
//
// A query refers to the Session it was built on, which must outlive it, and
// to every target and source bound to it, which must outlive its last
// Execute or Fetch. Values are always bound as parameters; table and column
// names are quoted identifiers.
//
// How a builder reports, in one rule: Execute and Fetch return false only
// for an answer of the database, never for a failure of it:
//   - a select that found no row (Execute) or no further row (Fetch);
//   - an update or delete that matched no row;
//   - an insert or update that a constraint refused (SQLITE_CONSTRAINT; the
//     session's error_code() and error_message() then hold SQLite's code and
//     text, and the transaction goes on), an insert that the table's conflict
//     clause ignored among them.
// Every other failure raises soci::sqlite3_soci_error, whose result() is
// SQLite's code and whose text ends with SQLite's message: a statement that
// cannot be prepared (no such table or column), a damaged page, a file that
// is not a database, an I/O error, a full disk, a lock still held after the
// wait, a read-only file, exhausted memory. A query that cannot be built (an
// insert without columns, an update that sets nothing) raises
// soci::soci_error. So a list read to its false is complete, and an absent
// row is never a read that failed. What a bound type's own SOCI conversion
// raises while a row is read passes to the caller unchanged.
//
// Raw statements (RawQuery, Session::RawQuery) run text that the caller
// judges statement by statement (a script goes on after a failing
// statement): they return false for every failure and never raise; the
// session's error_code() and error_message() say why.
#ifndef ORVADBQUERY_QUERY_H_
#define ORVADBQUERY_QUERY_H_

// All of SOCI: the templates below need every exchange trait, those of
// soci::values included.
#include <soci/soci.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "orvadbquery/condition.h"

namespace orvadbquery {

class Session;

class Query {
 public:
  Query(const Query&) = delete;
  Query& operator=(const Query&) = delete;
  virtual ~Query();

  // Builds, prepares and runs the statement once.
  virtual bool Execute();

 protected:
  using Binder = std::function<void(soci::statement&)>;

  Query(Session& session, std::string table);

  // The statement text, with ":name" placeholders for the bound values.
  virtual std::string Sql() const = 0;
  // Adds the statement's own bound values (conditions, updated columns).
  virtual void BindParameters(soci::statement& statement) const;

  // Prepares a new statement with every binder and parameter exchanged;
  // raises when SQLite cannot prepare it.
  std::unique_ptr<soci::statement> Prepare() const;
  // Runs `statement`; with `fetch_first`, also reads the first row. False
  // when a constraint refused the change; raises for any other failure.
  bool Run(soci::statement& statement, bool fetch_first) const;
  // Records SQLite's failure `code` in the session and raises it, its text
  // `context` followed by SQLite's message.
  [[noreturn]] void Raise(int code, const std::string& context) const;

  Session& session_;
  const std::string table_;
  std::vector<Binder> binders_;
};

// A query with a WHERE clause: the conditions set with Where, joined by AND.
class ConditionalQuery : public Query {
 public:
  // Keeps a copy of `condition`.
  ConditionalQuery& Where(const Condition& condition);

 protected:
  using Query::Query;

  // " WHERE ..." or empty.
  std::string WhereClause() const;
  void BindParameters(soci::statement& statement) const override;
  // Runs an update or delete; false when no row matched or a constraint
  // refused the change.
  bool ExecuteChange();

 private:
  std::vector<Condition> conditions_;
};

class SelectQuery : public ConditionalQuery {
 public:
  SelectQuery(Session& session, std::string table);
  ~SelectQuery() override;

  // Adds `column` to the select list, read into `target` with `indicator`.
  template <typename T>
  SelectQuery& Into(const std::string& column, T& target, soci::indicator& indicator) {
    columns_.push_back(column);
    binders_.push_back(
        [&target, &indicator](soci::statement& st) { st.exchange(soci::into(target, indicator)); });
    return *this;
  }

  // Reads whole rows into `record` through its soci::type_conversion; the
  // select list is emptied (every column is read).
  template <typename T>
  SelectQuery& Into(T& record) {
    columns_.clear();
    binders_.clear();
    binders_.push_back([&record](soci::statement& st) { st.exchange(soci::into(record)); });
    return *this;
  }

  // Runs the select and reads its first row into the targets. False when no
  // row matched (the targets are untouched); raises when the read failed.
  bool Execute() override;

  // Runs the select without reading a row; Fetch() then reads them one by
  // one. True, or raises when the select failed.
  bool ExecuteWithoutPreFetch();
  // Reads the next row into the targets; false when none is left (or no
  // select was run), raises when the read failed.
  bool Fetch();

 protected:
  std::string Sql() const override;

 private:
  std::vector<std::string> columns_;
  std::unique_ptr<soci::statement> statement_;
};

class InsertQuery : public Query {
 public:
  InsertQuery(Session& session, std::string table);

  // The columns the insert writes, in order. Each is bound by its own name
  // (":column"), so the names are plain identifiers (letters, digits, '_').
  InsertQuery& SetInsertAll(std::vector<std::string> columns);

  // Takes the values from `record` through its soci::type_conversion, which
  // sets one value under each column name.
  template <typename T>
  InsertQuery& Use(const T& record) {
    binders_.push_back([&record](soci::statement& st) { st.exchange(soci::use(record)); });
    return *this;
  }

  // False when a constraint refused the row. Raises when no column was set,
  // a column name is not a plain identifier, or SQLite failed the insert.
  bool Execute() override;

 protected:
  std::string Sql() const override;

 private:
  std::vector<std::string> columns_;
};

class UpdateQuery : public ConditionalQuery {
 public:
  UpdateQuery(Session& session, std::string table);

  // Sets `column` to `value`; a column set twice takes the last value.
  UpdateQuery& SetFactory(std::string column, const std::string& value);
  UpdateQuery& SetFactory(std::string column, std::int64_t value);

  // False when no row matched or a constraint refused the change. Raises
  // when nothing was set or SQLite failed the update.
  bool Execute() override;

 protected:
  std::string Sql() const override;
  void BindParameters(soci::statement& statement) const override;

 private:
  struct Assignment {
    std::string column;
    bool is_text;
    std::string text;
    std::int64_t number;
  };
  Assignment& Slot(std::string column);

  std::vector<Assignment> assignments_;
};

class DeleteQuery : public ConditionalQuery {
 public:
  DeleteQuery(Session& session, std::string table);

  // False when no row matched (or a constraint refused it); raises when
  // SQLite failed the delete.
  bool Execute() override;

 protected:
  std::string Sql() const override;
};

// One statement given as text, run on demand.
class RawQuery {
 public:
  RawQuery(Session& session, std::string sql);

  // True when SQLite ran the statement without error; never raises. On
  // false the session's error_code() and error_message() say why.
  bool Execute();

 private:
  Session& session_;
  std::string sql_;
};

// `name` as an SQL identifier: in double quotes, inner quotes doubled.
std::string QuoteIdentifier(const std::string& name);

}  // namespace orvadbquery

#endif  // ORVADBQUERY_QUERY_H_
