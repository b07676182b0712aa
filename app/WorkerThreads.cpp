/*
 * Keeps one process-wide count of running worker threads under a mutex: each mark adds one while
 * it lives, and the last to go wakes every waiter. WaitForWorkerThreads sleeps on that until the
 * count is zero or the limit passes.
 */
#include "app/WorkerThreads.h"

#include <condition_variable>
#include <mutex>

namespace nerivo {

namespace {

struct Count {
  std::mutex mutex;
  std::condition_variable ended;
  int running = 0;
};

// Never destroyed: a thread may end after the program's statics are gone.
Count& Workers() {
  static Count* count = new Count;
  return *count;
}

}  // namespace

WorkerThreadMark::WorkerThreadMark() {
  std::lock_guard<std::mutex> lock(Workers().mutex);
  ++Workers().running;
}

WorkerThreadMark::~WorkerThreadMark() {
  Count& count = Workers();
  std::lock_guard<std::mutex> lock(count.mutex);
  if (--count.running == 0) count.ended.notify_all();
}

bool WaitForWorkerThreads(std::chrono::milliseconds limit) {
  Count& count = Workers();
  std::unique_lock<std::mutex> lock(count.mutex);
  return count.ended.wait_for(lock, limit, [&count] { return count.running == 0; });
}

int RunningWorkerThreads() {
  std::lock_guard<std::mutex> lock(Workers().mutex);
  return Workers().running;
}

}  // namespace nerivo
