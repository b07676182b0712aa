// A box that answers at once, for benchmarks and fuzzing: every OUT transfer
// succeeds whole without being kept, IN reads are served from `stream`
// starting at `at`. Each read moves as much as asked, or the next entry of
// `readSizes` when there is one; once the stream is used up, reads time out
// with nothing: at once, or with `silentWaits` after waiting out their
// time-out as a silent box's reads do (an abort ends the wait). Header-only,
// so programs that do not build the tests can use it.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "link/UsbDevice.h"
#include "link/WireFormat.h"

namespace nerivo::test {

class InstantDevice final : public UsbDevice {
 public:
  InstantDevice() {
    for (uint8_t address : {uint8_t{0}, kOutEndpointAddress, kCommandEndpointAddress, kInEndpointAddress})
      endpoints_.push_back(std::make_unique<InstantEndpoint>(*this, address));
  }

  int CountDevices() override { return 1; }
  bool Open(int index) override { return open_ = index == 0; }
  bool IsOpen() const override { return open_; }
  void Close() override { open_ = false; }
  uint16_t VendorId() const override { return kVendorId; }
  uint16_t ProductId() const override { return kProductId; }
  std::u16string ProductName() const override { return u"Instant"; }
  int EndpointCount() const override { return open_ ? static_cast<int>(endpoints_.size()) : 0; }
  UsbEndpoint* Endpoint(int index) override {
    if (!open_ || index < 0 || index >= static_cast<int>(endpoints_.size())) return nullptr;
    return endpoints_[static_cast<std::size_t>(index)].get();
  }

  std::vector<uint8_t> stream;
  std::size_t at = 0;
  std::deque<std::size_t> readSizes;
  bool silentWaits = false;

 private:
  class InstantEndpoint final : public UsbEndpoint {
   public:
    InstantEndpoint(InstantDevice& box, uint8_t address) : box_(box), address_(address) {}
    uint8_t Address() const override { return address_; }
    bool Transfer(uint8_t* buffer, int32_t& length) override {
      if (!(address_ & 0x80)) return true;
      if (box_.silentWaits && box_.at >= box_.stream.size()) {
        length = 0;
        box_.WaitSilently(Timeout());
        return false;
      }
      std::size_t n = std::min(static_cast<std::size_t>(std::max(length, 0)), box_.stream.size() - box_.at);
      if (!box_.readSizes.empty()) {
        n = std::min(n, box_.readSizes.front());
        box_.readSizes.pop_front();
      }
      if (n > 0) std::memcpy(buffer, box_.stream.data() + box_.at, n);
      box_.at += n;
      length = static_cast<int32_t>(n);
      return n > 0 || box_.at < box_.stream.size();
    }
    void AbortTransfers() override {
      if (address_ & 0x80) box_.EndSilentWait();
    }
    void ResetEndpoint() override {}

   private:
    InstantDevice& box_;
    uint8_t address_;
  };

  void WaitSilently(uint32_t timeout) {
    std::unique_lock<std::mutex> lock(silentMutex_);
    waiting_ = true;
    const auto aborted = [this] { return !waiting_; };
    if (timeout == kNoTimeout) {
      silentEnd_.wait(lock, aborted);
    } else {
      silentEnd_.wait_for(lock, std::chrono::milliseconds(timeout), aborted);
    }
    waiting_ = false;
  }

  void EndSilentWait() {
    std::lock_guard<std::mutex> lock(silentMutex_);
    waiting_ = false;
    silentEnd_.notify_all();
  }

  std::mutex silentMutex_;
  std::condition_variable silentEnd_;
  bool waiting_ = false;
  bool open_ = false;
  std::vector<std::unique_ptr<InstantEndpoint>> endpoints_;
};

}  // namespace nerivo::test
