// What the parts of the link share among themselves (not for its users): the
// endpoint roles, the notes that a thread of the link writes for the caller's
// logs, and small transfer helpers.
#pragma once

#include <chrono>
#include <cstdarg>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "link/LinkResults.h"
#include "link/UsbDevice.h"
#include "link/WireFormat.h"

namespace nerivo::linkparts {

using std::chrono::milliseconds;

// SendFrame and the command sender: leave the endpoint's time-out as it is.
inline constexpr uint32_t kKeepTimeout = 0;
inline constexpr uint32_t kOutTimeout = 5000;

// How long the caller's thread waits for a job of a worker: as long as each
// step (a transfer, an open) ends within kStepWait, and a limit in all. A box
// that answers at once is waited for; a transfer that waits on a silent box
// is not.
inline constexpr auto kStepWait = milliseconds(30);

// The three endpoint roles: empty, or endpoints of the open device.
struct Roles {
  UsbEndpoint* out = nullptr;
  UsbEndpoint* command = nullptr;
  UsbEndpoint* in = nullptr;
};

// printf-style into at most kLogLineLimit bytes (longer text is cut).
std::string FormatLine(const char* format, va_list args);

// A log line or a change of errorFlag, written where the logs cannot be
// touched (on a worker thread, or before the caller decides), applied later
// on the caller's thread in order.
struct Note {
  enum Kind { Debug, Event, SetError, ClearError } kind;
  std::string text;
};

class Notes {
 public:
  void Debug(const char* format, ...) __attribute__((format(printf, 2, 3)));
  void Event(const char* format, ...) __attribute__((format(printf, 2, 3)));
  void Error(bool set) { list.push_back({set ? Note::SetError : Note::ClearError, {}}); }
  void MoveTo(Notes& other);
  // Into the logs and the error flag, in order; the notes are then empty.
  void Apply(std::deque<std::string>& deviceLog, std::deque<std::string>& debugLog, bool& errorFlag);
  std::vector<Note> list;
};

// Moves `length` bytes through an endpoint role; an empty role moves nothing
// and counts as a failed transfer.
inline bool Transfer(UsbEndpoint* endpoint, uint8_t* buffer, int32_t& length) {
  if (endpoint == nullptr) {
    length = 0;
    return false;
  }
  return endpoint->Transfer(buffer, length);
}

inline void SetTimeout(UsbEndpoint* endpoint, uint32_t timeout) {
  if (endpoint != nullptr) endpoint->SetTimeout(timeout);
}

inline bool SendFrame(UsbEndpoint* endpoint, const CommandFrame& frame) {
  CommandFrame bytes = frame;
  int32_t length = static_cast<int32_t>(bytes.size());
  return Transfer(endpoint, bytes.data(), length);
}

// One log entry (or more for long dumps): prefix, each byte as "%02x " (or
// "%02X " in upper case), "\r\n".
void AppendHexDump(std::deque<std::string>& log, const char* prefix, const uint8_t* bytes, std::size_t count,
                   bool upperCase);

// The product string, narrowed to at most 255 characters, its control
// characters then written as escapes.
std::string NarrowProductName(const std::u16string& units);

// Endpoint discovery, for a connection and for the identity query alike.
// Returns ConnectResult::kConnected, or the missing out, command or in endpoint's result;
// on a missing one the caller closes the device.
ConnectResult DiscoverEndpoints(UsbDevice& device, Roles& roles, std::string& name, Notes& notes);

}  // namespace nerivo::linkparts
