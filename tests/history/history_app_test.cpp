// The run history through the application, the link and a virtual
// duplicator: runs that end are stored, a card of a run is found by its
// serial, and a port the box fails again and again is marked while a port
// with one unlucky failure is not.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

#include "app/history/HistoryWriter.h"
#include "tests/app/ManagerFixture.h"
#include "tests/app/RecordCheck.h"

wxApp* CreateTestApp() { return new NerivoManager; }

namespace {

using namespace manager_test;
using record_check::ReadFile;
namespace fs = std::filesystem;
namespace history = nerivo::history;

class HistoryAppTest : public ManagerTest {
 protected:
  void SetUp() override {
    base = fs::temp_directory_path() / ("nerivo-history-app-" + std::to_string(getpid()));
    fs::remove_all(base);
    BoxConfig config = Box(1);
    config.cardsPerModule = 4;  // ports 4 and 5 of each slave module are empty
    StartWith({config});
    history::WriterSettings settings;
    settings.location = (base / "history.db").string();
    settings.pendingFolder = (base / "pending").string();
    app.Recording().SetHistory(std::make_unique<history::HistoryWriter>(settings));
    app.SetRecordsFolder((base / "runs").string());
    ASSERT_TRUE(TickUntilConnected());
  }
  void TearDown() override {
    app.Recording().SetHistory(nullptr);
    app.SetRecordsFolder("");
    ManagerTest::TearDown();
    fs::remove_all(base);
  }
  // One run to its end with the box failing the cards in `failing`.
  void Run(bool first, const std::vector<std::pair<int, int>>& failing) {
    if (first) {
      ClickStartStop();
      ASSERT_TRUE(TickUntil([&] { return BoxIn(4); }));
    } else {
      ASSERT_TRUE(ResetAndCopyAgain());
    }
    for (const auto& [module, port] : failing) boxes[0]->FailCard(module, port);
    ASSERT_TRUE(TickUntil([&] { return BoxIn(nerivo::kSystemStateDone); }));
    app.Tick();
    app.Recording().FinishWrites();
  }
  std::unique_ptr<history::HistoryStore> Store() {
    history::OpenOutcome opened = history::OpenSqliteHistory((base / "history.db").string());
    EXPECT_TRUE(opened.store) << opened.error;
    return std::move(opened.store);
  }

  fs::path base;
};

TEST_F(HistoryAppTest, ARunIsStoredAndItsCardFoundBySerial) {
  Run(true, {{3, 2}});
  const nlohmann::json json = nlohmann::json::parse(ReadFile(app.LastRunRecord() + ".json"));
  const auto store = Store();
  ASSERT_TRUE(store);
  std::string error;
  const history::RunPage page = store->Runs({}, std::nullopt, 10, error);
  ASSERT_EQ(page.runs.size(), 1u) << error;
  EXPECT_EQ(page.runs[0].boxSerial, "001234567801");
  EXPECT_EQ(page.runs[0].failed, 1);
  EXPECT_EQ(page.runs[0].passed, 11);
  const std::optional<nerivo::RunRecord> back = store->Run(page.runs[0].id, error);
  ASSERT_TRUE(back) << error;
  EXPECT_EQ(nlohmann::json::parse(nerivo::RunRecordJson(*back)), json);

  for (const auto& port : json["ports"]) {
    if (port["module"] != 3 || port["port"] != 2) continue;
    const std::vector<history::CardHit> hits = store->FindCard(port["cardSerial"], 10, error);
    ASSERT_EQ(hits.size(), 1u) << port["cardSerial"];
    EXPECT_EQ(hits[0].runId, page.runs[0].id);
    EXPECT_EQ(hits[0].module, 3);
    EXPECT_EQ(hits[0].port, 2);
    EXPECT_EQ(hits[0].result, nerivo::CardResult::Failed);
  }
}

TEST_F(HistoryAppTest, APortTheBoxFailsAgainAndAgainIsMarkedAndOneUnluckyFailureIsNot) {
  // Port 2/1 fails in every run; in each run one other card fails once and
  // is replaced by a good one. (The runs take less than a second: records
  // alike in every byte would be one run to the history.)
  const std::pair<int, int> unlucky[] = {{3, 3}, {1, 0}, {1, 2}, {3, 1}};
  for (int run = 0; run < 4; ++run) {
    SCOPED_TRACE(run);
    Run(run == 0, {{2, 1}, unlucky[run]});
    const auto [module, port] = unlucky[run];
    boxes[0]->RemoveCard(module, port);
    TickBox(5);
    boxes[0]->InsertCard(module, port);
    TickBox(50);
  }
  const auto store = Store();
  ASSERT_TRUE(store);
  std::string error;
  const history::BoxHealth health = store->Health("001234567801", 50, error);
  ASSERT_EQ(error, "");
  EXPECT_EQ(health.runs, 4);
  std::vector<std::string> marked;
  for (const history::PortHealth& p : health.ports) {
    if (p.outlier) marked.push_back(std::to_string(p.module) + "/" + std::to_string(p.port));
    if (p.module == 3 && p.port == 3) {
      EXPECT_EQ(p.failed, 1);
    }
  }
  EXPECT_EQ(marked, std::vector<std::string>{"2/1"});
  // Over its last two runs the worn port has two failures only: not yet.
  for (const history::PortHealth& p : store->Health("001234567801", 2, error).ports) EXPECT_FALSE(p.outlier);
}

}  // namespace
