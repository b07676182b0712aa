// The program's command line: what it prints and how it ends, before any
// window or USB device exists.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/CommandLine.h"

namespace nerivo {
namespace {

// argv[0] is prepended as the system would pass it, and argv ends with a null pointer after argc
// entries; words is taken by value so the pointers into its strings stay valid and writable for
// the call.
CommandLineAnswer Read(std::vector<std::string> words) {
  words.insert(words.begin(), "/usr/bin/nerivo-manager");
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  return ReadCommandLine(static_cast<int>(words.size()), argv.data());
}

// No words at all start the program and print nothing.
TEST(CommandLine, WithoutArgumentsTheProgramStarts) {
  const CommandLineAnswer answer = Read({});
  EXPECT_TRUE(answer.startProgram);
  EXPECT_EQ(answer.out, "");
  EXPECT_EQ(answer.err, "");
}

// Help wins over the version whichever comes first, a repeated --version still gives one version
// line, and in every case stderr stays empty and the exit code is 0.
TEST(CommandLine, HelpAndVersionAnswerOnStandardOutput) {
  const struct {
    std::vector<std::string> words;
    bool help;  // the usage, else the version line
  } cases[] = {
      {{"--help"}, true},
      {{"-h"}, true},
      {{"--version"}, false},
      {{"-V"}, false},
      {{"-V", "-h"}, true},
      {{"--version", "--version"}, false},
      {{"--help", "--bogus"}, true},  // read in order: help ends the reading
  };
  for (const auto& c : cases) {
    const CommandLineAnswer answer = Read(c.words);
    SCOPED_TRACE(c.words.front());
    EXPECT_FALSE(answer.startProgram);
    EXPECT_EQ(answer.exitCode, 0);
    EXPECT_EQ(answer.err, "");
    if (c.help) {
      EXPECT_NE(answer.out.find("Usage: nerivo-manager [-h] [-V]"), std::string::npos) << answer.out;
      EXPECT_NE(answer.out.find("--version"), std::string::npos) << answer.out;
      // The option's value is named for what it is, not for its type.
      EXPECT_NE(answer.out.find("[--records-dir DIR]"), std::string::npos) << answer.out;
      // The option list shows the '=' form followed by column spacing.
      EXPECT_NE(answer.out.find("--records-dir=DIR  "), std::string::npos) << answer.out;
      // No value is named by the generic '<str>' placeholder anywhere in the help.
      EXPECT_EQ(answer.out.find("<str>"), std::string::npos) << answer.out;
    } else {
      // The program name, a space, the build's NERIVO_VERSION macro joined by literal
      // concatenation, and a newline, with nothing else.
      EXPECT_EQ(answer.out, "nerivo-manager " NERIVO_VERSION "\n");
    }
  }
}

// The folder is kept byte for byte, non-ASCII letters included, whether given as a separate word
// or after '='.
TEST(CommandLine, RecordsDirNamesTheRecordsFolder) {
  const struct {
    std::vector<std::string> words;
    const char* folder;
  } cases[] = {
      {{"--records-dir", "/srv/line-3/runs"}, "/srv/line-3/runs"},
      {{"--records-dir=/mnt/share/Läufe"}, "/mnt/share/Läufe"},
  };
  for (const auto& c : cases) {
    const CommandLineAnswer answer = Read(c.words);
    SCOPED_TRACE(c.folder);
    EXPECT_TRUE(answer.startProgram);
    EXPECT_EQ(answer.recordsFolder, c.folder);
  }
  // A missing value and an empty value after '=' are both bad usage: the program does not start
  // and ends with 2.
  for (const auto& words : {std::vector<std::string>{"--records-dir"}, std::vector<std::string>{"--records-dir="}}) {
    const CommandLineAnswer answer = Read(words);
    EXPECT_FALSE(answer.startProgram);
    EXPECT_EQ(answer.exitCode, 2);
  }
}

// The value is passed through unchanged, whether a file path, a URL-like string or words with
// spaces, and other options may follow it.
TEST(CommandLine, HistoryDbNamesTheHistory) {
  const struct {
    std::vector<std::string> words;
    const char* history;
  } cases[] = {
      {{"--history-db", "/srv/line-3/history.db"}, "/srv/line-3/history.db"},
      {{"--history-db=postgresql://line3@db.example/history"}, "postgresql://line3@db.example/history"},
      {{"--history-db", "host=db dbname=history", "--records-dir", "/r"}, "host=db dbname=history"},
  };
  for (const auto& c : cases) {
    const CommandLineAnswer answer = Read(c.words);
    SCOPED_TRACE(c.history);
    EXPECT_TRUE(answer.startProgram);
    EXPECT_EQ(answer.historyDb, c.history);
  }
  // An empty value is refused with a message naming the option.
  const CommandLineAnswer empty = Read({"--history-db="});
  EXPECT_FALSE(empty.startProgram);
  EXPECT_EQ(empty.exitCode, 2);
  EXPECT_NE(empty.err.find("--history-db needs"), std::string::npos) << empty.err;
  // The usage line lists the option with its value named DB.
  EXPECT_NE(Read({"--help"}).out.find("[--history-db DB]"), std::string::npos);
}

// Every rejected word gives status 2, an empty stdout, and on stderr both the complaint and the
// usage.
TEST(CommandLine, AnythingElseGivesTheUsageAndStatusTwo) {
  const struct {
    std::vector<std::string> words;
    const char* complaint;
  } cases[] = {
      {{"--bogus"}, "bogus"},
      {{"-x"}, "'x'"},
      {{"stray"}, "stray"},
      {{"--version=3"}, "version"},
      {{"--bogus", "--help"}, "bogus"},  // read in order: the bad word comes first
      {{""}, "Unexpected parameter"},
      {{"--display=:1"}, "display"},  // the toolkit's own options are not ours to take
  };
  // A short option's complaint quotes its letter, an empty argument is reported as an unexpected
  // parameter, and --version given a value is refused rather than read as --version.
  for (const auto& c : cases) {
    const CommandLineAnswer answer = Read(c.words);
    SCOPED_TRACE(c.words.front());
    EXPECT_FALSE(answer.startProgram);
    EXPECT_EQ(answer.exitCode, 2);
    EXPECT_EQ(answer.out, "");
    EXPECT_NE(answer.err.find(c.complaint), std::string::npos) << answer.err;
    EXPECT_NE(answer.err.find("Usage: nerivo-manager [-h] [-V]"), std::string::npos) << answer.err;
  }
}

// Command options turn into a request for the running program instead of a start.
TEST(CommandLine, CommandsBecomeRequestsForTheRunningProgram) {
  const struct {
    std::vector<std::string> words;
    cli::Command command;
    const char* box;
    const char* image;
    bool wait, json;
  } cases[] = {
      {{"--list"}, cli::Command::List, "", "", false, false},
      {{"--status", "--box", "00123456789a", "--json"}, cli::Command::Status, "00123456789A", "", false, true},
      {{"--start", "--box=00123456789A", "--image", "/srv/a b.img", "--wait"},
       cli::Command::Start,
       "00123456789A",
       "/srv/a b.img",
       true,
       false},
      {{"--start", "--image", "/srv/x/../a.img"}, cli::Command::Start, "", "/srv/a.img", false, false},
      {{"--stop"}, cli::Command::Stop, "", "", false, false},
      {{"--json", "--reset"}, cli::Command::Reset, "", "", false, true},
      {{"--watch", "--box", "ABCDEF012345"}, cli::Command::Watch, "ABCDEF012345", "", false, false},
  };
  // The box is upper-cased, both '--box X' and '--box=X' are read, an image keeps its spaces and
  // has '..' resolved, and --json may come before the command.
  for (const auto& c : cases) {
    const CommandLineAnswer answer = Read(c.words);
    SCOPED_TRACE(c.words.front());
    EXPECT_FALSE(answer.startProgram);
    // ASSERT, so the dereferences below never touch an empty optional; the error text is shown if
    // it is empty.
    ASSERT_TRUE(answer.command.has_value()) << answer.err;
    EXPECT_EQ(answer.command->command, c.command);
    EXPECT_EQ(answer.command->box, c.box);
    EXPECT_EQ(answer.command->image, c.image);
    EXPECT_EQ(answer.command->wait, c.wait);
    EXPECT_EQ(answer.json, c.json);
  }
  // A relative image is taken from where the command was given.
  const CommandLineAnswer relative = Read({"--start", "--image", "card.img"});
  ASSERT_TRUE(relative.command.has_value());
  EXPECT_EQ(relative.command->image.front(), '/');
  // The last nine characters are exactly '/card.img', so the name is joined behind a separator
  // without the test depending on the folder it runs in.
  EXPECT_EQ(relative.command->image.substr(relative.command->image.size() - 9), "/card.img");

  // The history command keeps --since and --serial as given, the serial not normalized, and here
  // --history-db is allowed and lands in historyDb rather than in the request.
  const CommandLineAnswer history =
      Read({"--history", "--since", "2026-02-01", "--serial", "0x1234abcd", "--history-db", "/srv/history.sqlite"});
  ASSERT_TRUE(history.command.has_value()) << history.err;
  EXPECT_EQ(history.command->since, "2026-02-01");
  EXPECT_EQ(history.command->cardSerial, "0x1234abcd");
  EXPECT_EQ(history.historyDb, "/srv/history.sqlite");
}

// Each case is refused with status 2 and no request; the box needs exactly 12 hex digits, since
// must be a real day, and options go only with the command they belong to.
TEST(CommandLine, CommandsThatDoNotGoTogetherEndWithStatusTwo) {
  const struct {
    std::vector<std::string> words;
    const char* complaint;
  } cases[] = {
      {{"--start", "--stop"}, "cannot go together"},
      {{"--box", "00123456789A"}, "go with a command"},
      {{"--json"}, "go with a command"},
      {{"--status", "--box", "0012345678"}, "12 hex digits"},
      {{"--status", "--box", "00123456789G"}, "12 hex digits"},
      {{"--list", "--box", "00123456789A"}, "--list takes no --box"},
      {{"--stop", "--wait"}, "go with --start"},
      {{"--watch", "--image", "/a.img"}, "go with --start"},
      {{"--status", "--since", "2026-01-01"}, "go with --history"},
      {{"--history", "--since", "yesterday"}, "YYYY-MM-DD"},
      {{"--history", "--since", "2026-02-30"}, "YYYY-MM-DD"},
      {{"--status", "--history-db", "/a.sqlite"}, "goes with --history"},
      {{"--list", "--records-dir", "/srv"}, "for starting the program"},
      {{"--start", "--image", ""}, "needs a file"},
  };
  for (const auto& c : cases) {
    const CommandLineAnswer answer = Read(c.words);
    // The first and last words together, since several cases share a first word.
    SCOPED_TRACE(c.words.front() + " " + c.words.back());
    EXPECT_FALSE(answer.startProgram);
    EXPECT_FALSE(answer.command.has_value());
    EXPECT_EQ(answer.exitCode, 2);
    EXPECT_NE(answer.err.find(c.complaint), std::string::npos) << answer.err;
  }
  // The exit codes a script relies on are in the help.
  const std::string help = Read({"--help"}).out;
  // Each exit code is found by the start of its line in the help, so the code and its meaning must
  // stay together.
  for (const char* line : {"0  done, and every card", "1  the run ended with failed", "2  bad usage",
                           "3  the manager is not running", "4  no such box"})
    EXPECT_NE(help.find(line), std::string::npos) << line;
}

}  // namespace
}  // namespace nerivo
