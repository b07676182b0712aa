// Threads that work on their own and are never waited for while the program
// runs (an image's reader, a digest pass): each counts itself while it runs.
// At exit the program gives them a short while to see their stop and end, so
// that none is left inside a library that the exit tears down.
#pragma once

#include <chrono>
#include <memory>
#include <thread>
#include <utility>

namespace nerivo {

// Held by such a thread for as long as it runs.
class WorkerThreadMark {
 public:
  WorkerThreadMark();
  ~WorkerThreadMark();
  WorkerThreadMark(const WorkerThreadMark&) = delete;
  WorkerThreadMark& operator=(const WorkerThreadMark&) = delete;
};

// Waits until no such thread runs, or `limit` has passed: true when none runs.
bool WaitForWorkerThreads(std::chrono::milliseconds limit);

// How many run now.
int RunningWorkerThreads();

// Starts `job` on such a thread of its own, not waited for. The thread is
// counted from here until the job and everything it holds are gone. Throws
// std::system_error when no thread can be had.
template <typename Job>
void StartWorkerThread(Job job) {
  std::thread([mark = std::make_unique<WorkerThreadMark>(), job = std::move(job)]() mutable {
    {
      Job running = std::move(job);
      running();
    }
    mark.reset();
  }).detach();
}

}  // namespace nerivo
