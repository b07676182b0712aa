// A minimal host for box tests: sends command frames and data through a
// UsbDevice and cuts the inbound stream into frames, without the link.
#pragma once

#include <cstdint>
#include <deque>
#include <vector>

#include "link/UsbDevice.h"
#include "link/WireFormat.h"

namespace nerivo::sim::testing {

struct Frame {
  uint16_t type = 0;
  std::vector<uint8_t> payload;
};

class FrameClient {
 public:
  explicit FrameClient(UsbDevice& usb) : usb_(usb) {}

  UsbEndpoint* EndpointAt(uint8_t address) {
    for (int i = 1; i < usb_.EndpointCount(); ++i)
      if (usb_.Endpoint(i)->Address() == address) return usb_.Endpoint(i);
    return nullptr;
  }

  bool Send(uint8_t code, int32_t first = 0, int32_t second = 0) {
    CommandFrame frame = MakeCommandFrame(code, first, second);
    return SendRawCommand(std::vector<uint8_t>(frame.begin(), frame.end()));
  }
  bool SendRawCommand(std::vector<uint8_t> bytes) {
    auto length = static_cast<int32_t>(bytes.size());
    return EndpointAt(kCommandEndpointAddress)->Transfer(bytes.data(), length);
  }
  bool SendData(std::vector<uint8_t> bytes) {
    auto length = static_cast<int32_t>(bytes.size());
    return EndpointAt(kOutEndpointAddress)->Transfer(bytes.data(), length);
  }

  // One read of up to `capacity` bytes, as the link's identity query does it.
  std::vector<uint8_t> ReadRaw(int32_t capacity, bool* ok = nullptr) {
    std::vector<uint8_t> buffer(static_cast<std::size_t>(capacity));
    int32_t length = capacity;
    const bool result = EndpointAt(kInEndpointAddress)->Transfer(buffer.data(), length);
    if (ok != nullptr) *ok = result;
    buffer.resize(static_cast<std::size_t>(length));
    return buffer;
  }

  // Read requests and reads while reads come back full; returns the whole
  // frames received so far, in order.
  std::vector<Frame> Drain() {
    for (;;) {
      Send(CMD_READ_REQUEST);
      bool ok = false;
      const std::vector<uint8_t> chunk = ReadRaw(static_cast<int32_t>(kMaxReadSize), &ok);
      largestRead = std::max(largestRead, chunk.size());
      stream_.insert(stream_.end(), chunk.begin(), chunk.end());
      if (!ok || chunk.size() < kMaxReadSize) break;
    }
    std::vector<Frame> frames;
    while (stream_.size() >= kFrameHeaderSize) {
      if (stream_.front() == 0) {
        stream_.pop_front();
        continue;
      }
      const std::size_t n = (static_cast<std::size_t>(stream_[2]) << 8) | stream_[3];
      if (stream_.size() < n + kFrameHeaderSize) break;
      Frame f;
      f.type = static_cast<uint16_t>((stream_[0] << 8) | stream_[1]);
      f.payload.assign(stream_.begin() + kFrameHeaderSize,
                       stream_.begin() + static_cast<std::ptrdiff_t>(kFrameHeaderSize + n));
      stream_.erase(stream_.begin(), stream_.begin() + static_cast<std::ptrdiff_t>(kFrameHeaderSize + n));
      frames.push_back(std::move(f));
    }
    return frames;
  }

  std::size_t largestRead = 0;

 private:
  UsbDevice& usb_;
  std::deque<uint8_t> stream_;
};

}  // namespace nerivo::sim::testing
