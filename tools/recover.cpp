/*
 * Runs the recovery of an account's database and tells the result twice from one RecoverResult.
 * Recover has RecoverDatabase do the work, then sends any warning and a one-line summary built by
 * Line to the user, and last fills a JSON object that Report turns into the exit value. The
 * summary shortens what can grow long, while the JSON carries the full lists.
 */
#include "recover.h"

#include <json/json.h>

#include <cstdio>
#include <string>

#include "maintenance/recover.h"
#include "maintenance/text.h"
#include "transfer.h"

namespace orvatool {
namespace {

// How many unread rowid ranges the line names (the report names them all).
constexpr std::size_t kRangesShown = 5;

// A range of one rowid shows as a single number: 7 to 7 gives "7", 7 to 12 gives "7-12".
std::string Shown(const RowidRange& range) {
  return range.first == range.last ? std::to_string(range.first)
                                   : std::to_string(range.first) + "-" + std::to_string(range.last);
}

// The line of what was done.
std::string Line(const std::string& account, const RecoverResult& salvage) {
  std::string line = "recovered the database of " + Quoted(account) + ": " +
                     std::to_string(salvage.saved) + " records saved, ";
  // Without `counted` the size of `lost` is no reliable total, so no number is given; the JSON
  // report puts null there.
  line += salvage.counted ? std::to_string(salvage.lost.size()) : std::string("an unknown number");
  line += " could not be read";
  if (!salvage.unread.empty()) {
    line += " (rowids ";
    for (std::size_t i = 0; i < salvage.unread.size() && i < kRangesShown; ++i) {
      line += (i == 0 ? "" : ", ") + Shown(salvage.unread[i]);
    }
    // With 8 unread ranges the loop above names 5 and this adds "and 3 more ranges".
    if (salvage.unread.size() > kRangesShown) {
      line += " and " + std::to_string(salvage.unread.size() - kRangesShown) + " more ranges";
    }
    if (!salvage.unread_cause.empty()) line += ": " + salvage.unread_cause;
    line += ")";
  }
  if (!salvage.refused.empty()) {
    line += ", " + std::to_string(salvage.refused.size()) +
            " left out for a value of another type than its column's";
  }
  if (salvage.duplicates > 0) {
    line += ", " + std::to_string(salvage.duplicates) + " of an id saved already left out";
  }
  // A negative `cut_at` means the file was not cut short; 0 is a real length and is reported.
  if (salvage.cut_at >= 0) {
    line += "; the file was cut short at " + std::to_string(salvage.cut_at) +
            " bytes, its missing pages read as empty";
  }
  if (!salvage.complete) {
    line += "; the reading stopped at its limit (" + std::to_string(kMaxReads) + " statements or " +
            std::to_string(kMaxReading.count()) + " s)";
  }
  // Only the first kept path is named here; the report's "kept" array has them all.
  line += salvage.kept.empty() ? "; the old files were not kept"
                               : "; the old files are kept as " + Quoted(salvage.kept[0]);
  return line;
}

}  // namespace

int Recover(Call& call) {
  const std::string& account = call.account();
  const std::string& db_path = call.db_path();
  // The option is negative and the parameter positive, hence the negation: --no-keep passes false.
  const RecoverResult done = RecoverDatabase(account, db_path, !call.options().no_keep);

  if (!done.warning.empty()) Warn(done.warning);
  (void)std::fprintf(stderr, "orvadevicedb: %s\n", Line(account, done).c_str());
  Json::Value report;
  report["account"] = account;
  report["database"] = db_path;
  report["saved"] = static_cast<Json::Int64>(done.saved);
  report["unread"] =
      done.counted ? Json::Value(static_cast<Json::UInt64>(done.lost.size())) : Json::Value();
  // Made as an array from the start, so that no unread ranges gives [] and not null.
  Json::Value ranges(Json::arrayValue);
  for (const RowidRange& range : done.unread) {
    Json::Value pair(Json::arrayValue);
    pair.append(static_cast<Json::Int64>(range.first));
    pair.append(static_cast<Json::Int64>(range.last));
    ranges.append(pair);
  }
  report["unread_rowids"] = ranges;
  // Null stands for no cause, so that a reader need not test for an empty string.
  report["unread_cause"] =
      done.unread_cause.empty() ? Json::Value() : Json::Value(done.unread_cause);
  Json::Value lost(Json::arrayValue);
  for (const std::string& id : done.lost) lost.append(id);
  report["unread_ids"] = done.counted ? lost : Json::Value();
  Json::Value refused(Json::arrayValue);
  // The cast picks one Json::Value constructor; a plain long long can be ambiguous where
  // Json::Int64 is another type.
  for (const long long rowid : done.refused) refused.append(static_cast<Json::Int64>(rowid));
  report["refused_rowids"] = refused;
  report["duplicates"] = static_cast<Json::Int64>(done.duplicates);
  report["complete"] = done.complete;
  report["cut_short"] =
      done.cut_at >= 0 ? Json::Value(static_cast<Json::Int64>(done.cut_at)) : Json::Value();
  Json::Value files(Json::arrayValue);
  for (const std::string& path : done.kept) files.append(path);
  report["kept"] = files;
  report["bytes"] = static_cast<Json::Int64>(done.bytes);
  return Report(report, call.options().pretty,
                "the database of " + Quoted(account) + " was recovered");
}

}  // namespace orvatool
