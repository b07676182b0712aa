// The nerivo-manager program.
#include <wx/log.h>

#include <cstdio>

#include "app/CommandLine.h"
#include "app/DesktopIntegration.h"
#include "app/InstanceChannel.h"
#include "app/NerivoManager.h"
#include "app/UserConfig.h"
#include "app/cli/CommandClient.h"

wxIMPLEMENT_APP_NO_MAIN(NerivoManager);

int main(int argc, char** argv) {
  wxDisableAsserts();
  // --help and --version answer before any display or USB device is opened.
  const nerivo::CommandLineAnswer answer = nerivo::ReadCommandLine(argc, argv);
  // A command for the running program: asked over its socket, no window.
  if (answer.command) {
    nerivo::cli::ClientCall call;
    call.request = *answer.command;
    call.json = answer.json;
    call.socketPath = nerivo::DefaultInstanceSocket();
    call.historyDb = answer.historyDb;
    call.configFolder = nerivo::DefaultConfigFolder();
    return nerivo::cli::RunClient(call, stdout, stderr);
  }
  if (!answer.startProgram) {
    std::fputs(answer.out.c_str(), stdout);
    std::fputs(answer.err.c_str(), stderr);
    return answer.exitCode;
  }
  NerivoManager::requestedRecordsFolder = answer.recordsFolder;
  NerivoManager::requestedHistoryDb = answer.historyDb;
  wxLog::SetLogLevel(wxLOG_Info);
  const int code = wxEntry(argc, argv);
  // A second start that brought the running window forward did what it was
  // asked to do.
  return nerivo::DesktopIntegration::RaisedAnother() ? 0 : code;
}
