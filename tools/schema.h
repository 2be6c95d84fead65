// The schema this build creates, and how a database's schema differs from
// it. The schema is made once per process from the schema script the
// library runs (LOGINSERVICE_SCHEMA_FILE) in a private in-memory database,
// so that its objects are compared as SQLite stores them: each object's
// type, name, table and CREATE statement, and no object besides them.
//
// Callers read the schema of the database they look at with kSchemaQuery on
// their own connection and hand over its rows. Used by one thread.
#ifndef ORVADEVICEDB_TOOLS_SCHEMA_H_
#define ORVADEVICEDB_TOOLS_SCHEMA_H_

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

}  // namespace orvatool

#endif  // ORVADEVICEDB_TOOLS_SCHEMA_H_
