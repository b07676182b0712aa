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

  // Brackets, in the job, a step that may wait on the box: a transfer, an open.
  class Step {
   public:
    explicit Step(LinkWorker& worker) : worker_(worker) { worker_.StepBegins(); }
    ~Step() { worker_.StepEnds(); }
    Step(const Step&) = delete;
    Step& operator=(const Step&) = delete;

   private:
    LinkWorker& worker_;
  };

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

  // Waits for the running job to end, `limit` at most, and no longer than
  // `step` after the job began a step that has not ended yet: a job whose
  // steps end at once is waited for, one waiting on a silent box is not.
  // Time the job spends between steps (or the thread takes to wake) counts
  // only towards the limit. True when no job runs.
  bool Wait(Clock::duration step, Clock::duration limit);

  // Called on the worker's thread when a job ends after its caller stopped
  // waiting for it (not once Stop has begun): what the job handed over is
  // there to be taken.
  void OnLateEnd(std::function<void()> handler) {
    std::lock_guard<std::mutex> lock(mutex_);
    onLateEnd_ = std::move(handler);
  }

  // For the job: true once Stop has begun; the job ends as soon as it can.
  bool Stopping() const { return stopping_.load(std::memory_order_relaxed); }

  // Ends the thread. While a job still runs, `interrupt` is called every few
  // milliseconds to cut its waits short (it cancels the job's transfers).
  void Stop(const std::function<void()>& interrupt = {});

  // Guards what the job hands over to the caller.
  std::mutex& Lock() { return mutex_; }

 private:
  void Run();
  void StepBegins();
  void StepEnds();

  mutable std::mutex mutex_;
  std::condition_variable wake_;  // the thread waits here for a job or the stop
  std::condition_variable done_;  // callers wait here for the end of a job or a step's beginning
  std::function<void()> job_;
  bool busy_ = false;
  bool stop_ = false;
  std::atomic<bool> stopping_{false};
  bool inStep_ = false;
  bool givenUp_ = false;  // a Wait ended before the running job
  std::function<void()> onLateEnd_;
  Clock::time_point stepBegan_{};
  std::thread thread_;
};

}  // namespace nerivo
