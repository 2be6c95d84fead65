// The benchmark's surroundings: its work folder, the preference root the SDK
// stand-in is pointed at, and databases prepared and reset with plain SQLite
// calls outside the timed loops. Every database helper opens and closes its
// own connection, so that no connection stays open while a contender is
// measured.
#ifndef ORVADEVICEDB_BENCH_FIXTURE_H_
#define ORVADEVICEDB_BENCH_FIXTURE_H_

#include <sys/types.h>

#include <string>

#include "contender.h"

namespace bench {

// The folder the benchmark's databases live in. Without a given folder, a
// fresh one is made under $TMPDIR (or /tmp) and removed with everything in
// it when the object goes, on every way out (unless `keep`); a given folder
// is used as it is and left. Only the process that made the folder removes
// it, so a forked child that unwinds leaves it alone.
class WorkFolder {
 public:
  WorkFolder(const std::string& given, bool keep);
  ~WorkFolder();
  WorkFolder(const WorkFolder&) = delete;
  WorkFolder& operator=(const WorkFolder&) = delete;

  const std::string& path() const { return path_; }

 private:
  std::string path_;
  bool remove_;
  pid_t owner_;
};

// Points the SDK stand-in at `root` (ORVA_PREFERENCE_ROOT) for its lifetime
// and restores what was there before.
class ScopedPreferenceRoot {
 public:
  explicit ScopedPreferenceRoot(const std::string& root);
  ~ScopedPreferenceRoot();
  ScopedPreferenceRoot(const ScopedPreferenceRoot&) = delete;
  ScopedPreferenceRoot& operator=(const ScopedPreferenceRoot&) = delete;

 private:
  bool had_previous_;
  std::string previous_;
};

// The name of the account the benchmark runs as; throws std::runtime_error.
std::string CurrentAccount();

// The id of the `index`th row of a prepared table ("u000042"). Rows added by
// the benchmark use ids that start with "x", which sort after all of them.
std::string BaseId(int index);
// The id of the `index`th added row ("x000042").
std::string AddedId(int index);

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
// Removes the database file and its companions.
void RemoveDatabase(const std::string& path);

}  // namespace bench

#endif  // ORVADEVICEDB_BENCH_FIXTURE_H_
