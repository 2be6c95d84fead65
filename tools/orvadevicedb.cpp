// orvadevicedb: a command-line front end to an account's user record
// database, one subcommand per library operation. Records are printed as
// JSON on standard output; the library's log lines and the tool's own errors
// go to standard error. Exit status: 0 success, 1 the operation failed,
// 2 a usage error.
#include <json/json.h>
#include <syslog.h>

#include <cerrno>
#include <cstdlib>
#include <exception>
#include <functional>
#include <iostream>
#include <string>
#include <vector>

#include "backup.h"
#include "orvadevicedb/setup.h"
#include "orvadevicedb/userlist.h"
#include "orvadevicedb/utils.h"

namespace {

constexpr int kOk = 0;
constexpr int kFailed = 1;
constexpr int kUsage = 2;

struct Options {
  bool pretty = false;
  bool help = false;
  bool has_mtime = false;
  bool force = false;  // backup: replace an existing FILE
  long long mtime = -1;
  std::vector<std::string> words;  // subcommand and its arguments
};

struct Command {
  const char* name;
  const char* arguments;
  const char* summary;
  size_t arity;
  std::function<int(const Options&)> run;
};

int Fail(const std::string& message) {
  std::cerr << "orvadevicedb: " << message << "\n";
  return kFailed;
}

void PrintJson(const Json::Value& value, bool pretty) {
  Json::StreamWriterBuilder builder;
  builder["indentation"] = pretty ? "  " : "";
  builder["emitUTF8"] = true;
  std::cout << Json::writeString(builder, value) << "\n";
}

// The account's database path, or a reported failure.
bool ResolvePath(const std::string& account, std::string& path) {
  if (ORVALoginService::GetDBPath(account, path)) return true;
  Fail("unknown account '" + account + "', or its preference folder cannot be used");
  return false;
}

// The record operations need a database that `setup` made; opening a
// missing one would leave an empty file behind.
bool RequireDatabase(const std::string& account) {
  std::string path;
  if (!ResolvePath(account, path)) return false;
  ORVALoginService::DBSetupHandler setup(account);
  if (!setup.DoesDBExist()) {
    Fail("no database for '" + account + "': run `orvadevicedb setup " + account + "` first");
    return false;
  }
  return true;
}

bool RecordExists(const ORVALoginService::UserList& users, const std::string& id) {
  Json::Value ignored;
  if (users.GetUser(id, ignored)) return true;
  Fail("no record with id '" + id + "'");
  return false;
}

int Setup(const Options& o) {
  const std::string& account = o.words[1];
  std::string path;
  if (!ResolvePath(account, path)) return kFailed;
  ORVALoginService::DBSetupHandler setup(account);
  if (!setup.SetupDB()) return Fail("setting up the database of '" + account + "' failed");
  return kOk;
}

int Path(const Options& o) {
  std::string path;
  if (!ResolvePath(o.words[1], path)) return kFailed;
  std::cout << path << "\n";
  return kOk;
}

int Version(const Options& o) {
  if (!RequireDatabase(o.words[1])) return kFailed;
  ORVALoginService::DBSetupHandler setup(o.words[1]);
  std::cout << setup.GetDBVersion() << "\n";
  return kOk;
}

int List(const Options& o) {
  if (!RequireDatabase(o.words[1])) return kFailed;
  Json::Value users(Json::arrayValue);
  ORVALoginService::UserList(o.words[1]).GetUserList(users);
  PrintJson(users, o.pretty);
  return kOk;
}

int Get(const Options& o) {
  if (!RequireDatabase(o.words[1])) return kFailed;
  Json::Value entry;
  if (!ORVALoginService::UserList(o.words[1]).GetUser(o.words[2], entry)) {
    return Fail("no record with id '" + o.words[2] + "'");
  }
  PrintJson(entry, o.pretty);
  return kOk;
}

int Add(const Options& o) {
  if (!RequireDatabase(o.words[1])) return kFailed;
  ORVALoginService::UserList users(o.words[1]);
  if (!users.Create(o.words[2], o.words[3], o.words[4])) {
    return Fail("adding record '" + o.words[2] + "' failed (empty id, or the id is taken)");
  }
  return kOk;
}

int Update(const Options& o) {
  if (!RequireDatabase(o.words[1])) return kFailed;
  ORVALoginService::UserList users(o.words[1]);
  if (!RecordExists(users, o.words[2])) return kFailed;
  if (!users.Update(o.words[2], o.words[3], o.words[4], o.mtime)) {
    return Fail("updating record '" + o.words[2] + "' failed");
  }
  return kOk;
}

int Remove(const Options& o) {
  if (!RequireDatabase(o.words[1])) return kFailed;
  ORVALoginService::UserList users(o.words[1]);
  if (!RecordExists(users, o.words[2])) return kFailed;
  if (!users.Delete(o.words[2])) return Fail("removing record '" + o.words[2] + "' failed");
  return kOk;
}

int Clear(const Options& o) {
  if (!RequireDatabase(o.words[1])) return kFailed;
  if (!ORVALoginService::UserList(o.words[1]).DeleteAll()) {
    return Fail("removing the records of '" + o.words[1] + "' failed");
  }
  return kOk;
}

const std::vector<Command>& Commands() {
  static const std::vector<Command> commands = {
      {"setup", "ACCOUNT", "create or upgrade the account's database", 2, Setup},
      {"path", "ACCOUNT", "print the path of the account's database file", 2, Path},
      {"version", "ACCOUNT", "print the schema version stored in the database", 2, Version},
      {"list", "ACCOUNT", "print every record as a JSON array", 2, List},
      {"get", "ACCOUNT ID", "print one record as a JSON object", 3, Get},
      {"add", "ACCOUNT ID NAME DEVICE", "add a record", 5, Add},
      {"update", "ACCOUNT ID NAME DEVICE [--mtime N]",
       "change a record's name and device (and modification time)", 5, Update},
      {"remove", "ACCOUNT ID", "remove one record", 3, Remove},
      {"clear", "ACCOUNT", "remove every record", 2, Clear},
      {"backup", "ACCOUNT FILE [--force]", "copy the database, while in use, into FILE", 3,
       [](const Options& o) {
         return orvabackup::Backup(o.words[1], o.words[2], o.force, o.pretty);
       }},
      {"restore", "ACCOUNT FILE", "check FILE and copy it into the account's database", 3,
       [](const Options& o) { return orvabackup::Restore(o.words[1], o.words[2], o.pretty); }},
  };
  return commands;
}

void PrintUsage(std::ostream& out) {
  out << "usage: orvadevicedb [--pretty] COMMAND ARGUMENTS...\n"
         "       orvadevicedb COMMAND --help | --help | --version\n\n"
         "Reads and changes the user records kept for a host account.\n\ncommands:\n";
  for (const Command& c : Commands()) {
    std::string head = std::string(c.name) + " " + c.arguments;
    out << "  " << head << std::string(head.size() < 42 ? 42 - head.size() : 1, ' ') << c.summary
        << "\n";
  }
  out << "\noptions:\n"
         "  --pretty     indent the JSON output\n"
         "  --mtime N    (update) the new modification time; without it the stored one stays\n"
         "  --force      (backup) replace an existing FILE\n"
         "  --help       this text, or a command's own\n"
         "  --version    the tool's version\n\n"
         "The database is loginservice.db in the account's preference folder.\n"
         "Exit status: 0 success, 1 the operation failed, 2 a usage error.\n";
}

void PrintCommandUsage(const Command& c, std::ostream& out) {
  out << "usage: orvadevicedb [--pretty] " << c.name << " " << c.arguments << "\n\n"
      << c.summary << ".\n";
}

bool ParseNumber(const std::string& text, long long& value) {
  if (text.empty()) return false;
  errno = 0;
  char* end = nullptr;
  value = std::strtoll(text.c_str(), &end, 10);
  return errno == 0 && end != nullptr && *end == '\0';
}

int Usage(const std::string& message) {
  std::cerr << "orvadevicedb: " << message << "\n"
            << "Try 'orvadevicedb --help'.\n";
  return kUsage;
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
      std::cout << "orvadevicedb " << ORVADEVICEDB_VERSION << "\n";
      return kOk;
    } else if (arg == "--mtime" || arg.rfind("--mtime=", 0) == 0) {
      std::string value;
      if (arg == "--mtime") {
        if (i + 1 >= argc) return Usage("--mtime needs a number");
        value = argv[++i];
      } else {
        value = arg.substr(8);
      }
      if (!ParseNumber(value, options.mtime)) return Usage("--mtime needs a whole number");
      options.has_mtime = true;
    } else {
      return Usage("unknown option '" + arg + "'");
    }
  }

  if (options.words.empty()) {
    if (options.help) {
      PrintUsage(std::cout);
      return kOk;
    }
    PrintUsage(std::cerr);
    return kUsage;
  }

  for (const Command& command : Commands()) {
    if (options.words[0] != command.name) continue;
    if (options.help) {
      PrintCommandUsage(command, std::cout);
      return kOk;
    }
    if (options.words.size() != command.arity) {
      std::cerr << "orvadevicedb: wrong number of arguments for '" << command.name << "'\n";
      PrintCommandUsage(command, std::cerr);
      return kUsage;
    }
    if (options.has_mtime && std::string(command.name) != "update") {
      return Usage("--mtime goes with 'update' only");
    }
    if (options.force && std::string(command.name) != "backup") {
      return Usage("--force goes with 'backup' only");
    }
    return command.run(options);
  }
  return Usage("unknown command '" + options.words[0] + "'");
}

}  // namespace

int main(int argc, char** argv) {
  // The library logs its failures to syslog; show them on standard error too.
  openlog("orvadevicedb", LOG_PERROR, LOG_LOCAL1);
  int status;
  try {
    status = Main(argc, argv);
  } catch (const std::exception& error) {
    status = Fail(std::string("database error: ") + error.what());
  } catch (...) {
    status = Fail("database error");
  }
  closelog();
  return status;
}
