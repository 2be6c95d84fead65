// The few things the query library does with SQLite's C API directly. They
// live apart from the SOCI code because SOCI's sqlite3 header wraps
// <sqlite3.h> in a namespace of its own.
#ifndef ORVADBQUERY_SQLITE_SUPPORT_H_
#define ORVADBQUERY_SQLITE_SUPPORT_H_

#include <string>

namespace orvadbquery {
namespace detail {

// The name of a VFS that wraps SQLite's default one and refuses a database
// reached through a symbolic link, or a main database file that is not a
// regular file with a single link. Registered on first use; thread-safe.
__attribute__((visibility("hidden"))) const char* SafeVfsName();

// A "file:" URI that names exactly `path`, with every character outside the
// URI's unreserved set percent-encoded, opened through SafeVfsName().
__attribute__((visibility("hidden"))) std::string SafeFileUri(const std::string& path);

}  // namespace detail
}  // namespace orvadbquery

#endif  // ORVADBQUERY_SQLITE_SUPPORT_H_
