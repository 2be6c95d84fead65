/*
 * Turns a builder's table, columns, conditions and values into SQL text, runs it through SOCI and
 * sorts the result into true, false or an exception. A builder's Execute calls Prepare, which
 * takes text and values from the virtual Sql and BindParameters, and then Run. Conditions and
 * assignments are named by their vector position in both, so the two must walk those vectors
 * alike. Prepare clears the session's outcome, and a later failure overwrites it. Raw statements
 * bypass SOCI and reach SQLite's C interface through detail::RunStatement.
 */
#include "orvadbquery/query.h"

#include <soci/soci.h>
#include <soci/sqlite3/soci-sqlite3.h>

#include <algorithm>
#include <cctype>

#include "orvadbquery/condition.h"
#include "orvadbquery/session.h"
#include "sqlite_support.h"

namespace orvadbquery {
namespace {

// Guards the names InsertQuery::Sql writes unquoted after ':'. The c < 0x80 test keeps a locale
// from letting other bytes pass as letters.
bool IsPlainIdentifier(const std::string& name) {
  if (name.empty() || std::isdigit(static_cast<unsigned char>(name[0]))) return false;
  return std::all_of(name.begin(), name.end(),
                     [](unsigned char c) { return c == '_' || (c < 0x80 && std::isalnum(c)); });
}

// A change that a constraint refused is an answer of the database, not a
// failure of it.
bool IsConstraint(int code) { return (code & 0xff) == SQLITE_CONSTRAINT; }

// The two prefixes keep SET and WHERE values apart when one column is in both: SET "a" = :s0 WHERE
// "a" = :w0.
std::string ConditionPlaceholder(size_t index) { return "w" + std::to_string(index); }
std::string AssignmentPlaceholder(size_t index) { return "s" + std::to_string(index); }

// Appends `name` as an SQL identifier to `text`.
void AppendQuoted(std::string& text, const std::string& name) {
  text += '"';
  for (char c : name) {
    // Doubling keeps an inner quote from ending the identifier: a"b becomes "a""b".
    if (c == '"') text += '"';
    text += c;
  }
  text += '"';
}

}  // namespace

std::string QuoteIdentifier(const std::string& name) {
  std::string quoted;
  quoted.reserve(name.size() + 2);
  AppendQuoted(quoted, name);
  return quoted;
}

// Query

Query::Query(Session& session, std::string table) : session_(session), table_(std::move(table)) {}

Query::~Query() = default;

void Query::BindParameters(soci::statement&) const {}

// Values are exchanged before define_and_bind, which works on what has been registered by then.
// SOCI keeps references to them, so they must stay in place until the statement has run.
std::unique_ptr<soci::statement> Query::Prepare() const {
  session_.SetOutcome(0, std::string());
  auto statement = std::make_unique<soci::statement>(session_.soci_session());
  // Into adds a column and its binder together, so this order matches the select list, which SOCI
  // reads by position.
  for (const Binder& bind : binders_) bind(*statement);
  BindParameters(*statement);
  try {
    statement->alloc();
    statement->prepare(Sql());
    statement->define_and_bind();
  } catch (const soci::sqlite3_soci_error& error) {
    Raise(error.result(), "Cannot prepare a statement on " + QuoteIdentifier(table_));
  }
  return statement;
}

// True says only that nothing failed or was refused; whether a row was found or changed is for the
// caller to ask of the statement.
bool Query::Run(soci::statement& statement, bool fetch_first) const {
  try {
    statement.execute(fetch_first);
  } catch (const soci::sqlite3_soci_error& error) {
    // The low byte decides, so extended codes count too: 2067 (a unique constraint) & 0xff is 19,
    // SQLITE_CONSTRAINT.
    if (!IsConstraint(error.result())) {
      Raise(error.result(), "Statement on " + QuoteIdentifier(table_) + " failed");
    }
    session_.SetOutcome(error.result(), detail::ErrorMessage(session_, error.result()));
    return false;
  }
  return true;
}

void Query::Raise(int code, const std::string& context) const {
  std::string message = detail::ErrorMessage(session_, code);
  session_.SetOutcome(code, message);
  // SOCI's own text would carry the statement's bound values; this one
  // names the table and SQLite's reason only.
  throw soci::sqlite3_soci_error(context + ": " + message, code);
}

bool Query::Execute() {
  std::unique_ptr<soci::statement> statement = Prepare();
  return Run(*statement, true);
}

// ConditionalQuery

bool ConditionalQuery::ExecuteChange() {
  std::unique_ptr<soci::statement> statement = Prepare();
  // A false with error_code() 0 means no row matched; after a refusal the code is the
  // constraint's. A matched row counts even if its values stay the same.
  return Run(*statement, true) && statement->get_affected_rows() > 0;
}

// Returns a ConditionalQuery&, so Into or SetFactory cannot follow Where in one chain.
ConditionalQuery& ConditionalQuery::Where(const Condition& condition) {
  conditions_.push_back(condition);
  return *this;
}

// Two conditions give, for example, WHERE "id" = :w0 AND "name" LIKE :w1. Without conditions the
// clause is empty, and an update or delete then applies to the whole table.
std::string ConditionalQuery::WhereClause() const {
  std::string clause;
  for (size_t i = 0; i < conditions_.size(); ++i) {
    clause += i == 0 ? " WHERE " : " AND ";
    AppendQuoted(clause, conditions_[i].column());
    clause += ' ';
    clause += conditions_[i].op();
    clause += " :";
    clause += ConditionPlaceholder(i);
  }
  return clause;
}

void ConditionalQuery::BindParameters(soci::statement& statement) const {
  for (size_t i = 0; i < conditions_.size(); ++i) {
    // Bound as text even for a number, so comparing with a numeric column relies on SQLite's type
    // affinity.
    statement.exchange(soci::use(conditions_[i].value(), ConditionPlaceholder(i)));
  }
}

// SelectQuery

SelectQuery::SelectQuery(Session& session, std::string table)
    : ConditionalQuery(session, std::move(table)) {}

SelectQuery::~SelectQuery() = default;

std::string SelectQuery::Sql() const {
  std::string sql = "SELECT ";
  for (size_t i = 0; i < columns_.size(); ++i) {
    if (i != 0) sql += ", ";
    AppendQuoted(sql, columns_[i]);
  }
  // The record form of Into clears the list, which selects every column.
  if (columns_.empty()) sql += '*';
  sql += " FROM ";
  AppendQuoted(sql, table_);
  sql += WhereClause();
  return sql;
}

bool SelectQuery::Execute() {
  // Kept in the object so that Fetch can go on with the second row. A select left before its last
  // row holds its read transaction until this statement is replaced or destroyed.
  statement_ = Prepare();
  return Run(*statement_, true) && statement_->got_data();
}

bool SelectQuery::ExecuteWithoutPreFetch() {
  statement_ = Prepare();
  return Run(*statement_, false);
}

bool SelectQuery::Fetch() {
  if (statement_ == nullptr) return false;
  try {
    // Reaching the end leaves the session's code at the 0 that Prepare stored.
    return statement_->fetch();
  } catch (const soci::sqlite3_soci_error& error) {
    Raise(error.result(), "Cannot read the next row of " + QuoteIdentifier(table_));
  }
}

// InsertQuery

InsertQuery::InsertQuery(Session& session, std::string table) : Query(session, std::move(table)) {}

InsertQuery& InsertQuery::SetInsertAll(std::vector<std::string> columns) {
  columns_ = std::move(columns);
  return *this;
}

// Columns id and name give ("id", "name") VALUES (:id, :name); the record's conversion must set
// values under exactly these names.
std::string InsertQuery::Sql() const {
  std::string sql = "INSERT INTO ";
  AppendQuoted(sql, table_);
  sql += " (";
  for (size_t i = 0; i < columns_.size(); ++i) {
    if (i != 0) sql += ", ";
    AppendQuoted(sql, columns_[i]);
  }
  sql += ") VALUES (";
  for (size_t i = 0; i < columns_.size(); ++i) {
    if (i != 0) sql += ", ";
    sql += ':';
    sql += columns_[i];
  }
  sql += ')';
  return sql;
}

bool InsertQuery::Execute() {
  // Both checks come before Prepare, so these exceptions leave the session's previous outcome in
  // place.
  if (columns_.empty()) throw soci::soci_error("An insert must name at least one column");
  if (!std::all_of(columns_.begin(), columns_.end(), IsPlainIdentifier)) {
    throw soci::soci_error("An insert column must be a plain identifier (letters, digits, '_')");
  }
  std::unique_ptr<soci::statement> statement = Prepare();
  if (!Run(*statement, true)) return false;
  if (statement->get_affected_rows() > 0) return true;
  // A table whose conflict clause says IGNORE drops a row it would refuse
  // without a word: the row is not there, so the insert did not happen.
  session_.SetOutcome(SQLITE_CONSTRAINT,
                      "the table ignored the row (a conflict resolved with IGNORE)");
  return false;
}

// UpdateQuery

UpdateQuery::UpdateQuery(Session& session, std::string table)
    : ConditionalQuery(session, std::move(table)) {}

// Finds the column's slot by exact name or appends one. Setting a, b, then a again keeps two
// slots, a first. The reference holds only until the next append, which may move the vector.
UpdateQuery::Assignment& UpdateQuery::Slot(std::string column) {
  for (Assignment& assignment : assignments_) {
    if (assignment.column == column) return assignment;
  }
  assignments_.push_back(Assignment{std::move(column), true, std::string(), 0});
  return assignments_.back();
}

UpdateQuery& UpdateQuery::SetFactory(std::string column, const std::string& value) {
  Assignment& slot = Slot(std::move(column));
  slot.is_text = true;
  slot.text = value;
  return *this;
}

UpdateQuery& UpdateQuery::SetFactory(std::string column, std::int64_t value) {
  Assignment& slot = Slot(std::move(column));
  slot.is_text = false;
  slot.number = value;
  return *this;
}

std::string UpdateQuery::Sql() const {
  std::string sql = "UPDATE ";
  AppendQuoted(sql, table_);
  sql += " SET ";
  for (size_t i = 0; i < assignments_.size(); ++i) {
    if (i != 0) sql += ", ";
    AppendQuoted(sql, assignments_[i].column);
    sql += " = :";
    sql += AssignmentPlaceholder(i);
  }
  sql += WhereClause();
  return sql;
}

void UpdateQuery::BindParameters(soci::statement& statement) const {
  for (size_t i = 0; i < assignments_.size(); ++i) {
    // Must be a reference: SOCI keeps the address of the value, and a local copy would be gone
    // before Run.
    const Assignment& assignment = assignments_[i];
    if (assignment.is_text) {
      statement.exchange(soci::use(assignment.text, AssignmentPlaceholder(i)));
    } else {
      statement.exchange(soci::use(assignment.number, AssignmentPlaceholder(i)));
    }
  }
  // Without this call the :w placeholders of the WHERE clause would get no value.
  ConditionalQuery::BindParameters(statement);
}

bool UpdateQuery::Execute() {
  if (assignments_.empty()) throw soci::soci_error("An update must set at least one column");
  return ExecuteChange();
}

// DeleteQuery

DeleteQuery::DeleteQuery(Session& session, std::string table)
    : ConditionalQuery(session, std::move(table)) {}

std::string DeleteQuery::Sql() const {
  std::string sql = "DELETE FROM ";
  AppendQuoted(sql, table_);
  sql += WhereClause();
  return sql;
}

bool DeleteQuery::Execute() { return ExecuteChange(); }

// RawQuery

RawQuery::RawQuery(Session& session, std::string sql) : session_(session), sql_(std::move(sql)) {}

bool RawQuery::Execute() { return detail::RunStatement(session_, sql_) == SQLITE_OK; }

namespace detail {

void* Connection(Session& session) {
  // The unchecked cast holds because Session::SQLite opens every session on a sqlite3 backend,
  // which still owns the connection.
  return static_cast<soci::sqlite3_session_backend*>(session.soci_session().get_backend())->conn_;
}

std::string ErrorMessage(Session& session, int code) {
  auto* connection = static_cast<sqlite_api::sqlite3*>(Connection(session));
  // The connection's message belongs to its last failed call; should that
  // have been something else than the statement at hand, SQLite's text for
  // the code is still the true cause.
  const bool own = (sqlite_api::sqlite3_errcode(connection) & 0xff) == (code & 0xff);
  // Returned as a std::string copy, since SQLite may overwrite its message buffer on the next
  // call.
  return own ? sqlite_api::sqlite3_errmsg(connection) : sqlite_api::sqlite3_errstr(code);
}

int RunStatement(Session& session, const std::string& sql, bool record_outcome) {
  namespace api = ::sqlite_api;
  auto* connection = static_cast<api::sqlite3*>(Connection(session));
  api::sqlite3_stmt* statement = nullptr;
  // With no tail pointer requested, only the first statement of the text is compiled and run.
  int rc = api::sqlite3_prepare_v2(connection, sql.data(), static_cast<int>(sql.size()), &statement,
                                   nullptr);
  // Empty text or a lone comment compiles to a null statement and counts as success.
  if (rc == SQLITE_OK && statement != nullptr) {
    // Rows are stepped over and discarded, so a statement that returns rows still runs to its end.
    do {
      rc = api::sqlite3_step(statement);
    } while (rc == SQLITE_ROW);
    if (rc == SQLITE_DONE) rc = SQLITE_OK;
  }
  // Copied before sqlite3_finalize, a further call on the connection that could replace the
  // message.
  std::string message =
      rc == SQLITE_OK ? std::string() : std::string(api::sqlite3_errmsg(connection));
  api::sqlite3_finalize(statement);
  if (record_outcome) session.SetOutcome(rc, std::move(message));
  return rc;
}

bool InTransaction(Session& session) {
  // SQLite turns autocommit off while a transaction is open, so 0 means one is.
  return sqlite_api::sqlite3_get_autocommit(
             static_cast<sqlite_api::sqlite3*>(Connection(session))) == 0;
}

}  // namespace detail

}  // namespace orvadbquery
