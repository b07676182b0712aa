#include "link/CommandSender.h"

#include <system_error>

namespace nerivo {

using namespace linkparts;

bool CommandSender::SendNow(const CommandFrame& frame, uint32_t timeout) {
  std::lock_guard<std::mutex> lock(endpointLock_);
  return SendLocked(frame, timeout);
}

bool CommandSender::SendLocked(const CommandFrame& frame, uint32_t timeout) {
  if (timeout != kKeepTimeout) SetTimeout(roles_.command, timeout);
  return SendFrame(roles_.command, frame);
}

uint64_t CommandSender::Queue(Send send) {
  uint64_t id = 0;
  {
    std::lock_guard<std::mutex> lock(worker_.Lock());
    id = nextId_++;
    queued_.emplace_back(id, std::move(send));
  }
  Start();
  return id;
}

void CommandSender::Start() {
  if (worker_.Busy()) return;
  {
    std::lock_guard<std::mutex> lock(worker_.Lock());
    if (queued_.empty()) return;
  }
  try {
    worker_.Start([this] { Run(); });
  } catch (const std::system_error&) {
    Run();  // no thread to be had: send on this one
  }
}

void CommandSender::Flush(Clock::duration limit) {
  const Clock::time_point end = Clock::now() + limit;
  for (;;) {
    Start();
    // A send queued while the thread was about to end waits for no later call.
    if (worker_.Busy() && !worker_.Wait(kStepWait, end - Clock::now())) return;
    std::lock_guard<std::mutex> lock(worker_.Lock());
    if (queued_.empty() || Clock::now() >= end) return;
  }
}

std::vector<CommandSender::Outcome> CommandSender::TakeOutcomes() {
  std::lock_guard<std::mutex> lock(worker_.Lock());
  std::vector<Outcome> taken;
  taken.swap(outcomes_);
  return taken;
}

bool CommandSender::Idle() const {
  if (worker_.Busy()) return false;
  std::lock_guard<std::mutex> lock(worker_.Lock());
  return queued_.empty();
}

void CommandSender::Interrupt() {
  std::lock_guard<std::mutex> lock(rolesMutex_);
  for (UsbEndpoint* endpoint : {roles_.command, roles_.out})
    if (endpoint != nullptr) endpoint->AbortTransfers();
}

void CommandSender::Stop() {
  worker_.Stop([this] { Interrupt(); });
  std::lock_guard<std::mutex> lock(worker_.Lock());
  queued_.clear();
}

bool CommandSender::StopWithin(Clock::duration limit) {
  const Clock::time_point end = Clock::now() + limit;
  bool ended = true;
  while (!Idle()) {
    if (Clock::now() >= end) {
      ended = false;
      break;
    }
    Start();
    // Each step is waited for as long as is left: the box is given its time.
    worker_.Wait(end - Clock::now(), end - Clock::now());
  }
  Stop();
  return ended;
}

// On the sender's thread: the queued sends in order, until none is left.
void CommandSender::Run() {
  for (;;) {
    std::pair<uint64_t, Send> next;
    {
      std::lock_guard<std::mutex> lock(worker_.Lock());
      if (queued_.empty() || worker_.Stopping()) return;
      next = std::move(queued_.front());
      queued_.pop_front();
    }
    const Outcome outcome = Carry(next.second, next.first);
    std::lock_guard<std::mutex> lock(worker_.Lock());
    outcomes_.push_back(outcome);
  }
}

CommandSender::Outcome CommandSender::Carry(const Send& send, uint64_t id) {
  Outcome outcome;
  outcome.id = id;
  outcome.code = send.frame[1];
  outcome.what = send.what;
  outcome.todo = send.todo;
  outcome.hasData = send.hasData;
  // What runs before the frame waits on the box too (for the image chunks
  // on their way): the caller's wait is bounded as for a transfer.
  if (send.before) {
    LinkWorker::Step step(worker_);
    send.before();
  }
  if (send.setOutTimeout) SetTimeout(roles_.out, kOutTimeout);
  {
    LinkWorker::Step step(worker_);
    outcome.frameOk = SendNow(send.frame, send.timeout);
  }
  if (send.hasData) {
    std::vector<uint8_t> bytes = send.data;
    outcome.dataSize = static_cast<int32_t>(bytes.size());
    int32_t length = outcome.dataSize;
    if (send.beforeData) {
      LinkWorker::Step step(worker_);
      send.beforeData();
    }
    SetTimeout(roles_.out, kOutTimeout);
    {
      LinkWorker::Step step(worker_);
      outcome.dataOk = Transfer(roles_.out, bytes.data(), length);
    }
    outcome.moved = length;
  }
  if (send.closeDevice) {
    std::lock_guard<std::mutex> lock(rolesMutex_);
    send.closeDevice();
    roles_ = Roles{};
  }
  return outcome;
}

}  // namespace nerivo
