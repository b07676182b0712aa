/*
 * Reads and names the box records. It gives range-checked access to card and module entries of a
 * SystemState, names for state and spec-version codes, and the conversion of custom-size units. It
 * also forms the image offset and reads fixed-width text fields.
 */
#include "link/Records.h"

#include <cstdio>
#include <cstring>

namespace nerivo {

CardState* CardAt(SystemState& sys, int module, int port) {
  if (module < 0 || module >= kModuleCount || port < 0 || port >= kPortsPerModule) return nullptr;
  // Cards are stored by module, then by port. For example, module 2, port 3 is element 15.
  return &sys.cards[module * kPortsPerModule + port];
}

const CardState* CardAt(const SystemState& sys, int module, int port) {
  // The const overload reuses the mutable one. That overload only forms an address and writes
  // nothing.
  return CardAt(const_cast<SystemState&>(sys), module, port);
}

const ModuleInfo* ModuleAt(const SystemState& sys, int module) {
  if (module < 0 || module >= kModuleCount) return nullptr;
  return &sys.modules[module];
}

const char* CardStateName(int code) {
  switch (code) {
    case 0:
      return "UNDEFINED";
    case 1:
      return "INIT";
    case 2:
      return "NONE";
    case 3:
      return "IDLE";
    case 4:
      return "COPY";
    case 5:
      return "VERIFY";
    case 6:
      return "COMPLETE";
    case 7:
      return "PAUSE";
    case -1:
      return "INIT_w_ERROR";
    case -2:
      return "NONE_w_ERROR";
    case -3:
      return "IDLE_w_ERROR";
    case -4:
      return "COPY_w_ERROR";
    case -5:
      return "VERIFY_w_ERROR";
    case -6:
      return "COMPLETE_w_ERROR";
    case -7:
      return "PAUSE_w_ERROR";
    default:
      // This covers codes outside -7..7, such as kCardFault (-99).
      return "UNKNOWN_ERROR";
  }
}

std::string SpecVersionText(uint8_t code) {
  switch (code) {
    case 0:
      return "1.0";
    case 1:
      return "1.1";
    case 2:
      return "2.0";
    case 3:
      return "3.01";
    default: {
      char text[32];
      std::snprintf(text, sizeof text, "Unknown (0x%02x)", code);
      return text;
    }
  }
}

int32_t CustomUnitSectors(uint8_t unit) {
  switch (unit) {
    case 0:
      return 1;
    case 1:
      return 2;
    case 2:
      return 1953;
    case 3:
      return 1953125;
    default:
      return 1;
  }
}

int64_t ImageOffsetSectors(const DuplicationSettings& settings) {
  // Without custom size, the offset is 0 whatever customOffsetValue holds.
  if (settings.customSize == 0) return 0;
  // The box forms the product in 32 bits; wrap the same way, without overflow.
  const uint32_t product = static_cast<uint32_t>(static_cast<int32_t>(settings.customOffsetValue)) *
                           static_cast<uint32_t>(CustomUnitSectors(settings.customUnit));
  // For example, an offset of 3000 in unit 3 (1953125 sectors) is 5,859,375,000. It wraps to
  // 1,564,407,704.
  return static_cast<int64_t>(static_cast<int32_t>(product));
}

std::string ModuleVersionText(const ModuleInfo& module) {
  if (static_cast<int32_t>(module.fwMajor) < 0) return "---";
  char text[48];
  // Forty-eight bytes fit two full int values, the dots, the kind letter and the terminator.
  std::snprintf(text, sizeof text, "%d.%d.%c", static_cast<int>(static_cast<int32_t>(module.fwMajor)),
                static_cast<int>(static_cast<int32_t>(module.fwMinor)),
                static_cast<int32_t>(module.fwKind) != 0 ? 'm' : 's');
  return text;
}

std::string FieldText(const char* field, std::size_t width) {
  // memchr searches only within width, so a field with no zero gives all width bytes. An example
  // is the unterminated productName.
  const void* end = std::memchr(field, 0, width);
  const std::size_t length = end ? static_cast<std::size_t>(static_cast<const char*>(end) - field) : width;
  return std::string(field, length);
}

}  // namespace nerivo
