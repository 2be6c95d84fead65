// Fuzzes the values that pass through Create and GetUser: the input is an
// id, a name and a device separated by 0xFF bytes. A record created with
// them must read back with exactly the same bytes, and be deleted again; an
// empty id must be refused.
#include <json/value.h>
#include <stdint.h>
#include <stdlib.h>

#include <memory>
#include <string>

#include "orvadevicedb/setup.h"
#include "orvadevicedb/userlist.h"
#include "orvadevicedb/utils.h"
#include "support/files.h"
#include "support/syslog_capture.h"

namespace {

std::string g_account;
std::unique_ptr<testsupport::TempFolder> g_folder;
std::unique_ptr<testsupport::ScopedPreferenceRoot> g_root;
ORVALoginService::UserList* g_list = nullptr;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  g_folder = std::make_unique<testsupport::TempFolder>("orva-fuzz-values");
  g_root = std::make_unique<testsupport::ScopedPreferenceRoot>(g_folder->path());
  std::atexit([] {
    g_root.reset();
    g_folder.reset();
  });
  g_account = testsupport::CurrentAccount();
  if (!ORVALoginService::DBSetupHandler(g_account).SetupDB()) abort();
  g_list = new ORVALoginService::UserList(g_account);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The library's lines go to the capture, not to the fuzzer's output.
  testsupport::syslog_capture::Clear();
  const std::string input(reinterpret_cast<const char*>(data), size);
  const size_t first = input.find('\xff');
  const size_t second =
      first == std::string::npos ? std::string::npos : input.find('\xff', first + 1);
  const std::string id = input.substr(0, first);
  const std::string name =
      first == std::string::npos ? "" : input.substr(first + 1, second - first - 1);
  const std::string device = second == std::string::npos ? "" : input.substr(second + 1);

  const bool created = g_list->Create(id, name, device);
  if (id.empty()) {
    if (created) abort();  // an empty id is never stored
    return 0;
  }
  if (!created) abort();  // the table is empty between inputs: every id is new
  Json::Value entry;
  if (!g_list->GetUser(id, entry)) abort();
  if (entry["id"].asString() != id || entry["name"].asString() != name ||
      entry["device"].asString() != device) {
    abort();
  }
  if (!g_list->Delete(id)) abort();
  if (g_list->GetUser(id, entry)) abort();
  return 0;
}
