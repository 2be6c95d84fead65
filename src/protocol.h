// The statements of the database protocol that every connection and every
// new database gets: the library uses them, and so do the benchmark's
// hand-written contenders, so that both always measure the same protocol.
// Private to the library's build (not installed).
#ifndef ORVADEVICEDB_SRC_PROTOCOL_H_
#define ORVADEVICEDB_SRC_PROTOCOL_H_

namespace ORVALoginService {
namespace protocol {

// The first statement of every connection to an account's database, before
// anything reads the file: SQLite then keeps the WAL index in the
// connection's own memory and never opens, locks or maps the "-shm", a file
// whose owner can truncate or rewrite it at any moment (a mapped page that
// is gone kills the process with SIGBUS; an index SQLite trusts leads its
// reads anywhere). The price: the connection holds the database file's lock
// from its first read to its close, so connections of other processes wait
// for it, and it for them, as for an exclusive transaction.
constexpr const char kExclusiveLocking[] = "PRAGMA locking_mode = EXCLUSIVE";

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
