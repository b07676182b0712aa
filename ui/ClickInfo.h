// Operator actions queued by the window for the main loop: byte 0 is the
// click code, the further bytes its arguments (multi-byte ones big-endian).
#pragma once

#include <cstdint>
#include <initializer_list>
#include <vector>

namespace nerivo {

using ClickInfo = std::vector<uint8_t>;

enum ClickCode : uint8_t {
  CLICK_CONNECT = 1,
  CLICK_START_STOP = 2,
  CLICK_CARD_INFO = 3,
  CLICK_UPGRADE_MOTHERBOARD = 4,
  CLICK_UPGRADE_MASTER = 5,
  CLICK_UPGRADE_SLAVES = 6,
  CLICK_DATA_SOURCE = 8,
  CLICK_SAVE_SETTINGS = 9,
  CLICK_READ_SETTINGS = 10,
  CLICK_PATTERN = 11,
  CLICK_OPERATION_MODE = 12,
  CLICK_COPY_INFO = 13,
  CLICK_MICRO_SD_MODE = 14,
  CLICK_SLAVE_SIZE_RULE = 15,
  CLICK_MASTER_SIZE_RULE = 16,
  CLICK_CUSTOM_SIZE = 17,
  CLICK_CUSTOM_SIZE_VALUE = 18,
  CLICK_CUSTOM_UNIT = 19,
  CLICK_CUSTOM_OFFSET = 20,
  CLICK_MEDIA_TEST = 21,
  CLICK_MEDIA_TEST_SIZE = 22,
  CLICK_RECOVERY_ATTEMPTS = 24,
  CLICK_ALLOWED_RECOVERIES = 25,
};

// The third byte of a CLICK_START_STOP record sent by the keyboard's Stop
// (F5 while a run goes): the run stops only once the operator has said so.
inline constexpr uint8_t kStopByKey = 1;

// A record of the code and one-byte values; each value is cut to its low byte.
inline ClickInfo MakeClick(ClickCode code, std::initializer_list<int> bytes) {
  ClickInfo click{static_cast<uint8_t>(code)};
  for (const int b : bytes) click.push_back(static_cast<uint8_t>(b));
  return click;
}

// A record of the code and one 32-bit value, most significant byte first.
inline ClickInfo MakeClick32(ClickCode code, uint32_t value) {
  return ClickInfo{static_cast<uint8_t>(code), static_cast<uint8_t>(value >> 24), static_cast<uint8_t>(value >> 16),
                   static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value)};
}

inline bool IsStopByKey(const ClickInfo& click) {
  return click.size() >= 3 && click[0] == CLICK_START_STOP && click[2] == kStopByKey;
}

}  // namespace nerivo
