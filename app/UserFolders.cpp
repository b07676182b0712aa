/*
 * Builds the user's folders from the XDG variables, falling back to the home folder taken from
 * HOME or, failing that, the password database. A value that does not start with '/' is passed
 * over, and an empty result means no folder is known, which Below carries through instead of
 * making a relative path.
 */
#include "app/UserFolders.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

namespace nerivo {

namespace {

std::string HomeFolder() {
  const char* home = std::getenv("HOME");
  if (home != nullptr && home[0] == '/') return home;
  passwd entry{};
  passwd* found = nullptr;
  // 16 KiB for the entry's strings; if that is too small the lookup fails and the home is unknown.
  std::vector<char> buffer(16384);
  if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
      found->pw_dir != nullptr && found->pw_dir[0] == '/') {
    return found->pw_dir;
  }
  return {};
}

std::string Below(const std::string& folder, const char* rest) { return folder.empty() ? folder : folder + rest; }

}  // namespace

std::string XdgFolder(const char* variable, const char* fallback) {
  const char* value = std::getenv(variable);
  if (value != nullptr && value[0] == '/') return value;
  const std::string home = HomeFolder();
  if (home.empty()) return {};
  return home + "/" + fallback;
}

std::string DefaultRecordsFolder() { return Below(XdgFolder("XDG_DATA_HOME", ".local/share"), "/nerivo-manager/runs"); }

std::string DefaultSpoolFolder() {
  return Below(XdgFolder("XDG_DATA_HOME", ".local/share"), "/nerivo-manager/pending-runs");
}

std::string DefaultDeviceLogFolder() { return Below(XdgFolder("XDG_STATE_HOME", ".local/state"), "/nerivo-manager"); }

}  // namespace nerivo
