// The image stream of the link: the data quota the box asks for, and the
// image file or firmware file sent against it in chunks of up to 4 MiB on the
// data endpoint (through the ImageSender's thread), then fill once the file
// is through.
#pragma once

#include <cstdint>
#include <cstdio>
#include <deque>
#include <functional>
#include <memory>
#include <string>

#include "link/ImageSender.h"
#include "link/LinkResults.h"
#include "link/UsbDevice.h"

namespace nerivo {

class ImageStream {
 public:
  // Log lines go to `debugLog`; a failure sets `errorFlag`.
  ImageStream(std::deque<std::string>& debugLog, bool& errorFlag);
  ~ImageStream();
  ImageStream(const ImageStream&) = delete;
  ImageStream& operator=(const ImageStream&) = delete;

  // False when the transmit buffers could not be had.
  bool Usable() const { return sender_->Usable(); }

  int32_t Quota() const { return quota_; }
  // The box asks for bytes, or chunks are still on their way.
  bool Busy() const { return quota_ > 0 || !sender_->Idle(); }
  void ClearQuota();
  // Adds to the quota; nothing while the stream is stopped.
  int32_t AddQuota(int32_t n);
  // The box is told to start, stop or reset its run, or the connection ends:
  // no chunk is handed over from now on (the box's requests are not served)
  // until the next BeginFile or BeginModule. The chunks not on their way
  // come back; the one on its way ends on the transmit thread without a
  // retry, and its failure is no error. Nothing waits here.
  void Stop();
  bool Stopped() const { return stopped_; }
  // The connection ended: nothing is owed any more, no transfer runs on its
  // endpoint, and the stream is no longer stopped for the next one. `interrupt` (when given) is called every few milliseconds
  // while a transfer still runs, to cancel it.
  void EndConnection(const std::function<void()>& interrupt = {});
  // Nothing of the image under way is sent any more: the chunks not yet on
  // their way are dropped, the outcome of the one under way is never taken.
  void Forget();
  // As Forget, without waiting for the chunk on its way (after Stop).
  void Drop();
  // Hands back the chunks not on their way and waits for the one on its way,
  // calling `interrupt` every few milliseconds to cancel it.
  void Cut(const std::function<void()>& interrupt);

  // A firmware image of the file's size: the size, or failed. The
  // link then tells the box about it.
  ImageResult BeginModule(std::FILE* file, int module);
  // A disk image from the file's start, its size rounded down to whole
  // sectors; the debug log gets the checksums of 1 MiB from `offsetSectors`.
  ImageResult BeginFile(std::FILE* file, int64_t offsetSectors, UsbEndpoint* out);
  // Whether `bytes` bytes can be read from the file at its reading place
  // without waiting (an image decoded or read ahead on a thread of its own).
  using Readable = std::function<bool(int64_t bytes)>;
  // Hands chunks of the file to the transmit thread as the quota allows.
  // With `readable`, a chunk is read only once its bytes are ready: the
  // caller's thread never waits for the disk or a decoder, nor for the
  // transfers under way at the image's end.
  ImageResult Pump(std::FILE* file, UsbEndpoint* out, const Readable& readable = {});
  // Fill for the quota once the image is through: at most a buffer's worth.
  // With `wait`, on the caller's thread once the chunks on their way have
  // gone; without, through the transmit thread once it is idle (0 until
  // then), its outcome taken at a later step.
  ImageResult SendFill(uint8_t fill, UsbEndpoint* out, bool wait = true);
  // Waits for the chunks on their way and takes their results.
  void Flush();
  // The results of the chunks that went out since the last call.
  void TakeSentChunks();
  // Waits until every chunk handed over has its outcome (any thread).
  void WaitIdle() { sender_->WaitIdle(); }

 private:
  void Restart();
  void ChunkStep(UsbEndpoint* out, const Readable& readable);
  int64_t NextChunkBytes() const;
  bool ReadChunk(bool& shortRead);
  void Debug(const char* format, ...) __attribute__((format(printf, 2, 3)));

  std::deque<std::string>& debugLog_;
  bool& errorFlag_;
  int32_t quota_ = 0;
  std::unique_ptr<uint8_t[]> buffer_;
  // The transmit thread with its buffers (buffer_ and one more).
  std::unique_ptr<ImageSender> sender_;
  std::FILE* file_ = nullptr;
  int64_t size_ = 0;
  int64_t remaining_ = 0;  // not yet handed to a transfer
  int64_t unread_ = 0;     // not yet read from the file
  int32_t chunkIndex_ = 0;
  bool exhausted_ = false;
  bool stopped_ = false;
};

}  // namespace nerivo
