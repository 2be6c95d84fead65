// Databases of the benchmark, prepared and reset with plain SQLite calls
// outside the timed loops. Every helper opens and closes its own connection,
// so that no connection stays open while a contender is measured.
#ifndef ORVADEVICEDB_BENCH_FIXTURE_H_
#define ORVADEVICEDB_BENCH_FIXTURE_H_

#include <string>

#include "contender.h"

namespace bench {

// The id of the `index`th row of a prepared table ("u000042"). Rows added by
// the benchmark use ids that start with "x", which sort after all of them.
std::string BaseId(int index);
// The id of the `index`th added row ("x000042").
std::string AddedId(int index);

// Makes `<root>/<account>/loginservice.db` with the library's own setup (the
// schema script) and fills it with `rows` rows. Throws std::runtime_error.
Target MakeTarget(const std::string& root, const std::string& account, int rows);

// Runs `sql` on its own connection; throws std::runtime_error on failure.
void Exec(const std::string& path, const std::string& sql);
// Removes the rows the benchmark added (ids from "x" on).
void RemoveAddedRows(const std::string& path);
// Adds `count` rows with ids "x<n>", n from 0.
void AddRows(const std::string& path, int count);
long CountRows(const std::string& path);
// Removes the database file and its companions.
void RemoveDatabase(const std::string& path);

}  // namespace bench

#endif  // ORVADEVICEDB_BENCH_FIXTURE_H_
