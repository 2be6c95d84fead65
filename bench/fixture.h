// The benchmark's surroundings: its work folder, the preference root the SDK
// stand-in is pointed at (tests/support's helpers), and databases prepared
// and reset with plain SQLite calls outside the timed loops. Every database helper opens and closes
// its own connection, so that no connection stays open while a contender is measured.
#ifndef ORVADEVICEDB_BENCH_FIXTURE_H_
#define ORVADEVICEDB_BENCH_FIXTURE_H_

#include <memory>
#include <string>

#include "contender.h"
#include "support/files.h"

namespace bench {

// The folder the benchmark's databases live in. Without a given folder, a
// fresh one is made under $TMPDIR (or /tmp) and removed with everything in
// it when the object goes, on every way out (unless `keep`); a given folder
// is used as it is and left. Only the process that made the folder removes
// it, so a forked child that unwinds leaves it alone.
class WorkFolder {
 public:
  WorkFolder(const std::string& given, bool keep);

  const std::string& path() const { return path_; }

 private:
  std::unique_ptr<testsupport::TempFolder> made_;  // null for a given folder
  std::string path_;
};

// The test helpers the benchmark uses as they are.
using testsupport::CurrentAccount;
using testsupport::RemoveDatabase;
using testsupport::ScopedPreferenceRoot;

// The id of the `index`th row of a prepared table ("u000042"). Rows added by
// the benchmark use ids that start with "x", which sort after all of them.
std::string BaseId(int index);
// The id of the `index`th added row ("x000042").
std::string AddedId(int index);
// The name and device the `index`th row of a prepared table is made with
// ("User Number 000042", "device-000042-phone").
std::string BaseName(int index);
std::string BaseDevice(int index);

// Makes `<root>/<account>/loginservice.db` with the library's own setup (the
// schema script) and fills it with `rows` rows; with `rows` below 0 only
// names it. Throws std::runtime_error.
Target MakeTarget(const std::string& root, const std::string& account, int rows);

// Runs `sql` on its own connection; throws std::runtime_error on failure.
void Exec(const std::string& path, const std::string& sql);
// Removes the rows the benchmark added (ids from "x" on).
void RemoveAddedRows(const std::string& path);
// Adds `count` rows with ids "x<n>", n from 0.
void AddRows(const std::string& path, int count);
long CountRows(const std::string& path);

}  // namespace bench

#endif  // ORVADEVICEDB_BENCH_FIXTURE_H_
