#include "link/LinkReader.h"

#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

namespace nerivo {

using namespace linkparts;

namespace {

constexpr uint32_t kIdleReadTimeout = 10000;  // in endpoint, first four empty reads
constexpr uint32_t kIdleCommandTimeout = 30;  // command endpoint, first four empty reads
constexpr uint32_t kSilentTimeout = 20;       // both, from the fifth empty read on
constexpr int32_t kIdleReadsBeforeShortWait = 4;
constexpr int32_t kIdleReadsBeforeDrop = 20;  // the 21st empty read in a row drops
// Received bytes the reader holds for Poll before it ends its cycle early, so
// that a box that never stops sending cannot fill the memory while the main
// loop is held up elsewhere.
constexpr std::size_t kReaderBacklog = 64 * 1024;
// How often a reader waiting for the command endpoint looks whether it is
// to stop.
constexpr auto kLockPoll = std::chrono::milliseconds(1);

}  // namespace

void LinkReader::Begin(UsbEndpoint* in) {
  std::lock_guard<std::mutex> lock(worker_.Lock());
  in_ = in;
  idleReads_ = 0;
  incoming_.clear();
  notes_.list.clear();
  dropRequested_ = false;
}

void LinkReader::Cycle(bool mayStart, LinkWorker::Clock::duration limit) {
  bool running = worker_.Busy();
  if (!running && mayStart) {
    try {
      running = worker_.Start([this] { ReadCycle(); });
    } catch (const std::system_error&) {
      {
        std::lock_guard<std::mutex> lock(worker_.Lock());
        notes_.Debug("No reader thread; reading on the calling thread\r\n");
      }
      ReadCycle();
    }
  }
  if (running) worker_.Wait(kStepWait, limit);
}

void LinkReader::Stop(const Roles& roles) {
  // The command endpoint is the reader's only while it holds it: a command
  // of the command thread is not cut short.
  worker_.Stop([this, &roles] {
    if (roles.in != nullptr) roles.in->AbortTransfers();
    if (holdsEndpoint_ && roles.command != nullptr) roles.command->AbortTransfers();
  });
}

bool LinkReader::Take(FrameParser& parser, Notes& notes) {
  bool drop = false;
  std::lock_guard<std::mutex> lock(worker_.Lock());
  parser.Append(incoming_.data(), incoming_.size());
  incoming_.clear();
  notes_.MoveTo(notes);
  std::swap(drop, dropRequested_);
  return drop;
}

// On the reader thread (or the caller's, when no thread can be made).
void LinkReader::ReadCycle() {
  while (!worker_.Stopping()) {
    const bool shortWait = idleReads_ >= kIdleReadsBeforeShortWait;
    SetTimeout(in_, shortWait ? kSilentTimeout : kIdleReadTimeout);
    int32_t length = static_cast<int32_t>(buffer_.size());
    bool ok = false;
    // The read request and its read go together: no command frame comes
    // between them. A command the box holds is waited for.
    std::unique_lock<std::mutex> endpoint(commands_.EndpointLock(), std::defer_lock);
    {
      LinkWorker::Step step(worker_);
      while (!endpoint.try_lock()) {
        if (worker_.Stopping()) return;
        std::this_thread::sleep_for(kLockPoll);
      }
    }
    holdsEndpoint_ = true;
    bool requested = false;
    {
      LinkWorker::Step step(worker_);
      requested =
          commands_.SendLocked(MakeCommandFrame(CMD_READ_REQUEST), shortWait ? kSilentTimeout : kIdleCommandTimeout);
    }
    if (!requested) {
      // No request went out, so there is no pair to keep together: a command
      // waiting for the endpoint need not wait for this read as well.
      holdsEndpoint_ = false;
      endpoint.unlock();
    }
    {
      LinkWorker::Step step(worker_);
      ok = Transfer(in_, buffer_.data(), length);
    }
    if (endpoint.owns_lock()) {
      holdsEndpoint_ = false;
      endpoint.unlock();
    }
    bool full = false;
    {
      std::lock_guard<std::mutex> lock(worker_.Lock());
      if (length > static_cast<int32_t>(kMaxReadSize)) {
        notes_.Debug("USB ERROR: rx length == %d > 4096\r\n", length);
      } else if (length > 0) {
        // Bytes that arrived are kept even when the transfer then failed, so
        // the stream stays whole.
        incoming_.insert(incoming_.end(), buffer_.begin(), buffer_.begin() + length);
      }
      if (ok && length > 0) {
        idleReads_ = 0;
      } else if (!worker_.Stopping()) {  // a read cut short by Stop is no empty read of the box
        notes_.Debug(".");
        if (idleReads_++ >= kIdleReadsBeforeDrop) {
          notes_.Event("USB ERROR: Device connection failure: Device Timeout\r\n");
          dropRequested_ = true;
        }
      }
      full = incoming_.size() >= kReaderBacklog;
    }
    if (!ok || length != static_cast<int32_t>(kMaxReadSize) || full) break;
  }
}

}  // namespace nerivo
