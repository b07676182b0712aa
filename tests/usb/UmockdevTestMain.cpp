// Test programs of the USB layer run under umockdev's preload library, so
// that libusb in this process sees the virtual boxes of the tests' bus. The
// program starts itself again with the library when it is not loaded yet.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>

#include "sim/umockdev/UmockdevPreload.h"

// The exit code ctest counts as skipped (SKIP_RETURN_CODE in CMakeLists.txt).
constexpr int kSkipped = 77;

int main(int argc, char** argv) {
  bool listing = false;  // the build lists the tests: nothing runs
  for (int i = 1; i < argc; ++i) listing = listing || std::strncmp(argv[i], "--gtest_list_tests", 18) == 0;
  if (!listing) {
    nerivo::sim::RestartUnderUmockdevPreload(argv);
    if (!nerivo::sim::UmockdevPreloadLoaded()) {
      std::printf(
          "USB tests skipped: umockdev's preload library (%s) could not be loaded; "
          "scripts/setup.sh installs it (Debian package umockdev)\n",
          nerivo::sim::kUmockdevPreload);
      return kSkipped;
    }
  }
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
