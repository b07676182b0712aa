// Test programs of the USB layer run under umockdev's preload library, so
// that libusb in this process sees the virtual boxes of the tests' bus. The
// program starts itself again with the library when it is not loaded yet.
#include <gtest/gtest.h>

#include "sim/umockdev/UmockdevPreload.h"

int main(int argc, char** argv) {
  nerivo::sim::RestartUnderUmockdevPreload(argv);
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
