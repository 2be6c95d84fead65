# The source files of the library and of the platform stand-ins, relative to
# the project's root: the one list that the main build, the reliability
# suite's second library and the fuzz targets (a project of their own) share.
set(ORVADEVICEDB_LIBRARY_SOURCES
  src/utils.cpp
  src/setup.cpp
  src/lssession.cpp
  src/user.cpp
  src/userlist.cpp
  src/guard/connection_guard.cpp
  src/guard/open.cpp
  src/guard/vfs.cpp
  src/guard/vfs_files.cpp)
# The maintenance work behind the tool's check, backup, restore and recover:
# a private library of its own (not installed, nothing exported).
set(ORVADEVICEDB_MAINTENANCE_SOURCES
  src/maintenance/act_as_account.cpp
  src/maintenance/backup.cpp
  src/maintenance/check.cpp
  src/maintenance/copy_file.cpp
  src/maintenance/database.cpp
  src/maintenance/inspect.cpp
  src/maintenance/place.cpp
  src/maintenance/recover.cpp
  src/maintenance/restore.cpp
  src/maintenance/schema.cpp
  src/maintenance/text.cpp)
set(ORVADBQUERY_SOURCES
  platform/orvadbquery/condition.cpp
  platform/orvadbquery/query.cpp
  platform/orvadbquery/session.cpp
  platform/orvadbquery/split.cpp
  platform/orvadbquery/transaction.cpp)
set(ORVASDK_SOURCES
  platform/orvasdk/orvasdk.cpp)
