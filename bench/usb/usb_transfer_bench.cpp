// Speed of the USB path the manager uses, through real libusb and umockdev
// to a box that takes whatever arrives and answers every read at once.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>
#include <vector>

#include "link/UsbDevice.h"
#include "link/WireFormat.h"
#include "sim/umockdev/UmockdevBus.h"
#include "sim/umockdev/UmockdevPreload.h"

namespace {

using namespace nerivo;

// Counts what arrives; answers each read with one filler byte.
class SinkBox final : public sim::EndpointServer {
 public:
  // The whole length is reported as taken, so every out transfer completes in full at any size.
  sim::TransferResult HostOut(uint8_t, const uint8_t*, std::size_t length) override {
    return {sim::TransferStatus::Ok, length};
  }
  sim::TransferResult HostIn(uint8_t, uint8_t* buffer, std::size_t capacity) override {
    // A read with no room gets zero bytes; any other read gets a single zero byte.
    if (capacity == 0) return {sim::TransferStatus::Ok, 0};
    buffer[0] = 0;
    return {sim::TransferStatus::Ok, 1};
  }
  void ClearHalt(uint8_t) override {}
};

// Puts one SinkBox on a fresh virtual bus and opens it through libusb; `out` and `in` stay null
// unless exactly one device is counted, it opens, and an endpoint carries the matching address.
struct Setup {
  Setup() {
    bus = std::make_unique<sim::UmockdevBus>();
    bus->Add(std::make_shared<SinkBox>(), sim::UsbIdentity{});
    usb = CreateLibusbDevice();
    if (usb->CountDevices() == 1 && usb->Open(0)) {
      for (int i = 0; i < usb->EndpointCount(); ++i) {
        if (usb->Endpoint(i)->Address() == kOutEndpointAddress) out = usb->Endpoint(i);
        if (usb->Endpoint(i)->Address() == kInEndpointAddress) in = usb->Endpoint(i);
      }
    }
  }
  // The device is let go before the bus it sits on.
  ~Setup() {
    usb.reset();
    bus.reset();
  }
  std::unique_ptr<sim::UmockdevBus> bus;
  std::unique_ptr<UsbDevice> usb;
  UsbEndpoint* out = nullptr;
  UsbEndpoint* in = nullptr;
};

void DataOut(benchmark::State& state) {
  Setup setup;
  if (!setup.out) {
    state.SkipWithError("no virtual box on the USB bus");
    return;
  }
  std::vector<uint8_t> chunk(static_cast<std::size_t>(state.range(0)), 0x5A);
  for (auto _ : state) {
    int32_t length = static_cast<int32_t>(chunk.size());
    if (!setup.out->Transfer(chunk.data(), length)) state.SkipWithError("transfer failed");
  }
  // Throughput comes from iterations times the chunk size: 100 iterations of a 16384-byte chunk
  // count 1638400 bytes.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(DataOut)->Arg(10)->Arg(16 * 1024)->Arg(4 * 1024 * 1024)->Unit(benchmark::kMillisecond)->UseRealTime();

void ReadOneFiller(benchmark::State& state) {
  Setup setup;
  if (!setup.in) {
    state.SkipWithError("no virtual box on the USB bus");
    return;
  }
  // The buffer has room for kMaxReadSize bytes, but SinkBox answers with one byte, so each
  // iteration times one read round trip.
  std::vector<uint8_t> buffer(kMaxReadSize);
  for (auto _ : state) {
    int32_t length = static_cast<int32_t>(buffer.size());
    if (!setup.in->Transfer(buffer.data(), length)) state.SkipWithError("read failed");
  }
}
BENCHMARK(ReadOneFiller)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  nerivo::sim::RestartUnderUmockdevPreload(argv);
  // Without the preload there is no virtual bus, and the program ends with 0, so the benchmarks
  // are left out rather than failing.
  if (!nerivo::sim::UmockdevPreloadLoaded()) {
    std::fprintf(stderr, "umockdev's preload library is not installed: no virtual USB bus\n");
    return 0;
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
