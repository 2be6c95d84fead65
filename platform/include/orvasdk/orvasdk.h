// Stand-in for the platform SDK (liborvasdk.so.7): account lookups for the
// programs that keep per-account data.
//
// Accounts are the host's (getpwnam_r). An account name that is empty, holds
// '/', or is "." or ".." is refused. Both calls are thread-safe and return a
// negative value on failure.
#ifndef ORVASDK_ORVASDK_H_
#define ORVASDK_ORVASDK_H_

#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

// Writes the account's preference folder, NUL-terminated, into `buf` (at most
// `size` bytes) and returns its length. The folder is `<root>/<account>`,
// where `<root>` is /var/lib/orva/preferences unless ORVA_PREFERENCE_ROOT
// (read with secure_getenv) names another one. A missing folder is created
// with mode 0700 and, when the caller is root, given to the account; no
// symbolic link is followed on the way. Returns -1 for an unknown or refused
// account, a folder that cannot be made, or one that would not fit in `buf`;
// errno then says why: 0 for an unknown or refused account, the system's
// error of the lookup or of the step on the folder that failed (EMFILE when
// no descriptor was free), EPERM for a folder of someone else's,
// ENAMETOOLONG for one that would not fit.
int ORVAUserPreferenceDirGet(const char *user, char *buf, int size);

// Writes the account's user id and primary group id. Returns 0, or -1 for an
// unknown or refused account (then nothing is written).
int ORVAUserGetUGID(const char *user, uid_t *uid, gid_t *gid);

#ifdef __cplusplus
}  // extern "C"
#endif

#endif  // ORVASDK_ORVASDK_H_
