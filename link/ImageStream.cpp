#include "link/ImageStream.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <new>
#include <thread>

#include "link/LinkResults.h"
#include "link/LinkParts.h"

namespace nerivo {

using namespace linkparts;

namespace {

constexpr std::size_t kChecksumBlock = 128 * 1024;
constexpr int kChecksumBlocks = 8;
constexpr std::size_t kFirstChunkDumpBytes = 640;

// The size of an open file, or -1.
int64_t FileSize(std::FILE* file) {
  if (file == nullptr || fseeko(file, 0, SEEK_END) != 0) return -1;
  const off_t size = ftello(file);
  std::rewind(file);
  return size;
}

}  // namespace

ImageStream::ImageStream(std::deque<std::string>& debugLog, bool& errorFlag)
    : debugLog_(debugLog), errorFlag_(errorFlag) {
  buffer_.reset(new (std::nothrow) uint8_t[kImageBufferSize]);
  sender_ = std::make_unique<ImageSender>(buffer_.get(), kImageBufferSize);
}

ImageStream::~ImageStream() = default;

void ImageStream::Debug(const char* format, ...) {
  va_list args;
  va_start(args, format);
  debugLog_.push_back(FormatLine(format, args));
  va_end(args);
}

void ImageStream::ClearQuota() {
  quota_ = 0;
  sender_->NewQuota();
}

int32_t ImageStream::AddQuota(int32_t n) {
  if (stopped_) {
    Debug("Request for %d bytes not served: the stream was stopped\r\n", n);
    return quota_;
  }
  quota_ = static_cast<int32_t>(static_cast<uint32_t>(quota_) + static_cast<uint32_t>(n));
  return quota_;
}

void ImageStream::Stop() {
  stopped_ = true;
  quota_ = 0;
  sender_->Quiet();
  sender_->NewQuota();
}

void ImageStream::EndConnection(const std::function<void()>& interrupt) {
  quota_ = 0;
  sender_->Quiet();
  sender_->NewQuota();
  sender_->Halt(interrupt);
  // The next connection's requests are served as they would be before any
  // stream began.
  stopped_ = false;
}

void ImageStream::Cut(const std::function<void()>& interrupt) {
  sender_->NewQuota();
  sender_->Halt(interrupt);
}

void ImageStream::Drop() {
  Stop();
  remaining_ = unread_ = 0;
  exhausted_ = true;
  file_ = nullptr;
}

void ImageStream::Forget() {
  Restart();
  quota_ = 0;
  remaining_ = unread_ = 0;
  exhausted_ = true;
  file_ = nullptr;
}

void ImageStream::Restart() {
  sender_->Halt();
  TakeSentChunks();
  sender_->Restart();
  stopped_ = false;
}

ImageResult ImageStream::BeginModule(std::FILE* file, int module) {
  Restart();
  const int64_t size = FileSize(file);
  quota_ = 0;
  chunkIndex_ = 0;
  exhausted_ = false;
  // Without the transmit buffer no byte of the image could follow: the box
  // is then not told to erase the module for it.
  if (size < 0 || !buffer_) {
    Debug(size < 0 ? "ERROR: cannot read the size of the firmware file\r\n"
                   : "ERROR: no image buffer for the firmware file\r\n");
    errorFlag_ = true;
    size_ = remaining_ = 0;
    return ImageResult::Failed();
  }
  size_ = size;
  Debug("--- Programming Module %d ---\r\n", module);
  remaining_ = unread_ = size_;
  std::rewind(file);
  return ImageResult::Bytes(remaining_);
}

ImageResult ImageStream::BeginFile(std::FILE* file, int64_t offsetSectors, UsbEndpoint* out) {
  Restart();
  const int64_t size = FileSize(file);
  chunkIndex_ = 0;
  exhausted_ = false;
  quota_ = 0;
  if (size < 0 || !buffer_) {
    Debug("ERROR: cannot read the image file\r\n");
    errorFlag_ = true;
    size_ = remaining_ = 0;
    return ImageResult::Failed();
  }
  size_ = size / 512 * 512;
  SetTimeout(out, kOutTimeout);

  // Checksums of the first 1 MiB from the offset, for the debug log. A block
  // that the end of the file cuts short sums only the bytes read.
  const bool placed = offsetSectors >= 0 && fseeko(file, static_cast<off_t>(offsetSectors * 512), SEEK_SET) == 0;
  uint8_t* const block = buffer_.get();
  for (int i = 0; i < kChecksumBlocks; ++i) {
    const std::size_t got = placed ? std::fread(block, 1, kChecksumBlock, file) : 0;
    uint32_t sum = 0;
    for (std::size_t k = 0; k < got; ++k) sum += block[k];
    Debug("Checksum %d : %08x\r\n", i, sum);
  }
  std::rewind(file);

  Debug("Sending Image of %lld bytes\r\n", static_cast<long long>(size_));
  remaining_ = unread_ = size_;
  Debug("Remaining bytes: %lld\r\n", static_cast<long long>(remaining_));
  return ImageResult::Bytes(remaining_);
}

ImageResult ImageStream::Pump(std::FILE* file, UsbEndpoint* out, const Readable& readable) {
  TakeSentChunks();
  if (exhausted_) return ImageResult::Ended();
  if (quota_ > 0) {
    file_ = file;
    ChunkStep(out, readable);
    if (errorFlag_) return ImageResult::Failed();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (exhausted_) {
      Debug("Image file exhausted\r\n");
      return ImageResult::Ended();
    }
  }
  return ImageResult::Bytes(remaining_);
}

void ImageStream::Flush() {
  sender_->WaitIdle();
  TakeSentChunks();
}

// Hands chunks to the transmit thread while the quota asks for more and a
// buffer is free: one chunk is on its way while the next is read.
void ImageStream::ChunkStep(UsbEndpoint* out, const Readable& readable) {
  if (exhausted_) return;
  if (remaining_ == 0) {
    // The image is through once its last chunks have arrived: without a
    // readiness check the caller waits for them, with one it looks again
    // at its next step.
    if (readable && !sender_->Idle()) return;
    Flush();
    if (remaining_ == 0) {
      exhausted_ = true;
      Debug("Send Image: DONE\r\n");
    }
    return;
  }
  if (!sender_->Usable() || file_ == nullptr) {
    Debug("ERROR: no image buffer or file to send from\r\n");
    errorFlag_ = true;
    return;
  }
  while (quota_ > 0 && remaining_ > 0) {
    bool shortRead = false;
    if (!sender_->HasReadChunk()) {
      if (readable && !readable(NextChunkBytes())) return;
      if (!ReadChunk(shortRead)) return;
    }
    const int32_t n = sender_->HandOver(out, quota_);
    remaining_ -= n;
    quota_ -= n;
    // The file gave less than asked: its end is for the next step to find.
    if (shortRead) return;
  }
}

// How many bytes the next chunk reads from the file.
int64_t ImageStream::NextChunkBytes() const {
  return std::min<int64_t>({unread_, static_cast<int64_t>(kImageBufferSize), quota_});
}

// Reads the next chunk of the file into a free buffer: false when none is
// free, or (with the error flag) when the file gives nothing. `shortRead`:
// the file gave less than asked.
bool ImageStream::ReadChunk(bool& shortRead) {
  uint8_t* const buffer = sender_->FreeBuffer();
  if (buffer == nullptr) return false;
  const int64_t n = NextChunkBytes();
  const std::size_t got = n > 0 ? std::fread(buffer, 1, static_cast<std::size_t>(n), file_) : 0;
  if (got == 0) {
    // The file ended before the image was sent: it shrank or cannot be read.
    Debug(std::ferror(file_) != 0 ? "ERROR: image file could not be read with %lld bytes still to send\r\n"
                                  : "ERROR: image file ended with %lld bytes still to send\r\n",
          static_cast<long long>(remaining_));
    errorFlag_ = true;
    return false;
  }
  shortRead = static_cast<int64_t>(got) < n;
  unread_ -= static_cast<int64_t>(got);
  sender_->AddReadChunk(buffer, static_cast<int32_t>(got));
  return true;
}

// The outcomes of the chunks that were on their way, in order. Bytes that
// did not arrive are to be sent again, and are owed again to the quota they
// were taken from while it holds.
void ImageStream::TakeSentChunks() {
  for (const ImageSender::Outcome& outcome : sender_->TakeOutcomes()) {
    if (outcome.fill >= 0) {
      // A fill block: what did not arrive is owed again.
      if (outcome.started && !outcome.ok) {
        Debug("Send Error block %d\r\n", outcome.fill);
      } else if (outcome.started && outcome.moved != outcome.length) {
        Debug("Tx Length != Attemted Length %d vs %d\r\n", outcome.moved, outcome.length);
      }
      if (outcome.owed) quota_ += outcome.missing;
      continue;
    }
    if (outcome.started && !outcome.ok && outcome.quiet) {
      // The run was stopped (or the connection ended) while the chunk was on
      // its way: a box that stopped reading its data endpoint is no fault.
      Debug("Chunk %d ended with the stream: %d of %d bytes went\r\n", chunkIndex_, std::max(outcome.moved, 0),
            outcome.length);
      remaining_ += outcome.missing;
      continue;
    }
    if (outcome.started && !outcome.firstOk) Debug("Error on image TX. Retrying...\r\n");
    if (outcome.started && !outcome.ok) {
      Debug("ERROR on image TX.\r\n");
      errorFlag_ = true;
    } else if (outcome.started) {
      Debug("Chunk %d, %d/%d Bytes\r\n", chunkIndex_, outcome.first, outcome.moved);
      if (chunkIndex_ == 0) {
        const std::size_t shown = std::min(static_cast<std::size_t>(outcome.length), kFirstChunkDumpBytes);
        for (std::size_t line = 0; line < shown; line += 16)
          AppendHexDump(debugLog_, "", outcome.data + line, std::min<std::size_t>(16, shown - line), false);
      }
      ++chunkIndex_;
    }
    remaining_ += outcome.missing;
    if (outcome.owed) quota_ += outcome.missing;
  }
}

ImageResult ImageStream::SendFill(uint8_t fill, UsbEndpoint* out, bool wait) {
  if (!wait) TakeSentChunks();
  const int32_t n = std::min<int32_t>(quota_, static_cast<int32_t>(kImageBufferSize));
  if (n <= 0) return ImageResult::Bytes(0);
  if (!wait) {
    if (!sender_->Idle()) return ImageResult::Bytes(0);
    if (!sender_->Usable()) {
      Debug("Send Error block %d\r\n", fill);
      return ImageResult::Failed();
    }
    SetTimeout(out, kOutTimeout);
    const int32_t handed = sender_->HandOverFill(out, fill, n);
    quota_ -= handed;
    return ImageResult::Bytes(handed);
  }
  sender_->WaitIdle();
  uint8_t* const buffer = buffer_.get();
  if (buffer == nullptr) {
    Debug("Send Error block %d\r\n", fill);
    return ImageResult::Failed();
  }
  std::memset(buffer, fill, static_cast<std::size_t>(n));
  SetTimeout(out, kOutTimeout);
  int32_t moved = n;
  if (!Transfer(out, buffer, moved)) {
    Debug("Send Error block %d\r\n", fill);
    return ImageResult::Failed();
  }
  if (moved != n) Debug("Tx Length != Attemted Length %d vs %d\r\n", moved, n);
  quota_ -= moved;
  return ImageResult::Bytes(moved);
}

}  // namespace nerivo
