#include "link/FrameParser.h"

#include "link/Records.h"
#include "link/WireFormat.h"

namespace nerivo {

namespace {

// Bytes taken from the front of the buffer before it is compacted.
constexpr std::size_t kCompactThreshold = 64 * 1024;
// The largest payload of any frame the box sends: the whole system state. A
// header announcing more cannot begin a real frame.
constexpr std::size_t kLargestPayload = sizeof(SystemState);

// The types the box sends. Once the stream has lost its step, only a header
// of one of these (and of a possible length) is taken as a frame again.
bool KnownType(uint16_t type) {
  switch (type) {
    case MSG_PIPE_ERROR:
    case MSG_SETTINGS_REQUEST:
    case MSG_TEMPERATURE:
    case MSG_SETTINGS_SAVED:
    case MSG_DEVICE_LOG:
    case MSG_IGNORED_010F:
    case MSG_PROCESS_STATUS:
    case MSG_CARD_STATE:
    case MSG_MODULE_UPDATE:
    case MSG_SETTINGS:
    case MSG_TIME_TICK:
    case MSG_DATA_REQUEST:
    case MSG_IMAGE_SIZE_REQUEST:
    case MSG_SERIAL_NUMBER:
    case MSG_FLASH_ERASE:
    case MSG_FLASH_PROGRAM:
    case MSG_FLASH_DONE:
    case MSG_DEVICE_ERROR:
    case MSG_SYSTEM_STATE:
      return true;
    default:
      return false;
  }
}

}  // namespace

bool FrameParser::Next(Frame& frame, std::size_t& skipped) {
  skipped = 0;
  while (rx_.size() - read_ >= kFrameHeaderSize) {
    const uint8_t* bytes = rx_.data() + read_;
    if (bytes[0] == 0) {  // filler
      ++read_;
      if (skipped_ > 0) ++skipped_;
      continue;
    }
    const uint16_t type = ReadBE16(bytes);
    const std::size_t length = ReadBE16(bytes + 2);
    // Out of step: a header announcing more than any frame holds cannot
    // begin one, and once the step is lost only a known type is trusted
    // again. Skip a byte and look again.
    if (length > kLargestPayload || (skipped_ > 0 && !KnownType(type))) {
      ++read_;
      ++skipped_;
      continue;
    }
    skipped = skipped_;
    skipped_ = 0;
    if (rx_.size() - read_ < kFrameHeaderSize + length) return false;  // the rest comes with a later read
    frame = Frame{type, bytes, length};
    read_ += kFrameHeaderSize + length;
    return true;
  }
  return false;
}

void FrameParser::Compact() {
  if (read_ == rx_.size()) {
    rx_.clear();
    read_ = 0;
  } else if (read_ >= kCompactThreshold && read_ * 2 >= rx_.size()) {
    rx_.erase(rx_.begin(), rx_.begin() + static_cast<std::ptrdiff_t>(read_));
    read_ = 0;
  }
}

void FrameParser::Clear() {
  rx_.clear();
  read_ = 0;
  skipped_ = 0;
}

}  // namespace nerivo
