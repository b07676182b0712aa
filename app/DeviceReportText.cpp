/*
 * Builds the clipboard report from a SystemState: model, serial as hex, duplication count,
 * motherboard firmware, then one line per module slot. The model and firmware text fields are
 * escaped so that control bytes from the box cannot break the report's CR LF lines.
 */
#include "app/DeviceReportText.h"

#include <cstdio>

#include "link/OutsideText.h"

namespace nerivo {

std::string ReportVersionText(const ModuleInfo& module) {
  const int32_t major = module.fwMajor;
  const int32_t minor = module.fwMinor;
  // Any nonzero firmware kind prints as 'm', zero as 's'.
  const char kind = static_cast<int32_t>(module.fwKind) != 0 ? 'm' : 's';
  // The sum as the box's numbers add up, without an overflow of 32 bits.
  const bool versioned = static_cast<int64_t>(major) + minor != 0;
  char text[48];
  if (static_cast<int32_t>(module.moduleError) != 0) {
    if (!versioned) return "ERROR";
    std::snprintf(text, sizeof text, "%d.%d.%c UPDATE", major, minor, kind);
    return text;
  }
  // A healthy module is called a repeater only when both numbers are zero, unlike the sum test
  // used for modules in error.
  if (major == 0 && minor == 0) return "Repeater";
  std::snprintf(text, sizeof text, "%d.%d.%c", major, minor, kind);
  return text;
}

std::string DeviceReportText(const SystemState& sys) {
  std::string text = "SD Duplicator System Information:\r\n";
  text += "Model: " + EscapeControlBytes(FieldText(sys.model)) + "\r\n";
  text += "Serial Number: ";
  // Each serial byte becomes two lower-case hex digits, with no separators.
  for (const uint8_t byte : sys.serialNumber) {
    char digits[3];
    std::snprintf(digits, sizeof digits, "%02x", byte);
    text += digits;
  }
  text += "\r\n";
  text += "Duplication Count: " + std::to_string(static_cast<int32_t>(sys.duplicationCount)) + "\r\n";
  text += "Motherboard Firmware: " + EscapeControlBytes(FieldText(sys.motherboardFirmware)) + "\r\n";
  for (int j = 0; j < kModuleCount; ++j) {
    text += "Module " + std::to_string(j) + " Firmware: " + ReportVersionText(sys.modules[j]) + "\r\n";
  }
  return text;
}

}  // namespace nerivo
