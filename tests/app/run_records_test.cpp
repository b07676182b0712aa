// Run records and the device log on disk, through the application, the link
// and a virtual duplicator: runs that pass, fail, stop and lose the box.
#include <gtest/gtest.h>
#include <wx/hyperlink.h>

#include <sys/mount.h>
#include <sys/statvfs.h>
#include <unistd.h>
#include <wx/button.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "app/DeviceLogFile.h"
#include "tests/app/ManagerFixture.h"
#include "tests/app/RecordCheck.h"
#include "ui/ProcessText.h"
#include "ui/RecordsFolderLink.h"

wxApp* CreateTestApp() { return new NerivoManager; }

namespace {

using namespace manager_test;
using record_check::ParseCsv;
using record_check::ReadFile;
using record_check::XmlProblems;
namespace fs = std::filesystem;

// Product name with a comma and quotes, as a card may report it.
constexpr char kOddName[] = "a,\"b\"c";

class RecordsTest : public ManagerTest {
 protected:
  void SetUp() override {
    base = fs::temp_directory_path() / ("nerivo-records-" + std::to_string(getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(base);
    records = base / "runs";
    logs = base / "state";
    BoxConfig config = Box(1);
    config.cardsPerModule = 4;  // ports 4 and 5 of each slave module are empty
    StartWith({config});
    app.SetRecordsFolder(records.string());
    app.SetDeviceLogFolder(logs.string());
    ASSERT_TRUE(TickUntilConnected());
  }
  void TearDown() override {
    app.SetRecordsFolder("");
    app.SetDeviceLogFolder("");
    ManagerTest::TearDown();
    fs::remove_all(base);
  }

  std::vector<fs::path> RecordFiles() {
    std::vector<fs::path> found;
    if (!fs::exists(records)) return found;
    for (const auto& entry : fs::directory_iterator(records)) found.push_back(entry.path());
    return found;
  }
  nlohmann::json LastJson() { return nlohmann::json::parse(ReadFile(app.LastRunRecord() + ".json")); }
  std::string DeviceLogText() { return window->DeviceLogView()->GetValue().utf8_string(); }

  // A card state frame for a card the box has failed: the box says no more
  // of it, so the name stays as the host received it.
  void RenameFailedCard(int module, int port, const char* name) {
    const nerivo::SystemState snapshot = boxes[0]->Snapshot();
    nerivo::CardState card = *nerivo::CardAt(snapshot, module, port);
    ASSERT_LT(card.state, 0);
    std::memset(card.productName, 0, sizeof card.productName);
    std::memcpy(card.productName, name, std::min(sizeof card.productName, std::strlen(name)));
    const auto* bytes = reinterpret_cast<const uint8_t*>(&card);
    Send(nerivo::MSG_CARD_STATE, std::vector<uint8_t>(bytes, bytes + sizeof card));
  }

  fs::path base;
  fs::path records;
  fs::path logs;
};

TEST_F(RecordsTest, ADoneRunRecordsWhatTheBoxReportedOfEveryPort) {
  boxes[0]->FailCard(2, 1);
  ClickStartStop();
  ASSERT_TRUE(TickUntil([&] { return nerivo::CardAt(app.Link()->Sys(), 2, 1)->state < 0; }));
  boxes[0]->FailCard(3, 3);
  RenameFailedCard(2, 1, kOddName);
  ASSERT_TRUE(TickUntil([&] { return BoxIn(nerivo::kSystemStateDone); }));
  app.Tick();
  app.Recording().FinishWrites();
  ASSERT_FALSE(app.LastRunRecord().empty());
  EXPECT_EQ(RecordFiles().size(), 3u);

  const nerivo::SystemState box = boxes[0]->Snapshot();
  const nlohmann::json json = LastJson();
  EXPECT_EQ(json["ended"], "done");
  EXPECT_EQ(json["finalState"], 8);
  EXPECT_EQ(json["box"]["serialNumber"], "001234567801");
  EXPECT_EQ(json["dataSource"]["text"], "Master Card");
  EXPECT_EQ(json["dataSource"]["masterCard"]["productName"], nerivo::FieldText(box.cards[0].productName));
  ASSERT_EQ(json["ports"].size(), 18u);
  int passed = 0;
  for (const auto& port : json["ports"]) {
    const int m = port["module"];
    const int p = port["port"];
    const nerivo::CardState& card = *nerivo::CardAt(box, m, p);
    EXPECT_EQ(port["state"], card.state) << m << "." << p;
    const bool failed = (m == 2 && p == 1) || (m == 3 && p == 3);
    const std::string result = p >= 4 ? "no card" : failed ? "failed" : "passed";
    EXPECT_EQ(port["result"], result) << m << "." << p;
    const std::string name = m == 2 && p == 1 ? kOddName : p >= 4 ? "--" : nerivo::FieldText(card.productName);
    EXPECT_EQ(port["productName"], name) << m << "." << p;
    passed += result == "passed" ? 1 : 0;
  }
  EXPECT_EQ(passed, 10);
  EXPECT_EQ(json["summary"]["failed"], 2);
  EXPECT_EQ(json["summary"]["noCard"], 6);
  EXPECT_GT(json["totalSectors"].get<int>(), 0);
  EXPECT_EQ(json["doneSectors"], json["totalSectors"]);

  const auto csv = ParseCsv(ReadFile(app.LastRunRecord() + ".csv"));
  EXPECT_TRUE(csv.ok);
  ASSERT_EQ(csv.rows.size(), 19u);
  int cards = 0;
  for (std::size_t i = 1; i < csv.rows.size(); ++i) {
    const auto& row = csv.rows[i];
    ASSERT_EQ(row.size(), csv.rows[0].size());
    cards += row[4] != "no card" ? 1 : 0;
    if (row[2] == "2" && row[3] == "1") {
      EXPECT_EQ(row[10], kOddName);
    }
  }
  EXPECT_EQ(cards, 12);
  EXPECT_EQ(XmlProblems(app.LastRunRecord() + ".html"), "");

  // The device log names the files, and its file on disk holds what the view shows.
  std::string onDisk = ReadFile((logs / nerivo::DeviceLogFile::FileName(std::time(nullptr))).string());
  std::string shown = DeviceLogText();
  EXPECT_NE(shown.find("Run record written: " + app.LastRunRecord() + ".json, .csv, .html\r\n"), std::string::npos)
      << shown;
  EXPECT_GT(std::count(shown.begin(), shown.end(), '\n'), 5);
  EXPECT_EQ(onDisk, shown);
}

TEST_F(RecordsTest, TheOperatorsStopAndAnUnplugEachSaySo) {
  ClickStartStop();
  ASSERT_TRUE(TickUntil([&] { return BoxIn(4); }));
  TickBox(20);
  ClickStartStop();
  ASSERT_TRUE(TickUntil([&] { return BoxIn(-3); }, 20));
  TickBox();
  app.Recording().FinishWrites();
  ASSERT_FALSE(app.LastRunRecord().empty());
  nlohmann::json json = LastJson();
  EXPECT_EQ(json["ended"], "stopped");
  EXPECT_EQ(json["endedText"], "Stopped by the operator");
  EXPECT_EQ(json["finalState"], -3);
  EXPECT_GT(json["doneSectors"].get<int>(), 0);
  EXPECT_LT(json["doneSectors"].get<int>(), json["totalSectors"].get<int>());
  // The box fails the cards of a stopped run: the record says they were stopped.
  EXPECT_EQ(json["summary"]["stopped"], 12);
  EXPECT_EQ(json["summary"]["failed"], 0);
  const std::string stopped = app.LastRunRecord();

  ASSERT_TRUE(ResetAndCopyAgain());
  boxes[0]->Unplug();
  ASSERT_TRUE(TickUntil([&] { return Get(&Controls::connectButton)->GetLabel() == "Connect"; }, 40));
  app.Recording().FinishWrites();
  ASSERT_NE(app.LastRunRecord(), stopped);
  json = LastJson();
  EXPECT_EQ(json["ended"], "connection-lost");
  EXPECT_EQ(json["endedText"], "Cut short by a lost connection");
  EXPECT_EQ(json["finalState"], 4);
  EXPECT_EQ(json["summary"]["notFinished"], 12);
  EXPECT_NE(ReadFile(app.LastRunRecord() + ".html").find("Cut short by a lost connection"), std::string::npos);
  EXPECT_EQ(RecordFiles().size(), 6u);
}

TEST_F(RecordsTest, AFolderThatCannotBeWrittenLeavesTheRunUnharmed) {
  fs::create_directories(base);
  std::ofstream(base / "plain-file") << "x";
  app.SetRecordsFolder((base / "plain-file" / "runs").string());
  ClickStartStop();
  ASSERT_TRUE(TickUntil([&] { return BoxIn(nerivo::kSystemStateDone); }));
  TickBox(3);
  app.Recording().FinishWrites();
  EXPECT_TRUE(app.LastRunRecord().empty());
  // Said in words where the operator reads, once, with what to do; no red light.
  const std::string shown = DeviceLogText();
  const auto first = shown.find("Run record not written to " + (base / "plain-file" / "runs").string() + ": ");
  ASSERT_NE(first, std::string::npos) << shown;
  EXPECT_EQ(shown.find("Run record not written", first + 1), std::string::npos) << "one line";
  EXPECT_NE(shown.find("Write Record Again", first), std::string::npos);
  EXPECT_TRUE(window->RunSummary().Contains("Run record not written")) << window->RunSummary();
  EXPECT_EQ(app.Recording().UnwrittenRecords(), 1u);
  EXPECT_NE(Get(&Controls::errorLed)->GetBackgroundColour(), kRed);
  // The run ended as the box said, and the next one goes ahead.
  EXPECT_EQ(Get(&Controls::startButton)->GetLabel(), "Reset");
  ClickStartStop();
  ASSERT_TRUE(TickUntil([&] { return BoxIn(nerivo::kSystemStateIdle); }, 40));
  ClickStartStop();
  EXPECT_TRUE(TickUntil([&] { return BoxIn(4); }, 40));
}

// A record that cannot be written is kept on disk as it ends; a quit while
// it waits asks first, and the next start writes it.
TEST_F(RecordsTest, ARecordNotWrittenIsKeptAskedAboutAtQuitAndWrittenAtTheNextStart) {
  window->endMainLoop = nullptr;  // the tests' toolkit runs no loop to end
  const fs::path spool = base / "pending";
  app.Recording().SetSpoolFolder(spool.string());
  fs::create_directories(base);
  std::ofstream(base / "plain-file") << "x";
  app.SetRecordsFolder((base / "plain-file" / "runs").string());
  ClickStartStop();
  ASSERT_TRUE(TickUntil([&] { return BoxIn(nerivo::kSystemStateDone); }));
  TickBox(3);
  app.Recording().FinishWrites();
  ASSERT_EQ(app.Recording().UnwrittenRecords(), 1u);
  auto pendingFiles = [&] {
    std::vector<fs::path> found;
    if (fs::exists(spool)) {
      for (const auto& entry : fs::directory_iterator(spool)) found.push_back(entry.path());
    }
    return found;
  };
  ASSERT_EQ(pendingFiles().size(), 1u);
  const fs::path pending = pendingFiles()[0];
  EXPECT_NE(DeviceLogText().find("The run record is kept in " + pending.string()), std::string::npos)
      << DeviceLogText();

  // The quit asks; keeping the program open is the default.
  answers = {wxID_CANCEL};
  EXPECT_FALSE(window->Close());
  app.Tick();
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].caption, "Quit With Records Not Written");
  EXPECT_TRUE(asked[0].message.Contains("written at the next start")) << asked[0].message;
  EXPECT_TRUE(asked[0].style & wxCANCEL_DEFAULT);
  EXPECT_FALSE(window->IsBeingDeleted());
  wxWindow* closing = window;
  answers = {wxID_OK};
  window->Close();
  EXPECT_EQ(asked.size(), 2u);
  EXPECT_TRUE(wxPendingDelete.Member(closing)) << "closed for real";
  ASSERT_EQ(pendingFiles(), std::vector<fs::path>{pending}) << "the record outlives the program";

  // The next start, with a records folder that can be written.
  app.Stop();
  boxes.clear();
  StartWith({Box(1)});
  app.SetRecordsFolder(records.string());
  app.Recording().SetSpoolFolder(spool.string());
  app.Recording().FinishWrites();
  EXPECT_EQ(app.Recording().UnwrittenRecords(), 0u);
  EXPECT_TRUE(pendingFiles().empty());
  ASSERT_EQ(RecordFiles().size(), 3u);
  const nlohmann::json json = LastJson();
  EXPECT_EQ(json["ended"], "done");
  EXPECT_EQ(json["box"]["serialNumber"], "001234567801");
  EXPECT_EQ(json["summary"]["passed"], 12);
  EXPECT_EQ(XmlProblems(app.LastRunRecord() + ".html"), "");
  EXPECT_NE(DeviceLogText().find("1 run record(s) kept from before were not written yet"), std::string::npos);
  // Nothing waits now: the quit asks nothing.
  EXPECT_FALSE(app.Recording().HoldClose(true, [] {}));
}

// The page's edits reach the record only once the box holds them: an edit
// the operator did not save is marked on the page, and Start asks which
// settings the run takes.
TEST_F(RecordsTest, AnUnsavedEditNeverReachesTheRecordAndStartAsks) {
  const nerivo::DuplicationSettings held = boxes[0]->Settings();
  ASSERT_EQ(held.verify & 1, 0);
  ASSERT_EQ(held.dataSource, 0);
  const struct {
    const char* name;
    int answer;
    bool runs;
    const char* mode;  // in the record and on the box afterwards
  } cases[] = {
      {"cancel", wxID_CANCEL, false, nullptr},
      {"start with the box's settings", wxID_NO, true, "Duplicate Only"},
      {"save and start", wxID_YES, true, "Duplicate & Verify"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Duplicate & Verify, and the image file (no file picked), not saved.
    window->clickQueue.push_back({nerivo::CLICK_OPERATION_MODE, 3});
    window->clickQueue.push_back({nerivo::CLICK_DATA_SOURCE, 1});
    TickBox(2);
    EXPECT_TRUE(window->SettingsUnsavedShown());
    if (c.answer == wxID_YES) {
      // Saved, the image file would need a file: the page goes back to the master card.
      window->clickQueue.push_back({nerivo::CLICK_DATA_SOURCE, 0});
      TickBox();
    }
    asked.clear();
    answers = {c.answer};
    const std::string before = app.LastRunRecord();
    ClickStartStop();
    TickBox(3);
    ASSERT_FALSE(asked.empty());
    EXPECT_EQ(asked[0].caption, "Unsaved Settings");
    EXPECT_EQ(asked[0].yesLabel, "Save and Start");
    EXPECT_EQ(asked[0].noLabel, "Start with the Box's Settings");
    for (const auto& box : asked) EXPECT_NE(box.caption, "Error") << box.message;
    if (!c.runs) {
      TickBox(10);
      EXPECT_TRUE(BoxIn(nerivo::kSystemStateIdle));
      EXPECT_EQ(boxes[0]->Settings().verify & 1, 0) << "nothing was sent";
      continue;
    }
    ASSERT_TRUE(TickUntil([&] { return BoxIn(nerivo::kSystemStateDone); }));
    TickBox(2);
    app.Recording().FinishWrites();
    ASSERT_NE(app.LastRunRecord(), before);
    const nlohmann::json json = LastJson();
    EXPECT_EQ(json["settings"]["modeText"], c.mode);
    EXPECT_EQ(json["dataSource"]["text"], "Master Card");
    EXPECT_EQ(json["dataSource"].count("imagePath"), 0u);
    EXPECT_EQ((boxes[0]->Settings().verify & 1) != 0, std::string(c.mode) == "Duplicate & Verify");
    EXPECT_EQ(window->SettingsUnsavedShown(), c.answer == wxID_NO);
    ClickStartStop();  // Reset
    ASSERT_TRUE(TickUntil([&] { return BoxIn(nerivo::kSystemStateIdle); }, 40));
    TickBox(2);
  }
}

// A close during a run asks; kept open, the run goes on; on Quit the record
// is written at once, marked not finished.
TEST_F(RecordsTest, ACloseDuringARunAsksAndQuitLeavesANotFinishedRecord) {
  window->endMainLoop = nullptr;  // the tests' toolkit runs no loop to end
  wxWindow* idleClose = window;
  ClickStartStop();
  ASSERT_TRUE(TickUntil([&] { return BoxIn(4); }));
  TickBox(10);
  answers = {wxID_CANCEL};
  EXPECT_FALSE(window->Close());
  app.Tick();
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].caption, "Quit During a Run");
  EXPECT_EQ(asked[0].okLabel, "Quit");
  EXPECT_EQ(app.Window(), idleClose);
  EXPECT_FALSE(window->IsBeingDeleted());
  EXPECT_TRUE(app.LastRunRecord().empty());
  TickBox(5);
  EXPECT_TRUE(BoxIn(4)) << "the run goes on";

  answers = {wxID_OK};
  window->Close();
  EXPECT_EQ(asked.size(), 2u);
  ASSERT_FALSE(app.LastRunRecord().empty()) << "written before the window goes";
  const nlohmann::json json = LastJson();
  EXPECT_EQ(json["ended"], "not-finished");
  EXPECT_EQ(json["endedText"], "Not finished: the program was closed during the run");
  EXPECT_EQ(json["summary"]["notFinished"], 12);
  EXPECT_EQ(json["summary"]["passed"], 0);
  EXPECT_EQ(RecordFiles().size(), 3u);
  EXPECT_TRUE(wxPendingDelete.Member(idleClose)) << "closed for real";
}

// Marks that do not depend on colour, and a summary with the run's record.
TEST_F(RecordsTest, TilesCarryMarksAndTheRunEndsWithASummary) {
  boxes[0]->FailCard(2, 1);
  ClickStartStop();
  ASSERT_TRUE(TickUntil([&] { return BoxIn(nerivo::kSystemStateDone); }));
  TickBox(2);
  app.Recording().FinishWrites();
  const wxString passed = wxString::FromUTF8("\u2713");
  const wxString failed = wxString::FromUTF8("\u2715");
  EXPECT_EQ(window->CardMarkText(2, 1), failed);
  EXPECT_EQ(window->CardMarkText(2, 0), passed);
  EXPECT_EQ(window->CardMarkText(2, 5), "") << "no card, no mark";
  EXPECT_TRUE(window->RunSummary().StartsWith("Last run: Done. Passed: 11  Failed: 1")) << window->RunSummary();
  auto* legend = wxWindow::FindWindowByName("Tile legend", window);
  ASSERT_NE(legend, nullptr);
  EXPECT_TRUE(legend->GetLabel().Contains(passed + " passed"));

  std::vector<std::string> opened;
  window->openRecord = [&](const std::string& page) {
    opened.push_back(page);
    return true;
  };
  auto* open = dynamic_cast<wxButton*>(wxWindow::FindWindowByLabel("Open Run Record", window));
  ASSERT_NE(open, nullptr);
  EXPECT_TRUE(open->IsShown());
  wxCommandEvent press(wxEVT_BUTTON, open->GetId());
  press.SetEventObject(open);
  open->ProcessWindowEvent(press);
  EXPECT_EQ(opened, std::vector<std::string>{app.LastRunRecord() + ".html"});

  // A new run clears the old marks with its card states, and the summary.
  ClickStartStop();  // Reset
  ASSERT_TRUE(TickUntil([&] { return BoxIn(nerivo::kSystemStateIdle); }, 40));
  ClickStartStop();
  ASSERT_TRUE(TickUntil([&] { return BoxIn(4); }, 40));
  TickBox(3);
  EXPECT_EQ(window->RunSummary(), "");
  EXPECT_EQ(window->CardMarkText(2, 0), "");
}

// After Reset the box is ready: the figures of the run before are gone, and
// a new run does not show the error text of an old one.
TEST_F(RecordsTest, ResetClearsTheRunFiguresAndANewRunTheOldError) {
  ClickStartStop();
  ASSERT_TRUE(TickUntil([&] { return BoxIn(4); }));
  ASSERT_TRUE(TickUntil([&] { return Get(&Controls::progressGauge)->GetValue() > 0; }, 200));
  ASSERT_TRUE(BoxIn(4));
  TickBox(5);
  Send(nerivo::MSG_DEVICE_ERROR, {'C', 'a', 'r', 'd', ' ', '7', '.', '5', ' ', 'f', 'a', 'i', 'l', 'e', 'd', 0});
  TickBox();
  EXPECT_EQ(Get(&Controls::processErrorText)->GetLabel(), "Error: Card 7.5 failed");
  ClickStartStop();  // Stop
  ASSERT_TRUE(TickUntil([&] { return BoxIn(-3); }, 40));
  TickBox(3);
  ClickStartStop();  // Reset
  ASSERT_TRUE(TickUntil([&] { return BoxIn(nerivo::kSystemStateIdle); }, 40));
  TickBox(3);
  EXPECT_EQ(Get(&Controls::progressGauge)->GetValue(), 0);
  EXPECT_EQ(Get(&Controls::remainingTimeText)->GetLabel(), nerivo::ClockText(nerivo::kUnknownTime));
  EXPECT_EQ(Get(&Controls::processSizeText)->GetLabel(), nerivo::SizeText(nerivo::SizeProgress{0, 0}));
  EXPECT_EQ(Get(&Controls::speedText)->GetLabel(), nerivo::SpeedText(-1));
  ClickStartStop();
  ASSERT_TRUE(TickUntil([&] { return BoxIn(4); }, 40));
  TickBox(3);
  EXPECT_EQ(Get(&Controls::processErrorText)->GetLabel(), "Error");
}

// A full disk (a small tmpfs) for the records and the day file: the device
// log says so in words, no partial set is left, the run's record is kept
// and written once there is room; the day file marks its gap.
TEST_F(RecordsTest, AFullDiskIsToldInTheDeviceLogAndTheRecordWrittenLater) {
  const fs::path disk = base / "disk";
  fs::create_directories(disk);
  if (mount("tmpfs", disk.c_str(), "tmpfs", 0, "size=64k") != 0) {
    GTEST_SKIP() << "cannot mount a small tmpfs here (" << std::strerror(errno) << "): needs root";
  }
  struct Unmount {
    std::string path;
    ~Unmount() { umount2(path.c_str(), MNT_DETACH); }
  } unmount{disk.string()};
  fs::create_directories(disk / "runs");
  fs::create_directories(disk / "logs");
  {
    struct statvfs info {};
    ASSERT_EQ(statvfs(disk.c_str(), &info), 0);
    std::ofstream filler(disk / "filler", std::ios::binary);
    filler << std::string(info.f_bavail * info.f_frsize, 'f');
  }
  app.SetRecordsFolder((disk / "runs").string());
  app.SetDeviceLogFolder((disk / "logs").string());
  ClickStartStop();
  ASSERT_TRUE(TickUntil([&] { return BoxIn(nerivo::kSystemStateDone); }));
  TickBox(2);
  app.Recording().FinishWrites();
  TickBox();
  const std::string shown = DeviceLogText();
  EXPECT_NE(shown.find("Device log not kept on disk: cannot write " + (disk / "logs").string()), std::string::npos)
      << shown;
  EXPECT_NE(shown.find("Run record not written to " + (disk / "runs").string() + ": cannot write "), std::string::npos);
  EXPECT_NE(shown.find(": No space left on device. None of its files were kept."), std::string::npos);
  EXPECT_TRUE(RecordFiles().empty() || fs::is_empty(disk / "runs")) << "no partial set";
  for (const auto& entry : fs::directory_iterator(disk / "runs")) ADD_FAILURE() << entry.path();
  EXPECT_TRUE(app.LastRunRecord().empty());

  fs::remove(disk / "filler");
  auto* again = dynamic_cast<wxButton*>(wxWindow::FindWindowByLabel("Write Record Again", window));
  ASSERT_NE(again, nullptr);
  EXPECT_TRUE(again->IsShown());
  wxCommandEvent press(wxEVT_BUTTON, again->GetId());
  press.SetEventObject(again);
  again->ProcessWindowEvent(press);
  app.Recording().FinishWrites();
  ASSERT_FALSE(app.LastRunRecord().empty());
  EXPECT_EQ(LastJson()["ended"], "done");
  EXPECT_EQ(app.Recording().UnwrittenRecords(), 0u);
  const std::string day = ReadFile((disk / "logs" / nerivo::DeviceLogFile::FileName(std::time(nullptr))).string());
  EXPECT_NE(day.find("device log line(s) missing here"), std::string::npos);
  EXPECT_NE(day.find("Run record written: " + app.LastRunRecord()), std::string::npos);
}

TEST_F(RecordsTest, TheAboutPageOpensTheRecordsFolder) {
  auto* link = dynamic_cast<RecordsFolderLink*>(wxWindow::FindWindowByName(RecordsFolderLink::kName, window));
  ASSERT_NE(link, nullptr);
  EXPECT_EQ(link->GetURL(), "file://" + records.string() + "/");
  std::vector<std::string> opened;
  link->open = [&](const std::string& folder) {
    opened.push_back(folder);
    return true;
  };
  wxHyperlinkEvent click(link, link->GetId(), link->GetURL());
  link->ProcessWindowEvent(click);
  ASSERT_EQ(opened, std::vector<std::string>{records.string()});
  EXPECT_TRUE(fs::is_directory(records)) << "made before it is opened";
  EXPECT_TRUE(boxes_shown.empty());

  link->open = [](const std::string&) { return false; };
  link->ProcessWindowEvent(click);
  ASSERT_EQ(boxes_shown.size(), 1u);
  EXPECT_EQ(boxes_shown[0].first, "Could not open the folder " + records.string());

  app.SetRecordsFolder("");
  EXPECT_EQ(wxWindow::FindWindowByName(RecordsFolderLink::kName, window), nullptr);
}

}  // namespace
