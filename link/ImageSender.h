// The transmit side of image streams: two transmit buffers, the chunks read
// into them, and a thread that moves the chunks handed to it on their
// endpoint, one after another in the order given, each with one retry,
// while the main loop goes on. So one chunk is on its way while the next is
// read. The link reads the file and takes the outcomes back on its own
// thread.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "link/UsbDevice.h"

namespace nerivo {

class ImageSender {
 public:
  // What became of one chunk handed over.
  struct Outcome {
    bool started = false;  // false: handed back without a transfer
    bool firstOk = false;  // the first transfer completed
    bool ok = false;       // the first or the retry completed
    int32_t first = 0;     // bytes moved by the first transfer
    int32_t moved = 0;     // bytes moved by the last one
    const uint8_t* data = nullptr;
    int32_t length = 0;
    // The fill byte of a fill block, or -1 for bytes of the image.
    int fill = -1;
    // Bytes that did not arrive: they are back ahead of the rest of the
    // image. `owed`: they were handed over under the quota that holds now.
    int32_t missing = 0;
    bool owed = false;
    // The transfer ended after the stream was stopped (Quiet): it was not
    // tried again, and its failure is no error of the link.
    bool quiet = false;
  };

  // `firstBuffer` (kImageBufferSize bytes, the caller's) is one transmit
  // buffer; the sender allocates the other. False from Usable when it could not.
  ImageSender(uint8_t* firstBuffer, std::size_t bufferSize);
  ~ImageSender();
  ImageSender(const ImageSender&) = delete;
  ImageSender& operator=(const ImageSender&) = delete;
  bool Usable() const { return buffers_[0] != nullptr && buffers_[1] != nullptr; }

  // No chunk is read and waiting, and every chunk handed over has had its
  // outcome taken.
  bool Idle() const { return onTheWay_.empty() && read_.empty(); }
  // Chunks read from the file and not handed over yet.
  bool HasReadChunk() const { return !read_.empty(); }
  // A transmit buffer that no chunk uses, or null.
  uint8_t* FreeBuffer() const;
  // `length` bytes of the image, read into a free buffer.
  void AddReadChunk(uint8_t* data, int32_t length);
  // Hands at most `most` bytes of the first chunk read to the thread, for
  // `endpoint` (null: the transfer fails); returns how many.
  int32_t HandOver(UsbEndpoint* endpoint, int32_t most);
  // Hands `length` bytes of `fill` (at most a buffer's worth) to the thread
  // in a free buffer, for one transfer without a retry; returns how many (0
  // when no buffer is free). Fill bytes that do not arrive are not sent
  // again by the sender: they stay owed to the quota.
  int32_t HandOverFill(UsbEndpoint* endpoint, uint8_t fill, int32_t length);

  // The outcomes of the chunks handed over, in order, as far as they are
  // known.
  std::vector<Outcome> TakeOutcomes();
  // The quota was cleared: chunks not on their way yet come back, and what
  // is on its way owes nothing to the next quota.
  void NewQuota();
  // The stream is stopped: the transfer under way is not tried again when it
  // fails, and its outcome says so. Until Restart.
  void Quiet();
  // Hands back what waits and waits for the transfer under way, if any. Any
  // thread but the sender's own may call it. With `interrupt`, that is called
  // every few milliseconds while the transfer runs (it cancels it).
  void Halt(const std::function<void()>& interrupt = {});
  // Waits until every chunk handed over has its outcome.
  void WaitIdle();
  // Halts and forgets every chunk: a new stream begins. The outcomes not
  // taken yet are lost.
  void Restart();

 private:
  struct Chunk {
    uint8_t* data;
    int32_t length;
    uint32_t quota;
    int fill = -1;
  };
  struct Transfer {
    uint64_t sequence;
    UsbEndpoint* endpoint;
    uint8_t* data;
    int32_t length;
    bool retry = true;
  };

  // Puts `chunk` on its way: the thread moves it after those before it.
  void Queue(const Chunk& chunk, UsbEndpoint* endpoint, bool retry);
  void Run();
  void HandBackLocked();

  // The main loop's side.
  std::unique_ptr<uint8_t[]> ownBuffer_;
  uint8_t* buffers_[2] = {};
  std::size_t bufferSize_ = 0;
  std::deque<Chunk> onTheWay_;  // handed over, in order
  std::deque<Chunk> read_;      // read, not handed over, in order after those
  std::atomic<uint32_t> quota_{0};

  // Shared with the thread.
  mutable std::mutex mutex_;
  std::condition_variable wake_;  // work queued, or stop
  std::condition_variable done_;  // an outcome is in
  std::deque<Transfer> queue_;
  bool busy_ = false;  // a chunk is on its way
  bool stop_ = false;
  bool quiet_ = false;
  uint64_t nextSequence_ = 0;
  uint64_t nextOutcome_ = 0;
  std::map<uint64_t, Outcome> outcomes_;
  std::thread thread_;
};

}  // namespace nerivo
