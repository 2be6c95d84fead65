// Fuzzes the SQL script runner and Trim: the input is a script file. The
// runner must read it whole, split it at every ';', trim each piece and run
// the non-blank ones, inside a transaction that is then abandoned so that the
// database stays empty between inputs. Trim must give a piece of its input
// with no white space at either end, and be idempotent.
#include <stdint.h>
#include <stdlib.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <filesystem>
#include <string>

#include "orvadbquery/split.h"
#include "orvadevicedb/lssession.h"
#include "orvadevicedb/utils.h"

namespace {

std::string g_folder;
std::string g_script;
std::string g_database;

bool IsSpace(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

void CheckTrim(const std::string& text) {
  const std::string trimmed = ORVALoginService::Trim(text);
  if (!trimmed.empty() && (IsSpace(trimmed.front()) || IsSpace(trimmed.back()))) abort();
  if (text.find(trimmed) == std::string::npos) abort();
  if (ORVALoginService::Trim(trimmed) != trimmed) abort();
  bool all_space = true;
  for (char c : text) all_space = all_space && IsSpace(c);
  if (all_space != trimmed.empty()) abort();
}

}  // namespace

// The library logs to syslog; the fuzzer keeps its output for its own lines.
extern "C" void syslog(int, const char*, ...) {}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  char pattern[] = "/tmp/orva-fuzz-script-XXXXXX";
  if (mkdtemp(pattern) == nullptr) abort();
  g_folder = pattern;
  std::atexit([] { std::filesystem::remove_all(g_folder); });
  g_script = g_folder + "/script.sql";
  g_database = g_folder + "/fuzz.db";
  // Statements such as ATTACH name files relative to the working folder.
  if (chdir(g_folder.c_str()) != 0) abort();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  CheckTrim(text);
  std::string joined;
  for (const std::string& piece : orvadbquery::SplitString(text, ';')) {
    CheckTrim(piece);
    joined += piece + ";";
  }
  joined.pop_back();  // there is always at least one piece
  if (joined != text) abort();

  FILE* file = std::fopen(g_script.c_str(), "wb");
  if (file == nullptr) abort();
  if (size != 0 && std::fwrite(data, 1, size, file) != size) abort();
  std::fclose(file);
  {
    ORVALoginService::LSSession session(g_database);
    session.ExecuteSQLFile(g_script);
    session.should_commit_ = false;
  }
  return 0;
}
