// Feeds arbitrary bytes to the link's receive parser as the box's inbound
// stream, cut into reads at places the input chooses, and checks what the
// parser hands over. The bytes go to the parser directly, as Poll passes it
// the bytes of a read cycle: no poll, no reader thread.
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "link/DuplicatorLink.h"
#include "tests/support/InstantDevice.h"

using nerivo::test::InstantDevice;
using namespace nerivo;

namespace {

bool EndsWithLineEnd(const std::string& line) { return !line.empty() && (line.back() == '\n' || line.back() == '\r'); }

// A new connection with nothing buffered, queued or logged: the leftovers
// of one input do not reach the next.
void StartAfresh(DuplicatorLink& link) {
  link.Disconnect();
  if (link.Connect(0) != nerivo::ConnectResult::kConnected) std::abort();
  link.messages.clear();
  link.debugLog.clear();
  link.deviceLog.clear();
  link.RecordsForTest() = SystemState{};
  link.errorFlag = false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  // One connected link for every input (its 4 MiB buffer is made once); a
  // settings request then sends the settings to a box that takes anything.
  static DuplicatorLink& link = *[] {
    auto* made = new DuplicatorLink(std::make_unique<InstantDevice>());
    StartAfresh(*made);
    return made;
  }();

  // The first byte of each piece gives the length of the read that follows it.
  std::size_t at = 0;
  while (at < size) {
    const std::size_t wanted = data[at] * 5u;
    ++at;
    const std::size_t n = std::min(wanted, size - at);
    link.ParseReceived(data + at, n);
    at += n;
  }

  for (const LinkMessage& m : link.messages) {
    const std::size_t extra = m.type == MSG_DEVICE_ERROR ? 1 : 0;
    if (m.payload.size() != m.length + extra) std::abort();
    if (extra && m.payload.back() != 0) std::abort();
    if (m.length > sizeof(SystemState)) std::abort();  // no frame holds more
  }
  // Every line of the box's texts ends, and fits a log line.
  for (const std::string& line : link.deviceLog) {
    if (!EndsWithLineEnd(line) || line.size() >= kLogLineLimit) std::abort();
  }
  for (const std::string& line : link.debugLog) {
    if (line.size() >= kLogLineLimit) std::abort();
  }

  // Everything this input made is let go before it ends, so that the
  // fuzzer's leak check finds nothing kept.
  StartAfresh(link);
  return 0;
}
