// A thread that runs one job at a time for the link, so that a job that waits
// on the box (a read of up to 10 s, an identity query of up to 15 s) does not
// hold up the thread that asked for it. The caller starts a job, may wait a
// short while for it, and takes what the job handed over under Lock(); a job
// that is still waiting on the box is left to run.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace nerivo {

class LinkWorker {
 public:
  using Clock = std::chrono::steady_clock;

  LinkWorker() = default;
  ~LinkWorker() { Stop(); }
  LinkWorker(const LinkWorker&) = delete;
  LinkWorker& operator=(const LinkWorker&) = delete;

  // Hands `job` to the worker's thread (started on first use) unless a job is
  // running; false when one was. Throws std::system_error when no thread can
  // be started; the job has then not run.
  bool Start(std::function<void()> job);

  // True while a job runs.
  bool Busy() const;

  // Waits for the running job to end for as long as it keeps moving: until
  // `step` after its latest Mark (or after the thread took the job up),
  // `limit` in all. True when no job runs.
  bool Wait(Clock::duration step, Clock::duration limit);

  // For the job: a step that may wait on the box begins now.
  void Mark();

  // For the job: true once Stop has begun; the job ends as soon as it can.
  bool Stopping() const { return stopping_.load(std::memory_order_relaxed); }

  // Ends the thread. While a job still runs, `interrupt` is called every few
  // milliseconds to cut its waits short (it cancels the job's transfers).
  void Stop(const std::function<void()>& interrupt = {});

  // Guards what the job hands over to the caller.
  std::mutex& Lock() { return mutex_; }

 private:
  void Run();

  mutable std::mutex mutex_;
  std::condition_variable wake_;  // the thread waits here for a job or the stop
  std::condition_variable done_;  // callers wait here for the end of a job
  std::function<void()> job_;
  bool busy_ = false;
  bool taken_ = false;  // the thread has begun the job
  bool stop_ = false;
  std::atomic<bool> stopping_{false};
  Clock::time_point mark_{};
  std::thread thread_;
};

}  // namespace nerivo
