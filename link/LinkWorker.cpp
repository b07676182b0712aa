#include "link/LinkWorker.h"

#include <algorithm>

namespace nerivo {

namespace {
// How often Stop cuts the waits of a job that has not ended yet.
constexpr auto kInterruptInterval = std::chrono::milliseconds(5);
}  // namespace

bool LinkWorker::Start(std::function<void()> job) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (busy_) return false;
  if (!thread_.joinable()) thread_ = std::thread([this] { Run(); });
  job_ = std::move(job);
  busy_ = true;
  givenUp_ = false;
  wake_.notify_one();
  return true;
}

bool LinkWorker::Busy() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return busy_;
}

bool LinkWorker::Wait(Clock::duration step, Clock::duration limit) {
  std::unique_lock<std::mutex> lock(mutex_);
  const Clock::time_point end = Clock::now() + limit;
  givenUp_ = false;
  while (busy_) {
    const Clock::time_point deadline = inStep_ ? std::min(stepBegan_ + step, end) : end;
    if (Clock::now() >= deadline) break;
    done_.wait_until(lock, deadline);
  }
  // Given up on: the job says so when it ends.
  if (busy_) givenUp_ = true;
  return !busy_;
}

void LinkWorker::StepBegins() {
  std::lock_guard<std::mutex> lock(mutex_);
  inStep_ = true;
  stepBegan_ = Clock::now();
  done_.notify_all();  // a caller waiting for the limit now waits for this step
}

void LinkWorker::StepEnds() {
  std::lock_guard<std::mutex> lock(mutex_);
  inStep_ = false;
}

void LinkWorker::Run() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    wake_.wait(lock, [this] { return stop_ || job_; });
    if (stop_) break;
    std::function<void()> job = std::move(job_);
    job_ = nullptr;
    lock.unlock();
    job();
    lock.lock();
    busy_ = false;
    done_.notify_all();
    const bool late = givenUp_;
    givenUp_ = false;
    if (late && !stop_ && !stopping_ && onLateEnd_) {
      const std::function<void()> handler = onLateEnd_;
      lock.unlock();
      handler();
      lock.lock();
    }
  }
  // A job handed over but not begun is not run.
  job_ = nullptr;
  busy_ = false;
  done_.notify_all();
}

void LinkWorker::Stop(const std::function<void()>& interrupt) {
  if (!thread_.joinable()) return;
  {
    std::unique_lock<std::mutex> lock(mutex_);
    stop_ = true;
    stopping_ = true;
    wake_.notify_all();
    while (busy_) {
      lock.unlock();
      if (interrupt) interrupt();
      lock.lock();
      done_.wait_for(lock, kInterruptInterval, [this] { return !busy_; });
    }
  }
  thread_.join();
  std::lock_guard<std::mutex> lock(mutex_);
  stop_ = false;
  stopping_ = false;
}

}  // namespace nerivo
