// Running a program under umockdev's preload library, which routes its
// /sys, /dev and usbdevfs ioctls into a test bed.
#pragma once

#include <string>

namespace nerivo::sim {

inline constexpr const char* kUmockdevPreload = "libumockdev-preload.so.0";

// True when the preload library is loaded into this process.
bool UmockdevPreloadLoaded();

// Starts the running program again (same arguments) with the preload library
// in LD_PRELOAD, unless it is loaded already or this start is such a restart.
// Returns only when it did not restart.
void RestartUnderUmockdevPreload(char** argv);

// LD_PRELOAD for a child: the preload library first, then `current` if any.
std::string PreloadListWithUmockdev(const char* current);

}  // namespace nerivo::sim
