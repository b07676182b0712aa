// What the link does with each whole frame the box sent: the records it
// keeps, the messages it queues for the main loop, the box's texts in the
// device log, and what it answers by itself (the settings the box asks for).
#include <algorithm>
#include <cstring>
#include <variant>

#include "link/DuplicatorLink.h"
#include "link/LinkParts.h"
#include "link/OutsideText.h"

namespace nerivo {

using linkparts::AppendHexDump;

void DuplicatorLink::Queue(uint16_t type, const uint8_t* payload, std::size_t length, bool appendZero) {
  messages.push_back(MakeLinkMessage(type, payload, length, appendZero));
}

// A text of the box becomes one line of the device log. Zero bytes at its
// end are padding; a zero byte with more text after it would end the line
// early without a word, so the text is shown whole with it written "\x00".
// Boxes send some texts without a line end; the line then gets one, so the
// next entry does not run on after it. A text too long for a log line is cut
// before its line end, which is kept.
void DuplicatorLink::LogBoxText(const uint8_t* text, std::size_t length) {
  std::size_t used = length;
  while (used > 0 && text[used - 1] == 0) --used;
  std::string whole(reinterpret_cast<const char*>(text), used);
  if (whole.find('\0') != std::string::npos) whole = EscapeControlBytes(whole, true);
  const char* chars = whole.data();
  const std::size_t visible = whole.size();
  std::size_t body = visible;
  while (body > 0 && visible - body < 2 && (chars[body - 1] == '\n' || chars[body - 1] == '\r')) --body;
  const std::string end = body < visible ? std::string(chars + body, visible - body) : std::string("\r\n");
  std::string line(chars, std::min(body, kLogLineLimit - 1 - end.size()));
  line += end;
  deviceLog.push_back(std::move(line));
}

void DuplicatorLink::HandleEmptyFrame(uint16_t type) {
  switch (type) {
    case MSG_PIPE_ERROR:
      LogDebug("ERROR: USB Pipe Error\r\n");
      errorFlag = true;
      break;
    case MSG_SETTINGS_REQUEST:
      SendSettings();
      break;
    case MSG_SETTINGS_SAVED:
    case MSG_IMAGE_SIZE_REQUEST:
      Queue(type, nullptr, 0);
      break;
    default:
      break;
  }
}

void DuplicatorLink::HandleFrame(uint16_t type, const uint8_t* frame, std::size_t length) {
  const uint8_t* payload = frame + kFrameHeaderSize;
  // Frames handled here have a payload, so only the types whose readers need
  // more than one byte can fall short.
  if (length < MinimumPayload(type)) {
    LogDebug("Short payload dropped: type 0x%04x, %d bytes, %d needed\r\n", type, static_cast<int>(length),
             static_cast<int>(MinimumPayload(type)));
    return;
  }

  switch (type) {
    case MSG_TEMPERATURE:
    case MSG_MODULE_UPDATE:
    case MSG_TIME_TICK:
    case MSG_DATA_REQUEST:
    case MSG_SERIAL_NUMBER:
    case MSG_FLASH_ERASE:
    case MSG_FLASH_PROGRAM:
    case MSG_FLASH_DONE:
      Queue(type, payload, length);
      return;

    case MSG_DEVICE_LOG:
      LogBoxText(payload, length);
      return;

    case MSG_IGNORED_010F:
      return;

    case MSG_PROCESS_STATUS: {
      LinkMessage message = MakeLinkMessage(type, payload, length);
      const ProcessStatus& status = std::get<ProcessStatus>(message.body);
      sys.previousSystemState = static_cast<int8_t>(status.previousState);
      sys.systemState = static_cast<int8_t>(status.state);
      sys.mediaTesting = status.mediaTesting;
      if (status.state == kSystemStateIdle) errorFlag = false;
      messages.push_back(std::move(message));
      return;
    }

    case MSG_CARD_STATE:
      if (length == sizeof(CardState)) {
        CardState* card = CardAt(sys, payload[0], payload[1]);
        if (card != nullptr) {
          std::memcpy(card, payload, sizeof(CardState));
        } else {
          LogDebug("Card state for module %d port %d not stored: no such port\r\n", payload[0], payload[1]);
        }
      } else {
        LogDebug("Bad card state length\r\n");
        errorFlag = true;
      }
      Queue(type, payload, length);
      return;

    case MSG_SETTINGS:
      if (length == sizeof(DuplicationSettings)) {
        std::memcpy(&sys.settings, payload, sizeof(DuplicationSettings));
        AppendHexDump(debugLog, "Copied settings to sys.settings: \r\n", payload, length, true);
        LogDebug("Duplicate: %d\r\n", static_cast<int>(static_cast<int32_t>(sys.settings.duplicate)));
        LogDebug("Verify: %d\r\n", static_cast<int>(static_cast<int32_t>(sys.settings.verify)));
        LogDebug("Data Source: %d\r\n", static_cast<int>(static_cast<int32_t>(sys.settings.dataSource)));
        LogDebug("Pattern: %2X%02X\r\n", sys.settings.patternHigh, sys.settings.patternLow);
        RecomputeImageOffset();
      } else {
        LogDebug("Bad settings length\r\n");
        errorFlag = true;
      }
      LogDebug("Offset: %d\r\n", static_cast<int>(imageOffset));
      Queue(type, payload, length);
      return;

    case MSG_DEVICE_ERROR:
      Queue(type, payload, length, true);
      LogBoxText(payload, length);
      return;

    case MSG_SYSTEM_STATE:
      if (length == sizeof(SystemState)) {
        std::memcpy(&sys, payload, sizeof(SystemState));
      } else {
        LogDebug("Bad sys state length\r\n");
        errorFlag = true;
      }
      Queue(type, payload, length);
      return;

    default:
      LogDebug("USB Type Unknown: 0x%04x\r\n", type);
      AppendHexDump(debugLog, "", frame, std::min<std::size_t>(length + kFrameHeaderSize, 64), false);
      return;
  }
}

}  // namespace nerivo
