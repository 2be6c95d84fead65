// The library itself, through its public interface.
#include "contender.h"
#include "fixture.h"
#include "orvadevicedb/lssession.h"
#include "orvadevicedb/setup.h"
#include "orvadevicedb/userlist.h"

namespace bench {
namespace {

// The library resolves the database path once, when the object is built.
template <typename T>
T BuildFor(const Target& target) {
  // Has to be alive while T is built, as the path is resolved then. The returned object is built
  // straight in the caller's member, so T is neither copied nor moved, and root goes only
  // afterwards.
  ScopedPreferenceRoot root(target.root);
  return T(target.account);
}

// Forwards the operations on users and the setup to two library objects that live as long as the
// contender, so no call pays for resolving the path again.
class LibraryContender : public Contender {
 public:
  explicit LibraryContender(const Target& target)
      : target_(target),
        list_(BuildFor<ORVALoginService::UserList>(target)),
        setup_(BuildFor<ORVALoginService::DBSetupHandler>(target)) {}

  bool Create(const std::string& id, const std::string& name, const std::string& device) override {
    return list_.Create(id, name, device);
  }
  bool GetUser(const std::string& id, Json::Value& entry) override {
    return list_.GetUser(id, entry);
  }
  bool Update(const std::string& id, const std::string& name, const std::string& device,
              std::int64_t mtime) override {
    return list_.Update(id, name, device, mtime);
  }
  bool Delete(const std::string& id) override { return list_.Delete(id); }
  bool GetUserList(Json::Value& users) override { return list_.GetUserList(users); }
  bool EmptySession() override {
    // The session does its work in its constructor and destructor and gives no result to pass on,
    // so a failure can show only as an exception.
    ORVALoginService::LSSession session(target_.path);
    return true;
  }
  bool SetupDB() override { return setup_.SetupDB(); }

 private:
  const Target target_;
  ORVALoginService::UserList list_;
  ORVALoginService::DBSetupHandler setup_;
};

}  // namespace

std::unique_ptr<Contender> MakeLibraryContender(const Target& target) {
  return std::make_unique<LibraryContender>(target);
}

}  // namespace bench
