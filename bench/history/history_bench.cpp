// The run history at production size: 100,000 runs of 120 cards (12 million
// card rows) in SQLite, made once in batches of 1,000 runs a transaction.
// Timed on it: the first page of the run list (all runs, and one box's), a
// card-serial search, the port health of one box over its last 1,000 runs,
// storing one more run, and the bytes the database takes per run.
//
// NERIVO_HISTORY_BENCH_DB=path keeps the database there (made when missing,
// reused when there), so that the queries can be timed again without the
// minutes it takes to make; NERIVO_HISTORY_BENCH_RUNS sets the number of
// runs (default 100000).
#include <benchmark/benchmark.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "app/history/HistoryStore.h"
#include "tests/history/Samples.h"

namespace {

namespace history = nerivo::history;
using nerivo::history::test::SampleRun;

constexpr int kBoxes = 10;
constexpr std::time_t kStart = 1700000000;

std::string BoxSerial(int box) {
  char text[16];
  std::snprintf(text, sizeof text, "0000000000%02x", box);
  return text;
}

// Run i: box i % 10, every 1,000th card fails, and one worn port per box.
nerivo::RunRecord BenchRun(int i) {
  std::set<std::pair<int, int>> failed;
  if (i % 7 == 0) failed.insert({1 + i % 20, i % 6});
  if (i % 3 == 0) failed.insert({5, 2});
  return SampleRun(BoxSerial(i % kBoxes), kStart + static_cast<std::time_t>(i) * 60, 20, failed,
                   i % 2 ? "/srv/images/line-a.img" : "/srv/images/line-b.img");
}

int64_t FileBytes(const std::string& path) {
  struct stat info {};
  return stat(path.c_str(), &info) == 0 ? static_cast<int64_t>(info.st_size) : 0;
}

struct Fixture {
  std::string path;
  bool temporary = false;
  int runs = 0;
  double makeSeconds = 0;
  std::unique_ptr<history::HistoryStore> store;

  Fixture() {
    const char* wanted = std::getenv("NERIVO_HISTORY_BENCH_RUNS");
    runs = wanted != nullptr ? std::atoi(wanted) : 100000;
    const char* kept = std::getenv("NERIVO_HISTORY_BENCH_DB");
    if (kept != nullptr && *kept != '\0') {
      path = kept;
    } else {
      path = (std::filesystem::temp_directory_path() / ("nerivo-history-bench-" + std::to_string(getpid()) + ".db"))
                 .string();
      temporary = true;
    }
    history::OpenOutcome opened = history::OpenSqliteHistory(path);
    if (!opened.store) {
      std::fprintf(stderr, "%s\n", opened.error.c_str());
      std::exit(1);
    }
    store = std::move(opened.store);
    std::string error;
    if (!store->Runs({}, std::nullopt, 1, error).runs.empty()) return;  // made before
    const auto began = std::chrono::steady_clock::now();
    std::vector<nerivo::RunRecord> batch;
    for (int i = 0; i < runs; ++i) {
      batch.push_back(BenchRun(i));
      if (batch.size() == 1000 || i + 1 == runs) {
        int stored = 0;
        const history::StoreOutcome outcome = store->StoreRuns(batch, stored);
        if (!outcome.ok()) {
          std::fprintf(stderr, "%s\n", outcome.error.c_str());
          std::exit(1);
        }
        batch.clear();
      }
    }
    makeSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    std::fprintf(stderr, "made %d runs in %.1f s\n", runs, makeSeconds);
  }
  ~Fixture() {
    store.reset();
    if (temporary) {
      for (const char* suffix : {"", "-wal", "-shm"}) std::remove((path + suffix).c_str());
    }
  }
};

Fixture& Db() {
  static Fixture fixture;
  return fixture;
}

void BM_FirstPage(benchmark::State& state) {
  Db();  // made before the timing starts
  history::RunFilter filter;
  if (state.range(0) == 1) filter.boxSerial = BoxSerial(3);
  if (state.range(0) == 2) filter.withFailuresOnly = true;
  // Runs no box of the bench lost: the whole history looked through.
  if (state.range(0) == 3) filter.ended = nerivo::RunEnd::ConnectionLost;
  std::string error;
  for (auto _ : state) {
    const history::RunPage page = Db().store->Runs(filter, std::nullopt, 100, error);
    if (page.runs.size() != (state.range(0) == 3 ? 0u : 100u)) state.SkipWithError("wrong page");
    benchmark::DoNotOptimize(page);
  }
}
// 0: all runs, 1: one box's, 2: with failures, 3: an end no run had.
BENCHMARK(BM_FirstPage)->Arg(0)->Arg(1)->Arg(2)->Arg(3)->ArgName("filter")->Unit(benchmark::kMillisecond);

// The 500th page of 100 runs, reached from the 499th's mark.
void BM_DeepPage(benchmark::State& state) {
  Db();  // made before the timing starts
  std::string error;
  std::optional<history::PageMark> mark;
  for (int i = 0; i < 499; ++i) mark = Db().store->Runs({}, mark, 100, error).next;
  for (auto _ : state) {
    const history::RunPage page = Db().store->Runs({}, mark, 100, error);
    benchmark::DoNotOptimize(page);
  }
}
BENCHMARK(BM_DeepPage)->Unit(benchmark::kMillisecond);

void BM_CardSerialSearch(benchmark::State& state) {
  Db();  // made before the timing starts
  // A card of a run in the middle of the history.
  const nerivo::RunRecord run = BenchRun(Db().runs / 2);
  const std::string serial = run.ports[57].cardSerial;
  std::string error;
  for (auto _ : state) {
    const std::vector<history::CardHit> hits = Db().store->FindCard(serial, 20, error);
    if (hits.empty()) state.SkipWithError("card not found");
    benchmark::DoNotOptimize(hits);
  }
}
BENCHMARK(BM_CardSerialSearch)->Unit(benchmark::kMillisecond);

void BM_PortHealthLast1000Runs(benchmark::State& state) {
  Db();  // made before the timing starts
  std::string error;
  int marked = 0;
  for (auto _ : state) {
    const history::BoxHealth health = Db().store->Health(BoxSerial(3), 1000, error);
    if (health.runs != std::min(1000, Db().runs / kBoxes)) state.SkipWithError("wrong number of runs");
    marked = 0;
    for (const auto& p : health.ports) marked += p.outlier ? 1 : 0;
  }
  state.counters["marked"] = marked;
}
BENCHMARK(BM_PortHealthLast1000Runs)->Unit(benchmark::kMillisecond);

// One run of 120 cards in its own transaction, synced as the program does.
void BM_StoreOneRun(benchmark::State& state) {
  Db();  // made before the timing starts
  static int next = 0;
  for (auto _ : state) {
    state.PauseTiming();
    nerivo::RunRecord run = BenchRun(next);
    run.start = kStart + 100000000 + next++;
    state.ResumeTiming();
    const history::StoreOutcome outcome = Db().store->StoreRun(run);
    if (!outcome.stored) state.SkipWithError(outcome.error.c_str());
  }
}
BENCHMARK(BM_StoreOneRun)->Unit(benchmark::kMillisecond);

// The file's bytes over the runs in it (the write-ahead log checkpointed).
void BM_BytesPerRun(benchmark::State& state) {
  Db();
  for (auto _ : state) {
    benchmark::DoNotOptimize(state.iterations());
  }
  // Reopened, so that the last connection's close folds the log into the file.
  Db().store.reset();
  const int64_t bytes = FileBytes(Db().path) + FileBytes(Db().path + "-wal");
  std::string error;
  Db().store = std::move(history::OpenSqliteHistory(Db().path).store);
  const int runs = static_cast<int>(Db().store->Runs({}, std::nullopt, 1, error).runs.empty() ? 0 : Db().runs);
  state.counters["bytes_per_run"] = runs > 0 ? static_cast<double>(bytes) / runs : 0;
  state.counters["file_MB"] = static_cast<double>(bytes) / 1e6;
}
BENCHMARK(BM_BytesPerRun)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
