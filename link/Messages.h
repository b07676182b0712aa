// The box's messages as the main loop reads them: one type per message kind,
// decoded from its payload once, when the link queues it. Whoever reads a
// message reads these fields; only this file knows where they lie.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "link/WireFormat.h"

namespace nerivo {

// MSG_TEMPERATURE.
struct Temperature {
  int32_t celsius = 0;
};

// MSG_PROCESS_STATUS: the run's stage, elapsed time, speed and progress.
struct ProcessStatus {
  uint8_t previousCode = 0;  // byte 0 as sent (unsigned)
  uint8_t stateCode = 0;     // byte 1 as sent (unsigned)
  int previousState = 0;     // the same two codes, signed
  int state = 0;
  int hours = 0;  // elapsed; hours below 0: not known
  int minutes = 0;
  int seconds = 0;
  int mediaTesting = 0;  // non-zero while the media test runs, as sent
  int speedWhole = 0;    // MB/s, whole and tenths, signed as sent
  int speedTenths = 0;
  int32_t done = 0;  // 512-byte sectors
  int32_t total = 0;

  // The speed in thousandths of MB/s.
  int32_t SpeedThousandths() const { return (speedWhole * 10 + speedTenths) * 100; }
  // The elapsed time in seconds, -1 when not known.
  int64_t ElapsedSeconds() const {
    return hours < 0 ? -1 : static_cast<int64_t>(hours) * 3600 + minutes * 60 + seconds;
  }
};

// MSG_CARD_STATE: one card port changed its state.
struct CardChange {
  int module = 0;
  int port = 0;
  int previousState = 0;
  int state = 0;
};

// MSG_MODULE_UPDATE: one module's line.
struct ModuleUpdate {
  int32_t module = 0;
  int32_t error = 0;
  int32_t major = 0;
  int32_t minor = 0;
  int32_t kind = 0;
};

// MSG_TIME_TICK: the elapsed time, once a second.
struct TimeTick {
  int hours = 0;
  int minutes = 0;
  int seconds = 0;
};

// MSG_DATA_REQUEST: sectors, or bytes while the box takes firmware.
struct DataRequest {
  int32_t count = 0;
};

// MSG_SERIAL_NUMBER.
struct SerialNumber {
  std::array<uint8_t, 6> bytes{};
};

// MSG_FLASH_ERASE, MSG_FLASH_PROGRAM and MSG_FLASH_DONE: how far the box is
// with the module it flashes. `done` of `total` (0 of 0 for Done).
struct FlashReport {
  enum class Step { Erase, Program, Done } step = Step::Done;
  int done = 0;
  int total = 0;
};

// MSG_DEVICE_ERROR: the text up to its first zero byte.
struct DeviceError {
  std::string text;
};

// What the message says: nothing for the kinds read whole or not at all
// (settings, system state, the requests without payload), and for a payload
// too short for its kind.
using MessageBody = std::variant<std::monostate, Temperature, ProcessStatus, CardChange, ModuleUpdate, TimeTick,
                                 DataRequest, SerialNumber, FlashReport, DeviceError>;

// The body of a message of `type` with these payload bytes: nothing when
// there are fewer than MinimumPayload(type).
MessageBody DecodeMessage(uint32_t type, const uint8_t* payload, std::size_t length);

// One inbound message handed to the main loop.
struct LinkMessage {
  uint32_t type = 0;
  uint32_t length = 0;           // the frame's payload length
  std::vector<uint8_t> payload;  // a copy; MSG_DEVICE_ERROR has a zero byte appended
  MessageBody body;              // decoded from the payload by MakeLinkMessage

  // True when the body holds a value of the kind its type promises.
  bool Decoded() const { return !std::holds_alternative<std::monostate>(body); }
};

// A message as the link queues it: the payload copied (with a zero byte
// appended when asked) and decoded.
LinkMessage MakeLinkMessage(uint32_t type, const uint8_t* payload, std::size_t length, bool appendZero = false);
inline LinkMessage MakeLinkMessage(uint32_t type, const std::vector<uint8_t>& payload, bool appendZero = false) {
  return MakeLinkMessage(type, payload.data(), payload.size(), appendZero);
}

}  // namespace nerivo
