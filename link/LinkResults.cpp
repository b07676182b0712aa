/*
 * Maps each link result to the number and the short text that logs and tests show, and streams
 * each result as that text. A value outside the enumerators falls through the switches to -1 or to
 * an "unknown" text.
 */
#include "link/LinkResults.h"

#include <ostream>

namespace nerivo {

int32_t ResultCode(ConnectResult result) {
  switch (result) {
    case ConnectResult::kConnected:
      return 1;
    case ConnectResult::kOpenFailed:
      return 0;
    case ConnectResult::kOutEndpointMissing:
      return -2;
    case ConnectResult::kCommandEndpointMissing:
      return -3;
    case ConnectResult::kInEndpointMissing:
      return -4;
  }
  // Reached only by a value that is not one of the enumerators, such as one made by a cast. No
  // named result returns -1.
  return -1;
}

const char* ResultText(ConnectResult result) {
  switch (result) {
    case ConnectResult::kConnected:
      return "connected";
    case ConnectResult::kOpenFailed:
      return "the device could not be opened";
    case ConnectResult::kOutEndpointMissing:
      return "no data endpoint";
    case ConnectResult::kCommandEndpointMissing:
      return "no command endpoint";
    case ConnectResult::kInEndpointMissing:
      return "no endpoint to read from";
  }
  return "unknown connect result";
}

const char* ResultText(SendResult result) {
  switch (result) {
    case SendResult::kDone:
      return "sent";
    case SendResult::kFailed:
      return "not taken by the box";
    case SendResult::kNotConnected:
      return "not connected";
  }
  return "unknown send result";
}

std::string ResultText(const ImageResult& result) {
  switch (result.Status()) {
    case ImageStatus::kBytes:
      // Count is written in decimal: Bytes(4096) gives "4096 bytes".
      return std::to_string(result.Count()) + " bytes";
    case ImageStatus::kEnded:
      return "image ended";
    case ImageStatus::kFailed:
      return "image failed";
  }
  return "unknown image result";
}

// The stream operators write ResultText, so test output reads the same as the logs.
std::ostream& operator<<(std::ostream& out, ConnectResult result) { return out << ResultText(result); }
std::ostream& operator<<(std::ostream& out, SendResult result) { return out << ResultText(result); }
std::ostream& operator<<(std::ostream& out, const ImageResult& result) { return out << ResultText(result); }

}  // namespace nerivo
