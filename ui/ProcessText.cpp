/*
 * Turns the box's numbers into the texts of the process box and the information page. Each
 * function works alone on its arguments; SizeText builds on FormatCapacity, and every number goes
 * through Format, which cuts its output at 127 characters.
 */
#include "ui/ProcessText.h"

#include <cstdio>

namespace nerivo {

namespace {

template <typename... Args>
std::string Format(const char* format, Args... args) {
  char buffer[128];
  const int n = std::snprintf(buffer, sizeof buffer, format, args...);
  if (n < 0) return {};
  return std::string(buffer,
                     static_cast<std::size_t>(n) < sizeof buffer ? static_cast<std::size_t>(n) : sizeof buffer - 1);
}

}  // namespace

std::string FormatCapacity(int32_t sectors) {
  // 524/1024 approximates 512/1000 (kilobytes of 1,000 bytes) and
  // 2099/2^21 approximates 1/1000. Worked in 64 bits so that a negative
  // count from a confused box cannot overflow; every non-negative count
  // gives what 32-bit arithmetic gives.
  const int64_t n = sectors;
  int64_t k;
  // Past 512 sectors the count is shifted before the product so it stays within 32 bits: 1000
  // sectors give (31 × 524) >> 5 = 507 KB.
  if (n < 512) {
    k = (n * 524) >> 10;
  } else if (n < 50000000) {
    k = ((n >> 5) * 524) >> 5;
  } else {
    k = (n >> 10) * 524;
  }
  if (k <= 10000) return Format("%d KB", static_cast<int>(k));
  int64_t m;
  if (k < 50000000) {
    // Adding 32 and 16384 before the shifts rounds to the nearest: k = 20000 gives (313 × 2099 +
    // 16384) >> 15 = 20 MB.
    m = ((((k + 32) >> 6) * 2099) + 16384) >> 15;
  } else {
    m = ((((k + 1024) >> 11) * 2099) + 512) >> 10;
  }
  return Format("%d MB", static_cast<int>(m));
}

std::string ClockText(const ClockTime& t) {
  // Minutes and seconds are not looked at when the hours are unknown.
  if (t.hours < 0) return "--:--:--";
  return Format("%02d:%02d:%02d", t.hours, t.minutes, t.seconds);
}

std::string SizeText(const SizeProgress& size) {
  // A total already known is not shown until something is done.
  if (size.done <= 0) return "-- MB of -- MB";
  return FormatCapacity(size.done) + " of " + FormatCapacity(size.total);
}

std::string SpeedText(int32_t speed) {
  if (speed < 0) return "-- MB/s";
  // For example 12345 gives "12.3 MB/s".
  return Format("%d.%d MB/s", speed / 1000, (speed / 100) % 10);
}

std::string DeviceErrorLabel(const std::string& text) {
  if (text.empty()) return "Error";
  // The label is cut at 80 characters; the tool tip keeps the whole text.
  if (text.size() <= kErrorLabelLimit) return "Error: " + text;
  return "Error: " + text.substr(0, kErrorLabelLimit) + "...";
}

std::string DeviceErrorToolTip(const std::string& text) { return "Error: " + text; }

std::string ModuleVersionLine(int major, int minor, int kind, int error) {
  const char letter = kind != 0 ? 'm' : 's';
  // The sum is taken in 64 bits: a box may send any 32-bit values.
  const int64_t sum = static_cast<int64_t>(major) + minor;
  // An error is checked first: with a version whose parts do not add up to zero it reads as an
  // update, otherwise as "ERROR".
  if (error != 0 && sum != 0) return Format("%d.%d.%c UPDATE", major, minor, letter);
  if (error != 0) return "ERROR";
  if (major < 0) return "---";
  if (major == 0 && minor == 0) return "Repeater";
  return Format("%d.%d.%c", major, minor, letter);
}

std::string ModuleNameText(int module) {
  if (module == 0) return "Master Module:";
  return Format("Slave Module %d:", module);
}

}  // namespace nerivo
