// The folders the program keeps the user's files in, after the XDG base
// directories: run records under the data home, the device log under the
// state home.
#pragma once

#include <string>

namespace nerivo {

// $variable when it holds an absolute path, else the home folder followed by
// `fallback` (".local/share"); empty when no home folder is known either.
std::string XdgFolder(const char* variable, const char* fallback);

// $XDG_DATA_HOME/nerivo-manager/runs, by default ~/.local/share/nerivo-manager/runs.
std::string DefaultRecordsFolder();
// $XDG_DATA_HOME/nerivo-manager/pending-runs: run records not yet written
// to the records folder.
std::string DefaultSpoolFolder();
// $XDG_STATE_HOME/nerivo-manager, by default ~/.local/state/nerivo-manager.
std::string DefaultDeviceLogFolder();

}  // namespace nerivo
