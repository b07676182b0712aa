// The cost of one log line when the view already holds many: the device log
// (time stamp, four appends) and the debug log (one append), each on show.
#include <benchmark/benchmark.h>
#include <wx/app.h>
#include <wx/init.h>
#include <wx/notebook.h>

#include <string>

#include "ui/mainWindow.h"

namespace {

struct Pages : mainWindow {
  using mainWindowStatic::mainNotebook;
};

constexpr int kDeviceLogPage = 2;
constexpr int kDebugPage = 5;

// A window whose view holds `lines` lines, with that view's page on show.
mainWindow* WindowWithLines(bool deviceLog, int64_t lines) {
  auto* window = new mainWindow(nullptr);
  window->Show();
  (window->*(&Pages::mainNotebook))->SetSelection(deviceLog ? kDeviceLogPage : kDebugPage);
  wxTextCtrl* view = deviceLog ? window->DeviceLogView() : window->DebugLogView();
  std::string block;
  for (int i = 0; i < 1000; ++i) block += "[Mon Dec 14 09:22:00 2026] : Card  3.2 State Change: 4 -> 6\r\n";
  view->Clear();
  for (int64_t done = 0; done < lines; done += 1000) view->AppendText(block);
  wxTheApp->Yield(true);
  return window;
}

void Finish(mainWindow* window) {
  window->Destroy();
  wxTheApp->ProcessIdle();
}

void BM_AppendDebugLog(benchmark::State& state) {
  mainWindow* window = WindowWithLines(false, state.range(0));
  for (auto _ : state) window->AppendDebugLog("%s", "Card  3.2 State Change: 4 -> 6\r\n");
  wxTheApp->Yield(true);
  Finish(window);
}
BENCHMARK(BM_AppendDebugLog)->Arg(0)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMicrosecond)->Iterations(2000);

void BM_AppendDeviceLog(benchmark::State& state) {
  mainWindow* window = WindowWithLines(true, state.range(0));
  for (auto _ : state) window->AppendDeviceLog("%s", "Card 3.2 copied\r\n");
  wxTheApp->Yield(true);
  Finish(window);
}
BENCHMARK(BM_AppendDeviceLog)->Arg(0)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMicrosecond)->Iterations(2000);

// Lines appended and then drawn: the toolkit lays out new text when it
// paints, so a tick's lines are measured with one yield after them.
void BM_TickOfDebugLinesDrawn(benchmark::State& state) {
  mainWindow* window = WindowWithLines(false, state.range(0));
  for (auto _ : state) {
    for (int i = 0; i < 20; ++i) window->AppendDebugLog("%s", "Card  3.2 State Change: 4 -> 6\r\n");
    window->Update();
    wxTheApp->Yield(true);
  }
  Finish(window);
}
BENCHMARK(BM_TickOfDebugLinesDrawn)->Arg(0)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMicrosecond)->Iterations(200);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  wxDisableAsserts();
  wxApp::SetInstance(new wxApp);
  if (!wxEntryStart(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  wxEntryCleanup();
  return 0;
}
