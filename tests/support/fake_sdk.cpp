/*
 * Answers two SDK calls from one process-wide script. Each function first records the call and its
 * arguments, then either forwards it to the real library or replies from the script's fields.
 */
#include "support/fake_sdk.h"

#include <dlfcn.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace testsupport {
namespace fake_sdk {

Script& script() {
  static Script instance;
  return instance;
}

void Reset(const std::string& folder) {
  // Replacing the whole script also clears the counters, the recorded arguments and the hook of an
  // earlier test.
  Script fresh;
  fresh.folder = folder;
  fresh.uid = geteuid();
  fresh.gid = getegid();
  script() = fresh;
}

}  // namespace fake_sdk
}  // namespace testsupport

extern "C" int ORVAUserPreferenceDirGet(const char* user, char* buf, int size) {
  testsupport::fake_sdk::Script& s = testsupport::fake_sdk::script();
  ++s.dir_calls;
  s.dir_users.push_back(user);
  s.dir_sizes.push_back(size);
  if (s.pass_through) {
    using Real = int (*)(const char*, char*, int);
    // RTLD_NEXT skips this definition and finds the following one; a default lookup could return
    // this function and recurse.
    auto real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "ORVAUserPreferenceDirGet"));
    return real != nullptr ? real(user, buf, size) : -1;
  }
  if (s.dir_result < 0) {
    errno = s.dir_errno;
    return s.dir_result;
  }
  std::memcpy(buf, s.folder.c_str(), s.folder.size() + 1);
  return s.dir_result;
}

extern "C" int ORVAUserGetUGID(const char* user, uid_t* uid, gid_t* gid) {
  testsupport::fake_sdk::Script& s = testsupport::fake_sdk::script();
  ++s.ugid_calls;
  s.ugid_users.push_back(user);
  // Runs after the call is counted, and for forwarded calls too.
  if (s.on_ugid) s.on_ugid();
  if (s.pass_through) {
    using Real = int (*)(const char*, uid_t*, gid_t*);
    auto real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "ORVAUserGetUGID"));
    return real != nullptr ? real(user, uid, gid) : -1;
  }
  if (s.ugid_result == -1) return -1;
  *uid = s.uid;
  *gid = s.gid;
  return s.ugid_result;
}
