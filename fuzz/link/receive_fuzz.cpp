// Feeds arbitrary bytes to the link as the box's inbound stream, cut into
// reads at places the input chooses, and checks what the parser hands over.
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "link/DuplicatorLink.h"
#include "tests/support/InstantDevice.h"

using nerivo::test::InstantDevice;
using namespace nerivo;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  // One link for every input (its 4 MiB buffer is made once); each input
  // starts on a fresh connection.
  static InstantDevice* box = nullptr;
  static DuplicatorLink& link = *[] {
    auto device = std::make_unique<InstantDevice>();
    box = device.get();
    return new DuplicatorLink(std::move(device));
  }();
  box->stream.clear();
  box->at = 0;
  box->readSizes.clear();
  link.messages.clear();
  link.debugLog.clear();
  link.deviceLog.clear();
  if (link.Connect(0) != 1) std::abort();

  // The first byte of each piece gives the length of the read that follows it.
  std::size_t at = 0;
  while (at < size) {
    const std::size_t wanted = data[at] * 5u;
    ++at;
    const std::size_t n = std::min(wanted, size - at);
    box->stream.insert(box->stream.end(), data + at, data + at + n);
    box->readSizes.push_back(n);
    at += n;
  }
  while (box->at < box->stream.size() && link.IsConnected()) link.Poll();

  for (const LinkMessage& m : link.messages) {
    const std::size_t extra = m.type == MSG_DEVICE_ERROR ? 1 : 0;
    if (m.payload.size() != m.length + extra) std::abort();
    if (extra && m.payload.back() != 0) std::abort();
  }
  link.Disconnect();
  return 0;
}
