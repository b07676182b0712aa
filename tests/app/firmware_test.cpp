// Firmware upgrades and the device report, NerivoManager driven tick by tick
// on an in-process virtual duplicator; the file chooser and the modal boxes
// answered by the test.
#include <fcntl.h>
#include <sys/stat.h>
#include <gtest/gtest.h>
#include <unistd.h>
#include <wx/clipbrd.h>
#include <wx/dataobj.h>
#include <wx/timer.h>
#include <wx/utils.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/DeviceReportText.h"
#include "app/PromptQueue.h"
#include "app/history/HistoryWriter.h"
#include "tests/app/ManagerFixture.h"
#include "tests/support/ImageBufferFault.h"

// Drives NerivoManager tick by tick against an in-process VirtualDuplicator with seven slave
// modules, checking firmware upgrades of slave ranges, the master and the motherboard, the ways
// they are refused or end early, and the device report copy. FirmwareTest replaces the operator's
// boxes and the file chooser with lambdas that record each request and answer from answer and
// chosenFile. It also drives the upgrade's clock from now, so Step moves the box, the clock and
// the application on together by 100 ms and records what the download dialog shows. A click goes
// through the window's click queue and then waits out the file read, after which StepUntil runs
// until a condition such as the completion box holds. Tests assert on the recorded boxes, dialog
// looks, flash records and debug log.
wxApp* CreateTestApp() { return new NerivoManager; }

namespace {

namespace fs = std::filesystem;
using manager_test::Controls;
using nerivo::OperatorBox;
using nerivo::sim::BoxConfig;
using nerivo::sim::FlashRecord;
using nerivo::sim::VirtualDuplicator;

// The dialog's controls, reached through member pointers (no downcast).
struct DialogView : FirmwareDialog {
  using FirmwareDialogStatic::cancelButton;
  using FirmwareDialogStatic::downloadGauge;
  using FirmwareDialogStatic::downloadStatusText;
  using FirmwareDialogStatic::powerWarningText;
};

// What the download dialog showed after one tick.
struct DialogLook {
  std::string status;
  int gauge = 0;
  bool cancelShown = false;
  bool warningShown = false;
};

// 40000 = 2 × 16384 + 7232, so three requests. The 200000-byte files used elsewhere take 13: 12 ×
// 16384 = 196608, plus 3392.
constexpr std::size_t kFirmwareSize = 40000;  // three of the box's 16 KiB requests

// A box of seven slave modules, connected; the boxes shown are answered by
// `answer` (OK without one), the file chooser gives `chosenFile`.
class FirmwareTest : public manager_test::ManagerTest {
 protected:
  // One folder per process id, removed again in TearDown.
  void SetUp() override {
    folder = fs::temp_directory_path() / ("nerivo-firmware-" + std::to_string(getpid()));
    fs::create_directories(folder);
    // The product's own boxes, as the program had them before the fixture
    // answered in their place.
    if (!productAsk) productAsk = app.askOperator;
    StartBox();
    ASSERT_TRUE(TickUntilConnected());
  }

  // Tests call this again after app.Stop() to get a fresh box. The hooks and the clock are set
  // after StartWith on every call.
  void StartBox() {
    BoxConfig config = manager_test::Box(1);
    config.slaveModules = 7;
    config.repeaterModules = repeaters;
    boxes.clear();
    StartWith({config});
    box = boxes[0];
    // Records each box and how many modules had completed when it was shown, so a test can check
    // that the completion box came only after the last module.
    app.askOperator = [this](const OperatorBox& shown) {
      asked.push_back(shown);
      modulesDoneAtBox.push_back(ModulesDone());
      return answer ? answer(shown) : wxID_OK;
    };
    // Each request is recorded, so tests can check its title and wildcard and whether the chooser
    // came at all. An empty chosenFile is answered as it stands.
    app.chooseFile = [this](const nerivo::FileRequest& request) {
      chooserRequests.push_back(request);
      return chosenFile;
    };
    // The upgrade's time limits follow the box's clock.
    now = nerivo::FirmwareUpgrade::Clock::time_point{};
    app.Firmware().SetClock([this] { return now; });
  }

  void TearDown() override {
    ManagerTest::TearDown();
    fs::remove_all(folder);
  }

  // Counts completed flash records only; a cancelled or unfinished module does not count.
  std::size_t ModulesDone() const {
    std::size_t done = 0;
    for (const FlashRecord& r : box->FlashedModules()) done += r.completed ? 1 : 0;
    return done;
  }

  // A firmware file of `size` known bytes under the test's folder; its path.
  std::string WriteFirmware(const std::string& name, std::size_t size = kFirmwareSize) {
    const fs::path path = folder / name;  // bytes as they stand: UTF-8
    fs::create_directories(path.parent_path());
    fileBytes.resize(size);
    // The byte depends on its position, with i/251 shifting the pattern that i * 7 repeats every
    // 256 bytes. fileBytes keeps the content of the last file written, and the digest and SHA-256
    // checks compare against it.
    for (std::size_t i = 0; i < size; ++i) fileBytes[i] = static_cast<uint8_t>(i * 7 + i / 251);
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(fileBytes.data()), static_cast<std::streamsize>(size));
    return path.string();
  }

  void Choose(const std::string& utf8Path) { chosenFile = wxString::FromUTF8(utf8Path); }

  // Returns the first FirmwareDialog still alive, or null.
  static FirmwareDialog* Dialog() {
    for (wxWindow* w : wxTopLevelWindows) {
      auto* dialog = dynamic_cast<FirmwareDialog*>(w);
      // Destroyed top-level windows wait for the next idle time to go.
      if (dialog != nullptr && !dialog->IsBeingDeleted() && !wxPendingDelete.Member(dialog)) {
        return dialog;
      }
    }
    return nullptr;
  }

  // Reads the status text, gauge, Cancel button and power warning through the DialogView member
  // pointers.
  static DialogLook Look(FirmwareDialog* dialog) {
    return {(dialog->*&DialogView::downloadStatusText)->GetLabel().ToStdString(),
            (dialog->*&DialogView::downloadGauge)->GetValue(), (dialog->*&DialogView::cancelButton)->IsShown(),
            (dialog->*&DialogView::powerWarningText)->IsShown()};
  }

  // Queues the click as the window's buttons do. One Step lets the application handle it, and any
  // boxes are asked during that Step. Then the test waits for the file read to end.
  void Click(uint8_t code) {
    window->clickQueue.push_back({code, 0});
    Step();
    AwaitFileRead();
  }

  // The chosen file is read off the GUI thread: ticks, the box's clock
  // held, until the workflow has taken it in.
  void AwaitFileRead() {
    // At most 5000 rounds of 1 ms. Only app.Tick runs here, so the box and now stay still while
    // the worker reads.
    for (int i = 0; i < 5000 && app.Firmware().CurrentState() == nerivo::FirmwareUpgrade::State::Reading; ++i) {
      wxMilliSleep(1);
      app.Tick();
    }
  }

  // One tick after the box moved on by 100 ms; what the dialog shows is kept.
  void Step() {
    // The box's clock moves on only once the firmware chunks on their way
    // have arrived, however slowly the transmit thread runs.
    if (app.Link() != nullptr) app.Link()->FlushImageData();
    // The box and now move by the same 100 ms, so the upgrade's time limits count box time.
    box->Advance(std::chrono::milliseconds(100));
    now += std::chrono::milliseconds(100);
    app.Tick();
    // A look is recorded only while the dialog is alive.
    if (FirmwareDialog* dialog = Dialog()) looks.push_back(Look(dialog));
  }

  // Steps until `done` holds, at most `limit` steps; false when it never did.
  bool StepUntil(const std::function<bool()>& done, int limit = 600) {
    for (int i = 0; i < limit; ++i) {
      if (done()) return true;
      Step();
    }
    return done();
  }

  // Indexes in `asked` of the boxes of one caption.
  std::vector<std::size_t> BoxesCaptioned(const wxString& caption) const {
    std::vector<std::size_t> found;
    for (std::size_t i = 0; i < asked.size(); ++i) {
      if (asked[i].caption == caption) found.push_back(i);
    }
    return found;
  }

  bool Completed() const { return !BoxesCaptioned("Process Complete").empty(); }

  // The status lines in the order shown, each once per run of equal looks.
  std::vector<std::string> StatusSequence() const {
    std::vector<std::string> texts;
    for (const DialogLook& look : looks) {
      if (texts.empty() || texts.back() != look.status) texts.push_back(look.status);
    }
    return texts;
  }

  std::size_t Count(const std::string& text) {
    const std::string log = DebugText();
    std::size_t n = 0;
    // The search goes on from at + 1, so overlapping matches are counted too.
    for (std::size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
    return n;
  }

  // The operator presses the download dialog's Cancel button.
  static void PressCancel() {
    wxButton* cancel = Dialog()->*&DialogView::cancelButton;
    wxCommandEvent press(wxEVT_BUTTON, cancel->GetId());
    press.SetEventObject(cancel);
    cancel->GetEventHandler()->ProcessEvent(press);
  }

  // Only the last recorded look counts, so the dialog must exist at the last step.
  bool StepUntilStatus(const std::string& status) {
    return StepUntil([&] { return !looks.empty() && looks.back().status == status; });
  }

  // A master upgrade of a file of 13 requests, stepped until `status` shows.
  bool UpgradeMasterUntil(const std::string& status) {
    Choose(WriteFirmware("master.bin", 200000));
    Click(nerivo::CLICK_UPGRADE_MASTER);
    return StepUntilStatus(status);
  }

  void SetRange(int first, int last) {
    Get(&Controls::upgradeRangeFromSpin)->SetValue(first);
    Get(&Controls::upgradeRangeToSpin)->SetValue(last);
  }

  // Expects one flash record per listed module, in order. Each must carry the full size, both as
  // announced and as received, and the digest of fileBytes, meaning the last file written.
  void ExpectModulesFlashedWhole(const std::vector<int>& modules) {
    const std::vector<FlashRecord> flashed = box->FlashedModules();
    ASSERT_EQ(flashed.size(), modules.size());
    const uint64_t digest = VirtualDuplicator::Digest(fileBytes.data(), fileBytes.size());
    for (std::size_t i = 0; i < modules.size(); ++i) {
      SCOPED_TRACE(modules[i]);
      EXPECT_EQ(flashed[i].module, modules[i]);
      EXPECT_EQ(flashed[i].announcedBytes, fileBytes.size());
      EXPECT_EQ(flashed[i].receivedBytes, fileBytes.size());
      EXPECT_EQ(flashed[i].digest, digest);
      EXPECT_TRUE(flashed[i].completed);
      EXPECT_FALSE(flashed[i].cancelled);
    }
  }

  // Exactly one completion box, shown only after the given number of modules had completed. By
  // then the dialog is gone and the connect button is on again.
  void ExpectOneCompletionBoxAfterModule(std::size_t modules) {
    const std::vector<std::size_t> complete = BoxesCaptioned("Process Complete");
    ASSERT_EQ(complete.size(), 1u);
    const OperatorBox& shown = asked[complete[0]];
    EXPECT_EQ(shown.message, "Firmware upgrade is complete, reboot duplicator for new firmware to take effect");
    EXPECT_EQ(shown.okLabel, "&Close");
    EXPECT_TRUE(shown.style & wxICON_INFORMATION);
    EXPECT_EQ(modulesDoneAtBox[complete[0]], modules);
    EXPECT_EQ(Dialog(), nullptr);
    EXPECT_TRUE(Get(&Controls::connectButton)->IsEnabled());
  }

  // No program command was sent, no module was flashed and no dialog is open.
  void ExpectNothingStarted() {
    EXPECT_EQ(box->CommandCount(nerivo::CMD_PROGRAM_MODULE), 0);
    EXPECT_TRUE(box->FlashedModules().empty());
    EXPECT_EQ(Dialog(), nullptr);
  }

  // Shared by all tests in the process, as SetUp explains.
  static inline std::function<int(const OperatorBox&)> productAsk;
  std::shared_ptr<VirtualDuplicator> box;
  fs::path folder;
  std::vector<uint8_t> fileBytes;
  std::vector<nerivo::FileRequest> chooserRequests;
  std::vector<int> repeaters;
  nerivo::FirmwareUpgrade::Clock::time_point now{};
  // Index i belongs to asked[i]; both grow together in the askOperator lambda.
  std::vector<std::size_t> modulesDoneAtBox;  // by the boxes in `asked`
  // Unset means every box is answered with OK.
  std::function<int(const OperatorBox&)> answer;
  // One entry per Step while the dialog is alive.
  std::vector<DialogLook> looks;
};

// A range of three modules: the workflow rewinds the file between modules, and the main window
// repeats the dialog's step.
TEST_F(FirmwareTest, SlaveRangeFlashedModuleAfterModule) {
  Choose(WriteFirmware("slave-2.15.bin"));
  SetRange(3, 5);
  Click(nerivo::CLICK_UPGRADE_SLAVES);
  ASSERT_NE(Dialog(), nullptr);
  EXPECT_EQ(Dialog()->GetParent(), window) << "a dialog of its own is stacked below the main window";
  EXPECT_FALSE(Get(&Controls::connectButton)->IsEnabled()) << "no disconnecting during an upgrade";
  // The buttons stay off while the dialog exists, whatever the box reports.
  bool buttonsOffThroughout = true;
  std::vector<std::string> processSteps;  // what the process box showed
  ASSERT_TRUE(StepUntil([&] {
    const std::string shown = Get(&Controls::processSizeText)->GetLabel().utf8_string();
    if (processSteps.empty() || processSteps.back() != shown) processSteps.push_back(shown);
    if (Dialog() != nullptr) {
      for (auto button :
           {&Controls::upgradeSlavesButton, &Controls::upgradeMasterButton, &Controls::upgradeMotherboardButton})
        buttonsOffThroughout = buttonsOffThroughout && !Get(button)->IsEnabled();
    }
    return Completed();
  }));
  EXPECT_TRUE(buttonsOffThroughout);
  // The step also shows in the main window, for when the dialog is covered.
  for (const std::string step :
       {"Module 3 (3-5): erasing, ", "Module 4 (3-5): programming, ", "Module 5 (3-5): erasing, "}) {
    EXPECT_TRUE(std::any_of(processSteps.begin(), processSteps.end(), [&](const std::string& shown) {
      return shown.rfind(step, 0) == 0 && shown.back() == '%';
    })) << step;
  }
  EXPECT_FALSE(Get(&Controls::processSizeText)->GetLabel().StartsWith("Module")) << "the step is cleared at the end";
  EXPECT_TRUE(Get(&Controls::upgradeSlavesButton)->IsEnabled());

  ASSERT_EQ(chooserRequests.size(), 1u);
  EXPECT_EQ(chooserRequests[0].title, "Choose the slave module firmware file (its name must contain \"slave\")");
  EXPECT_TRUE(chooserRequests[0].wildcard.StartsWith("Firmware files (*slave*)|")) << chooserRequests[0].wildcard;

  // Asked before anything was sent, with what will happen.
  const std::vector<std::size_t> confirm = BoxesCaptioned("Confirm firmware upgrade");
  ASSERT_EQ(confirm.size(), 1u);
  const std::string sha = nerivo::Sha256Hex(fileBytes.data(), fileBytes.size());
  const OperatorBox& question = asked[confirm[0]];
  for (const std::string& part : {std::string("slave modules 3 to 5"), std::string("File: slave-2.15.bin"),
                                  std::string("Size: 40000 bytes"), "SHA-256: " + sha}) {
    EXPECT_TRUE(question.message.Contains(wxString::FromUTF8(part))) << part << "\n" << question.message;
  }
  EXPECT_FALSE(question.message.Contains("unusable"));
  // Cancel is the default answer, so pressing Enter does not start an upgrade.
  EXPECT_TRUE(question.style & wxCANCEL_DEFAULT);
  EXPECT_EQ(question.okLabel, "&Upgrade");

  ExpectModulesFlashedWhole({3, 4, 5});
  ExpectOneCompletionBoxAfterModule(3);
  const std::string deviceLog = window->DeviceLogView()->GetValue().utf8_string();
  for (int m : {3, 4, 5}) {
    const std::string line =
        "Firmware of slave module " + std::to_string(m) + " programmed from slave-2.15.bin, SHA-256 " + sha;
    EXPECT_NE(deviceLog.find(line), std::string::npos) << line;
  }
  // Each module starts from an empty bar.
  for (std::size_t i = 1; i < looks.size(); ++i) {
    if (looks[i].status != looks[i - 1].status && looks[i].status.find("Erasing") != std::string::npos) {
      EXPECT_EQ(looks[i].gauge, 0) << looks[i].status;
    }
  }
  const std::vector<std::string> expected = {
      "Module 3 in range [3, 5] - Erasing Flash", "Module 3 in range [3, 5] - Programming Flash",
      "Module 4 in range [3, 5] - Erasing Flash", "Module 4 in range [3, 5] - Programming Flash",
      "Module 5 in range [3, 5] - Erasing Flash", "Module 5 in range [3, 5] - Programming Flash",
  };
  EXPECT_EQ(StatusSequence(), expected);
  for (const DialogLook& look : looks) EXPECT_TRUE(look.cancelShown && !look.warningShown) << look.status;
  // Three modules give two rewinds: after module 3 and after module 4.
  EXPECT_EQ(Count("Rewinding file\r\nStarting next module\r\n"), 2u);
  EXPECT_TRUE(Logged("Firmware (module 5) Update Complete\r\n"));
  EXPECT_TRUE(Logged("40000 bytes\r\n"));
  // A run that completes sends no cancel command.
  EXPECT_EQ(box->CommandCount(nerivo::CMD_CANCEL_FIRMWARE), 0);
}

// A range of one module: no rewind, and the last status is the module's programming step.
TEST_F(FirmwareTest, RangeOfOneModule) {
  Choose(WriteFirmware("SLAVE.BIN"));
  SetRange(7, 7);
  Click(nerivo::CLICK_UPGRADE_SLAVES);
  ASSERT_TRUE(StepUntil([&] { return Completed(); }));
  ExpectModulesFlashedWhole({7});
  ExpectOneCompletionBoxAfterModule(1);
  EXPECT_EQ(StatusSequence().back(), "Module 7 in range [7, 7] - Programming Flash");
  EXPECT_FALSE(Logged("Rewinding file"));
  // The new version is shown in line with the other rows.
  ASSERT_TRUE(StepUntil([&] { return window->ModuleVersionLabel(7)->GetLabelText() == "2.15.s"; }, 50))
      << window->ModuleVersionLabel(7)->GetLabelText();
  EXPECT_EQ(window->ModuleVersionLabel(7)->GetScreenPosition().x, window->ModuleVersionLabel(6)->GetScreenPosition().x);
  EXPECT_EQ(window->ModuleVersionLabel(7)->GetParent()->GetSize().x,
            window->ModuleVersionLabel(6)->GetParent()->GetSize().x);
}

// The default range runs from 1 to the number of slave modules present, here 7.
TEST_F(FirmwareTest, SlaveRangeDefaultsToTheModulesPresent) {
  int first = 0;
  int last = 0;
  window->GetUpgradeRange(first, last);
  EXPECT_EQ(first, 1);
  EXPECT_EQ(last, 7);
  // Taken as it is: the chooser comes, no refusal.
  chosenFile.clear();
  Click(nerivo::CLICK_UPGRADE_SLAVES);
  EXPECT_EQ(chooserRequests.size(), 1u);
  EXPECT_TRUE(BoxesCaptioned("Error").empty()) << (asked.empty() ? wxString() : asked[0].message);
  ExpectNothingStarted();
}

// Every flashed module writes its own row in the history database, with the file's name, size,
// SHA-256 and result.
TEST_F(FirmwareTest, EachModulesResultGoesIntoTheRunHistory) {
  nerivo::history::WriterSettings settings;
  settings.location = (folder / "history.db").string();
  settings.pendingFolder = (folder / "pending").string();
  app.Recording().SetHistory(std::make_unique<nerivo::history::HistoryWriter>(settings));
  Choose(WriteFirmware("slave-2.15.bin"));
  SetRange(6, 7);
  Click(nerivo::CLICK_UPGRADE_SLAVES);
  ASSERT_TRUE(StepUntil([&] { return Completed(); }));
  // Per the comment here, detaching the writer stores what it has, so the database can be read
  // right after.
  app.Recording().SetHistory(nullptr);  // stores what it has, then ends

  const auto opened = nerivo::history::OpenSqliteHistory(settings.location);
  ASSERT_TRUE(opened.store) << opened.error;
  std::string error;
  // The last ten upgrades of the box with this serial number.
  const auto upgrades = opened.store->Upgrades("001234567801", 10, error);
  ASSERT_EQ(upgrades.size(), 2u) << error;
  std::vector<int> modules;
  for (const auto& u : upgrades) {
    modules.push_back(u.module);
    EXPECT_EQ(u.fileName, "slave-2.15.bin");
    EXPECT_EQ(u.fileBytes, static_cast<int64_t>(kFirmwareSize));
    EXPECT_EQ(u.sha256, nerivo::Sha256Hex(fileBytes.data(), fileBytes.size()));
    EXPECT_EQ(u.result, "done");
  }
  // Sorted because the order of the rows is not checked.
  std::sort(modules.begin(), modules.end());
  EXPECT_EQ(modules, (std::vector<int>{6, 7}));
}

// A first module above the last one is refused before the chooser comes.
TEST_F(FirmwareTest, InvalidRangeAsksForNoFile) {
  Choose(WriteFirmware("slave.bin"));
  SetRange(5, 3);
  Click(nerivo::CLICK_UPGRADE_SLAVES);
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].message, "Invalid Slave Module Range");
  EXPECT_EQ(asked[0].caption, "Info");
  EXPECT_TRUE(chooserRequests.empty());
  ExpectNothingStarted();
}

// A motherboard upgrade hides Cancel and shows the power warning from the first look to the last.
// Its confirmation warns that the box may be left unusable, and closing the dialog is ignored.
TEST_F(FirmwareTest, MotherboardNeverOffersCancel) {
  Choose(WriteFirmware("MotherBoard/fw.bin"));
  Click(nerivo::CLICK_UPGRADE_MOTHERBOARD);
  ASSERT_NE(Dialog(), nullptr);
  // The close box does nothing while the warning is shown.
  wxCloseEvent close(wxEVT_CLOSE_WINDOW, Dialog()->GetId());
  close.SetEventObject(Dialog());
  // A vetoable close event, as the window's close box sends.
  close.SetCanVeto(true);
  // Waits for that update line in the log before sending the close.
  ASSERT_TRUE(StepUntil([&] { return Logged("Update: T: 0142"); }));
  Dialog()->GetEventHandler()->ProcessEvent(close);
  ASSERT_TRUE(StepUntil([&] { return Completed(); }));

  ExpectModulesFlashedWhole({30});
  ExpectOneCompletionBoxAfterModule(1);
  const std::vector<std::string> expected = {"Erasing Motherboard Flash", "Programming Motherboard Flash"};
  const std::vector<std::size_t> confirm = BoxesCaptioned("Confirm firmware upgrade");
  ASSERT_EQ(confirm.size(), 1u);
  EXPECT_TRUE(asked[confirm[0]].message.Contains("the motherboard"));
  EXPECT_TRUE(asked[confirm[0]].message.Contains("unusable")) << "the power warning comes before the erase";
  EXPECT_EQ(StatusSequence(), expected);
  for (const DialogLook& look : looks) EXPECT_TRUE(!look.cancelShown && look.warningShown) << look.status;
  EXPECT_EQ(box->CommandCount(nerivo::CMD_CANCEL_FIRMWARE), 0);
}

// Ways an upgrade of slave modules 3 and 4 ends early, at a step of one
// module. After each the dialog is gone, the window is usable and the next
// upgrade runs to its end.
TEST_F(FirmwareTest, EveryStepCanBeLeft) {
  using State = nerivo::FirmwareUpgrade::State;
  // The ways to leave an upgrade. StallFlash stops the box's progress reports, and StallThenCancel
  // also presses Cancel, which the box then never confirms.
  enum class Act { Cancel, Unplug, StallFlash, StallThenCancel };
  const struct {
    const char* name;
    State at;
    int module;
    Act act;
    const char* reason;  // in the Error box
    int cancels;         // cancel commands the box got
    bool connectionKept;
    std::size_t modulesDone;
  } cases[] = {
      {"cancel erasing", State::Erasing, 3, Act::Cancel, "cancelled. The flash of slave module 3 is erased", 1, true,
       0},
      {"cancel programming", State::Programming, 4, Act::Cancel, "cancelled. The flash of slave module 4 is erased", 1,
       true, 1},
      {"cancel between modules", State::NextModule, 4, Act::Cancel, "cancelled before module 4: nothing was sent", 0,
       true, 1},
      {"unplug erasing", State::Erasing, 3, Act::Unplug, "lost during the firmware upgrade of slave module 3", 0, false,
       0},
      {"unplug programming", State::Programming, 4, Act::Unplug, "lost during the firmware upgrade of slave module 4",
       0, false, 1},
      {"unplug between modules", State::NextModule, 4, Act::Unplug,
       "lost during the firmware upgrade of slave module 4", 0, false, 1},
      {"silent erasing", State::Erasing, 3, Act::StallFlash, "slave module 3 failed: the duplicator sent no progress",
       1, true, 0},
      {"silent programming", State::Programming, 4, Act::StallFlash,
       "slave module 4 failed: the duplicator sent no progress", 1, true, 1},
      {"cancel not confirmed", State::Programming, 3, Act::StallThenCancel,
       "did not confirm the cancel within 10 s, so the connection was closed", 1, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from a new box and application, so no state carries over from the previous
    // case.
    app.Stop();
    StartBox();
    ASSERT_TRUE(TickUntilConnected());
    asked.clear();
    looks.clear();
    nerivo::FirmwareUpgrade& upgrade = app.Firmware();
    // The file takes 13 requests per module, so each state lasts over several steps and the loop
    // can stop in it.
    Choose(WriteFirmware("slave.bin", 200000));
    SetRange(3, 4);
    Click(nerivo::CLICK_UPGRADE_SLAVES);
    ASSERT_TRUE(StepUntil([&] { return upgrade.CurrentState() == c.at && upgrade.CurrentModule() == c.module; }));

    // Box time when the act happened; the duration below is measured from here.
    const auto actedAt = now;
    switch (c.act) {
      case Act::Cancel:
        PressCancel();
        break;
      case Act::Unplug:
        box->Unplug();
        break;
      case Act::StallFlash:
        box->SetFlashStalled(true);
        break;
      case Act::StallThenCancel:
        box->SetFlashStalled(true);
        PressCancel();
        break;
    }
    // At most 700 steps, 70 s of box time.
    ASSERT_TRUE(StepUntil([&] { return upgrade.CurrentState() == State::Failed; }, 700));
    const double seconds = std::chrono::duration<double>(now - actedAt).count();
    std::printf("[ %s ] ended %.1f s after the act\n", c.name, seconds);
    // A stalled flash fails only after about 30 s without progress: between 29 s and 31 s from the
    // act. Any other act must end within 11 s.
    if (c.act == Act::StallFlash) {
      EXPECT_GE(seconds, 29.0);
    }
    EXPECT_LE(seconds, c.act == Act::StallFlash ? 31.0 : 11.0);

    const std::vector<std::size_t> errors = BoxesCaptioned("Error");
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_TRUE(asked[errors[0]].message.Contains(c.reason)) << asked[errors[0]].message;
    EXPECT_FALSE(Completed());
    EXPECT_EQ(Dialog(), nullptr);
    // A cancel command goes out only when a module was being erased or programmed, or for a stall.
    // An unplugged box and a cancel between modules get none.
    EXPECT_EQ(box->CommandCount(nerivo::CMD_CANCEL_FIRMWARE), c.cancels);
    EXPECT_EQ(ModulesDone(), c.modulesDone);
    EXPECT_EQ(app.Link()->IsConnected(), c.connectionKept);
    EXPECT_TRUE(window->DeviceLogView()->GetValue().Contains("Firmware upgrade stopped: "));
    if (c.act == Act::Cancel && c.at == State::NextModule) {
      EXPECT_EQ(box->CommandCount(nerivo::CMD_PROGRAM_MODULE), 1) << "nothing sent for module 4";
    }
    // A box left in its error says what to do next where the error shows.
    Step();
    // Only a cancel during erasing or programming leaves the box needing a Reset; between modules
    // nothing had been sent to it.
    const bool leftInError = c.act == Act::Cancel && c.at != State::NextModule;
    EXPECT_EQ(Get(&Controls::processErrorText)->GetLabel().Contains("press Reset"), leftInError)
        << Get(&Controls::processErrorText)->GetLabel();

    // Usable again: the box back, the buttons on, and an upgrade to its end.
    box->SetFlashStalled(false);
    if (c.act == Act::Unplug) box->Plug();
    // At most 100 steps, 10 s, until the connection is shown again.
    ASSERT_TRUE(StepUntil([&] { return Get(&Controls::connectButton)->GetLabel() == "Disconnect"; }, 100));
    // A box left stopped by the cancel is reset by the operator first.
    Step();
    // Start/Stop sends the Reset while the start button carries that label.
    if (Get(&Controls::startButton)->GetLabel() == "Reset") Click(nerivo::CLICK_START_STOP);
    ASSERT_TRUE(StepUntil([&] { return Get(&Controls::upgradeMasterButton)->IsEnabled(); }, 50));
    EXPECT_TRUE(Get(&Controls::connectButton)->IsEnabled());
    EXPECT_FALSE(Get(&Controls::processErrorText)->GetLabel().Contains("press Reset")) << "gone with the Reset";
    // Nothing of the ended connection reaches the next one.
    const std::size_t reconnectedAt = DebugText().size();
    EXPECT_FALSE(app.Link()->errorFlag) << "no false error on the next connection";
    const std::size_t flashedBefore = box->FlashedModules().size();
    Choose(WriteFirmware("master.bin"));
    Click(nerivo::CLICK_UPGRADE_MASTER);
    ASSERT_TRUE(StepUntil([&] { return Completed(); }));
    const std::vector<FlashRecord> flashed = box->FlashedModules();
    ASSERT_EQ(flashed.size(), flashedBefore + 1);
    EXPECT_EQ(flashed.back().module, 0);
    EXPECT_TRUE(flashed.back().completed);
    EXPECT_EQ(flashed.back().digest, VirtualDuplicator::Digest(fileBytes.data(), fileBytes.size()));
    EXPECT_EQ(DebugText().find("ERROR on image TX.", reconnectedAt), std::string::npos);
    // The error light is back to its idle grey.
    EXPECT_EQ(Get(&Controls::errorLed)->GetBackgroundColour(), wxColour(230, 230, 230));
  }
}

TEST_F(FirmwareTest, DeclinedConfirmationSendsNothing) {
  // Declines the confirmation only; any other box is answered with OK.
  answer = [](const OperatorBox& shown) { return shown.caption == "Confirm firmware upgrade" ? wxID_CANCEL : wxID_OK; };
  Choose(WriteFirmware("master.bin"));
  Click(nerivo::CLICK_UPGRADE_MASTER);
  // One more step, so anything queued by the declined question would have shown by now.
  Step();
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].caption, "Confirm firmware upgrade");
  EXPECT_TRUE(Logged("Firmware upgrade not confirmed: nothing was sent\r\n"));
  ExpectNothingStarted();
  EXPECT_TRUE(Get(&Controls::upgradeMasterButton)->IsEnabled());
  // A declined confirmation leaves the upgrade in Idle, not in Failed.
  EXPECT_EQ(app.Firmware().CurrentState(), nerivo::FirmwareUpgrade::State::Idle);
}

TEST_F(FirmwareTest, RangePastTheModulesPresentIsRefusedBeforeAnythingIsSent) {
  // Seven slave modules: 6 to 9 runs past them, the question comes before any file.
  Choose(WriteFirmware("slave.bin"));
  SetRange(6, 9);
  // The range is checked against the modules present before the chooser. With seven modules, 6 to
  // 9 fails first at module 8.
  Click(nerivo::CLICK_UPGRADE_SLAVES);
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].caption, "Error");
  EXPECT_TRUE(asked[0].message.Contains("Slave module 8 is not in the duplicator")) << asked[0].message;
  EXPECT_TRUE(asked[0].message.Contains("Slave modules present: 1, 2, 3, 4, 5, 6, 7.")) << asked[0].message;
  EXPECT_TRUE(chooserRequests.empty());
  ExpectNothingStarted();
  EXPECT_TRUE(Get(&Controls::upgradeSlavesButton)->IsEnabled());
}

TEST_F(FirmwareTest, ModuleTheBoxRefusesEndsAtTheRefusalWithItsText) {
  // A repeater is listed but cannot be programmed: the box says so at once
  // and sends no flash report.
  app.Stop();
  // Module 2 is a repeater. The box refuses it at once, so the error comes without waiting for the
  // 30 s no-progress limit.
  repeaters = {2};
  StartBox();
  ASSERT_TRUE(TickUntilConnected());
  Choose(WriteFirmware("slave.bin"));
  SetRange(2, 2);
  Click(nerivo::CLICK_UPGRADE_SLAVES);
  const auto started = now;
  // At most 400 steps, 40 s of box time.
  ASSERT_TRUE(StepUntil([&] { return !BoxesCaptioned("Error").empty(); }, 400));
  const double seconds = std::chrono::duration<double>(now - started).count();
  std::printf("refused module ended after %.1f s\n", seconds);
  EXPECT_LE(seconds, 2.0) << "no wait for the time limit";
  const OperatorBox& error = asked[BoxesCaptioned("Error")[0]];
  EXPECT_TRUE(error.message.Contains("slave module 2 failed: the duplicator refused it")) << error.message;
  EXPECT_TRUE(error.message.Contains("The duplicator said: Module 2 cannot be programmed")) << error.message;
  EXPECT_TRUE(window->DeviceLogView()->GetValue().Contains(
      "Duplicator error during the firmware upgrade of module 2: Module 2 cannot be programmed"));
  EXPECT_EQ(Dialog(), nullptr);
  EXPECT_EQ(box->CommandCount(nerivo::CMD_CANCEL_FIRMWARE), 0);
  EXPECT_TRUE(Get(&Controls::connectButton)->IsEnabled());
  EXPECT_TRUE(Get(&Controls::upgradeSlavesButton)->IsEnabled());
}

TEST_F(FirmwareTest, ARunStartedWhileTheQuestionIsOpenSendsNothing) {
  // The Start key is pressed while the confirmation is open. The box is stepped at most 20 times
  // until it reports Duplicating, and only then is OK returned.
  answer = [this](const OperatorBox& shown) {
    if (shown.caption != "Confirm firmware upgrade") return wxID_OK;
    // The box's own Start key, pressed while the operator reads; the loop
    // goes on meanwhile.
    box->PressStartKey();
    for (int i = 0; i < 20 && app.Link()->Sys().systemState != nerivo::kSystemStateDuplicating; ++i) Step();
    return wxID_OK;
  };
  Choose(WriteFirmware("master.bin"));
  Click(nerivo::CLICK_UPGRADE_MASTER);
  Step();
  const std::vector<std::size_t> errors = BoxesCaptioned("Error");
  ASSERT_EQ(errors.size(), 1u);
  // The box's state is checked again after the confirmation. A box no longer ready gets nothing,
  // and the upgrade ends as Failed.
  EXPECT_TRUE(asked[errors[0]].message.StartsWith("The duplicator is no longer ready (Duplicating): nothing was sent."))
      << asked[errors[0]].message;
  ExpectNothingStarted();
  EXPECT_EQ(app.Firmware().CurrentState(), nerivo::FirmwareUpgrade::State::Failed);
}

TEST_F(FirmwareTest, ABoxThatStaysInItsFirmwareStateIsTakenAsLost) {
  nerivo::FirmwareUpgrade& upgrade = app.Firmware();
  Choose(WriteFirmware("master.bin", 200000));
  Click(nerivo::CLICK_UPGRADE_MASTER);
  ASSERT_TRUE(StepUntil([&] { return upgrade.CurrentState() == nerivo::FirmwareUpgrade::State::Programming; }));
  // The box stops reporting progress while it stays in its firmware state.
  box->SetFlashStalled(true);
  ASSERT_TRUE(StepUntil([&] { return upgrade.CurrentState() == nerivo::FirmwareUpgrade::State::Failed; }, 400));
  // After the upgrade has failed, the box still reports its firmware state.
  EXPECT_EQ(app.Link()->Sys().systemState, nerivo::kSystemStateFirmware);
  const auto failedAt = now;
  const std::string lost = "The duplicator stays in its firmware upgrade state and reports no progress";
  ASSERT_TRUE(StepUntil([&] { return window->DeviceLogView()->GetValue().Contains(lost); }, 400));
  const double seconds = std::chrono::duration<double>(now - failedAt).count();
  std::printf("hung box given up %.1f s after the upgrade ended\n", seconds);
  // About 30 s of box time after the failure, the connection is given up: between 29 s and 31 s.
  EXPECT_GE(seconds, 29.0);
  EXPECT_LE(seconds, 31.0);
  EXPECT_TRUE(box->CommandCount(nerivo::CMD_CANCEL_FIRMWARE) >= 1);
  Step();
  EXPECT_NE(Get(&Controls::connectButton)->GetLabel(), "Disconnect") << "no longer shown as connected";
}

TEST_F(FirmwareTest, ReportsOfNoUpgradeBringNoDialog) {
  // Late reports of an upgrade that has ended, or reports nobody asked for.
  for (const auto& [type, payload] :
       std::vector<std::pair<uint16_t, std::vector<uint8_t>>>{{nerivo::MSG_FLASH_ERASE, {5, 20}},
                                                              {nerivo::MSG_FLASH_PROGRAM, {1, 0, 2, 0}},
                                                              {nerivo::MSG_FLASH_DONE, {0}}}) {
    box->SendFrame(type, payload);
    Step();
    EXPECT_EQ(Dialog(), nullptr);
    // 80 bytes hold the longest line formatted here.
    char line[80];
    std::snprintf(line, sizeof line, "Flash report 0x%04x dropped: no module is being written (Idle)\r\n", type);
    EXPECT_TRUE(Logged(line)) << line;
  }
  EXPECT_FALSE(Completed());
  EXPECT_TRUE(Get(&Controls::connectButton)->IsEnabled());
}

TEST_F(FirmwareTest, TheFileIsReadOnceAndSentFromMemory) {
  // The file on disk is rewritten and then cut short while it is sent: what
  // the box gets is the file as it was read and confirmed.
  Choose(WriteFirmware("master.bin", 200000));
  const std::vector<uint8_t> original = fileBytes;
  const std::string path = (folder / "master.bin").string();
  Click(nerivo::CLICK_UPGRADE_MASTER);
  // Waits until the box has received bytes, then truncates and rewrites the file.
  ASSERT_TRUE(
      StepUntil([&] { return box->FlashedModules().size() == 1 && box->FlashedModules()[0].receivedBytes > 0; }));
  {
    // The scope closes the stream, so the rewrite is on disk before stepping goes on.
    std::ofstream rewrite(path, std::ios::binary | std::ios::trunc);
    rewrite << "not the firmware that was confirmed";
  }
  ASSERT_TRUE(StepUntil([&] { return Completed(); }));
  const FlashRecord flashed = box->FlashedModules()[0];
  EXPECT_EQ(flashed.receivedBytes, original.size());
  // The digest and the logged SHA-256 are of the original bytes, not of the rewritten file.
  EXPECT_EQ(flashed.digest, VirtualDuplicator::Digest(original.data(), original.size()));
  EXPECT_TRUE(window->DeviceLogView()->GetValue().Contains(
      wxString::FromUTF8("SHA-256 " + nerivo::Sha256Hex(original.data(), original.size()))));
}

// Closing during an upgrade asks first, with a warning that depends on the kind. Only an OK closes
// the window; a Cancel, the default, lets the upgrade go on to completion.
TEST_F(FirmwareTest, ClosingDuringAnUpgradeAsksAndKeepsGoingByDefault) {
  const struct {
    uint8_t kind;
    const char* file;
    int answer;
    bool closes;
    const char* warning;
  } cases[] = {
      {nerivo::CLICK_UPGRADE_MOTHERBOARD, "motherboard.bin", wxID_CANCEL, false, "may leave the duplicator unusable"},
      {nerivo::CLICK_UPGRADE_MASTER, "master.bin", wxID_CANCEL, false, "without usable firmware"},
      {nerivo::CLICK_UPGRADE_MASTER, "master.bin", wxID_OK, true, "without usable firmware"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    app.Stop();
    StartBox();
    ASSERT_TRUE(TickUntilConnected());
    asked.clear();
    // Reassigned in every case, taking c by reference; the lambda is used only within the same
    // iteration.
    answer = [&](const OperatorBox& shown) {
      return shown.caption == "Firmware upgrade in progress" ? c.answer : wxID_OK;
    };
    Choose(WriteFirmware(c.file, 200000));
    Click(c.kind);
    // Waits until that update line shows in the log, so the close comes during programming.
    ASSERT_TRUE(StepUntil([&] { return Logged("Update: T: 0142"); }));
    // The weak reference becomes null if the window is destroyed.
    wxWeakRef<mainWindow> watched(window);
    window->Close();
    Step();  // the question is shown after the tick
    const std::vector<std::size_t> question = BoxesCaptioned("Firmware upgrade in progress");
    ASSERT_EQ(question.size(), 1u);
    EXPECT_TRUE(asked[question[0]].message.Contains(c.warning)) << asked[question[0]].message;
    EXPECT_TRUE(asked[question[0]].style & wxCANCEL_DEFAULT) << "keeping going is the default";
    if (!c.closes) {
      EXPECT_TRUE(watched);
      ASSERT_TRUE(StepUntil([&] { return Completed(); }));
      EXPECT_TRUE(Logged("Close refused: the firmware upgrade goes on\r\n"));
    } else {
      // The window counts as closed when it is destroyed, being deleted, or waiting for deletion
      // at idle time.
      EXPECT_TRUE(watched == nullptr || watched->IsBeingDeleted() || wxPendingDelete.Member(watched.get()))
          << "closed once the operator chose to";
      // Restarted for the fixture's tear-down.
      app.Stop();
      StartBox();
      ASSERT_TRUE(TickUntilConnected());
    }
  }
}

// The close question stands over the download dialog (its parent), and an
// upgrade that ends while it is open withdraws it; a question withdrawn
// before its turn is never shown.
TEST_F(FirmwareTest, TheCloseQuestionStandsOverTheDialogAndGoesWithTheUpgrade) {
  wxWindow* over = nullptr;
  FirmwareDialog* dialogAtQuestion = nullptr;
  bool withdrawnWhileOpen = false;
  bool dialogKeptHidden = false;
  // The answer keeps stepping until the upgrade is Done while the question is still unanswered,
  // then records what it sees and answers Cancel.
  answer = [&](const OperatorBox& shown) {
    if (shown.caption != "Firmware upgrade in progress") return wxID_OK;
    over = shown.over.get();
    dialogAtQuestion = Dialog();
    const wxWeakRef<FirmwareDialog> kept(dialogAtQuestion);
    // The upgrade ends while the operator reads; the loop goes on meanwhile.
    for (int i = 0; i < 600 && app.Firmware().CurrentState() != nerivo::FirmwareUpgrade::State::Done; ++i) Step();
    // withdrawn is the flag the program sets when it takes a question back; it is empty when the
    // question cannot be withdrawn.
    withdrawnWhileOpen = shown.withdrawn && *shown.withdrawn;
    // While the question is still open, the dialog that parents it must be hidden but not yet
    // queued for deletion.
    dialogKeptHidden = kept && !kept->IsShown() && !wxPendingDelete.Member(kept.get());
    return wxID_CANCEL;
  };
  Choose(WriteFirmware("master.bin", 200000));
  Click(nerivo::CLICK_UPGRADE_MASTER);
  ASSERT_TRUE(StepUntil([&] { return Logged("Update: T: 0142"); }));
  wxWeakRef<mainWindow> watched(window);
  window->Close();
  Step();
  ASSERT_EQ(BoxesCaptioned("Firmware upgrade in progress").size(), 1u);
  EXPECT_NE(over, nullptr);
  EXPECT_EQ(over, dialogAtQuestion) << "the question's parent is the download dialog";
  EXPECT_TRUE(withdrawnWhileOpen);
  EXPECT_TRUE(dialogKeptHidden) << "the dialog, parent of the open question, is hidden, not yet destroyed";
  // The dialog goes only after the question has returned.
  EXPECT_EQ(Dialog(), nullptr) << "destroyed once the question is gone";
  EXPECT_TRUE(Logged("Close question withdrawn: the firmware upgrade has ended\r\n"));
  EXPECT_FALSE(Logged("Close refused"));
  EXPECT_TRUE(watched) << "a withdrawn question closes nothing";
  Step();
  EXPECT_TRUE(Completed());

  // Withdrawn before its turn: never shown, answered as a cancel.
  nerivo::PromptQueue queue;
  const auto withdrawn = std::make_shared<bool>(false);
  OperatorBox box{"question", "caption", wxOK | wxCANCEL, {}, {}};
  box.withdrawn = withdrawn;
  std::vector<int> answers;
  queue.Ask(OperatorBox{"first", "caption", wxOK, {}, {}}, [&](int a) { answers.push_back(a); });
  queue.Ask(box, [&](int a) { answers.push_back(a); });
  int shownCount = 0;
  const auto show = [&](const OperatorBox&) {
    ++shownCount;
    *withdrawn = true;  // the question ends while the first box is open
    return static_cast<int>(wxID_OK);
  };
  while (queue.Ready()) queue.ShowNext(show, {});
  EXPECT_EQ(shownCount, 1);
  EXPECT_EQ(answers, (std::vector<int>{wxID_OK, wxID_CANCEL}));
}

// The same with the toolkit's own box: it closes by itself when the upgrade
// ends under it, the loop ticking inside its modal loop as in the product.
TEST_F(FirmwareTest, TheToolkitsCloseQuestionClosesWhenTheUpgradeEnds) {
  // The product's own modal box, with the upgrade finished by a timer during its modal loop.
  int shownAnswer = -1;
  bool ended = false;
  answer = [&](const OperatorBox& shown) -> int {
    if (shown.caption != "Firmware upgrade in progress") return wxID_OK;
    wxTimer ticks;
    // The timer is its own owner, so the handler bound on it gets each tick.
    ticks.SetOwner(&ticks);
    // After each Step it checks whether the upgrade is Done. From then on it only checks.
    ticks.Bind(wxEVT_TIMER, [&](wxTimerEvent&) {
      if (!ended) Step();
      ended = app.Firmware().CurrentState() == nerivo::FirmwareUpgrade::State::Done;
    });
    // 5 ms of wall time per Step, while the box is open.
    ticks.Start(5);
    const auto started = std::chrono::steady_clock::now();
    // The answer must come back as wxID_CANCEL once the program closes the box because the upgrade
    // ended.
    shownAnswer = productAsk(shown);
    ticks.Stop();
    std::printf("the open question went %.2f s after it was shown\n",
                std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
    return shownAnswer;
  };
  Choose(WriteFirmware("master.bin", 200000));
  Click(nerivo::CLICK_UPGRADE_MASTER);
  ASSERT_TRUE(StepUntil([&] { return Logged("Update: T: 0142"); }));
  wxWeakRef<mainWindow> watched(window);
  window->Close();
  Step();
  EXPECT_TRUE(ended);
  EXPECT_EQ(shownAnswer, wxID_CANCEL);
  EXPECT_TRUE(Logged("Close question withdrawn: the firmware upgrade has ended\r\n"));
  EXPECT_TRUE(watched);
  EXPECT_EQ(Dialog(), nullptr);
  Step();
  EXPECT_TRUE(Completed());
}

// "press Reset" belongs to the box left in error by the upgrade, until it
// is ready again: a later run's error state does not bring it back.
TEST_F(FirmwareTest, TheResetNoteLastsUntilTheBoxIsReadyAgain) {
  using State = nerivo::FirmwareUpgrade::State;
  // A cancelled slave upgrade leaves a note to press Reset. The note goes with the Reset and does
  // not come back on a later error state.
  nerivo::FirmwareUpgrade& upgrade = app.Firmware();
  Choose(WriteFirmware("slave.bin", 200000));
  SetRange(3, 3);
  Click(nerivo::CLICK_UPGRADE_SLAVES);
  ASSERT_TRUE(StepUntil([&] { return upgrade.CurrentState() == State::Erasing; }));
  PressCancel();
  ASSERT_TRUE(StepUntil([&] { return upgrade.CurrentState() == State::Failed; }, 200));
  Step();
  const auto note = [&] { return Get(&Controls::processErrorText)->GetLabel().Contains("press Reset"); };
  EXPECT_TRUE(note()) << Get(&Controls::processErrorText)->GetLabel();
  EXPECT_FALSE(Get(&Controls::upgradeSlavesButton)->IsEnabled());
  // Start/Stop acts as the Reset the note asks for.
  Click(nerivo::CLICK_START_STOP);  // the Reset it asks for
  ASSERT_TRUE(StepUntil([&] { return Get(&Controls::upgradeSlavesButton)->IsEnabled(); }, 50));
  EXPECT_FALSE(note());
  // A run of later that reports an error state.
  upgrade.Handle({.kind = nerivo::FirmwareUpgrade::Event::Kind::BoxState, .systemState = -4});
  EXPECT_FALSE(note());
}

// The name check ignores case and reads folder names too. MotherBoard/fw.bin passes for the
// motherboard and SLAVE.BIN for the slaves, while Slave/fw.bin fails for the master because it
// lacks "master".
TEST_F(FirmwareTest, FileNameMustNameTheKind) {
  const struct {
    uint8_t kind;
    const char* file;
    const char* message;
  } cases[] = {
      {nerivo::CLICK_UPGRADE_SLAVES, "master.bin", "File name must contain: \"slave\""},
      {nerivo::CLICK_UPGRADE_MASTER, "Slave/fw.bin", "File name must contain: \"master\""},
      {nerivo::CLICK_UPGRADE_MOTHERBOARD, "Master/board.bin", "File name must contain: \"motherboard\""},
  };
  // A valid range, so only the file name can be refused.
  SetRange(1, 2);
  for (const auto& c : cases) {
    asked.clear();
    Choose(WriteFirmware(c.file));
    Click(c.kind);
    ASSERT_EQ(asked.size(), 1u) << c.file;
    EXPECT_EQ(asked[0].message, c.message);
    EXPECT_EQ(asked[0].caption, "Error");
  }
  ExpectNothingStarted();
}

// Files refused by their size or their type before anything goes to the box: no program command
// and no data bytes sent.
TEST_F(FirmwareTest, EmptyAndOversizeFilesAreRefusedBeforeTheBoxIsTold) {
  const std::string empty = WriteFirmware("slave-empty.bin", 0);
  // Sparse: takes no room, but its size does not fit 32 bits.
  const std::string huge = (folder / "slave-huge.bin").string();
  const int fd = ::open(huge.c_str(), O_CREAT | O_WRONLY, 0600);
  ASSERT_GE(fd, 0);
  // 0x100000001 is 2^32 + 1 = 4294967297 bytes, one past what 32 bits can hold.
  ASSERT_EQ(::ftruncate(fd, 0x100000001ll), 0);
  ::close(fd);
  // One byte more than is read into memory.
  const std::string over = (folder / "slave-over.bin").string();
  const int fd2 = ::open(over.c_str(), O_CREAT | O_WRONLY, 0600);
  ASSERT_GE(fd2, 0);
  // The expected message puts the limit at 67108864 bytes, so this file is 67108865.
  ASSERT_EQ(::ftruncate(fd2, nerivo::kFirmwareFileLimit + 1), 0);
  ::close(fd2);
  // A pipe without a writer would hold an open for ever; a device has no end.
  const std::string pipe = (folder / "slave-pipe.bin").string();
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  const std::string zero = (folder / "slave-zero.bin").string();
  // The symlink makes the chosen path a character device.
  fs::create_symlink("/dev/zero", zero);

  const struct {
    std::string path;
    const char* message;
    const char* logged;
  } cases[] = {
      {empty, "The firmware file is empty.", "File size 0\r\n"},
      {huge, "The firmware file is too large: 4294967297 bytes", "File size 4294967297\r\n"},
      {over, "The firmware file is too large: 67108865 bytes", "File size 67108865\r\n"},
      {pipe, "The firmware file is not a regular file: it is a pipe.\n", "File handle 0  E: 0"},
      {zero, "The firmware file is not a regular file: it is a character device.\n", "File handle 0  E: 0"},
  };
  SetRange(1, 1);
  for (const auto& c : cases) {
    asked.clear();
    Choose(c.path);
    Click(nerivo::CLICK_UPGRADE_SLAVES);
    ASSERT_EQ(asked.size(), 1u) << c.path;
    EXPECT_EQ(asked[0].caption, "Error");
    EXPECT_TRUE(asked[0].message.StartsWith(c.message)) << asked[0].message;
    // Each message names the refused path.
    EXPECT_TRUE(asked[0].message.Contains(wxString::FromUTF8(c.path)));
    EXPECT_TRUE(Logged(c.logged));
  }
  ExpectNothingStarted();
  // Not one data byte reached the box.
  EXPECT_EQ(box->Counters().dataBytesFromHost, 0u);
}

TEST_F(FirmwareTest, WithoutTheImageBufferTheUpgradeDoesNotStart) {
  app.Stop();
  // The failure is switched on only while StartBox runs, so what is built there fails and later
  // tests start without it.
  nerivo::test::gFailImageBuffer = true;
  StartBox();
  nerivo::test::gFailImageBuffer = false;
  ASSERT_TRUE(TickUntilConnected());
  Choose(WriteFirmware("master.bin"));
  Click(nerivo::CLICK_UPGRADE_MASTER);
  // The confirmation comes first; the start fails after it.
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_EQ(asked[0].caption, "Confirm firmware upgrade");
  EXPECT_EQ(asked[1].caption, "Error");
  EXPECT_TRUE(asked[1].message.Contains("module 0 could not start")) << asked[1].message;
  ExpectNothingStarted();
  EXPECT_TRUE(Get(&Controls::upgradeMasterButton)->IsEnabled());
  Step();
  // The log line shows only after the next tick.
  EXPECT_TRUE(Logged("ERROR: no image buffer for the firmware file\r\n"));
}

// A missing file asks Retry or Cancel. A retry once the file exists goes on to the confirmation
// and a full upgrade.
TEST_F(FirmwareTest, FileThatCannotBeOpenedAsksRetryOrCancel) {
  const std::string later = (folder / "slave-later.bin").string();
  Choose(later);
  SetRange(2, 2);
  // Cancel at the retry question, so nothing starts.
  answer = [](const OperatorBox&) { return wxID_CANCEL; };
  Click(nerivo::CLICK_UPGRADE_SLAVES);
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].message, "Could not open file. Try again?");
  EXPECT_EQ(asked[0].caption, "Error");
  EXPECT_EQ(asked[0].okLabel, "&Retry");
  EXPECT_EQ(asked[0].cancelLabel, "&Cancel");
  EXPECT_TRUE((asked[0].style & wxICON_ERROR) && (asked[0].style & wxCANCEL));
  EXPECT_TRUE(Logged("File handle 0  E: 2 P:" + later + "\r\n"));
  ExpectNothingStarted();

  // Retry once the file is there.
  asked.clear();
  // The file is written while the retry question is shown, so the second open finds it.
  answer = [&](const OperatorBox&) {
    WriteFirmware("slave-later.bin");
    return wxID_OK;
  };
  Click(nerivo::CLICK_UPGRADE_SLAVES);
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_EQ(asked[1].caption, "Confirm firmware upgrade");
  EXPECT_EQ(box->CommandCount(nerivo::CMD_PROGRAM_MODULE), 1);
  ASSERT_TRUE(StepUntil([&] { return Completed(); }));
  ExpectModulesFlashedWhole({2});
}

TEST_F(FirmwareTest, NonAsciiFoldersAndLongPathsAreUsedWhole) {
  // Folders deep enough that the path passes 1024 bytes, with letters
  // outside ASCII in them.
  std::string name =
      "Pr\xc3\xbc"
      "fst\xc3\xa4nd/Slave Ger\xc3\xa4t";
  while (name.size() < 1100) name += "/Unterordner-\xc3\xa9\xc3\xa8-0123456789";
  Choose(WriteFirmware(name + "/firmware.bin"));
  ASSERT_GT(chosenFile.utf8_str().length(), 1100u);
  SetRange(1, 1);
  Click(nerivo::CLICK_UPGRADE_SLAVES);
  ASSERT_TRUE(StepUntil([&] { return Completed(); }));
  ExpectModulesFlashedWhole({1});
}

// A second click during an upgrade is refused with an Info box. The chooser is not asked again,
// and the first upgrade completes.
TEST_F(FirmwareTest, SecondUpgradeWhileOneRunsIsRefused) {
  Choose(WriteFirmware("master.bin"));
  Click(nerivo::CLICK_UPGRADE_MASTER);
  ASSERT_NE(Dialog(), nullptr);
  Click(nerivo::CLICK_UPGRADE_MOTHERBOARD);
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_EQ(asked[1].caption, "Info");
  EXPECT_TRUE(Logged("Firmware upgrade refused: an upgrade is in progress\r\n"));
  EXPECT_EQ(chooserRequests.size(), 1u) << "no second file asked for";
  ASSERT_TRUE(StepUntil([&] { return Completed(); }));
  ExpectModulesFlashedWhole({0});
}

TEST_F(FirmwareTest, UpgradeWithoutAConnectionIsRefused) {
  box->Unplug();
  // At most 60 steps, 6 s, until the window shows the box as disconnected.
  ASSERT_TRUE(StepUntil([&] { return Get(&Controls::connectButton)->GetLabel() == "Connect"; }, 60));
  Choose(WriteFirmware("master.bin"));
  Click(nerivo::CLICK_UPGRADE_MASTER);
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].caption, "Info");
  // With no box connected, the refusal comes before the chooser.
  EXPECT_TRUE(Logged("Firmware upgrade refused: no duplicator is connected\r\n"));
  EXPECT_TRUE(chooserRequests.empty());
  EXPECT_EQ(Dialog(), nullptr);
}

TEST_F(FirmwareTest, LostConnectionDestroysTheDialog) {
  // Unplugging during the master erase removes the dialog, and no completion box follows.
  ASSERT_TRUE(UpgradeMasterUntil("Erasing Master Flash"));
  box->Unplug();
  ASSERT_TRUE(StepUntil([&] { return Get(&Controls::connectButton)->GetLabel() == "Connect"; }, 60));
  EXPECT_EQ(Dialog(), nullptr);
  EXPECT_FALSE(Completed());
}

TEST_F(FirmwareTest, ShortFlashReportsAreRefused) {
  // The link checks the lengths it knows; whoever queues a report, it is checked here too.
  app.Link()->messages.push_back(nerivo::MakeLinkMessage(nerivo::MSG_FLASH_PROGRAM, {0x01, 0x00}));
  app.Link()->messages.push_back(nerivo::MakeLinkMessage(nerivo::MSG_FLASH_ERASE, {5}));
  Step();
  EXPECT_TRUE(Logged("Message 0x0142 too short (2 bytes)\r\n"));
  EXPECT_TRUE(Logged("Message 0x0141 too short (1 bytes)\r\n"));
  EXPECT_EQ(Dialog(), nullptr);
}

TEST_F(FirmwareTest, InformationButtonsQueueTheirRecords) {
  const struct {
    wxButton* mainWindowStatic::*button;
    nerivo::ClickInfo record;
  } cases[] = {
      {&Controls::upgradeMotherboardButton, {nerivo::CLICK_UPGRADE_MOTHERBOARD, 0}},
      {&Controls::upgradeMasterButton, {nerivo::CLICK_UPGRADE_MASTER, 0}},
      {&Controls::upgradeSlavesButton, {nerivo::CLICK_UPGRADE_SLAVES, 0}},
      {&Controls::copyInfoButton, {nerivo::CLICK_COPY_INFO, 0}},
  };
  // Each button queues exactly one record, which is then cleared for the next button.
  for (const auto& c : cases) {
    wxButton* button = Get(c.button);
    wxCommandEvent press(wxEVT_BUTTON, button->GetId());
    press.SetEventObject(button);
    button->GetEventHandler()->ProcessEvent(press);
    ASSERT_EQ(window->clickQueue.size(), 1u) << button->GetLabel();
    EXPECT_EQ(window->clickQueue.back(), c.record);
    window->clickQueue.clear();
  }
  // The spins report the range as typed, even reversed; the check comes later, when the upgrade is
  // clicked.
  SetRange(9, 4);
  int first = 0;
  int last = 0;
  window->GetUpgradeRange(first, last);
  EXPECT_EQ(first, 9);
  EXPECT_EQ(last, 4);
}

TEST_F(FirmwareTest, DeviceReportOnTheClipboard) {
  const wxString label = window->CopyInfoLabel();
  // 50 ms, so the note on the button goes back within the wait below.
  window->copyNoteMilliseconds = 50;
  window->clickQueue.push_back({nerivo::CLICK_COPY_INFO, 0});
  app.Tick();
  EXPECT_TRUE(Logged("Wrote info to clipboard\r\n"));
  // The button says that it copied, and then is itself again.
  EXPECT_EQ(window->CopyInfoLabel(), "Copied to the clipboard");
  // At most 100 waits of 10 ms for the label to come back.
  for (int i = 0; i < 100 && window->CopyInfoLabel() != label; ++i) {
    wxMilliSleep(10);
    wxTheApp->Yield(true);
  }
  EXPECT_EQ(window->CopyInfoLabel(), "Copy device info to clipboard");
  const std::string expected = nerivo::DeviceReportText(app.Link()->Sys());
  EXPECT_NE(expected.find("Model: SD-DUP 1x20\r\n"), std::string::npos);

  // The test holds the clipboard open while it reads, so the next copy finds it busy.
  ASSERT_TRUE(wxTheClipboard->Open());
  wxTextDataObject text;
  EXPECT_TRUE(wxTheClipboard->GetData(text));
  EXPECT_EQ(text.GetText().ToStdString(), expected);
  // Held open elsewhere: the copy says so and writes nothing.
  BuildQuietly([&] {
    window->clickQueue.push_back({nerivo::CLICK_COPY_INFO, 0});
    app.Tick();
    return 0;
  });
  wxTheClipboard->Close();
  EXPECT_TRUE(Logged("ERROR: Could not open clipboard\r\n"));
  // Only the first copy wrote; the second was refused.
  EXPECT_EQ(Count("Wrote info to clipboard"), 1u);
  EXPECT_EQ(window->CopyInfoLabel(), "Clipboard busy: not copied");
}

}  // namespace
