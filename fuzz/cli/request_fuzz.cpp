// Feeds arbitrary bytes to the request parser as one caller's line. A line
// it takes must survive being written out and read back unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "app/cli/CommandProtocol.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  const nerivo::cli::ParsedRequest parsed = nerivo::cli::ParseRequest(line);
  if (!parsed.request) {
    if (parsed.error.empty()) std::abort();
    return 0;
  }
  const nerivo::cli::ParsedRequest again = nerivo::cli::ParseRequest(nerivo::cli::RequestLine(*parsed.request));
  if (!again.request) std::abort();
  const nerivo::cli::Request& a = *parsed.request;
  const nerivo::cli::Request& b = *again.request;
  if (a.command != b.command || a.box != b.box || a.image != b.image || a.wait != b.wait || a.since != b.since ||
      a.cardSerial != b.cardSerial)
    std::abort();
  (void)nerivo::cli::ReadAnswer(line);
  return 0;
}
