// Throughput of the device link against a box that answers at once:
//  - receiving: the read cycle and the parser on a realistic mixed stream,
//    beside a plain memcpy of the same bytes;
//  - sending: image chunks and fill blocks;
// and what a main-loop tick spends in the link when the box is silent or
// when sixteen boxes are attached and none is connected.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "link/DuplicatorLink.h"
#include "tests/support/FakeUsbDevice.h"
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

// The reader may end a cycle early while the parser is behind, so a stream
// takes as many polls as it needs.
void BM_ReceiveMixedStream(benchmark::State& state) {
  auto device = std::make_unique<InstantDevice>();
  InstantDevice* box = device.get();
  box->stream = MixedStream();
  DuplicatorLink link(std::move(device));
  if (link.Connect(0) != nerivo::ConnectResult::kConnected) state.SkipWithError("no connection");
  // The messages of one pass over the stream.
  std::size_t perPass = 0;
  for (std::size_t before = 1; perPass != before;) {
    before = perPass;
    link.Poll();
    perPass = link.messages.size();
  }
  link.messages.clear();
  std::size_t messages = 0;
  for (auto _ : state) {
    state.PauseTiming();
    box->at = 0;
    state.ResumeTiming();
    while (link.messages.size() < perPass) link.Poll();
    state.PauseTiming();
    messages += link.messages.size();
    link.messages.clear();
    link.debugLog.clear();
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * box->stream.size()));
  state.counters["messages/pass"] = static_cast<double>(messages) / static_cast<double>(state.iterations());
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
  if (link.Connect(0) != nerivo::ConnectResult::kConnected) state.SkipWithError("no connection");
  for (auto _ : state) {
    link.BeginImageFile(file);
    link.AddDataQuota(static_cast<int32_t>(kImage) + kExtra);
    while (link.PumpImageData(file).Status() == nerivo::ImageStatus::kBytes) {
    }
    while (link.SendFillBlock(0xAA).Count() > 0) {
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

// A main-loop tick's Poll while the box says nothing: the reader waits out
// its 10-second read on its own thread and the tick goes on at once. (Poll
// used to wait for that read: 10 s a tick, four ticks in a row.)
void BM_PollSilentBox(benchmark::State& state) {
  auto device = std::make_unique<InstantDevice>();
  device->silentWaits = true;
  DuplicatorLink link(std::move(device));
  if (link.Connect(0) != nerivo::ConnectResult::kConnected) state.SkipWithError("no connection");
  link.Poll();  // the cycle begins; its read waits on the silent box
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  for (auto _ : state) link.Poll();
  if (!link.IsConnected()) state.SkipWithError("dropped");
  link.debugLog.clear();
}
BENCHMARK(BM_PollSilentBox)->Unit(benchmark::kMicrosecond)->UseRealTime();

// A tick's EnumerateDevices with sixteen boxes attached that all answered
// before: they are listed from what was learnt, without opening any.
void BM_EnumerateSixteenKnownBoxes(benchmark::State& state) {
  std::vector<test::FakeBox> boxes(16);
  for (std::size_t i = 0; i < boxes.size(); ++i) boxes[i].location = "bus 1 address " + std::to_string(i + 2);
  auto device = std::make_unique<test::FakeUsbDevice>(boxes);
  for (int i = 0; i < 16; ++i) {
    std::vector<uint8_t> reply(kIdentityReplySize, 0);
    reply[7] = static_cast<uint8_t>(i);
    std::memcpy(reply.data() + 8, "SD-DUP 1x20", 11);
    device->QueueRead({reply}, i);
  }
  DuplicatorLink link(std::move(device));
  std::vector<DeviceEntry> list;
  link.EnumerateDevices(list);
  if (list.size() != 16) state.SkipWithError("not all boxes listed");
  for (auto _ : state) {
    link.EnumerateDevices(list);
    benchmark::DoNotOptimize(list.data());
  }
  link.debugLog.clear();
}
BENCHMARK(BM_EnumerateSixteenKnownBoxes)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
}  // namespace nerivo

BENCHMARK_MAIN();
