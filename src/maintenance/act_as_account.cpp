/*
 * Asks the library's FileRights whose rights apply, once to describe that identity and once to
 * take it on.
 */
#include "maintenance/act_as_account.h"

#include "maintenance/failure.h"
#include "maintenance/text.h"

namespace orvatool {

using ORVALoginService::FileRights;

Identity ActingIdentity(const std::string& account, const std::string& db_path,
                        bool acts_as_account) {
  ORVALoginService::internal::Owner owner;
  if (!acts_as_account || !FileRights::WorksAsFolderOwner(db_path, owner)) return ThisProcess();
  Identity found;
  std::string ignored;
  // The folder may not be the account's: with account uid 1000 and folder uid 1001, the text names
  // uid 1001.
  if (LookUpAccount(account, found, ignored) && found.uid == owner.uid) {
    found.description = "the account " + Quoted(account);
  } else {
    found.description = "the folder's owner (uid " + std::to_string(owner.uid) + ")";
  }
  // Overwrites what the lookup left, its supplementary groups too, since the work runs with the
  // folder's group alone.
  found.uid = owner.uid;
  found.gid = owner.gid;
  found.groups.clear();
  return found;
}

ActAsAccount::ActAsAccount(const std::string& db_path) {
  try {
    rights_ = FileRights::ForDatabase(db_path);
  } catch (const soci::soci_error& error) {
    // Rethrown as Failure, the type this tool's callers catch.
    throw Failure("cannot work with the rights of the owner of " +
                  Quoted(ORVALoginService::internal::FolderOf(db_path)) + ": " +
                  Escaped(error.what()));
  }
}

}  // namespace orvatool
