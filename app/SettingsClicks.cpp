/*
 * Knows the byte length of each click record and, for the settings codes, writes the click's value
 * into the settings being edited. ApplySettingsClick checks the code, then the length, before it
 * reads any byte past the code.
 */
#include "app/SettingsClicks.h"

#include <cstdio>

#include "link/WireFormat.h"

namespace nerivo {

// The code byte is counted: 2 carries one value byte, 3 carries two, and 5 carries a four-byte
// big-endian value.
std::size_t ClickRecordSize(uint8_t code) {
  switch (code) {
    case CLICK_CONNECT:
    case CLICK_START_STOP:
    case CLICK_UPGRADE_MOTHERBOARD:
    case CLICK_UPGRADE_MASTER:
    case CLICK_UPGRADE_SLAVES:
    case CLICK_DATA_SOURCE:
    case CLICK_SAVE_SETTINGS:
    case CLICK_READ_SETTINGS:
    case CLICK_OPERATION_MODE:
    case CLICK_COPY_INFO:
    case CLICK_MICRO_SD_MODE:
    case CLICK_SLAVE_SIZE_RULE:
    case CLICK_MASTER_SIZE_RULE:
    case CLICK_CUSTOM_SIZE:
    case CLICK_CUSTOM_UNIT:
    case CLICK_MEDIA_TEST:
    case CLICK_RECOVERY_ATTEMPTS:
      return 2;
    case CLICK_CARD_INFO:
    case CLICK_PATTERN:
    case CLICK_ALLOWED_RECOVERIES:
      return 3;
    case CLICK_CUSTOM_SIZE_VALUE:
    case CLICK_CUSTOM_OFFSET:
    case CLICK_MEDIA_TEST_SIZE:
      return 5;
    default:
      return 0;
  }
}

namespace {

bool IsSettingsClick(uint8_t code) {
  switch (code) {
    case CLICK_DATA_SOURCE:
    case CLICK_PATTERN:
    case CLICK_OPERATION_MODE:
    case CLICK_MICRO_SD_MODE:
    case CLICK_SLAVE_SIZE_RULE:
    case CLICK_MASTER_SIZE_RULE:
    case CLICK_CUSTOM_SIZE:
    case CLICK_CUSTOM_SIZE_VALUE:
    case CLICK_CUSTOM_UNIT:
    case CLICK_CUSTOM_OFFSET:
    case CLICK_MEDIA_TEST:
    case CLICK_MEDIA_TEST_SIZE:
    case CLICK_RECOVERY_ATTEMPTS:
    case CLICK_ALLOWED_RECOVERIES:
      return true;
    default:
      return false;
  }
}

void Append(std::string& log, const char* format, auto... values) {
  char buffer[128];
  // snprintf cuts a line longer than 127 characters and always ends the text.
  std::snprintf(buffer, sizeof buffer, format, values...);
  log += buffer;
}

}  // namespace

SettingsClickResult ApplySettingsClick(DuplicationSettings& s, const ClickInfo& c, std::string& log) {
  // Codes outside the settings set, including others ClickRecordSize knows, go back unchanged for
  // the caller.
  if (c.empty() || !IsSettingsClick(c[0])) return SettingsClickResult::NotASettingsClick;
  // This check makes sure c[1] through c[4] exist for every be32 call below.
  if (c.size() < ClickRecordSize(c[0])) {
    Append(log, "Click Info %d too short (%d)\r\n", static_cast<int>(c[0]), static_cast<int>(c.size()));
    return SettingsClickResult::TooShort;
  }
  const auto be32 = [&c] { return static_cast<int32_t>(ReadBE32(&c[1])); };
  switch (c[0]) {
    case CLICK_DATA_SOURCE:
      s.dataSource = c[1];
      break;
    case CLICK_PATTERN:
      s.patternHigh = c[1];
      s.patternLow = c[2];
      break;
    case CLICK_OPERATION_MODE:
      // Bit 0 sets duplicate and bit 1 sets verify: 3 sets both, 2 sets only verify.
      s.duplicate = c[1] & 1;
      s.verify = (c[1] >> 1) & 1;
      break;
    case CLICK_MICRO_SD_MODE:
      s.microSdMode = c[1] & 1;
      break;
    case CLICK_SLAVE_SIZE_RULE:
      // Only the low four bits are kept: 0x13 gives 3.
      s.slaveSizeRule = c[1] & 0x0F;
      break;
    case CLICK_MASTER_SIZE_RULE:
      s.masterSizeRule = c[1] & 0x0F;
      break;
    case CLICK_CUSTOM_SIZE:
      s.customSize = c[1];
      break;
    case CLICK_CUSTOM_SIZE_VALUE:
      s.customSizeValue = be32();
      break;
    case CLICK_CUSTOM_UNIT:
      Append(log, "Got 19: %d\r\n", static_cast<int>(c[1]));
      s.customUnit = c[1];
      break;
    case CLICK_CUSTOM_OFFSET:
      Append(log, "Got 20: %d %d %d %d\r\n", static_cast<int>(c[1]), static_cast<int>(c[2]), static_cast<int>(c[3]),
             static_cast<int>(c[4]));
      s.customOffsetValue = be32();
      break;
    case CLICK_MEDIA_TEST:
      s.mediaTest = c[1];
      break;
    case CLICK_MEDIA_TEST_SIZE:
      s.mediaTestThousandths = be32();
      break;
    case CLICK_RECOVERY_ATTEMPTS:
      s.recoveryAttempts = c[1];
      break;
    case CLICK_ALLOWED_RECOVERIES:
      // Two bytes, high first: 1 and 44 give 300.
      s.allowedRecoveries = c[1] * 256 + c[2];
      break;
    default:
      break;
  }
  return SettingsClickResult::Applied;
}

}  // namespace nerivo
