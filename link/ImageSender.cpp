/*
 * Sends image bytes to the box on a transmit thread of its own while the caller goes on. The
 * caller reads file data into one of two buffers, registers it with AddReadChunk and hands it out
 * in pieces with HandOver, or queues filler with HandOverFill. Each piece gets a sequence number
 * and is also kept in onTheWay_, so TakeOutcomes can pair results with pieces in order and put
 * bytes that did not arrive back at the front. NewQuota, Halt and Restart drop queued transfers.
 */
#include "link/ImageSender.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <new>

namespace nerivo {

// The second buffer comes from a nothrow new; if that fails it is null, FreeBuffer passes over it,
// and only the caller's buffer is used.
ImageSender::ImageSender(uint8_t* firstBuffer, std::size_t bufferSize)
    : ownBuffer_(new (std::nothrow) uint8_t[bufferSize]), bufferSize_(bufferSize) {
  buffers_[0] = firstBuffer;
  buffers_[1] = ownBuffer_.get();
}

// Setting stop_ and handing back the queue under the lock lets Run finish the transfer in progress
// and then return, so the join ends.
ImageSender::~ImageSender() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
    HandBackLocked();
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

// A buffer is free only when no piece on its way and no read piece points into it; std::less gives
// a total order for pointers into unrelated arrays.
uint8_t* ImageSender::FreeBuffer() const {
  for (uint8_t* buffer : buffers_) {
    const auto inside = [this, buffer](const Chunk& chunk) {
      return std::less_equal<const uint8_t*>()(buffer, chunk.data) &&
             std::less<const uint8_t*>()(chunk.data, buffer + bufferSize_);
    };
    if (buffer != nullptr && std::none_of(onTheWay_.begin(), onTheWay_.end(), inside) &&
        std::none_of(read_.begin(), read_.end(), inside))
      return buffer;
  }
  return nullptr;
}

void ImageSender::AddReadChunk(uint8_t* data, int32_t length) { read_.push_back({data, length, 0}); }

// Example: a front chunk of 4096 bytes with most 1000 queues 1000 bytes and leaves data+1000 with
// 3096 bytes at the front.
int32_t ImageSender::HandOver(UsbEndpoint* endpoint, int32_t most) {
  if (read_.empty() || most <= 0) return 0;
  Chunk& next = read_.front();
  const int32_t n = std::min(next.length, most);
  Queue({next.data, n, quota_}, endpoint, true);
  if (n == next.length) {
    read_.pop_front();
  } else {
    next.data += n;
    next.length -= n;
  }
  return n;
}

// Filler is not sent again after a failed transfer, and one call fills at most one buffer.
int32_t ImageSender::HandOverFill(UsbEndpoint* endpoint, uint8_t fill, int32_t length) {
  uint8_t* const buffer = FreeBuffer();
  if (buffer == nullptr || length <= 0) return 0;
  const int32_t n = std::min<int32_t>(length, static_cast<int32_t>(bufferSize_));
  std::memset(buffer, fill, static_cast<std::size_t>(n));
  Queue({buffer, n, quota_, fill}, endpoint, false);
  return n;
}

// onTheWay_ grows in the same order as the sequence numbers, which is what TakeOutcomes relies on
// when it pairs each outcome with the front piece.
void ImageSender::Queue(const Chunk& chunk, UsbEndpoint* endpoint, bool retry) {
  onTheWay_.push_back(chunk);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    queue_.push_back(Transfer{nextSequence_++, endpoint, chunk.data, chunk.length, retry});
    if (!thread_.joinable()) thread_ = std::thread([this] { Run(); });
  }
  wake_.notify_one();
}

std::vector<ImageSender::Outcome> ImageSender::TakeOutcomes() {
  std::vector<Outcome> taken;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Outcomes are taken only in sequence order, stopping at the first transfer that has not ended
    // yet.
    for (auto at = outcomes_.find(nextOutcome_); at != outcomes_.end(); at = outcomes_.find(nextOutcome_)) {
      taken.push_back(at->second);
      outcomes_.erase(at);
      ++nextOutcome_;
    }
  }
  // Bytes that did not arrive go back ahead of the rest, in their order.
  std::deque<Chunk> back;
  for (Outcome& outcome : taken) {
    if (onTheWay_.empty()) break;
    const Chunk chunk = onTheWay_.front();
    onTheWay_.pop_front();
    outcome.data = chunk.data;
    outcome.length = chunk.length;
    const int32_t arrived = outcome.ok ? std::clamp(outcome.moved, 0, chunk.length) : 0;
    outcome.missing = chunk.length - arrived;
    // A piece handed out before the last NewQuota is not counted as owed.
    outcome.owed = chunk.quota == quota_;
    outcome.fill = chunk.fill;
    if (outcome.missing > 0 && chunk.fill < 0) back.push_back({chunk.data + arrived, outcome.missing, 0});
  }
  read_.insert(read_.begin(), back.begin(), back.end());
  return taken;
}

// quota_ is changed outside the lock; only the caller's thread uses it.
void ImageSender::NewQuota() {
  ++quota_;
  std::lock_guard<std::mutex> lock(mutex_);
  HandBackLocked();
}

void ImageSender::HandBackLocked() {
  for (const Transfer& transfer : queue_) outcomes_[transfer.sequence] = Outcome{};
  queue_.clear();
  done_.notify_all();
}

void ImageSender::Quiet() {
  std::lock_guard<std::mutex> lock(mutex_);
  quiet_ = true;
}

// With interrupt, the lock is released and interrupt called every 5 ms until the running transfer
// ends.
void ImageSender::Halt(const std::function<void()>& interrupt) {
  std::unique_lock<std::mutex> lock(mutex_);
  HandBackLocked();
  if (!interrupt) {
    done_.wait(lock, [this] { return !busy_; });
    return;
  }
  while (busy_) {
    lock.unlock();
    interrupt();
    lock.lock();
    done_.wait_for(lock, std::chrono::milliseconds(5), [this] { return !busy_; });
  }
}

void ImageSender::WaitIdle() {
  std::unique_lock<std::mutex> lock(mutex_);
  done_.wait(lock, [this] { return !busy_ && queue_.empty(); });
}

void ImageSender::Restart() {
  Halt();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    outcomes_.clear();
    // Results of earlier transfers are dropped, and numbering of taken outcomes resumes at the
    // next sequence.
    nextOutcome_ = nextSequence_;
    quiet_ = false;
  }
  onTheWay_.clear();
  read_.clear();
}

namespace {

bool Send(UsbEndpoint* endpoint, uint8_t* data, int32_t& length) {
  if (endpoint == nullptr) {
    length = 0;
    return false;
  }
  return endpoint->Transfer(data, length);
}

}  // namespace

void ImageSender::Run() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    wake_.wait(lock, [this] { return stop_ || !queue_.empty(); });
    // An empty queue after waking means stop_ is set.
    if (queue_.empty()) return;  // stopping
    const Transfer transfer = queue_.front();
    queue_.pop_front();
    busy_ = true;
    lock.unlock();

    Outcome outcome;
    outcome.started = true;
    outcome.first = transfer.length;
    outcome.firstOk = Send(transfer.endpoint, transfer.data, outcome.first);
    outcome.moved = outcome.first;
    outcome.ok = outcome.firstOk;
    // A box that was told to stop may not read its data endpoint any more:
    // a failed chunk of a stopped stream is not sent again.
    bool retry = false;
    if (!outcome.ok && transfer.retry) {
      lock.lock();
      retry = !quiet_;
      lock.unlock();
    }
    // The retry sends the whole piece again from its start.
    if (retry) {
      outcome.moved = transfer.length;
      outcome.ok = Send(transfer.endpoint, transfer.data, outcome.moved);
    }

    lock.lock();
    busy_ = false;
    outcome.quiet = quiet_;
    outcomes_[transfer.sequence] = outcome;
    // Nothing may overtake bytes that did not arrive.
    if (!outcome.ok || outcome.moved < transfer.length) HandBackLocked();
    done_.notify_all();
  }
}

}  // namespace nerivo
