// orvadevicedb-example: sets up an account's user record database, adds a
// record when one is given, and lists the records. A small program built
// against an installed liborvadevicedb, once through its CMake package and
// once through its pkg-config file.
//
//   orvadevicedb-example ACCOUNT [ID NAME DEVICE]
#include <orvadevicedb/setup.h>
#include <orvadevicedb/userlist.h>

#include <iostream>
#include <string>

int main(int argc, char** argv) {
  if (argc != 2 && argc != 5) {
    std::cerr << "usage: " << argv[0] << " ACCOUNT [ID NAME DEVICE]\n";
    return 2;
  }
  const std::string account = argv[1];

  ORVALoginService::DBSetupHandler setup(account);
  if (!setup.SetupDB()) {
    std::cerr << "setting up the database of '" << account << "' failed\n";
    return 1;
  }
  std::cout << "database " << setup.db_path() << ", schema version " << setup.GetDBVersion()
            << "\n";

  ORVALoginService::UserList users(account);
  if (argc == 5 && !users.Create(argv[2], argv[3], argv[4])) {
    std::cerr << "adding record '" << argv[2] << "' failed\n";
    return 1;
  }

  Json::Value records(Json::arrayValue);
  if (!users.GetUserList(records)) {
    std::cerr << "listing the records failed\n";
    return 1;
  }
  std::cout << records.size() << " record(s)\n";
  for (const Json::Value& record : records) {
    std::cout << record["id"].asString() << "\t" << record["name"].asString() << "\t"
              << record["device"].asString() << "\n";
  }
  return 0;
}
