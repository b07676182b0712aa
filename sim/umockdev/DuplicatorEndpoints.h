// A virtual duplicator as the endpoint server of the usbdevfs emulation.
#pragma once

#include "sim/VirtualDuplicator.h"
#include "sim/umockdev/EndpointServer.h"

namespace nerivo::sim {

// A virtual duplicator behind the emulation.
class DuplicatorEndpoints final : public EndpointServer {
 public:
  explicit DuplicatorEndpoints(VirtualDuplicator& box) : box_(box) {}
  TransferResult HostOut(uint8_t endpoint, const uint8_t* data, std::size_t length) override {
    return box_.HostOut(endpoint, data, length);
  }
  TransferResult HostIn(uint8_t endpoint, uint8_t* buffer, std::size_t capacity) override {
    return box_.HostIn(endpoint, buffer, capacity);
  }
  void ClearHalt(uint8_t endpoint) override { box_.ClearHalt(endpoint); }

 private:
  VirtualDuplicator& box_;
};

}  // namespace nerivo::sim
