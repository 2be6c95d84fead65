#include <cctype>
#include <fstream>
#include <iterator>

#include "contender.h"

#ifndef LOGINSERVICE_SCHEMA_FILE
#error "LOGINSERVICE_SCHEMA_FILE must name the schema script"
#endif

namespace bench {

const char* const kConnectionPragmas[3] = {
    "PRAGMA cache_size = 1000",
    "PRAGMA temp_store = 2",
    "PRAGMA synchronous = 1",
};

// The order counts: SQLite does not change the page size of a database in WAL mode, and
// auto_vacuum has to be set before the first table exists.
const char* const kCreationPragmas[3] = {
    "PRAGMA page_size = 4096",
    "PRAGMA auto_vacuum = FULL",
    "PRAGMA journal_mode = WAL",
};

const char kSchemaFile[] = LOGINSERVICE_SCHEMA_FILE;

const char* KindName(Kind kind) {
  switch (kind) {
    case Kind::kLibrary:
      return "library";
    case Kind::kRaw:
      return "raw";
    case Kind::kSqliteCpp:
      return "sqlitecpp";
  }
  return "?";
}

std::unique_ptr<Contender> MakeContender(Kind kind, const Target& target) {
  switch (kind) {
    case Kind::kLibrary:
      return MakeLibraryContender(target);
    case Kind::kRaw:
      return MakeRawContender(target);
    case Kind::kSqliteCpp:
      return MakeSqliteCppContender(target);
  }
  return nullptr;
}

bool ReadSchemaStatements(std::vector<std::string>& statements) {
  std::ifstream in(kSchemaFile, std::ios::binary);
  if (!in) return false;
  const std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return false;
  std::string::size_type start = 0;
  while (start <= content.size()) {
    // With "A; B" the first pass takes "A" and moves start to 2; the second finds no ';', takes
    // "B" and sets start to 5, past the size of 4, which ends the loop.
    std::string::size_type end = content.find(';', start);
    if (end == std::string::npos) end = content.size();
    std::string::size_type first = start;
    std::string::size_type last = end;
    while (first < last && std::isspace(static_cast<unsigned char>(content[first]))) ++first;
    while (last > first && std::isspace(static_cast<unsigned char>(content[last - 1]))) --last;
    if (last > first) statements.emplace_back(content, first, last - first);
    start = end + 1;
  }
  return true;
}

}  // namespace bench
