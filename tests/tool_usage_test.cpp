// The tool's command line as a process: usage errors, and --help for the
// tool and for each command.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tool_fixture.h"

namespace tooltest {
namespace {

// Runs the tool once per argument list and judges the outcome by exit status, standard output and
// standard error. A usage error must give status 2, a message on standard error and nothing on
// standard output, while help and version requests give status 0 and their text on standard
// output. One table of commands drives the help checks, so a synopsis has to agree between the
// tool's own help and the command's.
TEST_F(ToolTest, Usage_ExitTwo) {
  // The lists cover a missing or unknown command, too few or too many operands, an unknown option,
  // an option the command does not take, and an --mtime with a bad or absent value. --version is
  // refused as soon as anything stands beside it.
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"frobnicate", account_},
      {"list"},
      {"get", account_},
      {"add", account_, "id", "name"},
      {"list", account_, "extra"},
      {"--bogus", "list", account_},
      {"list", "--mtime", "5", account_},
      {"update", account_, "a", "n", "d", "--mtime", "soon"},
      {"update", account_, "a", "n", "d", "--mtime"},
      {"--pretty", "setup", account_},
      {"--version", "list"},
      {"--version", "--pretty"},
      {"list", "--version"},
  };
  for (const std::vector<std::string>& args : cases) {
    const Outcome o = Run(args);
    std::string joined;
    for (const std::string& a : args) joined += a + " ";
    EXPECT_EQ(o.status, 2) << joined << Describe(o);
    EXPECT_FALSE(o.err.empty()) << joined;
    EXPECT_EQ(o.out, "") << joined;
  }
}

TEST_F(ToolTest, Help_ForTheToolAndEachCommand) {
  Outcome o = Run({"--help"});
  EXPECT_EQ(o.status, 0) << Describe(o);
  // rfind with position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(o.out.rfind("usage: orvadevicedb", 0), 0u) << o.out;
  for (const char* mention :
       {"-h, --help", "--mtime=N", "ORVA_PREFERENCE_ROOT", "/var/lib/orva/preferences", "  --  "}) {
    EXPECT_NE(o.out.find(mention), std::string::npos) << "--help mentions " << mention;
  }
  for (const std::string& line : Lines(o.out)) {
    EXPECT_LE(line.size(), 80u) << "a line of --help is wider than 80 columns: " << line;
  }
  EXPECT_EQ(o.out.find("_ids"), std::string::npos) << "the completion's helper is internal";
  struct CommandCase {
    std::string name;
    std::string arguments;
    bool json;
  };
  // json marks the commands whose own usage line shows [--pretty]; the tool's help is searched
  // without it.
  const std::vector<CommandCase> commands = {
      {"setup", "ACCOUNT", false},
      {"path", "ACCOUNT", false},
      {"version", "ACCOUNT", false},
      {"check", "ACCOUNT", true},
      {"list", "ACCOUNT", true},
      {"get", "ACCOUNT ID", true},
      {"add", "ACCOUNT ID NAME DEVICE", false},
      {"update", "ACCOUNT ID NAME DEVICE [--mtime N]", false},
      {"remove", "ACCOUNT ID", false},
      {"clear", "ACCOUNT", false},
      {"recover", "ACCOUNT [--no-keep]", true}};
  for (const CommandCase& command : commands) {
    EXPECT_NE(o.out.find("  " + command.name + " " + command.arguments), std::string::npos)
        << command.name;
    const Outcome own = Run({command.name, "--help"});
    EXPECT_EQ(own.status, 0) << command.name << Describe(own);
    EXPECT_EQ(
        own.out.rfind(std::string("usage: orvadevicedb ") + (command.json ? "[--pretty] " : "") +
                          command.name + " " + command.arguments + "\n",
                      0),
        0u)
        << own.out;
    EXPECT_EQ(Run({"-h", command.name}).out, own.out) << "-h is --help";
  }
  o = Run({"--version"});
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.out, std::string("orvadevicedb ") + ORVADEVICEDB_VERSION + "\n");
}

}  // namespace
}  // namespace tooltest
