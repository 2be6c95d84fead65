// The tool's record commands (list, get, add, update, remove, clear) as a
// process, on a temporary preference root for the current account: their
// output, error lines and exit status, and how names and text are shown.
#include <gtest/gtest.h>
#include <json/json.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "support/damage.h"
#include "support/json_text.h"
#include "support/sqlite_db.h"
#include "tool_fixture.h"

namespace tooltest {
namespace {

// Each test runs the tool as a process and judges it by exit status, standard output and standard
// error. The database is prepared with SetUpDatabase or SetUpRecords, then changed through the
// tool itself, through SQLite directly, or by damaging the file, and the commands run after that
// are compared with what was put in. Successful JSON answers are parsed rather than compared as
// text, so member order does not matter. Status 1 marks a command that failed at its work, status
// 2 an argument refused beforehand. ToolLines picks out the tool's own error lines, while a search
// in the whole of standard error also finds the library's.
TEST_F(ToolTest, List_EmptyIsAnEmptyArray) {
  SetUpDatabase();
  const Outcome o = Run({"list", account_});
  EXPECT_EQ(o.status, 0) << Describe(o);
  // The line end is part of the answer: an empty list is three bytes, which sets it apart from a
  // failed read, which prints nothing at all.
  EXPECT_EQ(o.out, "[]\n");
}

TEST_F(ToolTest, Records_AddListGetUpdateRemoveClear) {
  SetUpDatabase();
  ASSERT_EQ(Run({"add", account_, "alice", "Alice Example", "phone-1"}).status, 0);
  // The quotes in the name have to be escaped in the JSON; the comparison after parsing shows that
  // they come back unchanged.
  ASSERT_EQ(Run({"add", account_, "bob", "Bob \"B\" Example", "tablet-7"}).status, 0);

  Outcome o = Run({"list", account_});
  ASSERT_EQ(o.status, 0) << Describe(o);
  Json::Value list = testsupport::ParseJson(o.out);
  ASSERT_TRUE(list.isArray());
  ASSERT_EQ(list.size(), 2u);
  // The two were added in id order, so these indexes hold for a list sorted by id and for one in
  // insertion order; the test does not tell the two apart.
  EXPECT_EQ(list[0]["id"], "alice");
  EXPECT_EQ(list[1]["name"], "Bob \"B\" Example");
  // find gives the first newline, so its being the last byte proves that there is no other.
  EXPECT_EQ(o.out.find('\n'), o.out.size() - 1) << "without --pretty the JSON is one line";

  o = Run({"get", account_, "alice"});
  ASSERT_EQ(o.status, 0) << Describe(o);
  Json::Value entry = testsupport::ParseJson(o.out);
  ASSERT_TRUE(entry.isObject());
  EXPECT_EQ(entry["name"], "Alice Example");
  EXPECT_EQ(entry["device"], "phone-1");
  EXPECT_TRUE(entry["ctime"].isInt64());
  // Kept as the baseline for the update without --mtime below. The value itself is not checked,
  // since the add was given none.
  const Json::Int64 mtime = entry["mtime"].asInt64();

  o = Run({"update", account_, "alice", "Alice Renamed", "phone-2"});
  ASSERT_EQ(o.status, 0) << Describe(o);
  // The record is read back with a new process, so the check is on what was stored and not only on
  // the exit status of update.
  entry = testsupport::ParseJson(Run({"get", account_, "alice"}).out);
  EXPECT_EQ(entry["name"], "Alice Renamed");
  EXPECT_EQ(entry["mtime"].asInt64(), mtime) << "without --mtime the stored one stays";

  o = Run({"update", account_, "alice", "Alice", "phone-3", "--mtime", "1700000000"});
  ASSERT_EQ(o.status, 0) << Describe(o);
  // Here --pretty comes before the command, and in the list below after it: both places have to be
  // accepted.
  o = Run({"--pretty", "get", account_, "alice"});
  ASSERT_EQ(o.status, 0) << Describe(o);
  // The newline and two spaces are part of the search: they show that the member stands on its own
  // line, one level in.
  EXPECT_NE(o.out.find("\n  \"mtime\" : 1700000000"), std::string::npos) << o.out;
  EXPECT_EQ(testsupport::ParseJson(o.out)["device"], "phone-3");

  o = Run({"list", "--pretty", account_});
  ASSERT_EQ(o.status, 0) << Describe(o);
  // In a list it is the record's brace that stands one level in, and its members are deeper.
  EXPECT_NE(o.out.find("\n  {"), std::string::npos) << "--pretty indents\n" << o.out;
  EXPECT_EQ(testsupport::ParseJson(o.out).size(), 2u);

  ASSERT_EQ(Run({"remove", account_, "bob"}).status, 0);
  list = testsupport::ParseJson(Run({"list", account_}).out);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["id"], "alice");

  ASSERT_EQ(Run({"clear", account_}).status, 0);
  EXPECT_EQ(Run({"list", account_}).out, "[]\n");
}

// A table changed to hold a column of another type: SOCI's row conversion
// raises std::bad_cast, and the tool says what that means.
TEST_F(ToolTest, ColumnOfAnotherType_NamedNotShownAsATypeName) {
  // SetUpRecords makes the whole database first, so the table 'user' is the only thing that
  // differs from a sound one.
  SetUpRecords(1);
  // SOCI goes by a column's declared type when it reads a row, and SQLite would accept text in a
  // BIGINT column as well. The table is therefore made anew with ctime declared TEXT, instead of a
  // text being written into the old column.
  testsupport::SqliteDb(Database())
      .Exec(
          "DROP TABLE user; CREATE TABLE user (id TEXT PRIMARY KEY NOT NULL, name TEXT NOT NULL, "
          "device TEXT NOT NULL, ctime TEXT, mtime BIGINT);"
          "INSERT INTO user VALUES ('1', 'n', 'd', 'not a time', 5)");
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"list", account_}, {"get", account_, "1"}}) {
    const Outcome o = Run(args);
    EXPECT_EQ(o.status, 1) << Describe(o);
    EXPECT_NE(o.err.find("a column of the table 'user' holds values of another type"),
              std::string::npos)
        << Describe(o);
  }
}

// Controls that JSON lets stand but a terminal acts on (DEL, a C1 CSI, a
// right-to-left override) are printed escaped; the JSON's value is the same.
TEST_F(ToolTest, TerminalControls_PrintedEscapedInJson) {
  SetUpDatabase();
  // The literal is cut where a hex digit follows an escape, because \x takes as many hex digits as
  // it finds: without the cut, \x7f and the b after it would be read as one number. A cut is not
  // needed before the bracket.
  const std::string id =
      "a\x7f"
      "b\xc2\x9b[2Jc\xe2\x80\xae"
      "d";
  ASSERT_EQ(Run({"add", account_, id, "n", "d"}).status, 0);
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"list", account_}, {"get", account_, id}}) {
    const Outcome o = Run(args);
    ASSERT_EQ(o.status, 0) << Describe(o);
    // These are the UTF-8 bytes of U+007F, U+009B and U+202E. They are looked for in the raw
    // output, before parsing turns the escapes back into the characters.
    for (const char* raw : {"\x7f", "\xc2\x9b", "\xe2\x80\xae"}) {
      EXPECT_EQ(o.out.find(raw), std::string::npos) << "a terminal control printed as it is";
    }
    const Json::Value printed = testsupport::ParseJson(o.out);
    // list answers with an array and get with an object, so the array's only record is unwrapped
    // first. Equality with the id that was added shows that escaping lost nothing.
    EXPECT_EQ((printed.isArray() ? printed[0] : printed)["id"].asString(), id);
  }
}

TEST_F(ToolTest, Failures_ExitOneWithTheirLines) {
  // This run has to come before SetUpDatabase below: it needs an account that has no database yet.
  Outcome o = Run({"list", account_});
  EXPECT_EQ(o.status, 1) << Describe(o);
  EXPECT_NE(o.err.find("run `orvadevicedb setup " + account_ + "` first"), std::string::npos)
      << Describe(o);
  EXPECT_FALSE(std::ifstream(dir_ + "/" + account_ + "/loginservice.db").good())
      << "a record command must not create the database";

  // An account the system does not know is a failure with status 1, not a usage error with status
  // 2, for a record command and for setup alike.
  o = Run({"list", "no-such-account-orva"});
  EXPECT_EQ(o.status, 1) << Describe(o);
  EXPECT_NE(o.err.find("unknown account 'no-such-account-orva'"), std::string::npos) << Describe(o);
  o = Run({"setup", "no-such-account-orva"});
  EXPECT_EQ(o.status, 1) << Describe(o);

  SetUpDatabase();
  ASSERT_EQ(Run({"add", account_, "alice", "A", "d"}).status, 0);
  // The three commands that need an existing record. A missing id must leave standard output
  // empty, and update must not turn into an insert.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"get", account_, "zzz"},
        std::vector<std::string>{"update", account_, "zzz", "n", "d"},
        std::vector<std::string>{"remove", account_, "zzz"}}) {
    o = Run(args);
    EXPECT_EQ(o.status, 1) << args[0] << " " << Describe(o);
    EXPECT_NE(o.err.find("no record with id 'zzz'"), std::string::npos) << Describe(o);
    EXPECT_EQ(o.out, "");
  }

  // The id was added above. The library reports the refused insert in its line, and the tool adds
  // exactly one line of its own, which names the taken id.
  o = Run({"add", account_, "alice", "again", "d"});
  EXPECT_EQ(o.status, 1) << Describe(o);
  EXPECT_NE(o.err.find("Failed to insert user."), std::string::npos) << Describe(o);
  EXPECT_EQ(ToolLines(o.err),
            std::vector<std::string>{"orvadevicedb: adding record 'alice' failed: the id is taken"})
      << Describe(o);
  // A table of another definition refuses the insert of a new id by a
  // constraint of its own: that is no taken id.
  testsupport::SqliteDb(Database())
      .Exec(
          "DROP TABLE user; CREATE TABLE user (id TEXT PRIMARY KEY NOT NULL, name TEXT NOT NULL "
          "UNIQUE, device TEXT NOT NULL, ctime BIGINT NOT NULL DEFAULT 0, "
          "mtime BIGINT NOT NULL DEFAULT 0); INSERT INTO user (id, name, device) "
          "VALUES ('alice', 'A', 'd')");
  // The name 'A' is already alice's, so the UNIQUE on name refuses the row although the id bob is
  // free. A tool that took every constraint error for a taken id would print the wrong line here.
  o = Run({"add", account_, "bob", "A", "d"});
  EXPECT_EQ(o.status, 1) << Describe(o);
  EXPECT_NE(o.err.find("Failed to insert user.: UNIQUE constraint failed: user.name"),
            std::string::npos)
      << Describe(o);
  EXPECT_EQ(ToolLines(o.err), std::vector<std::string>{"orvadevicedb: adding record 'bob' "
                                                       "failed: see the error above"})
      << Describe(o);
  // The number of arguments is right, so an empty id is no usage error: the library refuses the
  // data and the status is 1.
  o = Run({"add", account_, "", "empty id", "d"});
  EXPECT_EQ(o.status, 1) << Describe(o);
  EXPECT_NE(o.err.find("Input data is not valid."), std::string::npos) << Describe(o);
  EXPECT_EQ(ToolLines(o.err),
            std::vector<std::string>{"orvadevicedb: adding a record failed: the id is empty"})
      << Describe(o);
}

using testsupport::OverwritePage;

// ASSERT_EQ can stand only in a function that returns void, hence a helper of its own. When it
// fails, it leaves this function but not the test that called it. The size is in bytes.
void Truncate(const std::string& path, off_t size) { ASSERT_EQ(truncate(path.c_str(), size), 0); }

// A damaged database must never look like a short or empty answer: each
// command that reads what was damaged exits 1 with one line of its own and
// prints nothing on standard output.
TEST_F(ToolTest, DamagedDatabase_ReadsExitOne) {
  struct Damage {
    const char* name;
    std::function<void(const std::string&)> apply;
    // Only the commands whose read meets the damage are listed. The others are not run for that
    // case, because they may answer correctly from pages that are still whole.
    std::vector<std::string> failing;  // of list, get, version
  };
  // With a random page, list has to fail because it reads the whole table, while get may reach its
  // record without touching that page. The page numbers depend on how 300 records are laid out, so
  // a change to the record size or the schema means checking them again.
  const std::vector<Damage> damages = {
      {"page 5 random", [](const std::string& p) { OverwritePage(p, 5); }, {"list"}},
      {"page 7 random", [](const std::string& p) { OverwritePage(p, 7); }, {"list"}},
      {"page 8 random", [](const std::string& p) { OverwritePage(p, 8); }, {"list"}},
      {"truncated to 3 pages",
       [](const std::string& p) { Truncate(p, 3 * 4096); },
       {"list", "get"}},
      {"user table dropped",
       [](const std::string& p) { testsupport::SqliteDb(p).Exec("DROP TABLE user"); },
       {"list", "get"}},
      {"version row deleted",
       [](const std::string& p) {
         // A missing version row and, in the next case, a row holding NULL must give the same
         // answer: no version is stored. The record commands are not expected to fail for either.
         testsupport::SqliteDb(p).Exec("DELETE FROM config WHERE key = 'version'");
       },
       {"version"}},
      {"version NULL",
       [](const std::string& p) {
         testsupport::SqliteDb(p).Exec("UPDATE config SET value = NULL WHERE key = 'version'");
       },
       {"version"}},
  };
  for (const Damage& damage : damages) {
    SCOPED_TRACE(damage.name);
    // 300 records spread the table over enough pages for pages 5, 7 and 8 to exist and for a cut
    // after page 3 to lose some of them.
    SetUpRecords(300);
    damage.apply(Database());
    for (const std::string& command : damage.failing) {
      std::vector<std::string> args{command, account_};
      // get needs an id as well. This one is near the end of the records, so it is not left within
      // the three pages that the truncated file keeps.
      if (command == "get") args.push_back("id-299");
      const Outcome o = Run(args);
      EXPECT_EQ(o.status, 1) << command << " " << Describe(o);
      // Rows that list read before it met the damage must not appear either, so nothing may be
      // printed until the whole table has been read.
      EXPECT_EQ(o.out, "") << command;
      EXPECT_EQ(ToolLines(o.err).size(), 1u) << command << " " << Describe(o);
      if (command == "version") {
        EXPECT_EQ(ToolLines(o.err),
                  std::vector<std::string>{"orvadevicedb: no version stored: run `orvadevicedb "
                                           "setup " +
                                           account_ + "`"})
            << Describe(o);
      }
    }
    // check has to notice the damage in every case, also in those where only one of the commands
    // fails.
    const Outcome check = Run({"check", account_});
    EXPECT_EQ(check.status, 1) << "check " << Describe(check);
    // The damaged file is removed so that the next case starts from a new database and two kinds
    // of damage never add up.
    unlink(Database().c_str());
  }
}

// Every write to standard output is checked, the final flush included.
TEST_F(ToolTest, FullStandardOutput_ExitsOne) {
  SetUpRecords(3);
  // The commands cover JSON answers, plain lines, and the two options that need no account. Their
  // output is short, so it can wait in a buffer until the end, and the error may show only at the
  // flush.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"list", account_},
        std::vector<std::string>{"get", account_, "id-1"},
        std::vector<std::string>{"version", account_}, std::vector<std::string>{"path", account_},
        std::vector<std::string>{"check", account_}, std::vector<std::string>{"--help"},
        std::vector<std::string>{"--version"}}) {
    // /dev/full opens normally and fails each write with ENOSPC, which is where the text of the
    // expected line comes from.
    const Outcome o = Run(args, "/dev/full");
    EXPECT_EQ(o.status, 1) << args[0] << " " << Describe(o);
    EXPECT_NE(o.err.find("orvadevicedb: cannot write to standard output: No space left on device"),
              std::string::npos)
        << args[0] << " " << Describe(o);
  }
}

// Text that is not valid UTF-8 is refused on the way in and printed with
// U+FFFD (and a warning) on the way out, so the output is always UTF-8.
TEST_F(ToolTest, InvalidUtf8_RefusedOnAddShownAsReplacement) {
  SetUpDatabase();
  // The bytes are wrong in four ways: 0xFF occurs nowhere in UTF-8; 0xC3 needs a continuation
  // byte, which 0x28 is not; C0 AF is a two-byte form of the slash; ED A0 80 encodes the surrogate
  // U+D800. Between them they reach the id, the name and the device.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"add", account_, "id\xff", "n", "d"},
        std::vector<std::string>{"add", account_, "x", "bad \xc3\x28", "d"},
        std::vector<std::string>{"add", account_, "x", "n", "overlong \xc0\xaf"},
        std::vector<std::string>{"add", account_, "x", "surrogate \xed\xa0\x80", "d"}}) {
    const Outcome o = Run(args);
    EXPECT_EQ(o.status, 2) << Describe(o);
    EXPECT_NE(o.err.find("is not valid UTF-8"), std::string::npos) << Describe(o);
    EXPECT_FALSE(HasRawControl(o.err)) << Describe(o);
  }
  // That the id x can still be added also shows that none of the refused commands above stored it.
  ASSERT_EQ(Run({"add", account_, "x", "Zoë ✓", "d"}).status, 0) << "valid UTF-8 is stored";
  EXPECT_EQ(Run({"update", account_, "x", "\xfe", "d"}).status, 2);
  EXPECT_EQ(testsupport::ParseJson(Run({"get", account_, "x"}).out)["name"], "Zoë ✓");

  // The tool would refuse these bytes, so the row is put in through SQLite, with bound values that
  // need no SQL quoting.
  testsupport::SqliteDb(Database())
      .ExecBound("INSERT INTO user (id, name, device) VALUES (?1, ?2, ?3)", {"raw\xff",
                                                                             "ab\xff"
                                                                             "c",
                                                                             "ok"});
  // get accepts an id that add would refuse; otherwise a record stored by other means could not be
  // read.
  Outcome o = Run({"get", account_, "raw\xff"});
  ASSERT_EQ(o.status, 0) << Describe(o);
  const Json::Value entry = testsupport::ParseJson(o.out);
  // One bad byte becomes one U+FFFD, the bytes EF BF BD, and the text on both sides stays.
  EXPECT_EQ(entry["name"],
            "ab\xEF\xBF\xBD"
            "c");
  EXPECT_EQ(entry["id"], "raw\xEF\xBF\xBD");
  EXPECT_EQ(entry["device"], "ok");
  EXPECT_EQ(o.out.find('\xff'), std::string::npos) << o.out;
  EXPECT_NE(o.err.find("orvadevicedb: warning: record 'raw\\xFF': its name is not valid UTF-8"),
            std::string::npos)
      << Describe(o);
  o = Run({"list", account_});
  ASSERT_EQ(o.status, 0) << Describe(o);
  EXPECT_EQ(o.out.find('\xff'), std::string::npos) << o.out;
  EXPECT_EQ(testsupport::ParseJson(o.out).size(), 2u);
  // The two warnings are for the id and the name of the raw record. Its device and the whole of
  // record x are valid and give none.
  EXPECT_EQ(Lines(o.err).size(), 2u) << "one warning for each member: " << Describe(o);

  // The paths in check's report, too.
  const std::string odd_root = dir_ + "/root\xff";
  // Linux takes any byte but the slash and NUL in a file name, so such a root can exist. Nothing
  // is set up under it, so check exits 1, yet it still has to print its report.
  ASSERT_EQ(mkdir(odd_root.c_str(), 0700), 0);
  setenv("ORVA_PREFERENCE_ROOT", odd_root.c_str(), 1);
  o = Run({"check", account_});
  EXPECT_EQ(o.status, 1) << Describe(o);
  EXPECT_EQ(o.out.find('\xff'), std::string::npos) << o.out;
  EXPECT_EQ(testsupport::ParseJson(o.out)["preference_root"], dir_ + "/root\xEF\xBF\xBD");
  EXPECT_NE(o.err.find("orvadevicedb: warning: the report holds paths that are not valid UTF-8"),
            std::string::npos)
      << Describe(o);
  EXPECT_EQ(o.err.find('\xff'), std::string::npos) << "messages escape the byte: " << o.err;
}

TEST_F(ToolTest, Mtime_OutOfRangeAndNotAWholeNumber) {
  SetUpDatabase();
  ASSERT_EQ(Run({"add", account_, "a", "n", "d"}).status, 0);
  struct MtimeCase {
    std::string text;
    std::string wording;  // empty: accepted
  };
  // The range ends at 2^63 - 1, so 9223372036854775807 is stored and one more is refused; twenty
  // nines would not fit 64 unsigned bits either. A minus before digits counts as out of range even
  // for -0. Blanks, a plus sign, an exponent and a hex prefix are refused as no whole number,
  // though the usual C conversions let some of them pass.
  const std::vector<MtimeCase> cases = {
      {"-1", "is out of range"},
      {"-5", "is out of range"},
      {"-0", "is out of range"},
      {"-00", "is out of range"},
      {"9223372036854775808", "is out of range"},
      {"99999999999999999999", "is out of range"},
      {"soon", "is not a whole number"},
      {"", "is not a whole number"},
      {" 5", "is not a whole number"},
      {"5 ", "is not a whole number"},
      {"+5", "is not a whole number"},
      {"1e3", "is not a whole number"},
      {"0x10", "is not a whole number"},
      {"0", ""},
      {"9223372036854775807", ""},
  };
  for (const MtimeCase& c : cases) {
    // Both spellings are tried: as a separate argument, -1 must be taken as the option's value and
    // not as another option, and an empty value must be noticed after the equals sign too.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"update", account_, "a", "n", "d", "--mtime", c.text},
          std::vector<std::string>{"update", account_, "a", "n", "d", "--mtime=" + c.text}}) {
      const Outcome o = Run(args);
      if (c.wording.empty()) {
        EXPECT_EQ(o.status, 0) << "'" << c.text << "' " << Describe(o);
        // Comparing as text keeps all 19 digits of the largest value; a double would round it.
        EXPECT_EQ(testsupport::ParseJson(Run({"get", account_, "a"}).out)["mtime"].asString(),
                  c.text);
        continue;
      }
      EXPECT_EQ(o.status, 2) << "'" << c.text << "' " << Describe(o);
      // Only the first line is compared, so further lines may follow it. The range is given only
      // with the out-of-range wording.
      EXPECT_EQ(Lines(o.err).at(0),
                "orvadevicedb: --mtime: '" + c.text + "' " + c.wording +
                    (c.wording == "is out of range" ? " (0 to 9223372036854775807)" : ""))
          << Describe(o);
    }
  }
}

// --mtime once: a second one is refused, not taken over the first.
TEST_F(ToolTest, Mtime_GivenTwice_UsageError) {
  SetUpDatabase();
  ASSERT_EQ(Run({"add", account_, "a", "n", "d"}).status, 0);
  // 5 is a value that no case below uses, so a change by either of the two options would show.
  ASSERT_EQ(Run({"update", account_, "a", "n", "d", "--mtime", "5"}).status, 0);
  // The last case gives the same value twice in different spellings: repetition is refused even
  // when the values agree.
  const std::vector<std::vector<std::string>> cases = {
      {"--mtime", "6", "--mtime", "7"},
      {"--mtime=6", "--mtime=7"},
      {"--mtime", "6", "--mtime=6"},
  };
  for (const std::vector<std::string>& options : cases) {
    std::vector<std::string> args{"update", account_, "a", "n", "d"};
    args.insert(args.end(), options.begin(), options.end());
    const Outcome o = Run(args);
    EXPECT_EQ(o.status, 2) << options[0] << " " << options[1] << " " << Describe(o);
    EXPECT_EQ(Lines(o.err).at(0), "orvadevicedb: --mtime is given more than once") << Describe(o);
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(testsupport::ParseJson(Run({"get", account_, "a"}).out)["mtime"], 5)
        << "the record was changed";
  }
}

// Ids and values reach the terminal escaped in the tool's messages.
TEST_F(ToolTest, ControlCharacters_EscapedInMessages) {
  SetUpDatabase();
  // The id holds a window title sequence ended by BEL, a clear screen, the line controls, a C1 CSI
  // and a right-to-left override. The literal is cut before the 1, which would otherwise be read
  // as part of the hex escape.
  const std::string hostile =
      "\x1b]0;owned\x07\x1b[2J\ntwo\tlines\r\xc2\x9b"
      "1m\xe2\x80\xae";
  const std::string shown = "'\\x1B]0;owned\\x07\\x1B[2J\\ntwo\\tlines\\r\\u009B1m\\u202E'";
  // This add succeeds, so that the same add in the loop fails on a taken id and has to quote it.
  ASSERT_EQ(Run({"add", account_, hostile, "n", "d"}).status, 0);
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"add", account_, hostile, "n", "d"},
        std::vector<std::string>{"get", account_, hostile + "x"},
        std::vector<std::string>{"remove", account_, hostile + "x"},
        std::vector<std::string>{"update", account_, hostile + "x", "n", "d"},
        std::vector<std::string>{"frob" + hostile}, std::vector<std::string>{"--frob" + hostile},
        std::vector<std::string>{"list", "no-such-account" + hostile}}) {
    const Outcome o = Run(args);
    EXPECT_NE(o.status, 0) << Describe(o);
    EXPECT_FALSE(HasRawControl(o.err)) << Describe(o);
    EXPECT_EQ(o.err.find("\xc2\x9b"), std::string::npos) << Describe(o);
    EXPECT_EQ(o.err.find("\xe2\x80\xae"), std::string::npos) << Describe(o);
    const bool shows_the_id =
        args[0] == "add" || args[0] == "get" || args[0] == "remove" || args[0] == "update";
    if (shows_the_id) {
      // The closing quote is left off because three of the four commands use the id with an x at
      // its end, which comes before that quote.
      EXPECT_NE(o.err.find(shown.substr(0, shown.size() - 1)), std::string::npos) << Describe(o);
    }
  }
}

// The library's lines, which the tool copies to standard error, quote
// SQLite's message, and SQLite's message the account's schema: a column
// whose name holds terminal controls is shown escaped.
TEST_F(ToolTest, LibraryLinesOnStandardError_SchemaTextEscaped) {
  SetUpDatabase();
  testsupport::SqliteDb(Database())
      .Exec(
          "DROP TABLE user; CREATE TABLE user (id TEXT PRIMARY KEY NOT NULL, name TEXT NOT NULL,"
          " device TEXT NOT NULL, ctime BIGINT NOT NULL DEFAULT 0, mtime BIGINT NOT NULL DEFAULT 0,"
          " \"\x1b]0;owned\x07\x1b[2J\xc2\x9b\" INT DEFAULT 0,"
          " UNIQUE (name, \"\x1b]0;owned\x07\x1b[2J\xc2\x9b\"));"
          "INSERT INTO user (id, name, device) VALUES ('u0', 'n', 'd')");
  // The new id is free, but u0 has the same name n and both rows take the default 0 in the odd
  // column, so the pair is no longer unique. SQLite's message then names both columns.
  const Outcome o = Run({"add", account_, "u1", "n", "d"});
  EXPECT_EQ(o.status, 1) << Describe(o);
  EXPECT_NE(
      o.err.find("UNIQUE constraint failed: user.name, user.\\x1B]0;owned\\x07\\x1B[2J\\u009B"),
      std::string::npos)
      << Describe(o);
  EXPECT_FALSE(HasRawControl(o.err)) << Describe(o);
  EXPECT_EQ(o.err.find("\xc2\x9b"), std::string::npos) << Describe(o);
}

// What the library raises quotes SQLite's message, which quotes the
// schema's names: it comes escaped, and is shown escaped once.
TEST_F(ToolTest, LibraryErrorOnStandardError_SchemaTextEscapedOnce) {
  SetUpDatabase();
  // With writable_schema on, SQLite lets the schema table be edited. Page 999 lies beyond the end
  // of this small file, so the next connection rejects the schema and quotes the table's name in
  // its message.
  testsupport::SqliteDb(Database())
      .Exec(
          "PRAGMA writable_schema = ON;"
          "INSERT INTO sqlite_master VALUES ('table', '\x1b[2J\xc2\x9b', '\x1b[2J\xc2\x9b', 999,"
          " 'CREATE TABLE \"\x1b[2J\xc2\x9b\" (x)')");
  const Outcome o = Run({"list", account_});
  EXPECT_EQ(o.status, 1) << Describe(o);
  EXPECT_NE(o.err.find("database error: Cannot use database \"" + Database() +
                       "\": malformed database schema (\\x1B[2J\\u009B) - invalid rootpage"),
            std::string::npos)
      << Describe(o);
  // Escaping the text a second time would double the backslash before x1B, and that doubled form
  // is what is looked for.
  EXPECT_EQ(o.err.find("\\\\x1B"), std::string::npos) << "escaped twice: " << Describe(o);
  EXPECT_FALSE(HasRawControl(o.err)) << Describe(o);
}

}  // namespace
}  // namespace tooltest
