// Shows the manager live on a virtual duplicator and saves PNGs of what the
// operator sees: the box connected with its modules and tiles, the
// information page, every look of a tile (both halves of a blink), a run
// copying and verifying, the run done, a card's information, the firmware
// download dialog and the logs.
// Usage: live-screenshots OUTPUT_DIR (on an X display, e.g. under Xvfb).
#include <wx/app.h>
#include <wx/filefn.h>
#include <wx/init.h>
#include <wx/notebook.h>
#include <wx/utils.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "app/NerivoManager.h"
#include "sim/InProcessUsb.h"
#include "sim/VirtualDuplicator.h"
#include "tests/support/ScreenCapture.h"
#include "tests/ui/WindowControls.h"
#include "ui/CardInfo.h"

namespace {

using nerivo::sim::BoxConfig;
using nerivo::sim::InProcessUsb;
using nerivo::sim::VirtualDuplicator;

using Controls = nerivo::test::WindowControls;

NerivoManager& App() { return *static_cast<NerivoManager*>(wxTheApp); }

void ShowPage(mainWindow* window, int page) {
  (window->*(&Controls::mainNotebook))->SetSelection(page);
  Settle();
}

// Blink ticks until the blinking tiles show their colour.
void BlinkOn(mainWindow* window) {
  for (int i = 0; i < 8 && !(window->Blink().fastOn && window->Blink().slowOn); ++i) App().BlinkTick();
}

// A card state message from the box: the card at (module, port) went from
// `previous` to `state`.
void SendCardState(VirtualDuplicator& box, int module, int port, int previous, int state) {
  std::vector<uint8_t> record(60);
  record[0] = static_cast<uint8_t>(module);
  record[1] = static_cast<uint8_t>(port);
  record[2] = static_cast<uint8_t>(previous);
  record[3] = static_cast<uint8_t>(state);
  box.SendFrame(nerivo::MSG_CARD_STATE, record);
}

// The grid in every look a tile has: copying (blinking green), a failed copy
// (blinking red), an error (steady red), done (green with a red flash once a
// second), an empty port (grey, the sixth port of every module), and cards
// paused while copying, which keep their look over a full system state.
void ShowGridStates(VirtualDuplicator& box) {
  for (int port = 0; port < 5; ++port) SendCardState(box, 3, port, 3, 4);
  App().Tick();
  nerivo::SystemState sys = box.Snapshot();
  for (int port = 0; port < 5; ++port) {
    nerivo::CardAt(sys, 1, port)->state = 4;
    nerivo::CardAt(sys, 3, port)->state = 7;
  }
  nerivo::CardAt(sys, 2, 0)->state = -4;
  nerivo::CardAt(sys, 2, 1)->state = -1;
  nerivo::CardAt(sys, 2, 2)->state = 6;
  std::vector<uint8_t> record(sizeof sys);
  std::memcpy(record.data(), &sys, sizeof sys);
  box.SendFrame(nerivo::MSG_SYSTEM_STATE, record);
  App().Tick();
}

// One box second: the box moves on, the manager ticks and blinks.
void Second(VirtualDuplicator& box) {
  box.Advance(std::chrono::milliseconds(1000));
  App().Tick();
  for (int i = 0; i < 3; ++i) App().BlinkTick();
}

FirmwareDialog* ShownFirmwareDialog() {
  for (wxWindow* w : wxTopLevelWindows) {
    auto* dialog = dynamic_cast<FirmwareDialog*>(w);
    if (dialog != nullptr && !dialog->IsBeingDeleted() && !wxPendingDelete.Member(dialog)) return dialog;
  }
  return nullptr;
}

// Steps of 100 ms until the download dialog has shown `status` for `steps`
// steps (so that its bar has moved); then its picture.
int CaptureFirmwareStep(VirtualDuplicator& box, const char* status, int steps, const wxString& path) {
  for (int i = 0; i < 600; ++i) {
    box.Advance(std::chrono::milliseconds(100));
    App().Tick();
    FirmwareDialog* dialog = ShownFirmwareDialog();
    if (dialog == nullptr) continue;
    for (wxWindow* child : dialog->GetChildren()) {
      if (child->GetLabel() == status && --steps < 0) {
        dialog->Move(40, 40);
        return Capture(dialog, path) ? 0 : 1;
      }
    }
  }
  std::printf("FAILED %s: no \"%s\"\n", static_cast<const char*>(path.utf8_str()), status);
  return 1;
}

// The download dialog erasing and programming slave modules, and programming
// the motherboard; each upgrade then runs to its end.
int FirmwareShots(VirtualDuplicator& box, const wxString& out) {
  const wxString slave = out + "/firmware-slave.bin";
  const wxString motherboard = out + "/firmware-motherboard.bin";
  for (const wxString& path : {slave, motherboard}) {
    std::vector<char> bytes(100000, '\x5a');
    if (FILE* f = std::fopen(path.fn_str(), "wb")) {
      std::fwrite(bytes.data(), 1, bytes.size(), f);
      std::fclose(f);
    }
  }
  App().askOperator = [](const nerivo::OperatorBox&) { return static_cast<int>(wxID_OK); };
  int failures = 0;
  App().chooseFile = [&](const nerivo::FileRequest&) { return slave; };
  (App().Window()->*(&Controls::upgradeRangeFromSpin))->SetValue(1);
  (App().Window()->*(&Controls::upgradeRangeToSpin))->SetValue(2);
  App().Window()->clickQueue.push_back({nerivo::CLICK_UPGRADE_SLAVES, 0});
  failures += CaptureFirmwareStep(box, "Module 1 in range [1, 2] - Erasing Flash", 8, out + "/firmware-erasing.png");
  failures +=
      CaptureFirmwareStep(box, "Module 2 in range [1, 2] - Programming Flash", 2, out + "/firmware-programming.png");
  for (int i = 0; i < 3000 && ShownFirmwareDialog() != nullptr; ++i) Second(box);

  App().chooseFile = [&](const nerivo::FileRequest&) { return motherboard; };
  App().Window()->clickQueue.push_back({nerivo::CLICK_UPGRADE_MOTHERBOARD, 0});
  failures += CaptureFirmwareStep(box, "Programming Motherboard Flash", 2, out + "/firmware-motherboard.png");
  for (int i = 0; i < 3000 && ShownFirmwareDialog() != nullptr; ++i) Second(box);
  wxRemoveFile(slave);
  wxRemoveFile(motherboard);
  return failures;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s OUTPUT_DIR\n", argv[0]);
    return 2;
  }
  const wxString out = argv[1];
  wxDisableAsserts();
  wxApp::SetInstance(new NerivoManager);
  if (!wxEntryStart(argc, argv)) return 1;

  BoxConfig config;
  config.manualClock = true;
  config.slaveModules = 10;
  config.repeaterModules = {9};
  config.cardsPerModule = 5;
  config.cardCapacitySectors = 2000000;
  auto box = std::make_shared<VirtualDuplicator>(config);
  nerivo::DuplicationSettings settings = box->Settings();
  settings.duplicate = 1;
  settings.verify = 1;
  box->SetSettings(settings);
  App().Start(std::make_unique<InProcessUsb>(std::vector<std::shared_ptr<VirtualDuplicator>>{box}), false);
  mainWindow* window = App().Window();
  window->Move(0, 0);
  int failures = 0;

  for (int i = 0; i < 20 && window->ModuleCount() == 0; ++i) App().Tick();
  App().Tick();
  ShowPage(window, 0);
  failures += !Capture(window, out + "/live-connected.png");
  ShowPage(window, 3);
  failures += !Capture(window, out + "/live-information.png");

  ShowPage(window, 0);
  ShowGridStates(*box);
  BlinkOn(window);
  failures += !Capture(window, out + "/live-grid-states.png");
  App().BlinkTick();  // the other half of the fast blinking
  failures += !Capture(window, out + "/live-grid-states-blink.png");

  ShowPage(window, 0);
  window->clickQueue.push_back({nerivo::CLICK_START_STOP, 0});
  App().Tick();
  bool copying = false, verifying = false;
  int firstState = 0;
  for (int second = 0; second < 2000 && box->SystemStateCode() != nerivo::kSystemStateDone; ++second) {
    if (second == 8) box->FailCard(2, 3);
    Second(*box);
    const int state = box->SystemStateCode();
    if (firstState == 0 && state != nerivo::kSystemStateIdle) firstState = state;
    if (!copying && state == firstState && second > 20) {
      copying = true;
      BlinkOn(window);
      failures += !Capture(window, out + "/live-copying.png");
    }
    // The phase after the copy, some seconds into it.
    if (copying && !verifying && state != firstState && state != nerivo::kSystemStateDone && second % 10 == 0) {
      verifying = true;
      BlinkOn(window);
      failures += !Capture(window, out + "/live-verifying.png");
    }
  }
  App().Tick();
  App().Tick();
  failures += !Capture(window, out + "/live-done.png");

  window->clickQueue.push_back({nerivo::CLICK_CARD_INFO, 1, 2});
  App().Tick();
  for (wxWindow* w : wxTopLevelWindows) {
    if (auto* dialog = dynamic_cast<CardInfo*>(w)) {
      dialog->Move(40, 40);
      failures += !Capture(dialog, out + "/live-card-info.png");
      dialog->Destroy();
    }
  }
  failures += FirmwareShots(*box, out);

  ShowPage(window, 2);
  failures += !Capture(window, out + "/live-device-log.png");
  ShowPage(window, 5);
  failures += !Capture(window, out + "/live-debug-log.png");

  App().Stop();
  wxEntryCleanup();
  return failures == 0 ? 0 : 1;
}
