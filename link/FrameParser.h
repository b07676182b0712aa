// Cuts the box's inbound byte stream into frames: skips filler, finds its
// step again after stray bytes, and holds a frame back until all of its
// payload has arrived. What a frame means is the link's business.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace nerivo {

class FrameParser {
 public:
  struct Frame {
    uint16_t type = 0;
    const uint8_t* bytes = nullptr;  // the frame from its header on; valid until the next Append or Compact
    std::size_t length = 0;          // of the payload
  };

  void Append(const uint8_t* bytes, std::size_t count) { rx_.insert(rx_.end(), bytes, bytes + count); }

  // The next frame whose payload has arrived, taken off the stream; false
  // when the rest waits for later bytes. `skipped`: the bytes passed over
  // since the stream lost its step, once a frame's header is found again (0
  // otherwise).
  bool Next(Frame& frame, std::size_t& skipped);

  // After a pass of Next: lets go of the bytes taken.
  void Compact();

  // The bytes not taken yet.
  const uint8_t* Unparsed() const { return rx_.data() + read_; }
  std::size_t UnparsedSize() const { return rx_.size() - read_; }
  void Clear();

 private:
  // rx_[read_..] are not taken yet; compacted once a good share is taken.
  std::vector<uint8_t> rx_;
  std::size_t read_ = 0;
  // Bytes skipped since the stream lost its step; 0 while it is in step.
  std::size_t skipped_ = 0;
};

}  // namespace nerivo
