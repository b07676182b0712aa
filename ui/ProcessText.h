// Texts of the process box and the card sizes, without any window.
#pragma once

#include <cstdint>
#include <string>

namespace nerivo {

// Hours below 0: not known.
struct ClockTime {
  int32_t hours = -1;
  int32_t minutes = 0;
  int32_t seconds = 0;
  bool operator==(const ClockTime&) const = default;
};
inline constexpr ClockTime kUnknownTime{-1, -1, -1};

// Sectors of 512 bytes.
struct SizeProgress {
  int32_t done = 0;
  int32_t total = 0;
};

// A sector count as "%d KB" up to 10,000 KB, else "%d MB" (decimal units).
std::string FormatCapacity(int32_t sectors);

// "%02d:%02d:%02d", or "--:--:--" when not known.
std::string ClockText(const ClockTime& time);
// "<done> of <total>", or "-- MB of -- MB" before anything is done.
std::string SizeText(const SizeProgress& size);
// Thousandths of MB/s as "%d.%d MB/s" (truncated), "-- MB/s" below 0.
std::string SpeedText(int32_t thousandths);

// The device error line and its tool tip.
inline constexpr std::size_t kErrorLabelLimit = 80;
std::string DeviceErrorLabel(const std::string& text);
std::string DeviceErrorToolTip(const std::string& text);

// A module's firmware line on the information page.
std::string ModuleVersionLine(int fwMajor, int fwMinor, int fwKind, int moduleError);
// "Master Module:" or "Slave Module %d:".
std::string ModuleNameText(int module);

}  // namespace nerivo
