/*
 * Decodes a payload into the variant body for its message type, and builds the queued LinkMessage
 * by copying the payload, optionally appending a zero byte, and decoding the copy. The check
 * against MinimumPayload comes first, so the decoders read fixed offsets without checks of their
 * own. Unknown types and short payloads yield std::monostate.
 */
#include "link/Messages.h"

#include <cstring>

namespace nerivo {

namespace {

// The byte is read as two's complement: 0xFF gives -1, and 0x80 gives -128.
int Signed(uint8_t byte) { return static_cast<int8_t>(byte); }

ProcessStatus DecodeProcessStatus(const uint8_t* p) {
  ProcessStatus s;
  // The first two bytes are kept both raw and signed: 0xFE gives code 254 and state -2.
  s.previousCode = p[0];
  s.stateCode = p[1];
  s.previousState = Signed(p[0]);
  s.state = Signed(p[1]);
  s.hours = Signed(p[2]);
  s.minutes = Signed(p[3]);
  s.seconds = Signed(p[4]);
  s.mediaTesting = p[5];
  s.speedWhole = Signed(p[6]);
  s.speedTenths = Signed(p[7]);
  s.done = ReadLE32(p + 8);
  s.total = ReadLE32(p + 12);
  return s;
}

}  // namespace

MessageBody DecodeMessage(uint32_t type, const uint8_t* p, std::size_t length) {
  if (length < MinimumPayload(type)) return {};
  switch (type) {
    case MSG_TEMPERATURE:
      return Temperature{ReadLE32(p)};
    case MSG_PROCESS_STATUS:
      return DecodeProcessStatus(p);
    case MSG_CARD_STATE:
      return CardChange{p[0], p[1], Signed(p[2]), Signed(p[3])};
    case MSG_MODULE_UPDATE:
      // The second value (valid) is not read: an update names a module in use.
      return ModuleUpdate{ReadLE32(p), ReadLE32(p + 8), ReadLE32(p + 12), ReadLE32(p + 16), ReadLE32(p + 20)};
    case MSG_TIME_TICK:
      return TimeTick{Signed(p[0]), Signed(p[1]), Signed(p[2])};
    case MSG_DATA_REQUEST:
      // The count is big-endian, like the flash program counts; the other multi-byte fields here
      // are little-endian.
      return DataRequest{static_cast<int32_t>(ReadBE32(p))};
    case MSG_SERIAL_NUMBER: {
      SerialNumber serial;
      std::memcpy(serial.bytes.data(), p, serial.bytes.size());
      return serial;
    }
    case MSG_FLASH_ERASE:
      return FlashReport{FlashReport::Step::Erase, p[0], p[1]};
    case MSG_FLASH_PROGRAM:
      return FlashReport{FlashReport::Step::Program, ReadBE16(p), ReadBE16(p + 2)};
    case MSG_FLASH_DONE:
      return FlashReport{FlashReport::Step::Done, 0, 0};
    case MSG_DEVICE_ERROR: {
      // The text ends at its first zero byte or at the end of the payload.
      if (length == 0) return DeviceError{};
      const char* text = reinterpret_cast<const char*>(p);
      // strnlen bounds the scan to the payload, so a text without a zero byte ends at the
      // payload's end.
      return DeviceError{std::string(text, strnlen(text, length))};
    }
    default:
      return {};
  }
}

LinkMessage MakeLinkMessage(uint32_t type, const uint8_t* payload, std::size_t length, bool appendZero) {
  LinkMessage message;
  message.type = type;
  message.length = static_cast<uint32_t>(length);
  message.payload.reserve(length + (appendZero ? 1 : 0));
  // Only a non-empty payload is read, so a null pointer with length 0 is never touched.
  if (length > 0) message.payload.assign(payload, payload + length);
  if (appendZero) message.payload.push_back(0);
  // length keeps the frame's count, but the decoder sees the copy. A 10-byte device error with
  // appendZero has length 10, and it is decoded from 11 bytes that end in a zero.
  message.body = DecodeMessage(type, message.payload.data(), message.payload.size());
  return message;
}

}  // namespace nerivo
