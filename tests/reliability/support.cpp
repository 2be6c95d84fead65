#include "support.h"

#include <fcntl.h>
#include <ftw.h>
#include <grp.h>
#include <pwd.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <mutex>
#include <sstream>
#include <stdexcept>

namespace reliability {
namespace {

std::mutex g_log_mutex;
std::vector<LogLine> g_log_lines;

int RemoveEntry(const char* path, const struct stat*, int, struct FTW*) {
  remove(path);
  return 0;
}

}  // namespace

TempFolder::TempFolder() {
  const char* base = std::getenv("TMPDIR");
  std::string pattern =
      std::string(base != nullptr && base[0] != '\0' ? base : "/tmp") + "/orva-reliability-XXXXXX";
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  if (mkdtemp(buffer.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = buffer.data();
}

TempFolder::~TempFolder() { nftw(path_.c_str(), RemoveEntry, 16, FTW_DEPTH | FTW_PHYS); }

PreferenceRoot::PreferenceRoot() {
  chmod(folder_.path().c_str(), 0755);
  const char* previous = std::getenv("ORVA_PREFERENCE_ROOT");
  had_previous_ = previous != nullptr;
  if (had_previous_) previous_ = previous;
  setenv("ORVA_PREFERENCE_ROOT", folder_.path().c_str(), 1);
}

PreferenceRoot::~PreferenceRoot() {
  if (had_previous_) {
    setenv("ORVA_PREFERENCE_ROOT", previous_.c_str(), 1);
  } else {
    unsetenv("ORVA_PREFERENCE_ROOT");
  }
}

std::string PreferenceRoot::DatabasePath(const std::string& account) const {
  return folder_.path() + "/" + account + "/loginservice.db";
}

std::string CurrentAccount() {
  struct passwd* entry = getpwuid(geteuid());
  if (entry == nullptr) throw std::runtime_error("the current account has no name");
  return entry->pw_name;
}

std::vector<LogLine> TakeLogLines() {
  std::lock_guard<std::mutex> lock(g_log_mutex);
  std::vector<LogLine> lines;
  lines.swap(g_log_lines);
  return lines;
}

std::string Describe(const std::vector<LogLine>& lines) {
  std::string text;
  for (const LogLine& line : lines) {
    text += "[" + std::to_string(line.priority) + "] " + line.text + "\n";
  }
  return text.empty() ? "(no log line)" : text;
}

RawDatabase::RawDatabase(const std::string& path) : db_(nullptr) {
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr);
  if (rc != SQLITE_OK) {
    error_ = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    sqlite3_close(db);
    return;
  }
  sqlite3_busy_timeout(db, 10000);
  db_ = db;
}

RawDatabase::~RawDatabase() { sqlite3_close(db_); }

std::string RawDatabase::IntegrityCheck() {
  if (db_ == nullptr) return "not open: " + error_;
  sqlite3_stmt* statement = nullptr;
  if (sqlite3_prepare_v2(db_, "PRAGMA integrity_check", -1, &statement, nullptr) != SQLITE_OK) {
    return std::string("cannot check: ") + sqlite3_errmsg(db_);
  }
  std::string result;
  int rc;
  while ((rc = sqlite3_step(statement)) == SQLITE_ROW) {
    if (!result.empty()) result += "; ";
    const unsigned char* text = sqlite3_column_text(statement, 0);
    result += text != nullptr ? reinterpret_cast<const char*>(text) : "(null)";
  }
  if (rc != SQLITE_DONE) result += std::string(" [step: ") + sqlite3_errmsg(db_) + "]";
  sqlite3_finalize(statement);
  return result;
}

bool RawDatabase::ReadUsers(std::map<std::string, Row>& rows) {
  rows.clear();
  if (db_ == nullptr) return false;
  sqlite3_stmt* statement = nullptr;
  if (sqlite3_prepare_v2(db_, "SELECT id, name, device, ctime, mtime FROM user", -1, &statement,
                         nullptr) != SQLITE_OK) {
    error_ = sqlite3_errmsg(db_);
    return false;
  }
  int rc;
  auto text = [&](int column) {
    const void* bytes = sqlite3_column_blob(statement, column);
    int size = sqlite3_column_bytes(statement, column);
    return bytes != nullptr ? std::string(static_cast<const char*>(bytes), size) : std::string();
  };
  while ((rc = sqlite3_step(statement)) == SQLITE_ROW) {
    rows[text(0)] = Row{text(1), text(2), sqlite3_column_int64(statement, 3),
                        sqlite3_column_int64(statement, 4)};
  }
  bool ok = rc == SQLITE_DONE;
  if (!ok) error_ = sqlite3_errmsg(db_);
  sqlite3_finalize(statement);
  return ok;
}

long long RawDatabase::Version() {
  if (db_ == nullptr) return -1;
  sqlite3_stmt* statement = nullptr;
  if (sqlite3_prepare_v2(db_, "SELECT value FROM config WHERE key = 'version'", -1, &statement,
                         nullptr) != SQLITE_OK) {
    error_ = sqlite3_errmsg(db_);
    return -1;
  }
  long long version = -1;
  if (sqlite3_step(statement) == SQLITE_ROW) version = sqlite3_column_int64(statement, 0);
  sqlite3_finalize(statement);
  return version;
}

bool RawDatabase::Exec(const std::string& sql) {
  if (db_ == nullptr) return false;
  char* message = nullptr;
  int rc = sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &message);
  if (message != nullptr) {
    error_ = message;
    sqlite3_free(message);
  }
  return rc == SQLITE_OK;
}

int RunInChild(const std::function<int()>& body) {
  std::cout.flush();
  std::cerr.flush();
  pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    int code = 120;
    try {
      code = body();
    } catch (const std::exception& error) {
      std::fprintf(stderr, "child: exception: %s\n", error.what());
    } catch (...) {
      std::fprintf(stderr, "child: unknown exception\n");
    }
    std::fflush(nullptr);
    _exit(code);
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

std::string DescribeStatus(int status) {
  if (WIFEXITED(status)) return "exit " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return "signal " + std::to_string(WTERMSIG(status));
  return "status " + std::to_string(status);
}

bool LookUpIds(const std::string& account, uid_t& uid, gid_t& gid) {
  struct passwd* entry = getpwnam(account.c_str());
  if (entry == nullptr) return false;
  uid = entry->pw_uid;
  gid = entry->pw_gid;
  return true;
}

bool DropPrivilegesTo(const std::string& account) {
  uid_t uid;
  gid_t gid;
  if (!LookUpIds(account, uid, gid)) return false;
  if (setgroups(0, nullptr) != 0) return false;
  if (setgid(gid) != 0) return false;
  if (setuid(uid) != 0) return false;
  return geteuid() == uid && getegid() == gid && setuid(0) != 0;
}

bool RunningAsRoot() { return geteuid() == 0; }

void ReportFigure(const std::string& name, const std::string& text) {
  std::cout << "[figure] " << name << ": " << text << std::endl;
  const char* file = std::getenv("RELIABILITY_FIGURES");
  if (file != nullptr && file[0] != '\0') {
    std::ofstream out(file, std::ios::app);
    out << name << ": " << text << "\n";
  }
}

int Scale() {
  const char* text = std::getenv("RELIABILITY_SCALE");
  int scale = text != nullptr ? std::atoi(text) : 1;
  return scale < 1 ? 1 : scale;
}

double SecondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

bool WriteFile(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  return static_cast<bool>(out);
}

bool ReadFile(const std::string& path, std::string& content) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream buffer;
  buffer << in.rdbuf();
  content = buffer.str();
  return true;
}

std::vector<ScriptCase> UnreadableScripts(std::vector<ScriptCase> more) {
  std::vector<ScriptCase> cases = {
      {"Directory", "failed to read statements", false,
       [](const std::string& path) { mkdir(path.c_str(), 0755); }},
      {"Fifo", "failed to read statements", false,
       [](const std::string& path) { mkfifo(path.c_str(), 0644); }},
      {"SymbolicLinkLoop", "failed to open SQL file", false,
       [](const std::string& path) {
         symlink((path + ".b").c_str(), path.c_str());
         symlink(path.c_str(), (path + ".b").c_str());
       }},
      {"Missing", "failed to open SQL file", false, [](const std::string&) {}},
      {"Unreadable", "failed to open SQL file", true,
       [](const std::string& path) {
         WriteFile(path, "CREATE TABLE IF NOT EXISTS user (id TEXT);");
         chmod(path.c_str(), 0);
       }},
  };
  for (ScriptCase& extra : more) cases.push_back(std::move(extra));
  return cases;
}

}  // namespace reliability

// The library's log lines end up here rather than in the system log.
extern "C" void syslog(int priority, const char* format, ...) {
  char buffer[4096];
  va_list args;
  va_start(args, format);
  std::vsnprintf(buffer, sizeof buffer, format, args);
  va_end(args);
  std::lock_guard<std::mutex> lock(reliability::g_log_mutex);
  reliability::g_log_lines.push_back(reliability::LogLine{priority, buffer});
}
