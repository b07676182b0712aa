// The link's command endpoint. Commands (and the settings record that follows
// one of them on the data endpoint) go out on a thread of their own, in the
// order given, so that a box whose endpoint takes nothing holds up nobody:
// the caller waits a few milliseconds at most and takes the outcome of a
// command later. The reader's read requests and the look's frames take the
// same endpoint lock.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <vector>

#include "link/LinkParts.h"
#include "link/LinkWorker.h"
#include "link/WireFormat.h"

namespace nerivo {

class CommandSender {
 public:
  using Clock = LinkWorker::Clock;

  struct Send {
    Send() = default;
    Send(const CommandFrame& frame, uint32_t timeout, const char* what) : frame(frame), timeout(timeout), what(what) {}

    CommandFrame frame{};
    uint32_t timeout = linkparts::kKeepTimeout;  // set on the command endpoint before the frame
    const char* what = "";                       // what the operator knows it as, for the log
    const char* todo = "";                       // what the operator may do when it fails
    // Run on the sender's thread before the frame, and before the record
    // (to wait for the image chunks on their way).
    std::function<void()> before;
    std::function<void()> beforeData;
    // Run on the sender's thread after the frame (and record) with the
    // endpoints of the connection, which are gone from then on: the closing
    // of the device.
    std::function<void()> closeDevice;
    bool setOutTimeout = false;  // the data endpoint's time-out set first
    // A record for the data endpoint after the frame; with `hasData`.
    std::vector<uint8_t> data;
    bool hasData = false;
  };

  struct Outcome {
    uint64_t id = 0;
    uint8_t code = 0;  // the frame's command code
    const char* what = "";
    const char* todo = "";
    bool frameOk = false;
    bool hasData = false;
    bool dataOk = false;
    int32_t dataSize = 0;
    int32_t moved = 0;  // bytes of the record moved
    bool Ok() const { return frameOk && (!hasData || dataOk); }
  };

  CommandSender() = default;
  ~CommandSender() { Stop(); }
  CommandSender(const CommandSender&) = delete;
  CommandSender& operator=(const CommandSender&) = delete;

  // Held while the command endpoint's time-out is set and a frame sent on it
  // (and by the reader from its read request to the end of its read).
  std::mutex& EndpointLock() { return endpointLock_; }
  // Sends at once on the caller's thread, under the lock. kKeepTimeout
  // leaves the endpoint's time-out.
  bool SendNow(const CommandFrame& frame, uint32_t timeout);
  // The same for a caller that holds the lock: the reader's read requests.
  bool SendLocked(const CommandFrame& frame, uint32_t timeout);

  // The connection's endpoints; only while no send runs (after Stop).
  void SetRoles(const linkparts::Roles& roles) {
    std::lock_guard<std::mutex> lock(rolesMutex_);
    roles_ = roles;
  }

  // Queues a send and starts the sends unless they run; its id for the outcome.
  uint64_t Queue(Send send);
  // Starts what is queued unless it runs, and waits for the sends to end,
  // `limit` at most and no longer than a few milliseconds for a transfer
  // that waits on the box.
  void Flush(Clock::duration limit);
  // The outcomes of the sends that ended since the last call, in order.
  std::vector<Outcome> TakeOutcomes();
  // Nothing queued and nothing on its way.
  bool Idle() const;
  // Ends the thread, cutting a transfer under way short; sends not begun
  // are dropped without an outcome.
  void Stop();
  // Waits for the sends to end, `limit` at most, then as Stop. True when
  // they ended within the limit.
  bool StopWithin(Clock::duration limit);

 private:
  void Run();
  void Start();
  Outcome Carry(const Send& send, uint64_t id);

  void Interrupt();

  std::mutex endpointLock_;
  // Guards roles_ between the sender's closing of the device and Stop's
  // cancelling of transfers.
  std::mutex rolesMutex_;
  linkparts::Roles roles_;
  mutable LinkWorker worker_;
  // Under worker_.Lock(): the sends not begun (with their ids) and the outcomes.
  std::deque<std::pair<uint64_t, Send>> queued_;
  std::vector<Outcome> outcomes_;
  uint64_t nextId_ = 1;
};

}  // namespace nerivo
