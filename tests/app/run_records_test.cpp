// Run records and the device log on disk, through the application, the link
// and a virtual duplicator: runs that pass, fail, stop and lose the box.
#include <gtest/gtest.h>
#include <wx/hyperlink.h>

#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "app/DeviceLogFile.h"
#include "tests/app/ManagerFixture.h"
#include "tests/app/RecordCheck.h"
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

  void ClickStartStop() {
    window->clickQueue.push_back({nerivo::CLICK_START_STOP, 0});
    app.Tick();
  }
  bool BoxIn(int state) { return boxes[0]->SystemStateCode() == state; }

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
  ASSERT_TRUE(TickUntil([&] { return nerivo::CardAt(app.Link()->sys, 2, 1)->state < 0; }));
  boxes[0]->FailCard(3, 3);
  RenameFailedCard(2, 1, kOddName);
  ASSERT_TRUE(TickUntil([&] { return BoxIn(nerivo::kSystemStateDone); }));
  app.Tick();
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
  ASSERT_TRUE(TickUntil([&] { return !app.LastRunRecord().empty(); }, 20));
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

  ClickStartStop();  // Reset
  ASSERT_TRUE(TickUntil([&] { return BoxIn(nerivo::kSystemStateIdle); }, 40));
  TickBox(2);
  ClickStartStop();
  ASSERT_TRUE(TickUntil([&] { return BoxIn(4); }));
  TickBox(20);
  boxes[0]->Unplug();
  ASSERT_TRUE(TickUntil([&] { return app.LastRunRecord() != stopped; }, 40));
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
  EXPECT_TRUE(app.LastRunRecord().empty());
  const std::string debug = DebugText();
  const auto first = debug.find("Run record not written: ");
  ASSERT_NE(first, std::string::npos);
  EXPECT_EQ(debug.find("Run record not written: ", first + 1), std::string::npos) << "one line";
  EXPECT_EQ(Get(&Controls::errorLed)->GetBackgroundColour(), kRed);
  // The run ended as the box said, and the next one goes ahead.
  EXPECT_EQ(Get(&Controls::startButton)->GetLabel(), "Reset");
  ClickStartStop();
  ASSERT_TRUE(TickUntil([&] { return BoxIn(nerivo::kSystemStateIdle); }, 40));
  ClickStartStop();
  EXPECT_TRUE(TickUntil([&] { return BoxIn(4); }, 40));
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
