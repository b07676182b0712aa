// The command line's client: sends one request to the running program over
// the instance socket and prints its answer (and a watch's events), as text
// or as the protocol's JSON lines. It never opens a window or a display.
// The run history is read here, straight from the history store, so that a
// slow database never holds up the running program's window.
#pragma once

#include <cstdio>
#include <string>

#include "app/cli/CommandProtocol.h"

namespace nerivo::cli {

struct ClientCall {
  Request request;
  bool json = false;
  std::string socketPath;    // the instance socket
  std::string historyDb;     // --history-db, for --history
  std::string configFolder;  // where history.conf names the history
};

// Returns the exit code (see Exit).
int RunClient(const ClientCall& call, std::FILE* out, std::FILE* err);

// An answer line as the text a person reads (without JSON).
std::string AnswerText(Command command, const std::string& line);

}  // namespace nerivo::cli
