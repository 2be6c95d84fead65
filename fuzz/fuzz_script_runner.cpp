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
#include <memory>
#include <string>

#include "orvadbquery/split.h"
#include "orvadevicedb/lssession.h"
#include "orvadevicedb/utils.h"
#include "support/files.h"
#include "support/syslog_capture.h"

namespace {

std::unique_ptr<testsupport::TempFolder> g_folder;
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

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  g_folder = std::make_unique<testsupport::TempFolder>("orva-fuzz-script");
  std::atexit([] { g_folder.reset(); });
  g_script = g_folder->path() + "/script.sql";
  g_database = g_folder->path() + "/fuzz.db";
  // Statements such as ATTACH name files relative to the working folder.
  if (chdir(g_folder->path().c_str()) != 0) abort();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The library's lines go to the capture, not to the fuzzer's output.
  testsupport::syslog_capture::Clear();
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
