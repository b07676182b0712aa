// Speed of the virtual duplicator: an image-source run streamed through the
// link and the in-process attachment, and the box's own read path.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdio>
#include <memory>

#include "link/DuplicatorLink.h"
#include "sim/InProcessUsb.h"
#include "sim/VirtualDuplicator.h"
#include "tests/sim/HostLoop.h"

namespace nerivo::sim {
namespace {

// A whole image-source run (copy pass only) of state.range(0) MiB: the box
// asks in 4 MiB requests and writes at once; the link pumps one chunk a tick.
void BM_ImageRunThroughLink(benchmark::State& state) {
  const int64_t bytes = state.range(0) * 1024 * 1024;
  std::FILE* file = std::tmpfile();
  if (file == nullptr || ftruncate(fileno(file), bytes) != 0) {
    state.SkipWithError("no temporary image file");
    return;
  }
  for (auto _ : state) {
    BoxConfig config;
    config.manualClock = true;
    config.requestBlockSectors = 8192;
    config.copySpeedMBps = 1e6;
    auto box = std::make_shared<VirtualDuplicator>(config);
    DuplicationSettings s = box->Settings();
    s.duplicate = 1;
    s.verify = 0;
    s.dataSource = 1;
    box->SetSettings(s);
    DuplicatorLink link(std::make_unique<InProcessUsb>(std::vector<std::shared_ptr<VirtualDuplicator>>{box}));
    link.Connect(0);
    testing::HostLoop host(link, box);
    host.file = file;
    for (int i = 0; i < 6; ++i) host.Tick();
    link.SendCommand(CMD_START_STOP, 0, 0);
    if (!host.TickUntil([&] { return link.Sys().systemState == kSystemStateDone; }, 1000000))
      state.SkipWithError("run did not finish");
    benchmark::DoNotOptimize(box->Image().copy.digest);
  }
  std::fclose(file);
  state.SetBytesProcessed(state.iterations() * bytes);
}
BENCHMARK(BM_ImageRunThroughLink)->Arg(64)->Arg(1024)->Unit(benchmark::kMillisecond)->Iterations(1);

// One system state (8368 bytes) asked for and read in 1024-byte reads.
void BM_SystemStateReadCycle(benchmark::State& state) {
  BoxConfig config;
  config.manualClock = true;
  VirtualDuplicator box(config);
  const CommandFrame open = MakeCommandFrame(CMD_OPEN_LINK);
  const CommandFrame ask = MakeCommandFrame(CMD_GET_SYSTEM_STATE);
  const CommandFrame request = MakeCommandFrame(CMD_READ_REQUEST);
  box.HostOut(kCommandEndpointAddress, open.data(), open.size());
  uint8_t buffer[kMaxReadSize];
  do {
    box.HostOut(kCommandEndpointAddress, request.data(), request.size());
  } while (box.HostIn(kInEndpointAddress, buffer, sizeof buffer).bytes == sizeof buffer);
  for (auto _ : state) {
    box.HostOut(kCommandEndpointAddress, ask.data(), ask.size());
    std::size_t n = 0;
    do {
      box.HostOut(kCommandEndpointAddress, request.data(), request.size());
      n = box.HostIn(kInEndpointAddress, buffer, sizeof buffer).bytes;
    } while (n == sizeof buffer);
    benchmark::DoNotOptimize(buffer[0]);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(sizeof(SystemState) + 44 + 4 + 12));
}
BENCHMARK(BM_SystemStateReadCycle);

// An hour of a long run stepped by hand: the cost of box time.
void BM_LongRunHour(benchmark::State& state) {
  for (auto _ : state) {
    BoxConfig config;
    config.manualClock = true;
    VirtualDuplicator box(config);
    const CommandFrame open = MakeCommandFrame(CMD_OPEN_LINK);
    const CommandFrame start = MakeCommandFrame(CMD_START_STOP);
    const CommandFrame request = MakeCommandFrame(CMD_READ_REQUEST);
    box.HostOut(kCommandEndpointAddress, open.data(), open.size());
    box.HostOut(kCommandEndpointAddress, start.data(), start.size());
    uint8_t buffer[kMaxReadSize];
    for (int s = 0; s < 3600; ++s) {
      box.Advance(std::chrono::seconds(1));
      do {
        box.HostOut(kCommandEndpointAddress, request.data(), request.size());
      } while (box.HostIn(kInEndpointAddress, buffer, sizeof buffer).bytes == sizeof buffer);
    }
    benchmark::DoNotOptimize(box.SystemStateCode());
  }
}
BENCHMARK(BM_LongRunHour)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace nerivo::sim
