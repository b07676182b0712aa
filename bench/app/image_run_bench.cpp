// Image-file runs through the program's own loop: the real timers run.
//
// - In-process, the box accepting data at once: the figure is what the
//   loop's pace allows, beside one 4 MiB chunk per 100 ms tick.
// - Through real libusb to a box on the umockdev bus whose USB link is
//   limited to 40 MB/s (a high-speed link), for a raw image and an xz and a
//   zstd image of the same content: the figure against the link's rate, and
//   against what the emulated link carried with no program in between in
//   the same run of this program (decoding happens on the reader thread, so
//   a compressed image should go nearly as fast as a raw one).
// - The same xz run with a custom offset 100 MB into the image: the
//   window's slowest answer meanwhile (the longest the toolkit's loop was
//   held), which must stay under 100 ms.
// - The digest pass over an image, beside sha256sum of the same file.
#include <benchmark/benchmark.h>
#include <wx/app.h>
#include <wx/evtloop.h>
#include <wx/init.h>
#include <wx/timer.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/ImageDigest.h"
#include "app/NerivoManager.h"
#include "sim/InProcessUsb.h"
#include "sim/VirtualDuplicator.h"
#include "tests/support/ImageFiles.h"
#ifdef NERIVO_BENCH_UMOCKDEV
#include "link/WireFormat.h"
#include "sim/umockdev/DuplicatorEndpoints.h"
#include "sim/umockdev/UmockdevBus.h"
#include "sim/umockdev/UmockdevPreload.h"
#endif

namespace {

using nerivo::sim::BoxConfig;
using nerivo::sim::InProcessUsb;
using nerivo::sim::VirtualDuplicator;
using nerivo::test::ImageKind;
using Clock = std::chrono::steady_clock;

constexpr double kLinkBytesPerSecond = 40e6;

NerivoManager& App() { return *static_cast<NerivoManager*>(wxTheApp); }

struct Picker : mainWindow {
  using mainWindowStatic::sourceFilePicker;
};

// The longest the toolkit's loop was held between two looks of
// RunLoopUntil, beyond the 5 ms between them: the window's slowest answer.
double slowestAnswerMs = 0;

// Runs the toolkit's event loop until `done` holds or `limit` passes,
// looking every 5 ms.
template <typename Done>
bool RunLoopUntil(Done done, std::chrono::seconds limit) {
  wxGUIEventLoop loop;
  wxEventLoopActivator active(&loop);
  const auto end = Clock::now() + limit;
  wxTimer check;
  Clock::time_point last = Clock::now();
  check.Bind(wxEVT_TIMER, [&](wxTimerEvent&) {
    const Clock::time_point now = Clock::now();
    slowestAnswerMs = std::max(slowestAnswerMs, std::chrono::duration<double, std::milli>(now - last).count() - 5.0);
    last = now;
    if (done() || now > end) loop.Exit();
  });
  check.Start(5);
  loop.Run();
  return done();
}

std::string TempPath(const std::string& suffix) {
  return (std::filesystem::temp_directory_path() / ("nerivo-bench-" + std::to_string(getpid()) + suffix)).string();
}

// A box that copies an image of `bytes` from the host into one card at once.
BoxConfig ImageBox(uint64_t bytes) {
  BoxConfig config;
  config.slaveModules = 1;
  config.cardsPerModule = 1;
  config.cardCapacitySectors = static_cast<int64_t>(bytes / 512);
  config.requestBlockSectors = 8192;  // the box asks for 4 MiB at a time
  config.copySpeedMBps = 1e6;         // and writes at once
  return config;
}

// With `offsetMB`, the settings name a custom offset that many units of
// 1953 sectors (about 1 MB) into the image, and a custom size beyond the
// image's end.
void UseImageSource(VirtualDuplicator& box, int32_t offsetMB = 0, uint64_t bytes = 0) {
  nerivo::DuplicationSettings settings = box.Settings();
  settings.duplicate = 1;
  settings.verify = 0;
  settings.dataSource = 1;
  settings.mediaTest = 0;
  if (offsetMB > 0) {
    settings.customSize = 1;
    settings.customUnit = 2;
    settings.customSizeValue = static_cast<int32_t>(bytes / (1953 * 512) + 2);
    settings.customOffsetValue = offsetMB;
  }
  box.SetSettings(settings);
}

// One copy pass of the image at `path` through the application on `usb`:
// seconds from the first byte the box got to the last, or a negative value
// with the state skipped.
double TimedRun(benchmark::State& state, std::unique_ptr<nerivo::UsbDevice> usb, VirtualDuplicator& box,
                const std::string& path, uint64_t bytes) {
  App().Start(std::move(usb), true);
  mainWindow* window = App().Window();
  (window->*(&Picker::sourceFilePicker))->SetPath(path);
  if (!RunLoopUntil([&] { return window->portPageShown != 0; }, std::chrono::seconds(20))) {
    App().Stop();
    state.SkipWithError("the box did not connect");
    return -1;
  }
  // The operator picked the image a while before the run: its pass is done.
  RunLoopUntil([&] { return App().ImageDigestResult().has_value(); }, std::chrono::seconds(120));
  slowestAnswerMs = 0;
  window->clickQueue.push_back({nerivo::CLICK_START_STOP, 0});
  Clock::time_point first{};
  const bool done = RunLoopUntil(
      [&] {
        const auto pass = box.Image().copy;
        if (first == Clock::time_point{} && pass.receivedBytes > 0) first = Clock::now();
        return pass.complete && pass.receivedBytes >= bytes;
      },
      std::chrono::seconds(120));
  const double seconds = std::chrono::duration<double>(Clock::now() - first).count();
  const bool intact = box.Image().copy.firstMismatch == -1;
  App().Stop();
  if (!done || !intact) {
    state.SkipWithError(done ? "the box got other bytes than the image" : "the run did not finish");
    return -1;
  }
  return seconds;
}

void BM_ImageRunThroughTheLoop(benchmark::State& state) {
  const uint64_t bytes = static_cast<uint64_t>(state.range(0)) << 20;
  const std::string path = TempPath(".img");
  nerivo::test::WriteImageFile(path, ImageKind::Raw, nerivo::test::ImageContent(bytes));

  for (auto _ : state) {
    auto box = std::make_shared<VirtualDuplicator>(ImageBox(bytes));
    UseImageSource(*box);
    const double seconds = TimedRun(state, std::make_unique<InProcessUsb>(std::vector{box}), *box, path, bytes);
    if (seconds < 0) break;
    state.SetIterationTime(seconds);
    // The first chunk went out at the first byte; the rest took `seconds`.
    const double mbps = static_cast<double>(bytes - (4u << 20)) / seconds / 1e6;
    const double ceiling = 4.0 * 1048576.0 / 0.1 / 1e6;
    state.counters["MB/s"] = mbps;
    state.counters["ceiling MB/s"] = ceiling;
    state.counters["of ceiling %"] = 100.0 * mbps / ceiling;
  }
  std::filesystem::remove(path);
}
BENCHMARK(BM_ImageRunThroughTheLoop)->Arg(128)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

#ifdef NERIVO_BENCH_UMOCKDEV
constexpr uint64_t kUsbRunBytes = 128u << 20;

// What BM_LinkOverUsb measured in this run of the program, in MB/s.
double measuredLinkMBps = 0;

// A box limited to 40 MB/s on its own umockdev bus.
struct LimitedBox {
  // With an offset the run's custom size goes past the image's end: the
  // card holds it, or the box would fail it as too small.
  // `bareLink`: the box takes data nobody asked for, for the measure of the
  // link itself.
  explicit LimitedBox(int32_t offsetMB = 0, bool bareLink = false)
      : box([&] {
          BoxConfig config = ImageBox(kUsbRunBytes + (offsetMB > 0 ? 16u << 20 : 0));
          config.takeUnrequestedData = bareLink;
          return config;
        }()) {
    UseImageSource(box, offsetMB, kUsbRunBytes);
    box.SetBandwidthLimit(static_cast<uint64_t>(kLinkBytesPerSecond));
    nerivo::sim::UsbIdentity identity;
    identity.productString = box.ProductString();
    bus.Add(std::make_shared<nerivo::sim::DuplicatorEndpoints>(box), identity);
  }
  VirtualDuplicator box;
  nerivo::sim::UmockdevBus bus;
};

// What the emulated link itself carries: 4 MiB transfers back to back
// through libusb, no program in between.
void BM_LinkOverUsb(benchmark::State& state) {
  if (!nerivo::sim::UmockdevPreloadLoaded()) {
    state.SkipWithError("no umockdev preload library");
    return;
  }
  LimitedBox limited(0, true);
  std::unique_ptr<nerivo::UsbDevice> usb = nerivo::CreateLibusbDevice();
  nerivo::UsbEndpoint* out = nullptr;
  if (usb->CountDevices() == 1 && usb->Open(0)) {
    for (int i = 0; i < usb->EndpointCount(); ++i)
      if (usb->Endpoint(i)->Address() == nerivo::kOutEndpointAddress) out = usb->Endpoint(i);
  }
  if (out == nullptr) {
    state.SkipWithError("no virtual box on the USB bus");
    return;
  }
  out->SetTimeout(5000);
  std::vector<uint8_t> chunk(nerivo::kImageBufferSize, 0x5A);
  const auto start = Clock::now();
  for (auto _ : state) {
    int32_t length = static_cast<int32_t>(chunk.size());
    if (!out->Transfer(chunk.data(), length)) state.SkipWithError("transfer failed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * chunk.size()));
  const double mbps = static_cast<double>(state.iterations() * chunk.size()) / 1e6;
  state.counters["MB/s"] = benchmark::Counter(mbps, benchmark::Counter::kIsRate);
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  measuredLinkMBps = mbps / seconds;
}
BENCHMARK(BM_LinkOverUsb)->Iterations(32)->Unit(benchmark::kMillisecond)->UseRealTime();

// The image run through real libusb, the box's link limited to 40 MB/s.
void BM_ImageRunOverUsb(benchmark::State& state) {
  if (!nerivo::sim::UmockdevPreloadLoaded()) {
    state.SkipWithError("no umockdev preload library");
    return;
  }
  const uint64_t bytes = kUsbRunBytes;
  const auto& kind = nerivo::test::kImageKinds[state.range(0)];
  const int32_t offsetMB = static_cast<int32_t>(state.range(1));
  state.SetLabel(std::string(kind.name) + (offsetMB > 0 ? ", offset " + std::to_string(offsetMB) + " MB" : ""));
  const std::string path = TempPath(kind.suffix);
  if (!nerivo::test::WriteImageFile(path, kind.kind, nerivo::test::ImageContent(bytes))) {
    state.SkipWithError("cannot write the image");
    return;
  }
  for (auto _ : state) {
    LimitedBox limited(offsetMB);
    VirtualDuplicator& box = limited.box;
    const double seconds = TimedRun(state, nerivo::CreateLibusbDevice(), box, path, bytes);
    if (seconds < 0) break;
    state.SetIterationTime(seconds);
    // The box takes a transfer's bytes as it begins: the first chunk's time
    // on the link lies before the first byte, as in the run through the loop.
    const double mbps = static_cast<double>(bytes - nerivo::kImageBufferSize) / seconds / 1e6;
    state.counters["MB/s"] = mbps;
    state.counters["of link %"] = 100.0 * mbps * 1e6 / kLinkBytesPerSecond;
    if (measuredLinkMBps > 0) state.counters["of measured link %"] = 100.0 * mbps / measuredLinkMBps;
    state.counters["slowest answer ms"] = slowestAnswerMs;
  }
  std::filesystem::remove(path);
}
BENCHMARK(BM_ImageRunOverUsb)
    ->Args({0, 0})    // raw
    ->Args({2, 0})    // xz
    ->Args({3, 0})    // zstd
    ->Args({2, 100})  // xz, offset 100 MB
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
#endif

// The digest pass over a raw image, and sha256sum over the same file (both
// from the page cache: the file is read once before).
void BM_DigestPass(benchmark::State& state) {
  const uint64_t bytes = static_cast<uint64_t>(state.range(0)) << 20;
  const std::string path = TempPath(".img");
  nerivo::test::WriteImageFile(path, ImageKind::Raw, nerivo::test::ImageContent(bytes));
  const std::string command = "sha256sum '" + path + "' >/dev/null";
  if (std::system(command.c_str()) != 0) state.SkipWithError("sha256sum failed");
  for (auto _ : state) {
    nerivo::ImageDigest digest;
    const auto start = Clock::now();
    digest.Start(path);
    std::optional<nerivo::DigestResult> result;
    while (!(result = digest.TakeResult())) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    state.SetIterationTime(seconds);
    state.counters["MB/s"] = static_cast<double>(bytes) / seconds / 1e6;

    const auto toolStart = Clock::now();
    if (std::system(command.c_str()) != 0) state.SkipWithError("sha256sum failed");
    const double toolSeconds = std::chrono::duration<double>(Clock::now() - toolStart).count();
    state.counters["sha256sum MB/s"] = static_cast<double>(bytes) / toolSeconds / 1e6;
  }
  std::filesystem::remove(path);
}
BENCHMARK(BM_DigestPass)->Arg(1024)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
#ifdef NERIVO_BENCH_UMOCKDEV
  nerivo::sim::RestartUnderUmockdevPreload(argv);
  if (!nerivo::sim::UmockdevPreloadLoaded()) std::fprintf(stderr, "no umockdev preload library: no runs over USB\n");
#endif
  benchmark::Initialize(&argc, argv);
  wxDisableAsserts();
  wxApp::SetInstance(new NerivoManager);
  if (!wxEntryStart(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  wxEntryCleanup();
  return 0;
}
