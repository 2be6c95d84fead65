// The schema this build creates, and how a database's schema differs from
// it. The schema is made once per process from the schema script the
// library runs (LOGINSERVICE_SCHEMA_FILE) in a private in-memory database,
// so that its objects are compared as SQLite stores them: each object's
// type, name, table and CREATE statement, and no object besides them.
//
// Callers read the schema of the database they look at with kSchemaQuery on
// their own connection and hand over its rows; once it is this build's, the
// file's format and its records' values are compared on the connection
// itself (StorageDifference). Used by one thread.
#ifndef ORVADEVICEDB_SRC_MAINTENANCE_SCHEMA_H_
#define ORVADEVICEDB_SRC_MAINTENANCE_SCHEMA_H_

#include <string>
#include <vector>

namespace orvatool {

// The rows SchemaDifference() compares: type, name, table, whether the
// statement is NULL (1 or 0), and the statement ("" when NULL).
constexpr const char kSchemaQuery[] =
    "SELECT \"type\", \"name\", \"tbl_name\", \"sql\" IS NULL, coalesce(\"sql\", '') "
    "FROM \"sqlite_master\"";

// Empty when `rows` (of kSchemaQuery) are the objects of this build's
// schema. Otherwise the first difference, to follow the database's name:
// "has the index 'x', which this build's schema does not have", "lacks the
// table 'config' of this build's schema", "has the table 'user' as ...,
// which this build defines as ...", or "cannot be compared with this
// build's schema: ..." when the schema script cannot be read or run.
std::string SchemaDifference(const std::vector<std::vector<std::string>>& rows);

// The schema script the library runs (LOGINSERVICE_SCHEMA_FILE), or an
// empty string with `error` set when it cannot be read.
std::string SchemaScript(std::string& error);

class Connection;

// Empty when the database on `db`, whose schema is this build's (compare
// it first: this reads the records), is stored as setup makes it, pages of
// 4096 bytes, auto_vacuum FULL (1) and UTF-8 text, and each record holds
// values of its columns' types: id, name and device text, ctime and mtime
// integers. Otherwise the first difference, to follow the database's name:
// "has pages of 1024 bytes; setup makes pages of 4096 bytes", "has
// auto_vacuum 0 (none); setup makes auto_vacuum 1 (full)", "stores its text
// as UTF-16le; setup makes UTF-8", "has a record (rowid 7) whose id is a
// blob, not text" (the value is never shown), or "cannot be read: ..." when
// a statement fails.
std::string StorageDifference(Connection& db);

}  // namespace orvatool

#endif  // ORVADEVICEDB_SRC_MAINTENANCE_SCHEMA_H_
