// An image-file run through the program's own loop: the real timers run, the
// box accepts data at once, so the figure is what the loop's pace allows
// (one chunk of at most 4 MiB per tick, a tick every 100 ms).
#include <benchmark/benchmark.h>
#include <wx/app.h>
#include <wx/evtloop.h>
#include <wx/init.h>
#include <wx/timer.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "app/NerivoManager.h"
#include "sim/InProcessUsb.h"
#include "sim/VirtualDuplicator.h"

namespace {

using nerivo::sim::BoxConfig;
using nerivo::sim::InProcessUsb;
using nerivo::sim::VirtualDuplicator;
using Clock = std::chrono::steady_clock;

NerivoManager& App() { return *static_cast<NerivoManager*>(wxTheApp); }

struct Picker : mainWindow {
  using mainWindowStatic::sourceFilePicker;
};

// Runs the toolkit's event loop until `done` holds or `limit` passes,
// looking every 5 ms.
template <typename Done>
bool RunLoopUntil(Done done, std::chrono::seconds limit) {
  wxGUIEventLoop loop;
  wxEventLoopActivator active(&loop);
  const auto end = Clock::now() + limit;
  wxTimer check;
  check.Bind(wxEVT_TIMER, [&](wxTimerEvent&) {
    if (done() || Clock::now() > end) loop.Exit();
  });
  check.Start(5);
  loop.Run();
  return done();
}

void BM_ImageRunThroughTheLoop(benchmark::State& state) {
  const uint64_t bytes = static_cast<uint64_t>(state.range(0)) << 20;
  const std::string path =
      (std::filesystem::temp_directory_path() / ("nerivo-bench-" + std::to_string(getpid()) + ".img")).string();
  {
    std::vector<char> block(1 << 20);
    for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 131);
    std::ofstream out(path, std::ios::binary);
    for (uint64_t i = 0; i < bytes >> 20; ++i) out.write(block.data(), static_cast<std::streamsize>(block.size()));
  }

  for (auto _ : state) {
    BoxConfig config;
    config.slaveModules = 1;
    config.cardsPerModule = 1;
    config.cardCapacitySectors = static_cast<int64_t>(bytes / 512);
    config.requestBlockSectors = 8192;  // the box asks for 4 MiB at a time
    config.copySpeedMBps = 1e6;         // and writes at once,
    config.digestImageData = false;     // without looking at the bytes
    auto box = std::make_shared<VirtualDuplicator>(config);
    nerivo::DuplicationSettings settings = box->Settings();
    settings.duplicate = 1;
    settings.verify = 0;
    settings.dataSource = 1;
    settings.mediaTest = 0;
    box->SetSettings(settings);

    App().Start(std::make_unique<InProcessUsb>(std::vector<std::shared_ptr<VirtualDuplicator>>{box}), true);
    mainWindow* window = App().Window();
    (window->*(&Picker::sourceFilePicker))->SetPath(path);
    if (!RunLoopUntil([&] { return window->portPageShown != 0; }, std::chrono::seconds(10))) {
      state.SkipWithError("the box did not connect");
      break;
    }
    window->clickQueue.push_back({nerivo::CLICK_START_STOP, 0});
    Clock::time_point first{};
    const bool done = RunLoopUntil(
        [&] {
          const auto pass = box->Image().copy;
          if (first == Clock::time_point{} && pass.receivedBytes > 0) first = Clock::now();
          return pass.complete && pass.receivedBytes >= bytes;
        },
        std::chrono::seconds(60));
    const double seconds = std::chrono::duration<double>(Clock::now() - first).count();
    App().Stop();
    if (!done) {
      state.SkipWithError("the run did not finish");
      break;
    }
    state.SetIterationTime(seconds);
    // The first chunk went out at `first`; the rest took `seconds`.
    const double mbps = static_cast<double>(bytes - (4u << 20)) / seconds / 1e6;
    const double ceiling = 4.0 * 1048576.0 / 0.1 / 1e6;
    state.counters["MB/s"] = mbps;
    state.counters["ceiling MB/s"] = ceiling;
    state.counters["of ceiling %"] = 100.0 * mbps / ceiling;
  }
  std::filesystem::remove(path);
}
BENCHMARK(BM_ImageRunThroughTheLoop)->Arg(128)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  wxDisableAsserts();
  wxApp::SetInstance(new NerivoManager);
  if (!wxEntryStart(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  wxEntryCleanup();
  return 0;
}
