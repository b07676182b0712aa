/*
 * Holds the input shared by the compressed-image decoders and the read loop around each format's
 * decoding step. CompressedInput keeps a 1 MiB window refilled by pread at its own offset, bounded
 * by `end` when that is set. CompressedDecoder::Read alternates Fill and the format's Step until
 * the caller's buffer is full or the image has ended. When Step marks the end of a stream,
 * AfterStream skips zero padding and checks the next magic before Restart.
 */
#include "app/CompressedInput.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace nerivo {

namespace {

// One read fills at most 1 MiB of the buffer.
constexpr std::size_t kInputBytes = 1 << 20;

// After the end of a stream: more streams of the same kind may follow, and
// zero bytes (padding) are passed over. Anything else is damage. Returns 1
// when another stream begins, 0 at the end, -1 on damage (`error` set).
int AfterStream(CompressedInput& in, const uint8_t* magic, std::size_t magicLength, const char* kind,
                std::string& error) {
  for (;;) {
    if (!in.Fill(error)) return -1;
    if (in.Ended()) return 0;
    const uint8_t* p = in.Data();
    std::size_t n = in.Available();
    // A run of zero bytes is used up, and the loop then refills and looks again.
    if (p[0] == 0) {
      std::size_t zeros = 0;
      while (zeros < n && p[zeros] == 0) ++zeros;
      in.Use(zeros);
      continue;
    }
    // The magic may straddle two reads: compare what is here.
    std::size_t same = 0;
    while (same < std::min(n, magicLength) && p[same] == magic[same]) ++same;
    // The magic bytes are left unused, so the next stream's Step reads them as its own header.
    if (same == std::min(n, magicLength)) return 1;
    error = std::string("the file holds other data after the end of the ") + kind + " data";
    return -1;
  }
}

}  // namespace

CompressedInput::CompressedInput(int fd, int64_t start, int64_t end)
    : fd_(fd), next_(start), end_(end), buffer_(kInputBytes) {}

bool CompressedInput::Fill(std::string& error) {
  // Reading only happens once every byte has been used. An ended input stays ended.
  if (at_ < length_ || ended_) return true;
  at_ = length_ = 0;
  std::size_t want = buffer_.size();
  // For example, with end_ 1000 and next_ 400, the read asks for at most 600 bytes.
  if (end_ >= 0) want = static_cast<std::size_t>(std::min<int64_t>(static_cast<int64_t>(want), end_ - next_));
  if (want == 0) {
    ended_ = true;
    return true;
  }
  ssize_t got;
  do {
    got = pread(fd_, buffer_.data(), want, static_cast<off_t>(next_));
  } while (got < 0 && errno == EINTR);
  if (got < 0) {
    error = std::string("the file cannot be read: ") + std::strerror(errno);
    return false;
  }
  // A read of 0 bytes is the end of the file before `end`.
  if (got == 0) {
    ended_ = true;
    return true;
  }
  next_ += got;
  length_ = static_cast<std::size_t>(got);
  return true;
}

std::string CutShortText(const char* kind) { return std::string("the ") + kind + " data is cut short"; }

std::size_t InflateStep(z_stream& z, CompressedInput& in, uint8_t* out, std::size_t room, int& result) {
  z.next_in = const_cast<Bytef*>(in.Data());
  z.avail_in = static_cast<uInt>(in.Available());
  z.next_out = out;
  // The room is capped at 1 GiB, so the count fits zlib's uInt.
  z.avail_out = static_cast<uInt>(std::min<std::size_t>(room, 1u << 30));
  const uInt before = z.avail_out;
  result = inflate(&z, Z_NO_FLUSH);
  // Marks as used exactly the bytes inflate consumed. The rest stays in the buffer for the next
  // call.
  in.Use(in.Available() - z.avail_in);
  return before - z.avail_out;
}

void CompressedDecoder::FollowStreams(const char* kind, const uint8_t* magic, std::size_t magicLength) {
  kind_ = kind;
  magic_ = magic;
  magicLength_ = magicLength;
}

ssize_t CompressedDecoder::Read(uint8_t* out, std::size_t length) {
  // A decoder whose set-up failed refuses every Read.
  if (!ready_) return Fail("out of memory");
  // Once an error is set, every later Read returns -1 straight away.
  if (!error_.empty()) return -1;
  std::size_t got = 0;
  // A Step may make fewer bytes than the room it was given, so the loop continues until the buffer
  // is full or the image has ended.
  while (got < length && !ended_) {
    if (between_) {
      const int next = AfterStream(in_, magic_, magicLength_, kind_, error_);
      if (next < 0) return -1;
      if (next == 0) {
        ended_ = true;
        break;
      }
      // A failed Restart, including the default one, is reported as out of memory.
      if (!Restart()) return Fail("out of memory");
      between_ = false;
    }
    if (!in_.Fill(error_)) return -1;
    const ssize_t made = Step(out + got, length - got);
    if (made < 0) return -1;
    got += static_cast<std::size_t>(made);
  }
  return static_cast<ssize_t>(got);
}

}  // namespace nerivo
