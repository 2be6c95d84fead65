// The statements of the database protocol that every connection and every
// new database gets: the library uses them, and so do the benchmark's
// hand-written contenders, so that both always measure the same protocol.
// Private to the library's build (not installed).
#ifndef ORVADEVICEDB_SRC_PROTOCOL_H_
#define ORVADEVICEDB_SRC_PROTOCOL_H_

namespace ORVALoginService {
namespace protocol {

// Applied on every connection, in this order, outside any transaction.
constexpr const char* kConnectionPragmas[] = {
    "PRAGMA cache_size = 1000",
    "PRAGMA temp_store = 2",
    "PRAGMA synchronous = 1",
};

// Applied once when a database is created, in this order, before the schema
// script and outside any transaction.
constexpr const char* kCreationPragmas[] = {
    "PRAGMA page_size = 4096",
    "PRAGMA auto_vacuum = FULL",
    "PRAGMA journal_mode = WAL",
};

// The table of user records and the statement that empties it.
constexpr const char kUserTable[] = "user";
constexpr const char kDeleteAllUsers[] = "DELETE FROM user";

}  // namespace protocol
}  // namespace ORVALoginService

#endif  // ORVADEVICEDB_SRC_PROTOCOL_H_
