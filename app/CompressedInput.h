// What the decoders of compressed images share: their input, read with
// pread from a place of its own, and the read loop around each format's
// decoding step.
#pragma once

#include <sys/types.h>
#include <zlib.h>

#include <cstdint>
#include <string>
#include <vector>

#include "app/ImageDecoders.h"

namespace nerivo {

// Compressed input read with pread from a place of its own, so that two
// decoders may share one descriptor. `end` bounds the input (a zip entry);
// -1 reads to the end of the file.
class CompressedInput {
 public:
  CompressedInput(int fd, int64_t start, int64_t end);

  // Refills when everything was used; false with `error` on a read error.
  bool Fill(std::string& error);
  const uint8_t* Data() const { return buffer_.data() + at_; }
  std::size_t Available() const { return length_ - at_; }
  void Use(std::size_t n) { at_ += n; }
  // Nothing left, and the file has no more.
  bool Ended() const { return ended_ && at_ == length_; }
  int64_t Consumed() const { return next_ - static_cast<int64_t>(length_ - at_); }

 private:
  int fd_;
  int64_t next_;
  int64_t end_;
  std::vector<uint8_t> buffer_;
  std::size_t at_ = 0;
  std::size_t length_ = 0;
  bool ended_ = false;
};

// "the <kind> data is cut short".
std::string CutShortText(const char* kind);

// One inflate call from what `in` holds into out[0..room): the bytes made;
// `result` is inflate's.
std::size_t InflateStep(z_stream& z, CompressedInput& in, uint8_t* out, std::size_t room, int& result);

// A decoder of compressed input. Read fills the caller's buffer step by
// step; each format decodes one step at a time from the filled input. A
// format whose streams may follow one another (as the reference tools
// decode them) names their magic, and starts afresh between them.
class CompressedDecoder : public ImageDecoder {
 public:
  ssize_t Read(uint8_t* out, std::size_t length) override;
  int64_t InputPosition() const override { return in_.Consumed(); }

 protected:
  CompressedDecoder(int fd, int64_t start, int64_t end) : in_(fd, start, end) {}

  // Decodes into out[0..room) from the input, which holds bytes unless it
  // has ended: the bytes made, or -1 on damage (through Fail). Sets ended_
  // at the end of the image and between_ at the end of a stream.
  virtual ssize_t Step(uint8_t* out, std::size_t room) = 0;
  // After a stream another of `kind` may follow, opening with `magic`.
  void FollowStreams(const char* kind, const uint8_t* magic, std::size_t magicLength);
  // Ready for the next stream; false when out of memory.
  virtual bool Restart() { return false; }

  CompressedInput in_;
  bool ready_ = false;  // false: out of memory
  bool ended_ = false;
  bool between_ = false;

 private:
  const char* kind_ = "";
  const uint8_t* magic_ = nullptr;
  std::size_t magicLength_ = 0;
};

}  // namespace nerivo
