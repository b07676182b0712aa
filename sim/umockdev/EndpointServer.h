// The box's side of a USB function's endpoints, as the usbdevfs emulation
// drives it: one call per transfer, never blocking.
#pragma once

#include <cstddef>
#include <cstdint>

#include "sim/VirtualDuplicator.h"

namespace nerivo::sim {

// Called on umockdev's worker thread; implementations are thread-safe.
class EndpointServer {
 public:
  virtual ~EndpointServer() = default;
  // Timeout (with the bytes taken so far) leaves the transfer pending until
  // the host gives up on it; Stall halts the endpoint; Gone ends it with
  // "no device".
  virtual TransferResult HostOut(uint8_t endpoint, const uint8_t* data, std::size_t length) = 0;
  // Timeout with 0 bytes: nothing to say yet; the read is asked again while
  // the host waits for it.
  virtual TransferResult HostIn(uint8_t endpoint, uint8_t* buffer, std::size_t capacity) = 0;
  virtual void ClearHalt(uint8_t endpoint) = 0;
};

}  // namespace nerivo::sim
