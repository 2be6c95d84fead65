// The tool's recover command as a process, on a temporary preference root:
// what it saves of a damaged database and what it reports lost, what it
// refuses and leaves as it was, the copy of the old files it keeps, and (as
// root) the files of a real unprivileged account.
#include <gtest/gtest.h>
#include <json/json.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "support/damage.h"
#include "support/files.h"
#include "support/json_text.h"
#include "support/process.h"
#include "support/sqlite_db.h"
#include "support/temp_dir.h"

namespace {

using testsupport::SqliteDb;
using testsupport::ToolOutcome;

constexpr const char kIdIndex[] = "sqlite_autoindex_user_1";

std::vector<std::string> Ids(const std::string& path) { return testsupport::StoredIds(path); }
using testsupport::IntegrityOf;
using testsupport::ReadFile;

// Each entry of `folder` by name: its inode, size, owner and content. An
// empty -wal is left out: every connection to a database in WAL mode makes
// one, and it holds nothing.
std::map<std::string, std::string> FolderState(const std::string& folder) {
  std::map<std::string, std::string> state;
  for (const std::string& name : testsupport::ListDir(folder)) {
    struct stat st {};
    if (lstat((folder + "/" + name).c_str(), &st) != 0) continue;
    const std::string wal = "-wal";
    if (st.st_size == 0 && name.size() > wal.size() &&
        name.compare(name.size() - wal.size(), wal.size(), wal) == 0) {
      continue;
    }
    state[name] =
        "inode " + std::to_string(st.st_ino) + ", size " + std::to_string(st.st_size) + ", uid " +
        std::to_string(st.st_uid) + ", content " +
        std::to_string(std::hash<std::string>()(testsupport::ReadFile(folder + "/" + name)));
  }
  return state;
}

// Every record of the database at `path` by id.
std::map<std::string, testsupport::UserRow> Records(const std::string& path) {
  std::map<std::string, testsupport::UserRow> rows;
  SqliteDb db(path, SqliteDb::kExisting);
  EXPECT_TRUE(db.ReadUsers(rows)) << path << ": " << db.error();
  return rows;
}

std::string Numbered(int n) {
  char id[32];
  std::snprintf(id, sizeof id, "id%06d", n);
  return id;
}

// The names in `folder` that a recover keeps the old files under.
std::vector<std::string> KeptNames(const std::string& folder) {
  std::vector<std::string> kept;
  for (const std::string& name : testsupport::ListDir(folder)) {
    if (name.rfind("loginservice.db.damaged-", 0) == 0) kept.push_back(name);
  }
  return kept;
}

class RecoverTest : public testsupport::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    account_ = testsupport::CurrentAccount();
    outside_ = std::make_unique<testsupport::TempFolder>("orvadevicedb-recover");
    ASSERT_EQ(chmod(outside_->path().c_str(), 0777), 0);
  }
  void TearDown() override {
    outside_.reset();
    TempDirTest::TearDown();
  }

  // The account's database made again with `records` records, the copies
  // an earlier recover kept removed; its path.
  std::string Afresh(int records) {
    testsupport::RemoveDatabase(Database(account_));
    for (const std::string& name : KeptNames(Folder(account_))) {
      std::remove((Folder(account_) + "/" + name).c_str());
    }
    SetUpWith(account_, records);
    return Database(account_);
  }

  // check calls the database damaged and names recover as the way out.
  void ExpectCheckSendsToRecover() {
    const ToolOutcome check = Run({"check", account_});
    EXPECT_EQ(check.status, 1) << check.Describe();
    EXPECT_EQ(testsupport::ParseJson(check.out)["way_out"], "recover") << check.out;
    EXPECT_NE(check.err.find("save what can be read of it (`orvadevicedb recover ACCOUNT`)"),
              std::string::npos)
        << check.Describe();
  }
  ToolOutcome Run(const std::vector<std::string>& args) {
    return testsupport::RunTool(ORVADEVICEDB_TOOL, args, outside_->path() + "/run");
  }

  std::string Folder(const std::string& account) const { return dir_ + "/" + account; }
  std::string Database(const std::string& account) const {
    return Folder(account) + "/loginservice.db";
  }

  // Sets up the account's database holding `count` records id000000... in
  // rowid order, written whole into the database file (no -wal).
  void SetUpWith(const std::string& account, int count) {
    const ToolOutcome o = Run({"setup", account});
    ASSERT_EQ(o.status, 0) << o.Describe();
    SqliteDb db(Database(account));
    db.Exec("BEGIN");
    for (int i = 0; i < count; ++i) {
      db.ExecBound("INSERT INTO user (id, name, device, ctime, mtime) VALUES (?1, ?2, 'd', 1, 2)",
                   {Numbered(i), "name of " + Numbered(i)});
    }
    db.Exec("COMMIT");
    db.Exec("PRAGMA wal_checkpoint(TRUNCATE)");
  }

  // The ids of the records of `rowids`, sorted.
  std::vector<std::string> IdsOf(const std::string& account, const std::vector<long long>& rowids) {
    SqliteDb db(Database(account));
    std::vector<std::string> ids;
    for (const long long rowid : rowids) {
      ids.push_back(db.Column("SELECT id FROM user WHERE rowid = " + std::to_string(rowid)).at(0));
    }
    std::sort(ids.begin(), ids.end());
    return ids;
  }

  std::string account_;
  std::unique_ptr<testsupport::TempFolder> outside_;
};

// One leaf page of 10,000 records damaged: every record of the other pages
// is saved, the lost ones are reported by count, id and rowid range, the
// database is sound again, and the damaged file is kept byte for byte.
TEST_F(RecoverTest, DamagedLeafPage_EveryOtherRecordSavedAndTheLostReported) {
  constexpr int kRecords = 10000;
  SetUpWith(account_, kRecords);
  const std::string db_path = Database(account_);
  std::vector<long long> rowids;
  std::string why;
  const std::string intact = testsupport::ReadFile(db_path);
  ASSERT_TRUE(testsupport::DamageLeafPage(db_path, "user", 20, rowids, why)) << why;
  ASSERT_GT(rowids.size(), 1u);
  const std::string damaged = testsupport::ReadFile(db_path);
  ASSERT_TRUE(testsupport::WriteFile(db_path, intact));
  const std::vector<std::string> lost = IdsOf(account_, rowids);
  ASSERT_TRUE(testsupport::WriteFile(db_path, damaged));
  ASSERT_NE(IntegrityOf(db_path), "ok");
  // check sends the caller here: the schema reads and is this build's.
  ExpectCheckSendsToRecover();

  const ToolOutcome o = Run({"recover", account_});
  ASSERT_EQ(o.status, 0) << o.Describe();
  const Json::Value report = testsupport::ParseJson(o.out);
  const long long first = *std::min_element(rowids.begin(), rowids.end());
  const long long last = *std::max_element(rowids.begin(), rowids.end());
  EXPECT_EQ(report["saved"].asInt64(), kRecords - static_cast<long long>(lost.size())) << o.out;
  EXPECT_EQ(report["unread"].asUInt64(), lost.size()) << o.out;
  // Why they could not be read (in the line too, below).
  EXPECT_EQ(report["unread_cause"], "database disk image is malformed") << o.out;
  ASSERT_EQ(report["unread_rowids"].size(), 1u) << o.out;
  EXPECT_EQ(report["unread_rowids"][0][0].asInt64(), first) << o.out;
  EXPECT_EQ(report["unread_rowids"][0][1].asInt64(), last) << o.out;
  std::vector<std::string> reported;
  for (const Json::Value& id : report["unread_ids"]) reported.push_back(id.asString());
  std::sort(reported.begin(), reported.end());
  EXPECT_EQ(reported, lost);
  EXPECT_EQ(o.err, "orvadevicedb: recovered the database of '" + account_ +
                       "': " + std::to_string(kRecords - lost.size()) + " records saved, " +
                       std::to_string(lost.size()) + " could not be read (rowids " +
                       std::to_string(first) + "-" + std::to_string(last) +
                       ": database disk image is malformed); the old files are kept as '" +
                       report["kept"][0].asString() + "'\n");

  EXPECT_EQ(IntegrityOf(db_path), "ok");
  const ToolOutcome after = Run({"check", account_});
  EXPECT_EQ(after.status, 0) << after.Describe();
  EXPECT_TRUE(testsupport::ParseJson(after.out)["way_out"].isNull()) << after.out;
  std::vector<std::string> expected;
  const std::set<std::string> gone(lost.begin(), lost.end());
  for (int i = 0; i < kRecords; ++i) {
    if (gone.count(Numbered(i)) == 0) expected.push_back(Numbered(i));
  }
  EXPECT_EQ(Ids(db_path), expected);
  EXPECT_EQ(Run({"get", account_, Numbered(kRecords - 1)}).status, 0);
  EXPECT_EQ(Run({"version", account_}).out, "1\n");

  ASSERT_EQ(report["kept"].size(), 1u) << "the file had no -wal to keep";
  const std::vector<std::string> kept = KeptNames(Folder(account_));
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(Folder(account_) + "/" + kept[0], report["kept"][0].asString());
  EXPECT_TRUE(testsupport::ReadFile(report["kept"][0].asString()) == damaged)
      << "the kept copy is not the damaged file";
}

// A table of two leaves in the wrong order (a lookup of a rowid goes to the
// wrong leaf, and SQLite takes the wrong largest rowid): the reading by
// ranges, whose bounds the id index widens, saves every record.
TEST_F(RecoverTest, PagesOutOfOrder_EveryRecordSaved) {
  constexpr int kRecords = 120;
  SetUpWith(account_, kRecords);
  const std::string db_path = Database(account_);
  std::string why;
  ASSERT_TRUE(testsupport::SwapRootChildren(db_path, "user", 100, why)) << why;
  ASSERT_NE(IntegrityOf(db_path), "ok");
  const ToolOutcome o = Run({"recover", account_});
  ASSERT_EQ(o.status, 0) << o.Describe();
  const Json::Value report = testsupport::ParseJson(o.out);
  EXPECT_EQ(report["saved"].asInt64(), kRecords) << o.out;
  EXPECT_EQ(report["unread"], Json::Value(0)) << o.out;
  EXPECT_EQ(IntegrityOf(db_path), "ok");
  EXPECT_EQ(Ids(db_path).size(), static_cast<std::size_t>(report["saved"].asInt64()));
}

// The old file and its -wal (a writer that ended without closing left its
// records there) are kept byte for byte, as a pair that opens as the old
// database, under a name that is free: links planted on the names of this
// second and the next are neither followed nor replaced.
TEST_F(RecoverTest, Kept_TheOldFileAndItsWalByteForByteNeverOverAName) {
  SetUpWith(account_, 100);
  const std::string db_path = Database(account_);
  const int status = testsupport::RunInChild([&]() -> int {
    SqliteDb db(db_path);
    db.Exec("PRAGMA wal_autocheckpoint = 0");
    db.Exec("BEGIN");
    for (int i = 100; i < 3000; ++i) {
      db.ExecBound("INSERT INTO user (id, name, device, ctime, mtime) VALUES (?1, 'n', 'd', 1, 2)",
                   {Numbered(i)});
    }
    db.Exec("COMMIT");
    _exit(0);  // without closing: the records stay in the -wal
  });
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << testsupport::DescribeStatus(status);
  std::remove((db_path + "-shm").c_str());
  const std::string old_file = testsupport::ReadFile(db_path);
  const std::string old_wal = testsupport::ReadFile(db_path + "-wal");
  // Larger than one read of the database file takes: the -wal is read past
  // its header, where the query library's guard checks frame reads.
  ASSERT_GT(old_wal.size(), 64u * 1024);
  const std::string victim = outside_->path() + "/victim";
  ASSERT_TRUE(testsupport::WriteFile(victim, "not to be written"));
  std::vector<std::string> planted;
  for (const std::time_t second : {std::time(nullptr), std::time(nullptr) + 1}) {
    std::tm utc{};
    gmtime_r(&second, &utc);
    char stamp[sizeof "YYYYmmddTHHMMSS"];
    std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%S", &utc);
    const std::string name = db_path + ".damaged-" + stamp;
    for (const std::string& link : {name, name + "-wal"}) {
      ASSERT_EQ(symlink(victim.c_str(), link.c_str()), 0) << link;
      planted.push_back(link);
    }
  }

  const ToolOutcome o = Run({"recover", account_});
  ASSERT_EQ(o.status, 0) << o.Describe();
  const Json::Value report = testsupport::ParseJson(o.out);
  EXPECT_EQ(report["saved"].asInt64(), 3000) << o.out;
  ASSERT_EQ(report["kept"].size(), 2u) << o.out;
  const std::string kept = report["kept"][0].asString();
  EXPECT_EQ(report["kept"][1].asString(), kept + "-wal");
  for (const std::string& link : planted) {
    EXPECT_NE(kept, link) << "a planted name was taken";
    struct stat st {};
    EXPECT_TRUE(lstat(link.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) << link << " was replaced";
  }
  EXPECT_EQ(testsupport::ReadFile(victim), "not to be written");
  struct stat st {};
  ASSERT_EQ(lstat(kept.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_TRUE(testsupport::ReadFile(kept) == old_file) << "the kept file is not the old one";
  EXPECT_TRUE(testsupport::ReadFile(kept + "-wal") == old_wal)
      << "the kept -wal is not the old one";
  // The pair opens as the old database, away from the live one.
  const std::string away = outside_->path() + "/away.db";
  ASSERT_TRUE(testsupport::WriteFile(away, old_file));
  ASSERT_TRUE(testsupport::WriteFile(away + "-wal", old_wal));
  EXPECT_EQ(Ids(away).size(), 3000u);
  EXPECT_EQ(Ids(db_path).size(), 3000u);
}

// The damage that leaves records readable: an id index with a damaged
// page (the table is read by rowid), a sound database, values of another
// type (those records left out, by rowid), and records of one id twice
// (the larger mtime kept). Nothing lost.
TEST_F(RecoverTest, ReadableRecords_AllSavedNothingLost) {
  constexpr int kRecords = 2000;
  struct Case {
    const char* name;
    std::function<void(const std::string& db_path)> damage;
    long long saved;
    long long duplicates;
    std::vector<long long> refused;  // rowids
  };
  const std::vector<Case> cases = {
      {"a damaged page of the id index",
       [](const std::string& db_path) {
         std::vector<long long> unused;
         std::string why;
         ASSERT_TRUE(testsupport::DamageLeafPage(db_path, kIdIndex, 1, unused, why)) << why;
         ASSERT_NE(IntegrityOf(db_path), "ok");
       },
       kRecords,
       0,
       {}},
      {"a sound database", [](const std::string&) {}, kRecords, 0, {}},
      {"values of another type than their column's",
       [](const std::string& db_path) {
         SqliteDb db(db_path);
         db.Exec("UPDATE user SET ctime = 'soon' WHERE rowid = 8");
         db.Exec("UPDATE user SET name = x'00ff' WHERE rowid = 1500");
       },
       kRecords - 2,
       0,
       {8, 1500}},
      {"one id twice, the second of the larger mtime",
       [](const std::string& db_path) {
         // Another id of the same length, changed in the file's bytes (the
         // table's record and the index's entry): the table then holds
         // id000005 twice, the second of the larger mtime.
         {
           SqliteDb db(db_path);
           db.Exec(
               "INSERT INTO user (id, name, device, ctime, mtime) "
               "VALUES ('zz000005', 'newer', 'd', 1, 9)");
           db.Exec("PRAGMA wal_checkpoint(TRUNCATE)");
         }
         std::string bytes = testsupport::ReadFile(db_path);
         for (std::size_t at = 0; (at = bytes.find("zz000005", at)) != std::string::npos;) {
           bytes.replace(at, 2, "id");
         }
         ASSERT_TRUE(testsupport::WriteFile(db_path, bytes));
       },
       kRecords,
       1,
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string db_path = Afresh(kRecords);
    c.damage(db_path);
    const ToolOutcome o = Run({"recover", "--no-keep", account_});
    ASSERT_EQ(o.status, 0) << o.Describe();
    const Json::Value report = testsupport::ParseJson(o.out);
    EXPECT_EQ(report["saved"].asInt64(), c.saved) << o.out;
    EXPECT_EQ(report["unread"], Json::Value(0)) << o.out;
    EXPECT_EQ(report["unread_rowids"].size(), 0u) << o.out;
    EXPECT_TRUE(report["unread_cause"].isNull()) << o.out;
    EXPECT_EQ(report["duplicates"].asInt64(), c.duplicates) << o.out;
    std::vector<long long> refused;
    for (const Json::Value& rowid : report["refused_rowids"]) refused.push_back(rowid.asInt64());
    EXPECT_EQ(refused, c.refused) << o.out;
    EXPECT_EQ(report["kept"].size(), 0u) << "--no-keep " << o.out;
    EXPECT_TRUE(KeptNames(Folder(account_)).empty());
    EXPECT_EQ(IntegrityOf(db_path), "ok");
    EXPECT_EQ(Ids(db_path).size(), static_cast<std::size_t>(c.saved));
    EXPECT_EQ(testsupport::ParseJson(Run({"get", account_, "id000005"}).out)["name"].asString(),
              c.duplicates == 0 ? "name of id000005" : "newer")
        << "of one id, the record of the larger mtime is kept";
  }
}

// A database file cut short, at the end of a page (its header claims more
// pages than it holds, which SQLite refuses as malformed) and in the middle
// of one (the library's guard refuses a file that claims more than it
// holds): the records of the pages that are there are all saved, each as it
// was, and the others are reported lost by count and id.
TEST_F(RecoverTest, CutShort_RecordsOfTheRemainingPagesSaved) {
  constexpr int kRecords = 400;
  struct Case {
    const char* name;
    long long into_page;  // bytes of the first missing page left
  };
  for (const Case& c : {Case{"at the end of a page", 0}, Case{"in the middle of a page", 1000}}) {
    SCOPED_TRACE(c.name);
    const std::string db_path = Afresh(kRecords);
    std::vector<testsupport::Leaf> leaves;
    std::string why;
    ASSERT_TRUE(testsupport::LeafPages(db_path, "user", leaves, why)) << why;
    // Cut before the table's last leaf (setup's own pages and the first
    // leaves stay).
    std::size_t cut_page = 0;
    for (const testsupport::Leaf& leaf : leaves) cut_page = std::max(cut_page, leaf.page);
    const long long page_size = SqliteDb(db_path).Int("PRAGMA page_size");
    const std::map<std::string, testsupport::UserRow> before = Records(db_path);
    ASSERT_EQ(before.size(), static_cast<std::size_t>(kRecords));
    std::set<std::string> kept_ids;
    {
      SqliteDb db(db_path);
      for (const testsupport::Leaf& leaf : leaves) {
        if (leaf.page >= cut_page) continue;
        for (const long long rowid : leaf.rowids) {
          kept_ids.insert(
              db.Column("SELECT id FROM user WHERE rowid = " + std::to_string(rowid)).at(0));
        }
      }
    }
    ASSERT_GT(kept_ids.size(), 0u);
    ASSERT_LT(kept_ids.size(), before.size());
    const long long size = static_cast<long long>(cut_page - 1) * page_size + c.into_page;
    ASSERT_EQ(truncate(db_path.c_str(), size), 0);
    const std::string cut = testsupport::ReadFile(db_path);
    // check, which cannot open it either, sends the caller to recover.
    ExpectCheckSendsToRecover();

    const ToolOutcome o = Run({"recover", account_});
    ASSERT_EQ(o.status, 0) << o.Describe();
    const Json::Value report = testsupport::ParseJson(o.out);
    const std::map<std::string, testsupport::UserRow> after = Records(db_path);
    for (const auto& [id, values] : after) {
      const auto found = before.find(id);
      ASSERT_NE(found, before.end()) << id << " was not a record of the file";
      EXPECT_TRUE(values == found->second) << id << " was not saved as it was";
    }
    for (const std::string& id : kept_ids) {
      EXPECT_EQ(after.count(id), 1u) << id << " of a page that is there was not saved";
    }
    EXPECT_EQ(report["saved"].asInt64(), static_cast<long long>(after.size())) << o.out;
    EXPECT_EQ(report["unread"].asUInt64(), before.size() - after.size()) << o.out;
    EXPECT_EQ(report["refused_rowids"].size(), 0u) << "no record of another type was there";
    std::set<std::string> lost;
    for (const Json::Value& id : report["unread_ids"]) lost.insert(id.asString());
    for (const auto& [id, values] : before) {
      EXPECT_EQ(lost.count(id), after.count(id) == 0 ? 1u : 0u) << id;
    }
    EXPECT_EQ(report["cut_short"].asInt64(), size) << o.out;
    EXPECT_NE(o.err.find("the file was cut short at " + std::to_string(size) + " bytes"),
              std::string::npos)
        << o.Describe();
    EXPECT_EQ(IntegrityOf(db_path), "ok");
    const ToolOutcome check = Run({"check", account_});
    EXPECT_EQ(check.status, 0) << check.Describe();
    ASSERT_EQ(report["kept"].size(), 1u) << o.out;
    EXPECT_TRUE(testsupport::ReadFile(report["kept"][0].asString()) == cut)
        << "the kept copy is not the file cut short";
  }
}

// recover on each class of damage that the database-file fuzzer makes (its
// mutations of the header, the schema page, a page's b-tree header, a page,
// a file cut short or made longer, the -wal, -journal and -shm, and the
// damage of known kinds of support/damage.h that it applies): either it
// exits 0, and the database passes check with a subset of the records, each
// as it was, or it refuses with the cause and every file as it was. Each
// case says which it is, and how many records at least are saved.
TEST_F(RecoverTest, FuzzerDamageClasses_SavedRecordsIntactOrRefusedUnchanged) {
  constexpr int kRecords = 300;
  using Bytes = std::string;
  struct Case {
    const char* name;
    std::function<void(const std::string& db_path, Bytes& db)> damage;
    long long saved_at_least;  // -1: refused
    const char* cause;         // of a refusal
  };
  const auto user_leaf = [](const std::string& db_path, std::size_t n) {
    std::vector<testsupport::Leaf> leaves;
    std::string why;
    EXPECT_TRUE(testsupport::LeafPages(db_path, "user", leaves, why)) << why;
    return leaves.size() > n ? leaves[n].page : 0;
  };
  const auto page_size = [](const Bytes& db) { return testsupport::PageSizeOf(db); };
  const std::vector<Case> cases = {
      {"the header claims 4294967280 pages",
       [](const std::string&, Bytes& db) {
         db[28] = db[29] = db[30] = '\xff';
         db[31] = '\xf0';
       },
       -1, "claims 4294967280 pages of 4096 bytes, more than the 1073741824 a restore reads"},
      {"the header's freelist count", [](const std::string&, Bytes& db) { db[39] = 7; }, kRecords,
       ""},
      {"the schema page overwritten",
       [](const std::string&, Bytes& db) {
         for (std::size_t i = 200; i < 4096; ++i) db[i] = '\xee';
       },
       -1, "malformed"},
      {"a leaf's b-tree header",
       [&](const std::string& db_path, Bytes& db) {
         db[(user_leaf(db_path, 1) - 1) * page_size(db)] = 0;
       },
       kRecords / 2, ""},
      {"a leaf overwritten",
       [&](const std::string& db_path, Bytes& db) {
         const std::size_t at = (user_leaf(db_path, 0) - 1) * page_size(db);
         db.replace(at, page_size(db), page_size(db), '\xee');
       },
       kRecords / 2, ""},
      {"cut in the middle of a page",
       [](const std::string&, Bytes& db) { db.resize(db.size() - 3000); }, kRecords / 2, ""},
      {"cut by a page",
       [&](const std::string&, Bytes& db) { db.resize(db.size() - page_size(db)); }, kRecords / 2,
       ""},
      {"made longer by part of a page of zeros",
       [](const std::string&, Bytes& db) { db.append(1000, '\0'); }, kRecords, ""},
      {"made longer by a copy of a page",
       [&](const std::string&, Bytes& db) { db += testsupport::PageOf(db, 2); }, kRecords, ""},
      {"a -wal of other bytes",
       [](const std::string& db_path, Bytes&) {
         ASSERT_TRUE(testsupport::WriteFile(db_path + "-wal", std::string(5000, '\x5a')));
       },
       kRecords, ""},
      {"a -journal of other bytes",
       [](const std::string& db_path, Bytes&) {
         ASSERT_TRUE(testsupport::WriteFile(db_path + "-journal", std::string(5000, '\x5a')));
       },
       kRecords, ""},
      {"a -shm of other bytes",
       [](const std::string& db_path, Bytes&) {
         ASSERT_TRUE(testsupport::WriteFile(db_path + "-shm", std::string(32768, '\x5a')));
       },
       kRecords, ""},
      {"tables and no config, failing the integrity check",
       [](const std::string&, Bytes& db) {
         ASSERT_TRUE(testsupport::HideConfigAndEmptyRoot(db, "user"));
       },
       -1, "which this build's schema does not have"},
      {"the user table's root replaced by another page of the file",
       [&](const std::string& db_path, Bytes& db) {
         ASSERT_TRUE(testsupport::ReplaceRootPage(db, "user",
                                                  testsupport::PageOf(db, user_leaf(db_path, 2))));
       },
       1, ""},
      {"the user table's root replaced by a table page of another file",
       [&](const std::string&, Bytes& db) {
         const std::string other = outside_->path() + "/other.db";
         {
           SqliteDb made(other);
           made.Exec("CREATE TABLE t (a, b); INSERT INTO t VALUES (1, 'x'), (2, 'y')");
         }
         ASSERT_TRUE(
             testsupport::ReplaceRootPage(db, "user", testsupport::PageOf(ReadFile(other), 2)));
       },
       -1, "no record could be read"},
      {"a schema with an invalid root page",
       [](const std::string&, Bytes& db) {
         ASSERT_TRUE(testsupport::SetSchemaRootPage(db, "user", 100000));
       },
       -1, "malformed"},
      {"a header marked WAL without a -wal",
       [](const std::string&, Bytes& db) { ASSERT_TRUE(testsupport::MarkWal(db)); }, kRecords, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::RemoveDatabase(Database(account_));
    for (const std::string& name : testsupport::ListDir(Folder(account_))) {
      std::remove((Folder(account_) + "/" + name).c_str());
    }
    SetUpWith(account_, kRecords);
    const std::string db_path = Database(account_);
    // Written whole, in rollback mode as restore's FILE, and in WAL mode as
    // setup leaves it: the damage is made on those bytes.
    const std::map<std::string, testsupport::UserRow> original = Records(db_path);
    std::remove((db_path + "-wal").c_str());
    std::remove((db_path + "-shm").c_str());
    Bytes db = ReadFile(db_path);
    ASSERT_GT(db.size(), 4u * 4096);
    c.damage(db_path, db);
    ASSERT_TRUE(testsupport::WriteFile(db_path, db));
    const std::map<std::string, std::string> before = FolderState(Folder(account_));

    const ToolOutcome o = Run({"recover", "--no-keep", account_});
    ASSERT_TRUE(o.status == 0 || o.status == 1) << "neither done nor refused " << o.Describe();
    if (c.saved_at_least < 0) {
      EXPECT_EQ(o.status, 1) << o.Describe();
      EXPECT_NE(o.err.find("failed; the database is unchanged: "), std::string::npos)
          << o.Describe();
      EXPECT_NE(o.err.find(c.cause), std::string::npos) << o.Describe();
    } else {
      EXPECT_EQ(o.status, 0) << o.Describe();
    }
    if (o.status != 0) {
      EXPECT_EQ(FolderState(Folder(account_)), before) << "a refusal changed a file";
      continue;
    }
    const std::map<std::string, testsupport::UserRow> after = Records(db_path);
    EXPECT_GE(static_cast<long long>(after.size()), c.saved_at_least) << o.out;
    EXPECT_EQ(static_cast<long long>(after.size()),
              testsupport::ParseJson(o.out)["saved"].asInt64());
    for (const auto& [id, values] : after) {
      const auto found = original.find(id);
      ASSERT_NE(found, original.end()) << id << " was not a record of the database";
      EXPECT_TRUE(values == found->second) << id << " was not saved as it was";
    }
    const ToolOutcome check = Run({"check", account_});
    EXPECT_EQ(check.status, 0) << "after recover " << check.Describe();
  }
}

// What recover refuses leaves every file of the account as it was, with
// the cause: a table this build does not have (its change in the -wal), a
// schema that holds code (its schema guard), a schema that cannot be read, a table
// none of whose records can be read.
TEST_F(RecoverTest, Refused_EverythingLeftAsItWas) {
  struct Case {
    const char* name;
    std::function<void(const std::string& db_path)> damage;
    const char* cause;
  };
  const std::vector<Case> cases = {
      {"a schema that holds code",
       [](const std::string& db_path) {
         SqliteDb db(db_path);
         db.Exec("CREATE TRIGGER t AFTER INSERT ON user BEGIN DELETE FROM user; END");
       },
       "its schema holds code, which is never run"},
      // The close of a connection to a database in WAL mode copies the
      // -wal into the file unless told not to.
      {"a table this build does not have, in the -wal",
       [](const std::string& db_path) {
         const int status = testsupport::RunInChild([&]() -> int {
           SqliteDb db(db_path);
           db.Exec("PRAGMA wal_autocheckpoint = 0");
           db.Exec("CREATE TABLE extra (a)");
           _exit(0);  // without closing: the change stays in the -wal
         });
         ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
         struct stat st {};
         ASSERT_EQ(stat((db_path + "-wal").c_str(), &st), 0);
         ASSERT_GT(st.st_size, 0);
       },
       "it has the table 'extra', which this build's schema does not have"},
      {"a schema that cannot be read",
       [](const std::string& db_path) {
         std::string bytes = testsupport::ReadFile(db_path);
         for (std::size_t i = 200; i < 4096; ++i) bytes[i] = '\xee';
         ASSERT_TRUE(testsupport::WriteFile(db_path, bytes));
       },
       "malformed"},
      {"no record readable",
       [](const std::string& db_path) {
         std::vector<long long> rowids;
         std::string why;
         for (std::size_t leaf = 0; leaf < 3; ++leaf) {
           ASSERT_TRUE(testsupport::DamageLeafPage(db_path, "user", leaf, rowids, why)) << why;
         }
       },
       "no record could be read"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::RemoveDatabase(Database(account_));
    SetUpWith(account_, 300);
    ASSERT_TRUE(KeptNames(Folder(account_)).empty());
    c.damage(Database(account_));
    const std::map<std::string, std::string> before = FolderState(Folder(account_));
    const ToolOutcome o = Run({"recover", account_});
    EXPECT_EQ(o.status, 1) << o.Describe();
    EXPECT_NE(o.err.find("recovering the database of '" + account_ +
                         "' failed; the database is unchanged: "),
              std::string::npos)
        << o.Describe();
    EXPECT_NE(o.err.find(c.cause), std::string::npos) << o.Describe();
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(FolderState(Folder(account_)), before) << "a file of the account changed";
  }
}

// version on a database that stores no version: a damaged one (setup
// refuses to build on it) is sent to check and recover, a sound one to
// setup.
TEST_F(RecoverTest, Version_NoneStoredOnADamagedFileNamesTheWayOut) {
  struct Case {
    const char* name;
    bool damaged;
  };
  for (const Case& c :
       {Case{"tables, no config, a damaged page", true}, Case{"tables, no config, sound", false}}) {
    SCOPED_TRACE(c.name);
    testsupport::RemoveDatabase(Database(account_));
    SetUpWith(account_, 300);
    const std::string db_path = Database(account_);
    SqliteDb(db_path).Exec("DROP TABLE config");
    if (c.damaged) {
      std::vector<long long> rowids;
      std::string why;
      ASSERT_TRUE(testsupport::DamageLeafPage(db_path, "user", 1, rowids, why)) << why;
      ASSERT_NE(IntegrityOf(db_path), "ok");
    }
    const ToolOutcome o = Run({"version", account_});
    EXPECT_EQ(o.status, 1) << o.Describe();
    EXPECT_EQ(o.out, "");
    const std::string said =
        c.damaged ? "orvadevicedb: no version stored: the database is damaged: `orvadevicedb "
                    "check ACCOUNT` tells what is wrong; save what can be read of it "
                    "(`orvadevicedb recover ACCOUNT`) or restore it from a backup "
                    "(`orvadevicedb restore ACCOUNT FILE`)\n"
                  : "orvadevicedb: no version stored: run `orvadevicedb setup " + account_ + "`\n";
    EXPECT_NE(o.err.find(said), std::string::npos) << o.Describe();
    EXPECT_EQ(o.err.find("`orvadevicedb setup") == std::string::npos, c.damaged)
        << "setup refuses a damaged file " << o.Describe();
  }
}

// --no-keep belongs to recover alone, and recover takes only its account.
TEST_F(RecoverTest, CommandLine_OptionsOfOtherCommandsRefused) {
  SetUpWith(account_, 1);
  struct Case {
    std::vector<std::string> args;
    const char* said;
  };
  const std::vector<Case> cases = {
      {{"list", "--no-keep", account_}, "--no-keep goes with 'recover' only"},
      {{"recover", "--force", account_}, "--force goes with 'backup' only"},
      {{"recover", account_, "extra"},
       "usage: orvadevicedb [--pretty] recover ACCOUNT [--no-keep]"},
  };
  for (const Case& c : cases) {
    const ToolOutcome o = Run(c.args);
    EXPECT_EQ(o.status, 2) << o.Describe();
    EXPECT_NE(o.err.find(c.said), std::string::npos) << o.Describe();
  }
  EXPECT_TRUE(KeptNames(Folder(account_)).empty());
}

// As root on the account nobody's folder, and as nobody itself: recover
// reads and writes as the account, and the copy it keeps is the account's;
// also the file it writes in place of one cut short.
TEST_F(RecoverTest, Privileged_ForTheAccountAndByIt) {
  const std::string account = "nobody";
  struct passwd* entry = getpwnam(account.c_str());
  if (geteuid() != 0 || entry == nullptr) GTEST_SKIP() << "needs root and the account nobody";
  const uid_t uid = entry->pw_uid;
  ASSERT_EQ(chmod(dir_.c_str(), 0755), 0) << "the account must reach its folder";
  SetUpWith(account, 2000);
  const std::string db_path = Database(account);
  std::vector<long long> rowids;
  std::string why;
  ASSERT_TRUE(testsupport::DamageLeafPage(db_path, "user", 3, rowids, why)) << why;
  // The damage was written by root: the file goes back to the account.
  ASSERT_EQ(chown(db_path.c_str(), uid, entry->pw_gid), 0);

  const ToolOutcome by_root = Run({"recover", account});
  ASSERT_EQ(by_root.status, 0) << by_root.Describe();
  EXPECT_EQ(testsupport::ParseJson(by_root.out)["unread"].asUInt64(), rowids.size());
  for (const std::string& name : testsupport::ListDir(Folder(account))) {
    EXPECT_EQ(testsupport::OwnerOf(Folder(account) + "/" + name), uid)
        << name << " is not the account's";
  }
  ASSERT_EQ(KeptNames(Folder(account)).size(), 1u);
  EXPECT_EQ(IntegrityOf(db_path), "ok");

  ASSERT_TRUE(testsupport::DamageLeafPage(db_path, "user", 1, rowids, why)) << why;
  ASSERT_EQ(chown(db_path.c_str(), uid, entry->pw_gid), 0);
  const std::string scratch = outside_->path();
  const int status = testsupport::RunInChild([&] {
    if (!testsupport::DropPrivilegesTo(account)) return 100;
    return testsupport::RunTool(ORVADEVICEDB_TOOL, {"recover", account}, scratch + "/by-account")
        .status;
  });
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << testsupport::DescribeStatus(status) << testsupport::ReadFile(scratch + "/by-account.err");
  EXPECT_EQ(IntegrityOf(db_path), "ok");
  EXPECT_EQ(KeptNames(Folder(account)).size(), 2u) << "two recovers, two kept copies";
  for (const std::string& name : testsupport::ListDir(Folder(account))) {
    EXPECT_EQ(testsupport::OwnerOf(Folder(account) + "/" + name), uid)
        << name << " is not the account's";
  }

  // A file cut short, read and replaced by root as the account (the last
  // recover's close left nothing in the -wal).
  struct stat st {};
  ASSERT_EQ(stat(db_path.c_str(), &st), 0);
  ASSERT_EQ(truncate(db_path.c_str(), st.st_size - 1000), 0);
  ASSERT_EQ(chown(db_path.c_str(), uid, entry->pw_gid), 0);
  const ToolOutcome cut = Run({"recover", account});
  ASSERT_EQ(cut.status, 0) << cut.Describe();
  EXPECT_FALSE(testsupport::ParseJson(cut.out)["cut_short"].isNull()) << cut.out;
  EXPECT_EQ(IntegrityOf(db_path), "ok");
  EXPECT_EQ(KeptNames(Folder(account)).size(), 3u);
  for (const std::string& name : testsupport::ListDir(Folder(account))) {
    EXPECT_EQ(testsupport::OwnerOf(Folder(account) + "/" + name), uid)
        << name << " is not the account's";
  }
}

}  // namespace
