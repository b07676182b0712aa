// The program's command line: what it prints and how it ends, before any
// window or USB device exists.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/CommandLine.h"

namespace nerivo {
namespace {

CommandLineAnswer Read(std::vector<std::string> words) {
  words.insert(words.begin(), "/usr/bin/nerivo-manager");
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  return ReadCommandLine(static_cast<int>(words.size()), argv.data());
}

TEST(CommandLine, WithoutArgumentsTheProgramStarts) {
  const CommandLineAnswer answer = Read({});
  EXPECT_TRUE(answer.startProgram);
  EXPECT_EQ(answer.out, "");
  EXPECT_EQ(answer.err, "");
}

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
      EXPECT_NE(answer.out.find("--records-dir=DIR  "), std::string::npos) << answer.out;
      EXPECT_EQ(answer.out.find("<str>"), std::string::npos) << answer.out;
    } else {
      EXPECT_EQ(answer.out, "nerivo-manager " NERIVO_VERSION "\n");
    }
  }
}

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
  for (const auto& words : {std::vector<std::string>{"--records-dir"}, std::vector<std::string>{"--records-dir="}}) {
    const CommandLineAnswer answer = Read(words);
    EXPECT_FALSE(answer.startProgram);
    EXPECT_EQ(answer.exitCode, 2);
  }
}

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
  const CommandLineAnswer empty = Read({"--history-db="});
  EXPECT_FALSE(empty.startProgram);
  EXPECT_EQ(empty.exitCode, 2);
  EXPECT_NE(empty.err.find("--history-db needs"), std::string::npos) << empty.err;
  EXPECT_NE(Read({"--help"}).out.find("[--history-db DB]"), std::string::npos);
}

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

}  // namespace
}  // namespace nerivo
