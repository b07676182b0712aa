// Wire constants and the 10-byte command frame spoken with the duplicator.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace nerivo {

inline constexpr uint16_t kVendorId = 0x2852;
inline constexpr uint16_t kProductId = 0x0002;

// Endpoint addresses fixed by the box.
inline constexpr uint8_t kOutEndpointAddress = 0x02;      // raw data OUT
inline constexpr uint8_t kCommandEndpointAddress = 0x04;  // command frames OUT
inline constexpr uint8_t kInEndpointAddress = 0x86;       // inbound frame stream

// Command codes (host to box). The command type on the wire is 0x0100 + code.
inline constexpr uint8_t CMD_SAVE_SETTINGS = 0x00;
inline constexpr uint8_t CMD_SETTINGS_DATA = 0x01;
inline constexpr uint8_t CMD_PROGRAM_MODULE = 0x06;
inline constexpr uint8_t CMD_CANCEL_FIRMWARE = 0x07;
inline constexpr uint8_t CMD_OPEN_LINK = 0x0C;
inline constexpr uint8_t CMD_READ_REQUEST = 0x0D;
inline constexpr uint8_t CMD_CLOSE_LINK = 0x0E;
inline constexpr uint8_t CMD_START_STOP = 0x21;
inline constexpr uint8_t CMD_READ_SETTINGS = 0x24;
inline constexpr uint8_t CMD_IMAGE_SIZE = 0x31;
inline constexpr uint8_t CMD_GET_IDENTITY = 0x35;
inline constexpr uint8_t CMD_GET_SYSTEM_STATE = 0xFF;

// Message types (box to host).
inline constexpr uint16_t MSG_PIPE_ERROR = 0x0100;
inline constexpr uint16_t MSG_SETTINGS_REQUEST = 0x0101;
inline constexpr uint16_t MSG_TEMPERATURE = 0x0103;
inline constexpr uint16_t MSG_SETTINGS_SAVED = 0x0105;
inline constexpr uint16_t MSG_DEVICE_LOG = 0x010C;
inline constexpr uint16_t MSG_IGNORED_010F = 0x010F;  // box-internal, dropped unread
inline constexpr uint16_t MSG_PROCESS_STATUS = 0x0121;
inline constexpr uint16_t MSG_CARD_STATE = 0x0122;
inline constexpr uint16_t MSG_MODULE_UPDATE = 0x0123;
inline constexpr uint16_t MSG_SETTINGS = 0x0124;
inline constexpr uint16_t MSG_TIME_TICK = 0x0125;
inline constexpr uint16_t MSG_DATA_REQUEST = 0x0130;
inline constexpr uint16_t MSG_IMAGE_SIZE_REQUEST = 0x0131;
inline constexpr uint16_t MSG_SERIAL_NUMBER = 0x0136;
inline constexpr uint16_t MSG_FLASH_ERASE = 0x0141;
inline constexpr uint16_t MSG_FLASH_PROGRAM = 0x0142;
inline constexpr uint16_t MSG_FLASH_DONE = 0x0143;
inline constexpr uint16_t MSG_DEVICE_ERROR = 0x01EE;
inline constexpr uint16_t MSG_SYSTEM_STATE = 0x01FF;

inline constexpr std::size_t kCommandFrameSize = 10;
inline constexpr std::size_t kFrameHeaderSize = 4;
inline constexpr std::size_t kIdentityReplySize = 32;
inline constexpr std::size_t kMaxReadSize = 1024;

// The payload bytes a reader of each message type needs: the link drops a
// shorter frame with a debug line, and the decoder (link/Messages.h) gives no
// body for a shorter message, whoever queued it. 0 for the types read whole
// or not at all.
constexpr std::size_t MinimumPayload(uint32_t type) {
  switch (type) {
    case MSG_TEMPERATURE:
      return 4;
    case MSG_PROCESS_STATUS:
      return 16;
    case MSG_CARD_STATE:
      return 4;  // module, port, previous and current state
    case MSG_MODULE_UPDATE:
      return 24;
    case MSG_TIME_TICK:
      return 3;
    case MSG_DATA_REQUEST:
      return 4;
    case MSG_SERIAL_NUMBER:
      return 6;
    case MSG_FLASH_ERASE:
      return 2;
    case MSG_FLASH_PROGRAM:
      return 4;
    default:
      return 0;
  }
}

using CommandFrame = std::array<uint8_t, kCommandFrameSize>;

// The one frame of ten zero bytes sent before opening the link.
inline constexpr CommandFrame kNullFrame{};

// 0x01, code, first argument big-endian, second argument big-endian.
constexpr CommandFrame MakeCommandFrame(uint8_t code, int32_t first = 0, int32_t second = 0) {
  const auto a = static_cast<uint32_t>(first);
  const auto b = static_cast<uint32_t>(second);
  return CommandFrame{0x01,
                      code,
                      static_cast<uint8_t>(a >> 24),
                      static_cast<uint8_t>(a >> 16),
                      static_cast<uint8_t>(a >> 8),
                      static_cast<uint8_t>(a),
                      static_cast<uint8_t>(b >> 24),
                      static_cast<uint8_t>(b >> 16),
                      static_cast<uint8_t>(b >> 8),
                      static_cast<uint8_t>(b)};
}

// Big-endian helpers for frame headers and command arguments.
constexpr uint16_t ReadBE16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }
constexpr uint32_t ReadBE32(const uint8_t* p) {
  return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
         (static_cast<uint32_t>(p[2]) << 8) | static_cast<uint32_t>(p[3]);
}
constexpr void WriteBE16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
constexpr void WriteBE32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}
constexpr int32_t ReadLE32(const uint8_t* p) {
  return static_cast<int32_t>(static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
                              (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24));
}
constexpr void WriteLE32(uint8_t* p, int32_t value) {
  const auto v = static_cast<uint32_t>(value);
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
  p[2] = static_cast<uint8_t>(v >> 16);
  p[3] = static_cast<uint8_t>(v >> 24);
}

}  // namespace nerivo
