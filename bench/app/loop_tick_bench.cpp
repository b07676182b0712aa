// The main loop's tick on a virtual duplicator with 20 slave modules: a tick
// that rebuilds everything from a full system state, a steady tick during a
// run (one process status, one time tick and six card states), and the full
// grid of 121 tiles on show, blinking, during a run and idle.
#include <benchmark/benchmark.h>
#include <wx/app.h>
#include <wx/evtloop.h>
#include <wx/init.h>
#include <wx/notebook.h>
#include <wx/timer.h>

#include <chrono>
#include <ctime>

#include <cstring>
#include <memory>
#include <vector>

#include "app/NerivoManager.h"
#include "sim/InProcessUsb.h"
#include "sim/VirtualDuplicator.h"
#include "ui/DisplayCodes.h"

namespace {

using nerivo::sim::BoxConfig;
using nerivo::sim::InProcessUsb;
using nerivo::sim::VirtualDuplicator;

struct Controls : mainWindow {
  using mainWindowStatic::mainNotebook;
};

NerivoManager& App() { return *static_cast<NerivoManager*>(wxTheApp); }

std::shared_ptr<VirtualDuplicator> StartConnected() {
  BoxConfig config;
  config.manualClock = true;
  config.slaveModules = 20;
  auto box = std::make_shared<VirtualDuplicator>(config);
  App().Start(std::make_unique<InProcessUsb>(std::vector<std::shared_ptr<VirtualDuplicator>>{box}), false);
  for (int i = 0; i < 20 && App().Window()->ModuleCount() == 0; ++i) App().Tick();
  return box;
}

std::vector<uint8_t> SystemStateBytes(const VirtualDuplicator& box) {
  const nerivo::SystemState sys = box.Snapshot();
  std::vector<uint8_t> bytes(sizeof sys);
  std::memcpy(bytes.data(), &sys, sizeof sys);
  return bytes;
}

void BM_FullSystemStateTick(benchmark::State& state) {
  auto box = StartConnected();
  const std::vector<uint8_t> record = SystemStateBytes(*box);
  for (auto _ : state) {
    box->SendFrame(nerivo::MSG_SYSTEM_STATE, record);
    App().Tick();
  }
  state.counters["modules"] = App().Window()->ModuleCount();
  App().Stop();
}
BENCHMARK(BM_FullSystemStateTick)->Unit(benchmark::kMillisecond)->Iterations(20);

void BM_SteadyRunTick(benchmark::State& state) {
  auto box = StartConnected();
  int32_t done = 0;
  int8_t seconds = 0;
  for (auto _ : state) {
    std::vector<uint8_t> status(16);
    status[0] = 4;
    status[1] = 4;
    status[4] = static_cast<uint8_t>(seconds);
    status[6] = 20;
    nerivo::WriteLE32(&status[8], done += 4000);
    nerivo::WriteLE32(&status[12], 60000000);
    box->SendFrame(nerivo::MSG_PROCESS_STATUS, status);
    box->SendFrame(nerivo::MSG_TIME_TICK, {0, 0, static_cast<uint8_t>(seconds)});
    seconds = static_cast<int8_t>((seconds + 1) % 60);
    for (int port = 0; port < 6; ++port) {
      std::vector<uint8_t> card(60);
      card[0] = 3;
      card[1] = static_cast<uint8_t>(port);
      card[2] = 3;
      card[3] = 4;
      box->SendFrame(nerivo::MSG_CARD_STATE, card);
    }
    App().Tick();
  }
  App().Stop();
}
BENCHMARK(BM_SteadyRunTick)->Unit(benchmark::kMillisecond)->Iterations(200);

void BM_BlinkTick(benchmark::State& state) {
  auto box = StartConnected();
  for (auto _ : state) App().BlinkTick();
  App().Stop();
}
BENCHMARK(BM_BlinkTick)->Unit(benchmark::kMillisecond)->Iterations(200);

double CpuSeconds(clockid_t clock) {
  timespec t{};
  clock_gettime(clock, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// The GUI thread's CPU time: the window's share, without the link's reader
// thread.
double GuiCpuSeconds() { return CpuSeconds(CLOCK_THREAD_CPUTIME_ID); }

// The full grid on show, blinking as in the program: the toolkit's event
// loop runs, and a 125-ms timer gives the blink ticks (one second of them an
// iteration). Every tile copying (code 2: all of them change on every tick)
// or idle (code 1: none change); and, as the baseline, the same window and
// timer without blink ticks (code -1: what the toolkit costs with the window
// open). core_percent is the GUI thread's CPU time over the wall time; the
// grid's share of a core is a case's core_percent less the baseline's;
// tick_cpu_ms is the CPU time of one blink tick itself.
void BM_BlinkingFullGrid(benchmark::State& state) {
  auto box = StartConnected();
  mainWindow* window = App().Window();
  (window->*(&Controls::mainNotebook))->SetSelection(0);
  const int code = static_cast<int>(state.range(0));
  const bool blinking = code >= 0;
  for (int m = 1; m < window->ModuleCount(); ++m) {
    for (int p = 0; p < mainWindow::kPorts; ++p) window->SetCardStatus(m, p, blinking ? code : 2);
  }
  wxTheApp->Yield(true);
  wxGUIEventLoop loop;
  wxTimer blinkTimer;
  int ticks = 0;
  double inTicks = 0;
  blinkTimer.Bind(wxEVT_TIMER, [&](wxTimerEvent&) {
    const double t0 = GuiCpuSeconds();
    if (blinking) App().BlinkTick();
    inTicks += GuiCpuSeconds() - t0;
    if (++ticks % 8 == 0) loop.ScheduleExit();
  });
  blinkTimer.Start(static_cast<int>(nerivo::kBlinkTick.count()));
  loop.Run();  // a second to settle: the page is drawn whole once
  inTicks = 0;
  const double cpuBefore = GuiCpuSeconds();
  const auto wallBefore = std::chrono::steady_clock::now();
  for (auto _ : state) loop.Run();
  blinkTimer.Stop();
  const std::chrono::duration<double> wall = std::chrono::steady_clock::now() - wallBefore;
  state.counters["core_percent"] = (GuiCpuSeconds() - cpuBefore) / wall.count() * 100;
  state.counters["tick_cpu_ms"] = inTicks * 1000 / (ticks - 8);
  App().Stop();
}
BENCHMARK(BM_BlinkingFullGrid)->ArgName("code")->Arg(2)->Arg(1)->Arg(-1)->Unit(benchmark::kMillisecond)->Iterations(8);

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
