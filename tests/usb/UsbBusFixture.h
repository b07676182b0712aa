// Fixtures for tests that reach virtual boxes through real libusb: a
// umockdev bus of this process, and a scripted box for the USB layer.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "link/UsbDevice.h"
#include "sim/umockdev/UmockdevBus.h"
#include "sim/umockdev/UmockdevPreload.h"

namespace nerivo::test {

// Endpoints by script: OUT bytes are kept per endpoint; IN reads take the
// queued chunks in order and time out (nothing to say) when none is left;
// a halted endpoint stalls until cleared; a hanging one takes nothing; a
// slow one moves the bytes but stays busy on the bus for a given time.
class ScriptedBox final : public sim::EndpointServer {
 public:
  void QueueIn(std::vector<uint8_t> bytes) {
    std::lock_guard lock(mutex_);
    in_.push_back(std::move(bytes));
  }
  void Halt(uint8_t endpoint) {
    std::lock_guard lock(mutex_);
    halted_.insert(endpoint);
  }
  void Hang(uint8_t endpoint, bool hang) {
    std::lock_guard lock(mutex_);
    if (hang) {
      hanging_.insert(endpoint);
    } else {
      hanging_.erase(endpoint);
    }
  }
  void SetBusy(uint8_t endpoint, std::chrono::microseconds busy) {
    std::lock_guard lock(mutex_);
    busy_[endpoint] = busy;
  }
  // The bytes received on `endpoint` since the last call.
  std::vector<uint8_t> TakeReceived(uint8_t endpoint) {
    std::lock_guard lock(mutex_);
    return std::exchange(received_[endpoint], {});
  }
  int ClearHalts(uint8_t endpoint) const {
    std::lock_guard lock(mutex_);
    const auto it = clears_.find(endpoint);
    return it == clears_.end() ? 0 : it->second;
  }

  sim::TransferResult HostOut(uint8_t endpoint, const uint8_t* data, std::size_t length) override {
    std::lock_guard lock(mutex_);
    if (halted_.count(endpoint)) return {sim::TransferStatus::Stall, 0};
    if (hanging_.count(endpoint)) return {sim::TransferStatus::Timeout, 0};
    received_[endpoint].insert(received_[endpoint].end(), data, data + length);
    return {sim::TransferStatus::Ok, length, busy_[endpoint]};
  }
  sim::TransferResult HostIn(uint8_t endpoint, uint8_t* buffer, std::size_t capacity) override {
    std::lock_guard lock(mutex_);
    if (halted_.count(endpoint)) return {sim::TransferStatus::Stall, 0};
    if (in_.empty() || hanging_.count(endpoint)) return {sim::TransferStatus::Timeout, 0};
    std::vector<uint8_t>& chunk = in_.front();
    const std::size_t n = std::min(capacity, chunk.size());
    std::copy(chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(n), buffer);
    chunk.erase(chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(n));
    if (chunk.empty()) in_.pop_front();
    return {sim::TransferStatus::Ok, n, busy_[endpoint]};
  }
  void ClearHalt(uint8_t endpoint) override {
    std::lock_guard lock(mutex_);
    halted_.erase(endpoint);
    ++clears_[endpoint];
  }

 private:
  mutable std::mutex mutex_;
  std::deque<std::vector<uint8_t>> in_;
  std::map<uint8_t, std::vector<uint8_t>> received_;
  std::set<uint8_t> halted_;
  std::set<uint8_t> hanging_;
  std::map<uint8_t, std::chrono::microseconds> busy_;
  std::map<uint8_t, int> clears_;
};

// Skipped where umockdev cannot run: without its preload library.
class UmockdevTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!sim::UmockdevPreloadLoaded()) {
      GTEST_SKIP() << "umockdev's preload library (" << sim::kUmockdevPreload
                   << ") is not installed (Debian package umockdev): no virtual USB bus";
    }
  }
};

// A umockdev bus of this process. Create libusb users (CreateLibusbDevice)
// after the bus, and let them go before it.
class UmockdevBusTest : public UmockdevTest {
 protected:
  void SetUp() override {
    UmockdevTest::SetUp();
    if (IsSkipped()) return;
    bus = std::make_unique<sim::UmockdevBus>();
  }

  // The endpoint at `address` of the open device, or nullptr.
  static UsbEndpoint* EndpointAt(UsbDevice& usb, uint8_t address) {
    for (int i = 0; i < usb.EndpointCount(); ++i) {
      if (usb.Endpoint(i) && usb.Endpoint(i)->Address() == address) return usb.Endpoint(i);
    }
    return nullptr;
  }

  std::unique_ptr<sim::UmockdevBus> bus;
};

}  // namespace nerivo::test
