// Throughput of the device link against a box that answers at once:
//  - receiving: the read cycle and the parser on a realistic mixed stream,
//    beside a plain memcpy of the same bytes;
//  - sending: image chunks and fill blocks.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "link/DuplicatorLink.h"
#include "tests/support/InstantDevice.h"

namespace nerivo {
namespace {

using test::InstantDevice;

void Append(std::vector<uint8_t>& out, uint16_t type, const std::vector<uint8_t>& payload) {
  uint8_t header[4];
  WriteBE16(header, type);
  WriteBE16(header + 2, static_cast<uint16_t>(payload.size()));
  out.insert(out.end(), header, header + 4);
  out.insert(out.end(), payload.begin(), payload.end());
}

// What a box says during a run: each second a process status, a time tick,
// card state changes and some filler; every 20 seconds a whole system state
// (which the 1024-byte reads cut into pieces). About 1 MiB; its length leaves
// a short last read so that one Poll fetches it all.
std::vector<uint8_t> MixedStream() {
  std::vector<uint8_t> s;
  std::vector<uint8_t> card(sizeof(CardState), 0);
  std::vector<uint8_t> status(16, 0);
  std::vector<uint8_t> system(sizeof(SystemState), 0x33);
  for (int second = 0; s.size() < (1u << 20); ++second) {
    status[1] = 4;
    status[8] = static_cast<uint8_t>(second);
    Append(s, MSG_PROCESS_STATUS, status);
    Append(s, MSG_TIME_TICK, {0, static_cast<uint8_t>(second / 60), static_cast<uint8_t>(second % 60)});
    for (int port = 0; port < 6; ++port) {
      card[0] = static_cast<uint8_t>(1 + second % 20);
      card[1] = static_cast<uint8_t>(port);
      card[3] = 4;
      Append(s, MSG_CARD_STATE, card);
    }
    s.insert(s.end(), 3, 0);
    if (second % 20 == 0) Append(s, MSG_SYSTEM_STATE, system);
  }
  while (s.size() % kMaxReadSize != 1) s.push_back(0);
  return s;
}

void BM_ReceiveMixedStream(benchmark::State& state) {
  auto device = std::make_unique<InstantDevice>();
  InstantDevice* box = device.get();
  box->stream = MixedStream();
  DuplicatorLink link(std::move(device));
  if (link.Connect(0) != 1) state.SkipWithError("no connection");
  std::size_t messages = 0;
  for (auto _ : state) {
    box->at = 0;
    link.Poll();
    state.PauseTiming();
    messages += link.messages.size();
    link.messages.clear();
    link.debugLog.clear();
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * box->stream.size()));
  state.counters["messages/poll"] = static_cast<double>(messages) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_ReceiveMixedStream)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_MemcpyMixedStream(benchmark::State& state) {
  const std::vector<uint8_t> stream = MixedStream();
  std::vector<uint8_t> copy(stream.size());
  for (auto _ : state) {
    std::memcpy(copy.data(), stream.data(), stream.size());
    benchmark::DoNotOptimize(copy.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * stream.size()));
}
BENCHMARK(BM_MemcpyMixedStream)->Unit(benchmark::kMicrosecond);

// A 64 MiB image asked for in one request of its size plus 16 MiB, sent as
// 4 MiB chunks, then 0xAA fill blocks for the rest.
void BM_SendImageAndFill(benchmark::State& state) {
  constexpr std::size_t kImage = 64u << 20;
  constexpr int32_t kExtra = 16 << 20;
  std::FILE* file = std::tmpfile();
  if (file == nullptr) {
    state.SkipWithError("no temporary file");
    return;
  }
  std::vector<uint8_t> block(1 << 20);
  for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<uint8_t>(i * 7);
  for (std::size_t done = 0; done < kImage; done += block.size()) std::fwrite(block.data(), 1, block.size(), file);
  std::fflush(file);

  DuplicatorLink link(std::make_unique<InstantDevice>());
  if (link.Connect(0) != 1) state.SkipWithError("no connection");
  for (auto _ : state) {
    link.BeginImageFile(file);
    link.AddDataQuota(static_cast<int32_t>(kImage) + kExtra);
    while (link.PumpImageData(file) > 0) {
    }
    while (link.SendFillBlock(0xAA) > 0) {
    }
    state.PauseTiming();
    if (link.GetDataQuota() != 0 || link.errorFlag) state.SkipWithError("image not sent whole");
    link.debugLog.clear();
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * (kImage + kExtra)));
  std::fclose(file);
}
BENCHMARK(BM_SendImageAndFill)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace nerivo

BENCHMARK_MAIN();
