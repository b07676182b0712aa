// The program's command line: --help, --version and --records-dir, read
// before the toolkit opens a display or the program touches USB. Anything
// else is refused.
#pragma once

#include <string>

namespace nerivo {

struct CommandLineAnswer {
  bool startProgram = true;   // false: print the texts and end with exitCode
  int exitCode = 0;           // 0 after --help or --version, 2 for a bad command line
  std::string out;            // for standard output
  std::string err;            // for standard error
  std::string recordsFolder;  // --records-dir: where run records go; empty for the default
  std::string historyDb;      // --history-db: an SQLite file or a PostgreSQL connection; empty for the default
};

// Reads argv with the toolkit's command-line parser. With no arguments the
// program starts as usual.
CommandLineAnswer ReadCommandLine(int argc, char** argv);

}  // namespace nerivo
