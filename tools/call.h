// One call of an orvadevicedb command: what the dispatcher hands the
// command (its words and options, the account and the database path,
// resolved once, and standard output) and how the command ends (an exit
// status, with the tool's line on standard error).
//
// The dispatcher builds one Call after the command line was read and the
// command found; the command and the dispatcher's handler of an exception
// that escapes the command both read it. Used by one thread.
#ifndef ORVADEVICEDB_TOOLS_CALL_H_
#define ORVADEVICEDB_TOOLS_CALL_H_

#include <json/value.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "maintenance/failure.h"

namespace orvatool {

// The tool's exit statuses.
constexpr int kOk = 0;
constexpr int kFailed = 1;  // the operation failed
constexpr int kUsage = 2;   // the command line was wrong

// The tool's line for a failure to get memory (std::bad_alloc), whatever
// raised it.
constexpr const char kOutOfMemory[] =
    "out of memory: the operation needed more memory than the "
    "process may take";

// What UserList::Update takes for "keep the stored modification time".
constexpr std::int64_t kKeepMtime = -1;

// Prints the tool's line "orvadevicedb: MESSAGE" on standard error and
// returns kFailed.
int Fail(const std::string& message);
// Prints "orvadevicedb: warning: MESSAGE" on standard error.
void Warn(const std::string& message);
// Prints "orvadevicedb: MESSAGE" and a pointer to --help on standard error
// and returns kUsage.
int Usage(const std::string& message);

// A Failure (maintenance/failure.h) is the tool's line for it: the
// dispatcher prints it (Fail) and the command exits kFailed.

// `value` as one line of JSON (indented when `pretty`), UTF-8 as it is,
// with a final new line.
std::string JsonText(const Json::Value& value, bool pretty);

// The text of a report (check, backup, restore) as JsonText gives it, each
// string that is not valid UTF-8 (a path of the host's) repaired as text.h
// says, with one warning on standard error when one was.
std::string ReportText(Json::Value report, bool pretty);

// Standard output, every write checked. After a write failed, later ones are
// dropped, and Finish() reports the first cause.
class Output {
 public:
  Output() = default;
  Output(const Output&) = delete;
  Output& operator=(const Output&) = delete;

  void Print(const std::string& text);
  void PrintJson(const Json::Value& value, bool pretty) { Print(JsonText(value, pretty)); }
  // Flushes; false (with the cause on standard error) when any write failed.
  bool Finish();

 private:
  int error_ = 0;  // errno of the first failed write
};

// The options of the command line, and its other words.
struct Options {
  bool pretty = false;
  bool help = false;
  bool has_mtime = false;
  bool force = false;               // backup: replace an existing FILE
  bool no_keep = false;             // recover: keep no copy of the old files
  std::int64_t mtime = kKeepMtime;  // update --mtime
  std::vector<std::string> words;   // the command and its arguments
};

class Call {
 public:
  // `options.words` holds the command and at least its ACCOUNT. With
  // `acts_as_account`, the command's work on the database is done as the
  // account when root works in the account's own folder (act_as_account.h).
  Call(const Options& options, Output& output, bool acts_as_account)
      : options_(options), output_(output), acts_as_account_(acts_as_account) {}
  Call(const Call&) = delete;
  Call& operator=(const Call&) = delete;

  const Options& options() const { return options_; }
  // Argument `i` of the command (1 is the ACCOUNT).
  const std::string& argument(std::size_t i) const { return options_.words.at(i); }
  const std::string& account() const { return argument(1); }
  Output& output() const { return output_; }

  // Resolves the account's database path, once; false with the failure
  // reported when the platform names no preference folder.
  bool ResolvePath();
  // ResolvePath(), and a database that `setup` made there (opening a missing
  // one would leave an empty file behind); false with the failure reported.
  bool RequireDatabase();
  // The resolved path; empty before ResolvePath() succeeded.
  const std::string& db_path() const { return db_path_; }

  // What keeps the database from being used by whoever works on it, or an
  // empty string (also when no path was resolved).
  std::string ExplainDatabase() const;
  // The end of the tool's line about a failure the library reported: what
  // ExplainDatabase() sees, or a pointer to the library's own line.
  std::string AfterFailure() const;

 private:
  const Options& options_;
  Output& output_;
  const bool acts_as_account_;
  std::string db_path_;
};

}  // namespace orvatool

#endif  // ORVADEVICEDB_TOOLS_CALL_H_
