// orvadevicedb: a command-line front end to an account's user record
// database, one subcommand per library operation. Records are printed as
// JSON on standard output; the library's log lines and the tool's own errors
// go to standard error. Exit status: 0 success, 1 the operation failed,
// 2 a usage error.
//
// The tool's own lines say only what it knows: the library logs the cause of
// a failure (with SQLite's message) just above; the tool adds what it can
// see for itself (the id is taken, a folder on the way is a link) and
// otherwise points to that line. Ids, values and paths appear in messages
// escaped (text.h), so that nothing read from a database reaches the
// terminal as a control sequence. Text that is not valid UTF-8 is refused
// when it would be stored and shown with U+FFFD when it is printed (text.h).
//
// Each command is an entry of Commands(): its arguments, the options it
// takes, and what it needs (the account's database path, or a database that
// `setup` made). Main() checks the command line against the entry, makes
// sure of what the command needs in one Call (call.h) and runs the command
// on it, so that a command's body is its own work alone.
#include <json/json.h>
#include <syslog.h>

#include <csignal>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <limits>
#include <new>
#include <optional>
#include <string>
#include <typeinfo>
#include <vector>

#include "backup.h"
#include "call.h"
#include "maintenance/check.h"
#include "maintenance/inspect.h"
#include "maintenance/text.h"
#include "orvadevicedb/setup.h"
#include "orvadevicedb/userlist.h"
#include "recover.h"

namespace {

using orvatool::Call;
using orvatool::Fail;
using orvatool::kFailed;
using orvatool::kOk;
using orvatool::kUsage;
using orvatool::Options;
using orvatool::Quoted;
using orvatool::Usage;

// The largest modification time --mtime takes.
constexpr std::int64_t kLargestMtime = std::numeric_limits<std::int64_t>::max();
// The column at which --help starts each command's summary.
constexpr std::size_t kSummaryColumn = 27;

// --- Records ---

// Replaces the text of a record's members that is not valid UTF-8 (the rule
// in text.h), with one warning for each member.
void MakeRecordPrintable(Json::Value& record) {
  if (!record.isObject()) return;
  const std::string id = record["id"].isString() ? record["id"].asString() : "";
  for (const std::string& member : record.getMemberNames()) {
    Json::Value& value = record[member];
    if (!value.isString()) continue;
    const std::string text = value.asString();
    if (orvatool::FirstInvalidUtf8(text) == std::string::npos) continue;
    orvatool::Warn("record " + Quoted(id) + ": its " + member +
                   " is not valid UTF-8; each invalid byte is printed as U+FFFD");
    value = orvatool::ToValidUtf8(text);
  }
}

bool RecordExists(const ORVALoginService::UserList& users, const std::string& id) {
  Json::Value ignored;
  if (users.GetUser(id, ignored)) return true;
  Fail("no record with id " + Quoted(id));
  return false;
}

// --- The commands: each gets what its entry in Commands() says it needs ---

int Setup(Call& call) {
  ORVALoginService::DBSetupHandler setup(call.account());
  std::string error;
  try {
    if (setup.SetupDB()) return kOk;
  } catch (const std::bad_alloc&) {
    error = orvatool::kOutOfMemory;
  } catch (const std::exception& raised) {
    error = "database error: " + orvatool::RaisedText(raised);
  }
  const std::string blocked = call.ExplainDatabase();
  std::string why = blocked.empty() ? error : blocked;
  if (!blocked.empty() && !error.empty()) why += " (" + error + ")";
  return Fail("setting up the database of " + Quoted(call.account()) +
              " failed: " + (why.empty() ? "see the error above" : why));
}

int Path(Call& call) {
  call.output().Print(call.db_path() + "\n");
  return kOk;
}

int Version(Call& call) {
  const std::int32_t version = ORVALoginService::DBSetupHandler(call.account()).GetDBVersion();
  if (version == 0) {
    // Setup refuses to build on a damaged file: it is no way out there.
    if (orvatool::IsDamaged(call.account(), call.db_path())) {
      return Fail(
          "no version stored: the database is damaged: `orvadevicedb check ACCOUNT` tells what "
          "is wrong; save what can be read of it (`orvadevicedb recover ACCOUNT`) or restore it "
          "from a backup (`orvadevicedb restore ACCOUNT FILE`)");
    }
    return Fail("no version stored: " + orvatool::SetupHint(call.account()));
  }
  call.output().Print(std::to_string(version) + "\n");
  return kOk;
}

int Check(Call& call) {
  Json::Value report;
  const std::string problem = orvatool::CheckAccount(call.account(), report);
  call.output().Print(orvatool::ReportText(report, call.options().pretty));
  if (problem.empty()) return kOk;
  return Fail("check: " + problem);
}

int List(Call& call) {
  Json::Value users(Json::arrayValue);
  if (!ORVALoginService::UserList(call.account()).GetUserList(users)) {
    return Fail("listing the records of " + Quoted(call.account()) +
                " failed: " + call.AfterFailure());
  }
  for (Json::Value& user : users) MakeRecordPrintable(user);
  call.output().PrintJson(users, call.options().pretty);
  return kOk;
}

int Get(Call& call) {
  const std::string& id = call.argument(2);
  Json::Value entry;
  if (!ORVALoginService::UserList(call.account()).GetUser(id, entry)) {
    return Fail("no record with id " + Quoted(id));
  }
  MakeRecordPrintable(entry);
  call.output().PrintJson(entry, call.options().pretty);
  return kOk;
}

// For completion: every id, each followed by a NUL byte, exactly as stored
// (an id holding a NUL byte, which no argument can, is left out).
int Ids(Call& call) {
  Json::Value users(Json::arrayValue);
  if (!ORVALoginService::UserList(call.account()).GetUserList(users)) return kFailed;
  for (const Json::Value& user : users) {
    const std::string id = user["id"].asString();
    if (id.find('\0') == std::string::npos) call.output().Print(id + std::string(1, '\0'));
  }
  return kOk;
}

int Add(Call& call) {
  const std::string& id = call.argument(2);
  ORVALoginService::UserList users(call.account());
  if (users.Create(id, call.argument(3), call.argument(4))) return kOk;
  if (id.empty()) return Fail("adding a record failed: the id is empty");
  // The library says only that the insert failed. The id is taken when it
  // is stored and the table is this build's, in which the id's uniqueness
  // is the only constraint that three texts can break; any other refusal
  // (a CHECK of a table of another definition) is the library's line.
  bool taken = false;
  try {
    Json::Value existing;
    taken = users.GetUser(id, existing) &&
            orvatool::HasThisBuildsSchema(call.account(), call.db_path());
  } catch (const std::exception&) {
    // Nothing more is known than what the library logged.
  }
  return Fail("adding record " + Quoted(id) +
              " failed: " + (taken ? "the id is taken" : call.AfterFailure()));
}

int Update(Call& call) {
  const std::string& id = call.argument(2);
  ORVALoginService::UserList users(call.account());
  if (!RecordExists(users, id)) return kFailed;
  if (!users.Update(id, call.argument(3), call.argument(4), call.options().mtime)) {
    return Fail("updating record " + Quoted(id) + " failed: " + call.AfterFailure());
  }
  return kOk;
}

int Remove(Call& call) {
  const std::string& id = call.argument(2);
  ORVALoginService::UserList users(call.account());
  if (!RecordExists(users, id)) return kFailed;
  if (!users.Delete(id)) {
    return Fail("removing record " + Quoted(id) + " failed: " + call.AfterFailure());
  }
  return kOk;
}

int Clear(Call& call) {
  if (!ORVALoginService::UserList(call.account()).DeleteAll()) {
    return Fail("removing the records of " + Quoted(call.account()) +
                " failed: " + call.AfterFailure());
  }
  return kOk;
}

// --- The command table ---

// What the dispatcher makes sure of before a command runs.
enum class Needs {
  kNothing,   // the command finds what it needs itself
  kPath,      // the account's database path
  kDatabase,  // the path, and a database that `setup` made there
};

// What else a command is.
enum Trait : unsigned {
  kPrintsJson = 1u << 0,  // prints JSON, so takes --pretty
  kTakesMtime = 1u << 1,  // takes --mtime
  kTakesForce = 1u << 2,  // takes --force
  // as root in the account's own folder, works as the account (the library
  // does so for every session): the tool explains a failure as the account
  kActsAsAccount = 1u << 3,
  kTakesNoKeep = 1u << 4,  // takes --no-keep
};

// An argument of a command, named as its usage names it.
struct Argument {
  const char* name;
  bool stored;  // text the command stores, refused unless valid UTF-8 (text.h)
};

// An entry of the command table.
struct Command {
  const char* name;
  std::vector<Argument> arguments;  // after the name; the first is the ACCOUNT
  Needs needs;
  unsigned traits;  // Trait bits
  int (*run)(Call& call);
  const char* summary;  // for --help; nullptr: internal, not shown

  bool Has(Trait trait) const { return (traits & trait) != 0; }
  // The number of words of a call: the name and each argument.
  std::size_t words() const { return 1 + arguments.size(); }
};

constexpr Argument kAccount{"ACCOUNT", false};
constexpr Argument kId{"ID", false};
constexpr Argument kFile{"FILE", false};

const std::vector<Command>& Commands() {
  // clang-format off
  static const std::vector<Command> commands = {
      {"setup", {kAccount}, Needs::kPath, kActsAsAccount, Setup,
       "create or upgrade the account's database"},
      {"path", {kAccount}, Needs::kPath, 0, Path,
       "print the path of the account's database file"},
      {"version", {kAccount}, Needs::kDatabase, kActsAsAccount, Version,
       "print the schema version stored in the database"},
      // check looks at everything itself, read-only and without the SDK.
      {"check", {kAccount}, Needs::kNothing, kPrintsJson | kActsAsAccount, Check,
       "report on the database and what it needs, as JSON"},
      {"list", {kAccount}, Needs::kDatabase, kPrintsJson | kActsAsAccount, List,
       "print every record as a JSON array"},
      {"get", {kAccount, kId}, Needs::kDatabase, kPrintsJson | kActsAsAccount, Get,
       "print one record as a JSON object"},
      {"add", {kAccount, {"ID", true}, {"NAME", true}, {"DEVICE", true}}, Needs::kDatabase,
       kActsAsAccount, Add,
       "add a record"},
      {"update", {kAccount, kId, {"NAME", true}, {"DEVICE", true}}, Needs::kDatabase,
       kTakesMtime | kActsAsAccount,
       Update, "change a record's name, device (and mtime)"},
      {"remove", {kAccount, kId}, Needs::kDatabase, kActsAsAccount, Remove,
       "remove one record"},
      {"clear", {kAccount}, Needs::kDatabase, kActsAsAccount, Clear,
       "remove every record"},
      {"backup", {kAccount, kFile}, Needs::kDatabase, kPrintsJson | kTakesForce | kActsAsAccount,
       orvatool::Backup, "copy the database, while in use, into FILE"},
      // restore resolves the path itself once FILE passed its checks, so that
      // nothing of the account's (the SDK makes a missing folder) is touched
      // for a file that is refused.
      {"restore", {kAccount, kFile}, Needs::kNothing, kPrintsJson | kActsAsAccount,
       orvatool::Restore, "check FILE and copy it into the account's database"},
      {"recover", {kAccount}, Needs::kDatabase,
       kPrintsJson | kTakesNoKeep | kActsAsAccount, orvatool::Recover,
       "save what can be read of a damaged database"},
      // For the bash completion; not in --help.
      {"_ids", {kAccount}, Needs::kDatabase, kActsAsAccount, Ids, nullptr},
  };
  // clang-format on
  return commands;
}

// --- Usage ---

// "ACCOUNT ID NAME DEVICE [--mtime N]": the arguments and options of `c`.
std::string Synopsis(const Command& c) {
  std::string text;
  for (const Argument& argument : c.arguments) {
    text += (text.empty() ? "" : " ") + std::string(argument.name);
  }
  if (c.Has(kTakesMtime)) text += " [--mtime N]";
  if (c.Has(kTakesForce)) text += " [--force]";
  if (c.Has(kTakesNoKeep)) text += " [--no-keep]";
  return text;
}

// The commands shown in --help that have `trait`, `quote`d, joined by ", ".
std::string CommandsWith(Trait trait, const char* quote) {
  std::string names;
  for (const Command& c : Commands()) {
    if (!c.Has(trait) || c.summary == nullptr) continue;
    names += (names.empty() ? "" : ", ") + std::string(quote) + c.name + quote;
  }
  return names;
}

void Emit(const std::string& text, FILE* out, orvatool::Output& output) {
  if (out == stdout) {
    output.Print(text);
  } else {
    (void)std::fputs(text.c_str(), out);
  }
}

void PrintUsage(FILE* out, orvatool::Output& output) {
  std::string text =
      "usage: orvadevicedb [--pretty] COMMAND ARGUMENTS...\n"
      "       orvadevicedb COMMAND --help | -h\n"
      "       orvadevicedb --help | -h | --version\n\n"
      "Reads and changes the user records kept for a host account.\n\ncommands:\n";
  for (const Command& c : Commands()) {
    if (c.summary == nullptr) continue;
    const std::string head = "  " + std::string(c.name) + " " + Synopsis(c);
    text += head.size() + 1 < kSummaryColumn ? head + std::string(kSummaryColumn - head.size(), ' ')
                                             : head + "\n" + std::string(kSummaryColumn, ' ');
    text += std::string(c.summary) + "\n";
  }
  text +=
      "\noptions:\n"
      "  --pretty            indent the JSON output\n"
      "                      (" +
      CommandsWith(kPrintsJson, "") +
      ")\n"
      "  --mtime N, --mtime=N\n"
      "                      (update) the new modification time, whole seconds\n"
      "                      since the epoch, 0 to " +
      std::to_string(kLargestMtime) +
      "; without\n"
      "                      it the stored time stays\n"
      "  --force             (backup) replace an existing FILE\n"
      "  --no-keep           (recover) keep no copy of the damaged files\n"
      "                      (DB.damaged-YYYYmmddTHHMMSS beside the database)\n"
      "  -h, --help          this text, or with a command that command's own\n"
      "  --version           the tool's version (takes no argument)\n"
      "  --                  every later argument is a word, also one that\n"
      "                      begins with '-'\n\n"
      "The database is loginservice.db in the account's preference folder,\n"
      "ROOT/ACCOUNT, where ROOT is $ORVA_PREFERENCE_ROOT or, when that is unset\n"
      "or empty, " +
      std::string(orvatool::kDefaultPreferenceRoot) +
      ".\n"
      "Exit status: 0 success, 1 the operation failed, 2 a usage error.\n";
  Emit(text, out, output);
}

void PrintCommandUsage(const Command& c, FILE* out, orvatool::Output& output) {
  Emit(std::string("usage: orvadevicedb ") + (c.Has(kPrintsJson) ? "[--pretty] " : "") + c.name +
           " " + Synopsis(c) + "\n\n" + c.summary + ".\n",
       out, output);
}

// --- The command line ---

// A modification time: digits only (a leading '-' is read to be refused as
// out of range, "-0" too), no blanks, 0 to kLargestMtime.
int ParseMtime(const std::string& text, std::int64_t& value) {
  const bool negative = !text.empty() && text[0] == '-';
  const std::string digits = negative ? text.substr(1) : text;
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string::npos) {
    return Usage("--mtime: " + Quoted(text) + " is not a whole number");
  }
  constexpr std::uint64_t kLargest = static_cast<std::uint64_t>(kLargestMtime);
  constexpr unsigned kBase = 10;
  std::uint64_t magnitude = 0;
  bool too_large = false;
  for (char c : digits) {
    const unsigned digit = static_cast<unsigned>(c - '0');
    if (magnitude > (kLargest - digit) / kBase) {
      too_large = true;
      break;
    }
    magnitude = magnitude * kBase + digit;
  }
  if (too_large || negative) {
    return Usage("--mtime: " + Quoted(text) + " is out of range (0 to " +
                 std::to_string(kLargestMtime) + ")");
  }
  value = static_cast<std::int64_t>(magnitude);
  return kOk;
}

// Reads the options and words of the command line into `options`. An exit
// status when the command line is answered here (--version) or refused (a
// usage error, reported); nothing when a command is to run.
std::optional<int> ParseCommandLine(int argc, char** argv, Options& options,
                                    orvatool::Output& output) {
  static const std::string kMtimeIs = "--mtime=";
  bool only_words = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (only_words || arg.empty() || arg[0] != '-' || arg == "-") {
      options.words.push_back(arg);
    } else if (arg == "--") {
      only_words = true;
    } else if (arg == "--pretty") {
      options.pretty = true;
    } else if (arg == "--force") {
      options.force = true;
    } else if (arg == "--no-keep") {
      options.no_keep = true;
    } else if (arg == "--help" || arg == "-h") {
      options.help = true;
    } else if (arg == "--version") {
      const bool only_argument = argc == 2;  // the program's name and --version
      if (!only_argument) return Usage("--version takes no argument");
      output.Print(std::string("orvadevicedb ") + ORVADEVICEDB_VERSION + "\n");
      return kOk;
    } else if (arg == "--mtime" || arg.rfind(kMtimeIs, 0) == 0) {
      if (options.has_mtime) return Usage("--mtime is given more than once");
      std::string value;
      if (arg == "--mtime") {
        if (i + 1 >= argc) return Usage("--mtime needs a number");
        value = argv[++i];
      } else {
        value = arg.substr(kMtimeIs.size());
      }
      if (ParseMtime(value, options.mtime) != kOk) return kUsage;
      options.has_mtime = true;
    } else {
      return Usage("unknown option " + Quoted(arg));
    }
  }
  return std::nullopt;
}

// Refuses the options that `command` does not take; kOk when it takes them
// all.
int CheckOptions(const Command& command, const Options& options) {
  if (options.has_mtime && !command.Has(kTakesMtime)) {
    return Usage("--mtime goes with " + CommandsWith(kTakesMtime, "'") + " only");
  }
  if (options.pretty && !command.Has(kPrintsJson)) {
    return Usage("--pretty goes with the commands that print JSON: " +
                 CommandsWith(kPrintsJson, ""));
  }
  if (options.force && !command.Has(kTakesForce)) {
    return Usage("--force goes with " + CommandsWith(kTakesForce, "'") + " only");
  }
  if (options.no_keep && !command.Has(kTakesNoKeep)) {
    return Usage("--no-keep goes with " + CommandsWith(kTakesNoKeep, "'") + " only");
  }
  return kOk;
}

// Refuses an argument that the command stores and that is not valid UTF-8.
int CheckStoredText(const Command& command, const Options& options) {
  for (std::size_t i = 0; i < command.arguments.size(); ++i) {
    const Argument& argument = command.arguments[i];
    if (!argument.stored) continue;
    const std::string& text = options.words[1 + i];
    const std::size_t at = orvatool::FirstInvalidUtf8(text);
    if (at == std::string::npos) continue;
    char byte[sizeof "0xFF"];
    (void)std::snprintf(byte, sizeof byte, "0x%02X", static_cast<unsigned char>(text[at]));
    return Usage(std::string(argument.name) + " " + Quoted(text) + " is not valid UTF-8 (byte " +
                 byte + " at offset " + std::to_string(at) + "); only UTF-8 text is stored");
  }
  return kOk;
}

// Runs `command` on what it needs. An exception that escapes it is reported
// with what keeps the database from being used, when the tool can see it.
int Run(const Command& command, Call& call) {
  try {
    if (command.needs == Needs::kPath && !call.ResolvePath()) return kFailed;
    if (command.needs == Needs::kDatabase && !call.RequireDatabase()) return kFailed;
    return command.run(call);
  } catch (const orvatool::Failure& failure) {
    return Fail(failure.what());
  } catch (const std::bad_cast&) {
    // SOCI's answer to a column of another type than the row conversion
    // reads: a table that someone changed.
    return Fail(
        "database error: a column of the table 'user' holds values of another type "
        "than this build reads; `orvadevicedb check " +
        Quoted(call.account()) + "` names it");
  } catch (const std::bad_alloc&) {
    // Not the database's failure: what it holds did not fit in the memory
    // the process may take (a list takes about 1.3 KB a record here).
    return Fail(orvatool::kOutOfMemory);
  } catch (const std::exception& error) {
    std::string line = std::string("database error: ") + orvatool::RaisedText(error);
    const std::string blocked = call.ExplainDatabase();
    if (!blocked.empty()) line += " (" + blocked + ")";
    return Fail(line);
  }
}

int Main(int argc, char** argv, orvatool::Output& output) {
  Options options;
  if (const std::optional<int> status = ParseCommandLine(argc, argv, options, output)) {
    return *status;
  }

  if (options.words.empty()) {
    if (options.help) {
      PrintUsage(stdout, output);
      return kOk;
    }
    PrintUsage(stderr, output);
    return kUsage;
  }

  for (const Command& command : Commands()) {
    if (options.words[0] != command.name) continue;
    if (options.help && command.summary != nullptr) {
      PrintCommandUsage(command, stdout, output);
      return kOk;
    }
    if (options.words.size() != command.words()) {
      (void)std::fprintf(stderr, "orvadevicedb: wrong number of arguments for '%s'\n",
                         command.name);
      if (command.summary != nullptr) PrintCommandUsage(command, stderr, output);
      return kUsage;
    }
    if (CheckOptions(command, options) != kOk || CheckStoredText(command, options) != kOk) {
      return kUsage;
    }
    Call call(options, output, command.Has(kActsAsAccount));
    return Run(command, call);
  }
  return Usage("unknown command " + Quoted(options.words[0]));
}

}  // namespace

int main(int argc, char** argv) {
  // A write past the file size limit (RLIMIT_FSIZE) fails with EFBIG, which
  // SQLite reports and the tool names, instead of the signal that would end
  // the tool without a word (after a commit, even).
  (void)std::signal(SIGXFSZ, SIG_IGN);
  // The library logs its failures to syslog; show them on standard error too.
  openlog("orvadevicedb", LOG_PERROR, LOG_LOCAL1);
  orvatool::Output output;
  int status = 0;
  try {
    status = Main(argc, argv, output);
  } catch (const std::bad_alloc&) {
    status = Fail(orvatool::kOutOfMemory);
  } catch (const std::exception& error) {
    // Before any command ran: there is no database to explain.
    status = Fail(std::string("database error: ") + orvatool::RaisedText(error));
  } catch (...) {
    status = Fail("database error");
  }
  if (!output.Finish() && status == kOk) status = kFailed;
  closelog();
  return status;
}
