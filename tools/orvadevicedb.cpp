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
#include <json/json.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <functional>
#include <string>
#include <vector>

#include "backup.h"
#include "check.h"
#include "inspect.h"
#include "orvadevicedb/setup.h"
#include "orvadevicedb/userlist.h"
#include "orvadevicedb/utils.h"
#include "text.h"

namespace {

using orvatool::Quoted;

constexpr int kOk = 0;
constexpr int kFailed = 1;
constexpr int kUsage = 2;

struct Options {
  bool pretty = false;
  bool help = false;
  bool has_mtime = false;
  bool force = false;              // backup: replace an existing FILE
  std::int64_t mtime = -1;         // -1: keep the stored time (the library's value)
  std::vector<std::string> words;  // subcommand and its arguments
};

struct Command {
  const char* name;
  const char* arguments;
  const char* summary;  // nullptr: internal, not shown in --help
  size_t arity;
  std::function<int(const Options&)> run;
  bool json = false;  // prints JSON, so takes --pretty
};

// The account and database the running command works on, for explaining an
// exception that reaches main.
struct Context {
  std::string account;
  std::string db_path;
  bool setup = false;
};
Context g_context;

// --- Output: every write to standard output is checked ---

int g_stdout_error = 0;  // errno of the first failed write

void Print(const std::string& text) {
  if (g_stdout_error != 0) return;
  if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size()) {
    g_stdout_error = errno != 0 ? errno : EIO;
  }
}

// Flushes standard output; false (with the cause reported) when any write
// to it failed.
bool FinishOutput() {
  errno = 0;
  if (std::fflush(stdout) != 0 && g_stdout_error == 0) g_stdout_error = errno != 0 ? errno : EIO;
  if (std::ferror(stdout) && g_stdout_error == 0) g_stdout_error = EIO;
  if (g_stdout_error == 0) return true;
  std::fprintf(stderr, "orvadevicedb: cannot write to standard output: %s\n",
               std::strerror(g_stdout_error));
  return false;
}

int Fail(const std::string& message) {
  std::fprintf(stderr, "orvadevicedb: %s\n", message.c_str());
  return kFailed;
}

void Warn(const std::string& message) {
  std::fprintf(stderr, "orvadevicedb: warning: %s\n", message.c_str());
}

int Usage(const std::string& message) {
  std::fprintf(stderr, "orvadevicedb: %s\nTry 'orvadevicedb --help'.\n", message.c_str());
  return kUsage;
}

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
    Warn("record " + Quoted(id) + ": its " + member +
         " is not valid UTF-8; each invalid byte is printed as U+FFFD");
    value = orvatool::ToValidUtf8(text);
  }
}

// Replaces every string in `value` that is not valid UTF-8; true when one
// was.
bool MakeAllValidUtf8(Json::Value& value) {
  bool replaced = false;
  if (value.isString()) {
    const std::string text = value.asString();
    if (orvatool::FirstInvalidUtf8(text) != std::string::npos) {
      value = orvatool::ToValidUtf8(text);
      replaced = true;
    }
  } else if (value.isObject()) {
    for (const std::string& member : value.getMemberNames()) {
      replaced = MakeAllValidUtf8(value[member]) || replaced;
    }
  } else if (value.isArray()) {
    for (Json::Value& element : value) replaced = MakeAllValidUtf8(element) || replaced;
  }
  return replaced;
}

void PrintJson(const Json::Value& value, bool pretty) {
  Json::StreamWriterBuilder builder;
  builder["indentation"] = pretty ? "  " : "";
  builder["emitUTF8"] = true;
  Print(Json::writeString(builder, value) + "\n");
}

// --- Accounts and databases ---

// Whose rights the library uses on the database: the tool's own, except
// that root setting up an account's database in the account's own folder
// works as the account.
orvatool::Identity ActingIdentity() {
  if (g_context.setup && geteuid() == 0) {
    const std::string::size_type slash = g_context.db_path.rfind('/');
    struct stat st {};
    orvatool::Identity account;
    std::string ignored;
    if (slash != std::string::npos && stat(g_context.db_path.substr(0, slash).c_str(), &st) == 0 &&
        st.st_uid != 0 && orvatool::LookUpAccount(g_context.account, account, ignored) &&
        account.uid == st.st_uid) {
      return account;
    }
  }
  return orvatool::ThisProcess();
}

// What keeps the current database from being used, or an empty string.
std::string ExplainDatabase() {
  if (g_context.db_path.empty()) return "";
  return orvatool::ExplainPath(g_context.db_path, ActingIdentity(), true);
}

// The end of the tool's line about a failure the library reported: what
// keeps the database from being used, when the tool can see it, or a
// pointer to the library's own line.
std::string AfterFailure() {
  const std::string blocked = ExplainDatabase();
  return blocked.empty() ? "see the error above" : blocked;
}

// The account's database path, or a reported failure.
bool ResolvePath(const std::string& account, std::string& path) {
  g_context.account = account;
  if (ORVALoginService::GetDBPath(account, path)) {
    g_context.db_path = path;
    return true;
  }
  Fail("no preference folder for " + Quoted(account) + ": " + orvatool::ExplainNoFolder(account));
  return false;
}

// The record operations need a database that `setup` made; opening a
// missing one would leave an empty file behind.
bool RequireDatabase(const std::string& account) {
  std::string path;
  if (!ResolvePath(account, path)) return false;
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0 && errno == ENOENT) {
    Fail("no database for " + Quoted(account) + ": " + orvatool::SetupHint(account) + " first");
    return false;
  }
  if (S_ISREG(st.st_mode) && st.st_size == 0) {
    Fail("the database " + Quoted(path) + " is empty: " + orvatool::SetupHint(account));
    return false;
  }
  return true;
}

// Refuses text that is not valid UTF-8 before it is stored (text.h).
bool RequireUtf8(const char* what, const std::string& text) {
  const std::size_t at = orvatool::FirstInvalidUtf8(text);
  if (at == std::string::npos) return true;
  char byte[8];
  std::snprintf(byte, sizeof byte, "0x%02X", static_cast<unsigned char>(text[at]));
  Usage(std::string(what) + " " + Quoted(text) + " is not valid UTF-8 (byte " + byte +
        " at offset " + std::to_string(at) + "); only UTF-8 text is stored");
  return false;
}

bool RecordExists(const ORVALoginService::UserList& users, const std::string& id) {
  Json::Value ignored;
  if (users.GetUser(id, ignored)) return true;
  Fail("no record with id " + Quoted(id));
  return false;
}

// --- The commands ---

int Setup(const Options& o) {
  const std::string& account = o.words[1];
  std::string path;
  g_context.setup = true;
  if (!ResolvePath(account, path)) return kFailed;
  ORVALoginService::DBSetupHandler setup(account);
  std::string error;
  try {
    if (setup.SetupDB()) return kOk;
  } catch (const std::exception& raised) {
    error = "database error: " + orvatool::Escaped(raised.what());
  }
  const std::string blocked = ExplainDatabase();
  std::string why = blocked.empty() ? error : blocked;
  if (!blocked.empty() && !error.empty()) why += " (" + error + ")";
  return Fail("setting up the database of " + Quoted(account) +
              " failed: " + (why.empty() ? "see the error above" : why));
}

int Path(const Options& o) {
  std::string path;
  if (!ResolvePath(o.words[1], path)) return kFailed;
  Print(path + "\n");
  return kOk;
}

int Version(const Options& o) {
  const std::string& account = o.words[1];
  if (!RequireDatabase(account)) return kFailed;
  ORVALoginService::DBSetupHandler setup(account);
  const std::int32_t version = setup.GetDBVersion();
  if (version == 0) return Fail("no version stored: " + orvatool::SetupHint(account));
  Print(std::to_string(version) + "\n");
  return kOk;
}

int Check(const Options& o) {
  Json::Value report;
  const std::string problem = orvatool::CheckAccount(o.words[1], report);
  if (MakeAllValidUtf8(report)) {
    Warn(
        "the report holds paths that are not valid UTF-8; each invalid byte is printed as "
        "U+FFFD");
  }
  PrintJson(report, o.pretty);
  if (problem.empty()) return kOk;
  return Fail("check: " + problem);
}

int List(const Options& o) {
  const std::string& account = o.words[1];
  if (!RequireDatabase(account)) return kFailed;
  Json::Value users(Json::arrayValue);
  if (!ORVALoginService::UserList(account).GetUserList(users)) {
    return Fail("listing the records of " + Quoted(account) + " failed: " + AfterFailure());
  }
  for (Json::Value& user : users) MakeRecordPrintable(user);
  PrintJson(users, o.pretty);
  return kOk;
}

int Get(const Options& o) {
  if (!RequireDatabase(o.words[1])) return kFailed;
  Json::Value entry;
  if (!ORVALoginService::UserList(o.words[1]).GetUser(o.words[2], entry)) {
    return Fail("no record with id " + Quoted(o.words[2]));
  }
  MakeRecordPrintable(entry);
  PrintJson(entry, o.pretty);
  return kOk;
}

// For completion: every id, each followed by a NUL byte, exactly as stored
// (an id holding a NUL byte, which no argument can, is left out).
int Ids(const Options& o) {
  if (!RequireDatabase(o.words[1])) return kFailed;
  Json::Value users(Json::arrayValue);
  if (!ORVALoginService::UserList(o.words[1]).GetUserList(users)) return kFailed;
  for (const Json::Value& user : users) {
    const std::string id = user["id"].asString();
    if (id.find('\0') == std::string::npos) Print(id + std::string(1, '\0'));
  }
  return kOk;
}

int Add(const Options& o) {
  const std::string& id = o.words[2];
  if (!RequireUtf8("ID", id) || !RequireUtf8("NAME", o.words[3]) ||
      !RequireUtf8("DEVICE", o.words[4])) {
    return kUsage;
  }
  if (!RequireDatabase(o.words[1])) return kFailed;
  ORVALoginService::UserList users(o.words[1]);
  if (users.Create(id, o.words[3], o.words[4])) return kOk;
  if (id.empty()) return Fail("adding a record failed: the id is empty");
  bool taken = false;
  try {
    Json::Value existing;
    taken = users.GetUser(id, existing);
  } catch (const std::exception&) {
    // Nothing more is known than what the library logged.
  }
  return Fail("adding record " + Quoted(id) +
              " failed: " + (taken ? "the id is taken" : AfterFailure()));
}

int Update(const Options& o) {
  const std::string& id = o.words[2];
  if (!RequireUtf8("NAME", o.words[3]) || !RequireUtf8("DEVICE", o.words[4])) return kUsage;
  if (!RequireDatabase(o.words[1])) return kFailed;
  ORVALoginService::UserList users(o.words[1]);
  if (!RecordExists(users, id)) return kFailed;
  if (!users.Update(id, o.words[3], o.words[4], o.mtime)) {
    return Fail("updating record " + Quoted(id) + " failed: " + AfterFailure());
  }
  return kOk;
}

int Remove(const Options& o) {
  const std::string& id = o.words[2];
  if (!RequireDatabase(o.words[1])) return kFailed;
  ORVALoginService::UserList users(o.words[1]);
  if (!RecordExists(users, id)) return kFailed;
  if (!users.Delete(id)) {
    return Fail("removing record " + Quoted(id) + " failed: " + AfterFailure());
  }
  return kOk;
}

int Clear(const Options& o) {
  if (!RequireDatabase(o.words[1])) return kFailed;
  if (!ORVALoginService::UserList(o.words[1]).DeleteAll()) {
    return Fail("removing the records of " + Quoted(o.words[1]) + " failed: " + AfterFailure());
  }
  return kOk;
}

const std::vector<Command>& Commands() {
  static const std::vector<Command> commands = {
      {"setup", "ACCOUNT", "create or upgrade the account's database", 2, Setup},
      {"path", "ACCOUNT", "print the path of the account's database file", 2, Path},
      {"version", "ACCOUNT", "print the schema version stored in the database", 2, Version},
      {"check", "ACCOUNT", "report on the database and what it needs, as JSON", 2, Check, true},
      {"list", "ACCOUNT", "print every record as a JSON array", 2, List, true},
      {"get", "ACCOUNT ID", "print one record as a JSON object", 3, Get, true},
      {"add", "ACCOUNT ID NAME DEVICE", "add a record", 5, Add},
      {"update", "ACCOUNT ID NAME DEVICE [--mtime N]", "change a record's name, device (and mtime)",
       5, Update},
      {"remove", "ACCOUNT ID", "remove one record", 3, Remove},
      {"clear", "ACCOUNT", "remove every record", 2, Clear},
      {"backup", "ACCOUNT FILE [--force]", "copy the database, while in use, into FILE", 3,
       [](const Options& o) {
         return orvabackup::Backup(o.words[1], o.words[2], o.force, o.pretty);
       },
       true},
      {"restore", "ACCOUNT FILE", "check FILE and copy it into the account's database", 3,
       [](const Options& o) { return orvabackup::Restore(o.words[1], o.words[2], o.pretty); },
       true},
      {"_ids", "ACCOUNT", nullptr, 2, Ids},  // for bash completion
  };
  return commands;
}

// --- Usage ---

std::string JsonCommands() {
  std::string names;
  for (const Command& c : Commands()) {
    if (!c.json || c.summary == nullptr) continue;
    names += (names.empty() ? "" : ", ") + std::string(c.name);
  }
  return names;
}

void PrintUsage(FILE* out) {
  std::string text =
      "usage: orvadevicedb [--pretty] COMMAND ARGUMENTS...\n"
      "       orvadevicedb COMMAND --help | -h\n"
      "       orvadevicedb --help | -h | --version\n\n"
      "Reads and changes the user records kept for a host account.\n\ncommands:\n";
  constexpr size_t kColumn = 27;
  for (const Command& c : Commands()) {
    if (c.summary == nullptr) continue;
    const std::string head = "  " + std::string(c.name) + " " + c.arguments;
    text += head.size() + 1 < kColumn ? head + std::string(kColumn - head.size(), ' ')
                                      : head + "\n" + std::string(kColumn, ' ');
    text += std::string(c.summary) + "\n";
  }
  text +=
      "\noptions:\n"
      "  --pretty            indent the JSON output (" +
      JsonCommands() +
      ")\n"
      "  --mtime N, --mtime=N\n"
      "                      (update) the new modification time, whole seconds\n"
      "                      since the epoch, 0 to 9223372036854775807; without\n"
      "                      it the stored time stays\n"
      "  --force             (backup) replace an existing FILE\n"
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
  if (out == stdout) {
    Print(text);
  } else {
    std::fputs(text.c_str(), out);
  }
}

void PrintCommandUsage(const Command& c, FILE* out) {
  const std::string text = std::string("usage: orvadevicedb ") + (c.json ? "[--pretty] " : "") +
                           c.name + " " + c.arguments + "\n\n" + c.summary + ".\n";
  if (out == stdout) {
    Print(text);
  } else {
    std::fputs(text.c_str(), out);
  }
}

// A modification time: digits only (an optional '-' is read to be refused
// as out of range), no blanks, 0 to the largest 64-bit value.
int ParseMtime(const std::string& text, std::int64_t& value) {
  const bool negative = !text.empty() && text[0] == '-';
  const std::string digits = negative ? text.substr(1) : text;
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string::npos) {
    return Usage("--mtime: " + Quoted(text) + " is not a whole number");
  }
  std::uint64_t magnitude = 0;
  bool too_large = false;
  for (char c : digits) {
    const unsigned digit = static_cast<unsigned>(c - '0');
    if (magnitude > (static_cast<std::uint64_t>(INT64_MAX) - digit) / 10) {
      too_large = true;
      break;
    }
    magnitude = magnitude * 10 + digit;
  }
  if (too_large || (negative && magnitude != 0)) {
    return Usage("--mtime: " + Quoted(text) + " is out of range (0 to 9223372036854775807)");
  }
  value = static_cast<std::int64_t>(magnitude);
  return kOk;
}

int Main(int argc, char** argv) {
  Options options;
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
    } else if (arg == "--help" || arg == "-h") {
      options.help = true;
    } else if (arg == "--version") {
      if (argc != 2) return Usage("--version takes no argument");
      Print(std::string("orvadevicedb ") + ORVADEVICEDB_VERSION + "\n");
      return kOk;
    } else if (arg == "--mtime" || arg.rfind("--mtime=", 0) == 0) {
      std::string value;
      if (arg == "--mtime") {
        if (i + 1 >= argc) return Usage("--mtime needs a number");
        value = argv[++i];
      } else {
        value = arg.substr(8);
      }
      if (ParseMtime(value, options.mtime) != kOk) return kUsage;
      options.has_mtime = true;
    } else {
      return Usage("unknown option " + Quoted(arg));
    }
  }

  if (options.words.empty()) {
    if (options.help) {
      PrintUsage(stdout);
      return kOk;
    }
    PrintUsage(stderr);
    return kUsage;
  }

  for (const Command& command : Commands()) {
    if (options.words[0] != command.name) continue;
    if (options.help && command.summary != nullptr) {
      PrintCommandUsage(command, stdout);
      return kOk;
    }
    if (options.words.size() != command.arity) {
      std::fprintf(stderr, "orvadevicedb: wrong number of arguments for '%s'\n", command.name);
      if (command.summary != nullptr) PrintCommandUsage(command, stderr);
      return kUsage;
    }
    if (options.has_mtime && std::string(command.name) != "update") {
      return Usage("--mtime goes with 'update' only");
    }
    if (options.pretty && !command.json) {
      return Usage("--pretty goes with the commands that print JSON: " + JsonCommands());
    }
    if (options.force && std::string(command.name) != "backup") {
      return Usage("--force goes with 'backup' only");
    }
    return command.run(options);
  }
  return Usage("unknown command " + Quoted(options.words[0]));
}

}  // namespace

int main(int argc, char** argv) {
  // The library logs its failures to syslog; show them on standard error too.
  openlog("orvadevicedb", LOG_PERROR, LOG_LOCAL1);
  int status;
  try {
    status = Main(argc, argv);
  } catch (const std::exception& error) {
    std::string line = std::string("database error: ") + orvatool::Escaped(error.what());
    const std::string blocked = ExplainDatabase();
    if (!blocked.empty()) line += " (" + blocked + ")";
    status = Fail(line);
  } catch (...) {
    status = Fail("database error");
  }
  if (!FinishOutput() && status == kOk) status = kFailed;
  closelog();
  return status;
}
