// NerivoManager driven tick by tick, its timers stopped, on virtual
// duplicators attached in-process: the fixture the application tests share.
#pragma once

#include <gtest/gtest.h>
#include <wx/log.h>

#include <chrono>
#include <deque>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "app/NerivoManager.h"
#include "sim/InProcessUsb.h"
#include "sim/VirtualDuplicator.h"
#include "tests/ui/GuiTest.h"
#include "tests/ui/WindowControls.h"
#include "ui/CardInfo.h"

namespace manager_test {

using nerivo::sim::BoxConfig;
using nerivo::sim::InProcessUsb;
using nerivo::sim::VirtualDuplicator;

using Controls = nerivo::test::WindowControls;

inline const wxColour kRed(255, 113, 91);

inline BoxConfig Box(uint8_t lastSerialByte) {
  BoxConfig config;
  config.manualClock = true;
  config.serialNumber[5] = lastSerialByte;
  config.slaveModules = 3;
  config.cardCapacitySectors = 100000;  // 51 MB cards: a run takes a few box seconds
  return config;
}

class ManagerTest : public ::testing::Test {
 protected:
  NerivoManager& app = *static_cast<NerivoManager*>(wxTheApp);

  void StartWith(std::vector<BoxConfig> configs) {
    for (const auto& config : configs) boxes.push_back(std::make_shared<VirtualDuplicator>(config));
    BuildQuietly([&] {
      app.Start(std::make_unique<InProcessUsb>(boxes), false);
      return 0;
    });
    window = app.Window();
    window->showMessage = [this](const wxString& message, const wxString& caption) {
      boxes_shown.emplace_back(message, caption);
    };
    // Modal boxes of the application are answered from `answers` (OK when
    // none is left) and recorded in `asked`; the file chooser gives `chosenFile`.
    app.askOperator = [this](const nerivo::OperatorBox& box) {
      asked.push_back(box);
      if (answers.empty()) return static_cast<int>(wxID_OK);
      const int answer = answers.front();
      answers.pop_front();
      return answer;
    };
    app.chooseFile = [this](const nerivo::FileRequest&) { return chosenFile; };
  }

  void TearDown() override {
    for (wxWindow* w : wxTopLevelWindows) {
      if (dynamic_cast<CardInfo*>(w) != nullptr) w->Destroy();
    }
    app.Stop();
  }

  template <typename T>
  T* Get(T* mainWindowStatic::*member) {
    return window->*member;
  }

  void Ticks(int n) {
    for (int i = 0; i < n; ++i) app.Tick();
  }

  // One tick of the program, the first box a tenth of a second further on.
  void TickBox(int n = 1) {
    for (int i = 0; i < n; ++i) {
      boxes[0]->Advance(std::chrono::milliseconds(100));
      app.Tick();
    }
  }
  // Ticks with the box until `done`, at most `limit` ticks; whether it came.
  template <typename Done>
  bool TickUntil(Done done, int limit = 4000) {
    for (int i = 0; i < limit && !done(); ++i) TickBox();
    return done();
  }

  // The operator's Start / Stop / Reset, and one tick.
  void ClickStartStop() {
    window->clickQueue.push_back({nerivo::CLICK_START_STOP, 0});
    app.Tick();
  }
  bool BoxIn(int state) { return boxes[0]->SystemStateCode() == state; }
  // After a run that ended: Reset, then Start, and the box some way into
  // copying. False when the box did not get there.
  bool ResetAndCopyAgain() {
    ClickStartStop();  // Reset
    if (!TickUntil([&] { return BoxIn(nerivo::kSystemStateIdle); }, 40)) {
      ADD_FAILURE() << "the box is not ready after Reset";
      return false;
    }
    TickBox(2);
    ClickStartStop();
    if (!TickUntil([&] { return BoxIn(4); })) {
      ADD_FAILURE() << "the box does not copy after Start";
      return false;
    }
    TickBox(20);
    return true;
  }

  // Ticks until the window shows the box connected (the system state has
  // arrived), at most `limit` ticks.
  bool TickUntilConnected(int limit = 20) {
    for (int i = 0; i < limit; ++i) {
      app.Tick();
      if (Get(&Controls::connectButton)->GetLabel() == "Disconnect") return true;
    }
    return false;
  }

  std::string DebugText() { return window->DebugLogView()->GetValue().utf8_string(); }
  bool Logged(const std::string& line) { return DebugText().find(line) != std::string::npos; }

  void Send(uint16_t type, std::vector<uint8_t> payload, int box = 0) { boxes[box]->SendFrame(type, payload); }

  static std::vector<uint8_t> ProcessStatus(int previous, int state, int speedWhole, int speedTenths, int32_t done,
                                            int32_t total, int h = 0, int m = 0, int s = 0, int mediaTest = 0) {
    std::vector<uint8_t> p(16);
    p[0] = static_cast<uint8_t>(previous);
    p[1] = static_cast<uint8_t>(state);
    p[2] = static_cast<uint8_t>(h);
    p[3] = static_cast<uint8_t>(m);
    p[4] = static_cast<uint8_t>(s);
    p[5] = static_cast<uint8_t>(mediaTest);
    p[6] = static_cast<uint8_t>(speedWhole);
    p[7] = static_cast<uint8_t>(speedTenths);
    nerivo::WriteLE32(&p[8], done);
    nerivo::WriteLE32(&p[12], total);
    return p;
  }

  static std::vector<uint8_t> CardStateRecord(int module, int port, int previous, int state) {
    std::vector<uint8_t> p(60);
    p[0] = static_cast<uint8_t>(module);
    p[1] = static_cast<uint8_t>(port);
    p[2] = static_cast<uint8_t>(previous);
    p[3] = static_cast<uint8_t>(state);
    return p;
  }

  static std::vector<uint8_t> ModuleUpdate(int module, int error, int major, int minor, int kind) {
    std::vector<uint8_t> p(24);
    const int values[6] = {module, 1, error, major, minor, kind};
    for (int i = 0; i < 6; ++i) nerivo::WriteLE32(&p[i * 4], values[i]);
    return p;
  }

  std::vector<CardInfo*> CardDialogs() {
    std::vector<CardInfo*> found;
    for (wxWindow* w : wxTopLevelWindows) {
      if (auto* dialog = dynamic_cast<CardInfo*>(w); dialog != nullptr && !dialog->IsBeingDeleted()) {
        found.push_back(dialog);
      }
    }
    return found;
  }

  std::vector<std::shared_ptr<VirtualDuplicator>> boxes;
  mainWindow* window = nullptr;
  std::vector<std::pair<wxString, wxString>> boxes_shown;
  std::vector<nerivo::OperatorBox> asked;
  std::deque<int> answers;
  wxString chosenFile;
};

class ConnectedTest : public ManagerTest {
 protected:
  void SetUp() override {
    StartWith({Box(1)});
    ASSERT_TRUE(TickUntilConnected());
  }
};

}  // namespace manager_test
