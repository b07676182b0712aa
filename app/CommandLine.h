// The program's command line: --help, --version, --records-dir and
// --history-db, read before the toolkit opens a display or the program
// touches USB; and the commands (--list, --status, --start, ...) that ask the
// running program over its socket, as app/cli/CommandClient.h sends them.
// Anything else is refused.
#pragma once

#include <optional>
#include <string>

#include "app/cli/CommandProtocol.h"

namespace nerivo {

struct CommandLineAnswer {
  bool startProgram = true;   // false: print the texts and end with exitCode
  int exitCode = 0;           // 0 after --help or --version, 2 for a bad command line
  std::string out;            // for standard output
  std::string err;            // for standard error
  std::string recordsFolder;  // --records-dir: where run records go; empty for the default
  std::string historyDb;      // --history-db: an SQLite file or a PostgreSQL connection; empty for the default
  // A command for the running program: the client runs instead of the
  // program (startProgram false, exitCode not yet known).
  std::optional<cli::Request> command;
  bool json = false;  // --json
};

// Reads argv with the toolkit's command-line parser. With no arguments the
// program starts as usual.
CommandLineAnswer ReadCommandLine(int argc, char** argv);

}  // namespace nerivo
