// Shared by the GUI test programs (see gui_test_main.cpp).
#pragma once

#include <utility>

extern bool gToolkitAssertsFail;

// Runs `build` with the toolkit's assertions not counted as failures.
template <typename Build>
auto BuildQuietly(Build&& build) {
  gToolkitAssertsFail = false;
  auto built = std::forward<Build>(build)();
  gToolkitAssertsFail = true;
  return built;
}
