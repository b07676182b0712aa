#include "sim/umockdev/UmockdevPreload.h"

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>

namespace nerivo::sim {
namespace {

constexpr const char* kRestartMarker = "NERIVO_UMOCKDEV_RESTARTED";

// AddressSanitizer insists on being the first library loaded; with the
// preload library in front of it, that check must be off.
void AllowPreloadBeforeSanitizer() {
  const char* current = std::getenv("ASAN_OPTIONS");
  std::string options = current ? current : "";
  if (options.find("verify_asan_link_order") != std::string::npos) return;
  if (!options.empty()) options += ':';
  options += "verify_asan_link_order=0";
  setenv("ASAN_OPTIONS", options.c_str(), 1);
}

}  // namespace

bool UmockdevPreloadLoaded() {
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line)) {
    if (line.find("libumockdev-preload") != std::string::npos) return true;
  }
  return false;
}

std::string PreloadListWithUmockdev(const char* current) {
  std::string list = kUmockdevPreload;
  if (current && *current) {
    if (std::strstr(current, "libumockdev-preload")) return current;
    list += ':';
    list += current;
  }
  return list;
}

void RestartUnderUmockdevPreload(char** argv) {
  if (std::getenv(kRestartMarker)) {
    unsetenv(kRestartMarker);  // children start afresh
    return;
  }
  if (UmockdevPreloadLoaded()) return;
  setenv(kRestartMarker, "1", 1);
  setenv("LD_PRELOAD", PreloadListWithUmockdev(std::getenv("LD_PRELOAD")).c_str(), 1);
  AllowPreloadBeforeSanitizer();
  execv("/proc/self/exe", argv);
  // Could not restart: carry on without the preload library.
}

}  // namespace nerivo::sim
