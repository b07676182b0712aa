/*
 * Formats printf-style log lines and collects them as Notes that are applied later, in order, to a
 * device log, a debug log and an error flag. It also writes hex dumps split into bounded entries,
 * narrows a UTF-16 product name, and assigns an opened device's endpoints to the out, command and
 * in roles by address. DiscoverEndpoints reports into the caller's Notes rather than into any log,
 * and it leaves the roles empty when one is missing.
 */
#include "link/LinkParts.h"

#include <algorithm>
#include <cstdio>

#include "link/LinkResults.h"
#include "link/OutsideText.h"

namespace nerivo::linkparts {

namespace {

// The limit counts narrowed characters, taken before EscapeControlBytes runs.
constexpr std::size_t kProductNameLimit = 255;
// Bytes of a hex dump per log entry, so an entry stays well inside the line limit.
constexpr std::size_t kDumpBytesPerEntry = 1024;

}  // namespace

std::string FormatLine(const char* format, va_list args) {
  char text[kLogLineLimit];
  // vsnprintf returns the length the whole text would have had, so a longer text is cut to the
  // buffer: a 6000-character result keeps 5119 bytes. The va_list is consumed here.
  const int written = std::vsnprintf(text, sizeof text, format, args);
  // A negative return is an encoding or format failure; it yields an empty line.
  if (written < 0) return {};
  return std::string(text, std::min<std::size_t>(static_cast<std::size_t>(written), sizeof text - 1));
}

void Notes::Debug(const char* format, ...) {
  va_list args;
  va_start(args, format);
  list.push_back({Note::Debug, FormatLine(format, args)});
  va_end(args);
}

void Notes::Event(const char* format, ...) {
  va_list args;
  va_start(args, format);
  list.push_back({Note::Event, FormatLine(format, args)});
  va_end(args);
}

// The notes are appended behind `other`'s, so their order across the handover is kept.
void Notes::MoveTo(Notes& other) {
  for (Note& note : list) other.list.push_back(std::move(note));
  list.clear();
}

void Notes::Apply(std::deque<std::string>& deviceLog, std::deque<std::string>& debugLog, bool& errorFlag) {
  for (Note& note : list) {
    switch (note.kind) {
      case Note::Debug:
        debugLog.push_back(std::move(note.text));
        break;
      case Note::Event:
        deviceLog.push_back(std::move(note.text));
        break;
      // Error notes take effect at their place in the list, so the last one wins: SetError then
      // ClearError leaves the flag false.
      case Note::SetError:
        errorFlag = true;
        break;
      case Note::ClearError:
        errorFlag = false;
        break;
    }
  }
  // The texts were moved out above, so the list is cleared rather than left holding empty strings.
  list.clear();
}

void AppendHexDump(std::deque<std::string>& log, const char* prefix, const uint8_t* bytes, std::size_t count,
                   bool upperCase) {
  // Each byte as "%02x " or "%02X ", without a printf call per byte: a dump
  // of the leftovers can run to thousands of bytes.
  const char* digits = upperCase ? "0123456789ABCDEF" : "0123456789abcdef";
  std::string entry = prefix;
  for (std::size_t done = 0;;) {
    // The dump is cut into entries of at most 1024 bytes. For 2500 bytes that gives entries of
    // 1024, 1024 and 452 bytes. Only the first entry carries the prefix, and only the last gets
    // "\r\n". With 0 bytes the loop ends at once, leaving the prefix and "\r\n".
    const std::size_t n = std::min(count - done, kDumpBytesPerEntry);
    const std::size_t start = entry.size();
    // The entry is grown once, and the three characters per byte are then written in place.
    entry.resize(start + 3 * n);
    char* out = entry.data() + start;
    for (const uint8_t* b = bytes + done; b != bytes + done + n; ++b) {
      *out++ = digits[*b >> 4];
      *out++ = digits[*b & 0x0F];
      *out++ = ' ';
    }
    done += n;
    if (done >= count) break;
    log.push_back(std::move(entry));
    // Entries after the first start empty, without the prefix.
    entry.clear();
  }
  entry += "\r\n";
  log.push_back(std::move(entry));
}

std::string NarrowProductName(const std::u16string& units) {
  std::string name;
  for (char16_t unit : units) {
    // Narrowing stops at the first zero unit or at 255 characters, whichever comes first.
    if (unit == 0 || name.size() >= kProductNameLimit) break;
    // Only the low byte of each unit is kept: U+00E9 becomes 0xE9, and U+4E2D becomes 0x2D.
    name.push_back(static_cast<char>(static_cast<uint8_t>(unit & 0xFF)));
  }
  // The name goes into log lines and the device choice: a box cannot break them.
  return EscapeControlBytes(name);
}

ConnectResult DiscoverEndpoints(UsbDevice& device, Roles& roles, std::string& name, Notes& notes) {
  // Cleared first, so no endpoint from an earlier device survives a failed discovery.
  roles = Roles{};
  const int count = device.EndpointCount();
  notes.Debug("Found %d endpoints\r\n", count);
  // Index 0 is never looked at.
  for (int i = 1; i < count; ++i) {
    UsbEndpoint* endpoint = device.Endpoint(i);
    if (endpoint == nullptr) continue;
    switch (endpoint->Address()) {
      case kOutEndpointAddress:
        // If two endpoints share an address, the later one takes the role.
        roles.out = endpoint;
        break;
      case kCommandEndpointAddress:
        roles.command = endpoint;
        break;
      case kInEndpointAddress:
        roles.in = endpoint;
        break;
      default:
        notes.Debug("Unexpected Endpoint at Address 0x%02x\r\n", endpoint->Address());
        break;
    }
  }
  // The name is read even when a role is missing, so the failure event can name the device.
  name = NarrowProductName(device.ProductName());

  // Roles are checked out, command, in, and only the first missing one is reported: with out and
  // in both missing the result is kOutEndpointMissing.
  ConnectResult missing = ConnectResult::kConnected;
  if (roles.out == nullptr) {
    notes.Debug("Out Endpoint Missing\r\n");
    missing = ConnectResult::kOutEndpointMissing;
  } else if (roles.command == nullptr) {
    notes.Debug("Command Endpoint Missing\r\n");
    missing = ConnectResult::kCommandEndpointMissing;
  } else if (roles.in == nullptr) {
    notes.Debug("In Endpoint Missing\r\n");
    missing = ConnectResult::kInEndpointMissing;
  }
  if (missing != ConnectResult::kConnected) {
    // The caller never gets a partial set of roles.
    roles = Roles{};
    notes.Error(true);
    notes.Event("Connection to %s failed\r\n", name.c_str());
  }
  return missing;
}

}  // namespace nerivo::linkparts
