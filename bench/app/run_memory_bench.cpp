// The program's memory over a production week: runs one after the other on
// a virtual duplicator (start, copy, done, reset), each leaving its record
// and its log lines, and the resident memory after them. The log views keep
// a bounded tail; the records and the logs go to files.
#include <benchmark/benchmark.h>
#include <unistd.h>
#include <wx/app.h>
#include <wx/init.h>

#include <cstdio>
#include <filesystem>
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

NerivoManager& App() { return *static_cast<NerivoManager*>(wxTheApp); }

double ResidentMB() {
  long pages = 0;
  long resident = 0;
  if (std::FILE* statm = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(statm, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(statm);
  }
  return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

// Ticks with the box a tenth of a second on each time until `done`.
template <typename Done>
bool TickUntil(VirtualDuplicator& box, Done done, int limit = 20000) {
  for (int i = 0; i < limit && !done(); ++i) {
    box.Advance(std::chrono::milliseconds(100));
    App().Tick();
  }
  return done();
}

void BM_ResidentMemoryAfterRuns(benchmark::State& state) {
  const std::filesystem::path folder =
      std::filesystem::temp_directory_path() / ("nerivo-run-memory-" + std::to_string(getpid()));
  BoxConfig config;
  config.manualClock = true;
  config.slaveModules = 3;
  config.cardCapacitySectors = 40000;  // a run of a few box seconds
  auto box = std::make_shared<VirtualDuplicator>(config);
  App().Start(std::make_unique<InProcessUsb>(std::vector<std::shared_ptr<VirtualDuplicator>>{box}), false);
  App().SetRecordsFolder((folder / "runs").string());
  App().SetDeviceLogFolder((folder / "state").string());
  mainWindow* window = App().Window();
  const auto click = [&] {
    window->clickQueue.push_back({nerivo::CLICK_START_STOP, 0});
    App().Tick();
  };
  const auto in = [&](int code) { return [&box, code] { return box->SystemStateCode() == code; }; };
  TickUntil(*box, [&] { return window->ModuleCount() > 0; });
  const double before = ResidentMB();
  int runs = 0;
  for (auto _ : state) {
    for (int i = 0; i < state.range(0); ++i) {
      click();
      if (!TickUntil(*box, in(nerivo::kSystemStateDone))) state.SkipWithError("a run did not end");
      click();
      if (!TickUntil(*box, in(nerivo::kSystemStateIdle))) state.SkipWithError("a reset did not come");
      ++runs;
    }
  }
  App().Recording().FinishWrites();
  const double after = ResidentMB();
  state.counters["runs"] = runs;
  state.counters["rss_before_MB"] = before;
  state.counters["rss_after_MB"] = after;
  state.counters["debug_view_lines"] = window->DebugLogView()->GetNumberOfLines();
  std::printf("Resident memory after %d runs: %.1f MB (%.1f MB before the first)\n", runs, after, before);
  App().SetRecordsFolder("");
  App().SetDeviceLogFolder("");
  App().Stop();
  std::filesystem::remove_all(folder);
}
BENCHMARK(BM_ResidentMemoryAfterRuns)->Arg(1000)->Unit(benchmark::kSecond)->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  wxApp::SetInstance(new NerivoManager);
  if (!wxEntryStart(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  wxEntryCleanup();
  return 0;
}
