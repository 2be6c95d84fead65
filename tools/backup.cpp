/*
 * Runs the backup and restore commands by handing the work to the maintenance functions and
 * describing the outcome as a JSON object. Both end in Report, which prints that object and
 * settles the exit status. Backup relies on the call's database path being resolved already, while
 * Restore resolves it itself once the file has been accepted.
 */
#include "backup.h"

#include <json/json.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "maintenance/backup.h"
#include "maintenance/place.h"
#include "maintenance/restore.h"
#include "maintenance/text.h"
#include "transfer.h"

namespace orvatool {

int Report(const Json::Value& report, bool pretty, const std::string& done) {
  // Built before the flush because ReportText may print a warning.
  const std::string text = ReportText(report, pretty);
  (void)std::fflush(stdout);
  // By now the work is done, so a failed write still yields a failing status, but the message
  // opens with `done` to tell the user that only the report was lost.
  try {
    WriteAll(STDOUT_FILENO, text, "writing the report to standard output failed");
  } catch (const Failure& failure) {
    return Fail(done + "; only its report is missing: " + failure.what());
  }
  return kOk;
}

// --- The commands ---

int Backup(Call& call) {
  const std::string& account = call.account();
  const std::string& file = call.argument(2);
  const BackupResult done = BackUp(account, call.db_path(), file, call.options().force);
  Json::Value report;
  report["backup"] = file;
  report["account"] = account;
  report["database"] = call.db_path();
  report["records"] = static_cast<Json::Int64>(done.records);
  report["bytes"] = static_cast<Json::UInt64>(done.bytes);
  return Report(report, call.options().pretty,
                "the database of " + Quoted(account) + " was backed up into " + Quoted(file));
}

int Restore(Call& call) {
  const std::string& account = call.account();
  const std::string& file = call.argument(2);
  // Read and checked before anything of the account's is touched.
  RestoreCandidate candidate(file);
  // ResolvePath has already printed the reason, so only the status is returned.
  if (!call.ResolvePath()) return kFailed;
  const bool created = RestoreInto(candidate, account, call.db_path());
  Json::Value report;
  report["restore"] = file;
  report["account"] = account;
  report["database"] = call.db_path();
  report["records"] = static_cast<Json::Int64>(candidate.records());
  report["bytes"] = static_cast<Json::UInt64>(candidate.bytes());
  report["created"] = created;
  return Report(report, call.options().pretty,
                Quoted(file) + " was restored into the database of " + Quoted(account));
}

}  // namespace orvatool
