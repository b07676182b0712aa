// The History page on a real window under the test display, against a small
// SQLite history: the list newest first and past its first page, the
// filters, the search by card serial, the CSV export, and the worn ports
// marked on the page and on the port grid.
#include <gtest/gtest.h>
#include <unistd.h>
#include <wx/app.h>
#include <wx/tooltip.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "app/RunRecordFiles.h"
#include "app/history/HistoryList.h"
#include "tests/history/Samples.h"
#include "tests/ui/GuiTest.h"
#include "ui/HistoryPage.h"
#include "ui/layout/LayoutStyle.h"
#include "ui/mainWindow.h"

wxApp* CreateTestApp() { return new wxApp; }

namespace {

namespace fs = std::filesystem;
namespace history = nerivo::history;
using history::test::SampleRun;
using nerivo::CardResult;
using nerivo::RunRecord;

constexpr std::time_t kFirstStart = 1765000000;  // 2025-12-06
constexpr std::time_t kDay = 86400;

class HistoryPageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/nerivo-history-page-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    folder = pattern;
    window = BuildQuietly([] { return new mainWindow(nullptr); });
    window->Show();
    page = window->History();
    page->showRecord = [this](const wxString& title, const wxString& text) { shown.emplace_back(title, text); };
    page->openPage = [this](const std::string& path) {
      opened.push_back(path);
      return true;
    };
  }
  void TearDown() override {
    if (window) window->Destroy();
    wxTheApp->ProcessIdle();
    fs::remove_all(folder);
  }

  std::string DbPath() const { return (fs::path(folder) / "history.db").string(); }

  void Store(const std::vector<RunRecord>& records) {
    history::OpenOutcome opened = history::OpenSqliteHistory(DbPath());
    ASSERT_TRUE(opened.store) << opened.error;
    int stored = 0;
    const history::StoreOutcome outcome = opened.store->StoreRuns(records, stored);
    ASSERT_TRUE(outcome.ok()) << outcome.error;
    ASSERT_EQ(stored, static_cast<int>(records.size()));
  }

  // Lets the page's queries answer. The bound only keeps a broken page from
  // holding the suite; a loaded machine answers in far less.
  void Settle() {
    const auto begin = std::chrono::steady_clock::now();
    do {
      wxTheApp->Yield(true);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      wxTheApp->Yield(true);
      ASSERT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(120)) << "the page never answered";
    } while (page->Busy());
  }

  void Open() {
    page->SetLocation(DbPath());
    Settle();
  }

  static void Click(wxWindow* control, wxEventType type = wxEVT_BUTTON) {
    wxCommandEvent event(type, control->GetId());
    event.SetEventObject(control);
    if (type == wxEVT_CHECKBOX) event.SetInt(static_cast<wxCheckBox*>(control)->GetValue() ? 1 : 0);
    control->GetEventHandler()->ProcessEvent(event);
  }

  void LoadAll() {
    while (page->MoreRuns()) {
      page->LoadMore();
      Settle();
    }
  }

  std::string folder;
  mainWindow* window = nullptr;
  nerivo::HistoryPage* page = nullptr;
  std::vector<std::pair<wxString, wxString>> shown;
  std::vector<std::string> opened;
};

TEST_F(HistoryPageTest, ListsRunsNewestFirstAndPagesPastTheFirstPage) {
  std::vector<RunRecord> runs;
  for (int i = 0; i < 250; ++i)
    runs.push_back(SampleRun(i % 2 ? "00123456789a" : "00123456789b", kFirstStart + i * 3600, 1));
  Store(runs);
  page->pageSize = 100;
  Open();
  ASSERT_EQ(page->RunCount(), 100u);
  EXPECT_TRUE(page->MoreRuns());
  EXPECT_EQ(page->runList->GetItemCount(), 100);
  LoadAll();
  ASSERT_EQ(page->RunCount(), 250u);
  EXPECT_EQ(page->runList->GetItemCount(), 250);
  for (std::size_t i = 1; i < page->RunCount(); ++i) {
    ASSERT_GT(page->RunAt(i - 1).start, page->RunAt(i).start) << "row " << i;
  }
  // The newest run's row as the operator reads it.
  const RunRecord& newest = runs.back();
  const std::vector<std::string> expected = {history::RunDateText(newest.start),
                                             newest.serialNumber,
                                             "field-kit 7.img",
                                             "5f2b8c0e4d6a",
                                             "Copy + Compare",
                                             "6",
                                             "0",
                                             "0",
                                             "9:58"};
  for (int column = 0; column < history::kRunColumns; ++column) {
    EXPECT_EQ(page->ItemText(0, column).utf8_string(), expected[static_cast<std::size_t>(column)]) << column;
  }
  EXPECT_TRUE(page->runList->IsEnabled());
  EXPECT_EQ(page->StatusText(), "250 runs.");

  // A run stored while the operator looks past the first page moves nothing;
  // on the first page with nothing chosen, the list is read again.
  Store({SampleRun("00123456789c", kFirstStart + 300 * 3600, 1)});
  page->RunsStored();
  Settle();
  EXPECT_EQ(page->RunCount(), 250u);
  EXPECT_EQ(page->StatusText(), "More runs were stored: Refresh shows them.");
  Click(page->refreshButton);
  Settle();
  ASSERT_EQ(page->RunCount(), 100u);
  EXPECT_EQ(page->RunAt(0).boxSerial, "00123456789c");
  Store({SampleRun("00123456789d", kFirstStart + 301 * 3600, 1)});
  page->RunsStored();
  Settle();
  EXPECT_EQ(page->RunAt(0).boxSerial, "00123456789d");
}

TEST_F(HistoryPageTest, FiltersNarrowTheList) {
  std::vector<RunRecord> runs;
  for (int i = 0; i < 12; ++i) {
    const std::string box = i < 8 ? "00123456789a" : "00123456789b";
    std::set<std::pair<int, int>> failed;
    if (i % 4 == 0) failed.insert({1, 0});
    runs.push_back(SampleRun(box, kFirstStart + i * kDay + 12 * 3600, 1, failed,
                             i % 3 == 0 ? "/srv/other.img" : "/srv/images/field-kit 7.img"));
  }
  Store(runs);
  Open();
  ASSERT_EQ(page->RunCount(), 12u);

  struct Case {
    const char* name;
    std::function<void()> set;
    std::size_t count;
  };
  const wxDateTime day3(static_cast<time_t>(kFirstStart + 3 * kDay));
  const wxDateTime day5(static_cast<time_t>(kFirstStart + 5 * kDay));
  const std::vector<Case> cases = {
      {"box", [&] { page->boxCombo->SetValue("00123456789b"); }, 4},
      {"result: with failed cards", [&] { page->resultChoice->SetSelection(6); }, 3},
      {"result: done", [&] { page->resultChoice->SetSelection(1); }, 9},
      {"image", [&] { page->imageText->SetValue("other.img"); }, 4},
      {"date range, both days counted",
       [&] {
         page->fromPicker->SetValue(day3);
         page->toPicker->SetValue(day5);
       },
       3},
      {"box and result",
       [&] {
         page->boxCombo->SetValue("00123456789a");
         page->resultChoice->SetSelection(6);
       },
       2},
  };
  for (const Case& c : cases) {
    page->boxCombo->SetValue("");
    page->resultChoice->SetSelection(0);
    page->imageText->SetValue("");
    page->fromPicker->SetValue(wxInvalidDateTime);
    page->toPicker->SetValue(wxInvalidDateTime);
    c.set();
    Click(page->applyButton);
    Settle();
    EXPECT_EQ(page->RunCount(), c.count) << c.name;
  }
}

TEST_F(HistoryPageTest, SearchBySerialFindsTheRunAndThePortAndOpensItsRecord) {
  std::vector<RunRecord> runs;
  for (int i = 0; i < 5; ++i) runs.push_back(SampleRun("00123456789a", kFirstStart + i * 3600, 2));
  Store(runs);
  Open();
  const nerivo::CardRecord& card = runs[2].ports[9];  // module 2, port 3
  ASSERT_EQ(card.module, 2);
  ASSERT_EQ(card.port, 3);
  page->serialText->SetValue(wxString::FromUTF8(card.cardSerial));
  Click(page->findButton);
  Settle();
  ASSERT_EQ(page->CardHits().size(), 1u);
  const history::CardHit& hit = page->CardHits().front();
  EXPECT_EQ(hit.start, runs[2].start);
  EXPECT_EQ(hit.module, 2);
  EXPECT_EQ(hit.port, 3);
  EXPECT_EQ(page->cardList->GetItemCount(), 1);
  EXPECT_EQ(page->cardList->GetItemText(0, 2), "2");
  EXPECT_EQ(page->cardList->GetItemText(0, 3), "3");
  EXPECT_NE(page->StatusText().Find("module 2 port 3, passed"), wxNOT_FOUND) << page->StatusText();
  // The run is chosen in the list: the third newest.
  EXPECT_EQ(page->runList->GetNextItem(-1, wxLIST_NEXT_ALL, wxLIST_STATE_SELECTED), 2);

  // Opened without its files: its record in a dialog, the card in it.
  Click(page->openButton);
  Settle();
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_NE(shown[0].second.Find("Module 2 port 3: passed, serial " + card.cardSerial), wxNOT_FOUND);
  // With its HTML page in the records folder, that page.
  const fs::path html = fs::path(folder) / (nerivo::RunRecordName(runs[2]) + ".html");
  std::ofstream(html) << "<html></html>";
  page->SetRecordsFolder(folder);
  Click(page->openButton);
  Settle();
  EXPECT_EQ(shown.size(), 1u);
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_EQ(opened[0], html.string());

  page->serialText->SetValue("no-such-card");
  Click(page->findButton);
  Settle();
  EXPECT_TRUE(page->CardHits().empty());
  EXPECT_EQ(page->cardList->GetItemCount(), 0);
  EXPECT_EQ(page->StatusText(), "No card with serial number no-such-card in the history.");
}

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST_F(HistoryPageTest, ExportsTheSelectionOrTheFilteredListAsCsv) {
  std::vector<RunRecord> runs;
  for (int i = 0; i < 6; ++i) {
    runs.push_back(SampleRun(i < 4 ? "00123456789a" : "00123456789b", kFirstStart + i * 3600, 1, {},
                             i == 5 ? "/srv/a, \"b\".img" : "/srv/plain.img"));
  }
  Store(runs);
  page->pageSize = 2;  // the filtered list is exported whole, not the rows loaded
  Open();
  const std::string csvPath = (fs::path(folder) / "out.csv").string();
  page->askCsvPath = [&](const wxString&) { return wxString::FromUTF8(csvPath); };

  page->runList->SetItemState(0, wxLIST_STATE_SELECTED, wxLIST_STATE_SELECTED);
  Click(page->exportButton);
  Settle();
  const std::string header =
      "Start,End,Box,Model,Image,Image SHA-256,Mode,Ended,Passed,Failed,Stopped,Not finished,No card,Duration (s)\r\n";
  std::string csv = ReadAll(csvPath);
  ASSERT_EQ(csv.rfind(header, 0), 0u) << csv;
  std::string row = csv.substr(header.size());
  EXPECT_NE(row.find(",00123456789b,Duplicator 1-20,\"a, \"\"b\"\".img\","), std::string::npos) << row;
  EXPECT_NE(row.find(",done,6,0,0,0,0,598\r\n"), std::string::npos) << row;
  EXPECT_EQ(std::count(csv.begin(), csv.end(), '\n'), 2);

  page->runList->SetItemState(0, 0, wxLIST_STATE_SELECTED);
  page->boxCombo->SetValue("00123456789a");
  Click(page->applyButton);
  Settle();
  ASSERT_EQ(page->RunCount(), 2u);
  Click(page->exportButton);
  Settle();
  csv = ReadAll(csvPath);
  EXPECT_EQ(std::count(csv.begin(), csv.end(), '\n'), 5) << csv;
  EXPECT_EQ(csv.find("00123456789b"), std::string::npos);
  EXPECT_EQ(page->StatusText(), wxString::FromUTF8("Exported 4 runs to " + csvPath + "."));
}

TEST_F(HistoryPageTest, WornPortIsMarkedOnThePageAndOnTheGridAndAnUnluckyOneIsNot) {
  std::vector<RunRecord> runs;
  for (int i = 0; i < 20; ++i) {
    std::set<std::pair<int, int>> failed;
    if (i % 2 == 0) failed.insert({1, 2});  // fails again and again
    if (i == 7) failed.insert({1, 3});      // one unlucky failure
    runs.push_back(SampleRun("00123456789a", kFirstStart + i * 3600, 2, failed));
  }
  Store(runs);
  window->AddModule(true, 2, 14, 0, 0);
  window->AddModule(true, 2, 14, 0, 0);
  window->AddModule(true, 2, 14, 0, 0);
  Open();
  const history::BoxHealth& health = page->Health();
  ASSERT_EQ(health.boxSerial, "00123456789a");
  ASSERT_EQ(page->healthList->GetItemCount(), 12);
  // The worn port leads the list.
  EXPECT_EQ(page->healthList->GetItemText(0, 5), "WORN");
  for (int row = 0; row < page->healthList->GetItemCount(); ++row) {
    const bool worn = page->healthList->GetItemText(row, 0) == "1" && page->healthList->GetItemText(row, 1) == "2";
    EXPECT_EQ(page->healthList->GetItemText(row, 5), worn ? "WORN" : "") << row;
  }

  // The grid shows nothing until the operator asks for it.
  bool remembered = false;
  page->onMarkGridChanged = [&](bool mark) { remembered = mark; };
  const uint8_t serial[6] = {0x00, 0x12, 0x34, 0x56, 0x78, 0x9a};
  window->SetSerialNumber(serial);
  Settle();
  EXPECT_FALSE(window->TileWorn(1, 2));
  page->markGridCheck->SetValue(true);
  Click(page->markGridCheck, wxEVT_CHECKBOX);
  Settle();
  EXPECT_TRUE(remembered);
  for (int m = 1; m <= 2; ++m) {
    for (int p = 0; p < mainWindow::kPorts; ++p) {
      const bool worn = m == 1 && p == 2;
      EXPECT_EQ(window->TileWorn(m, p), worn) << m << "/" << p;
      wxWindow* tile = window->CardTile(m, p);
      ASSERT_NE(tile, nullptr);
      const wxString name = nerivo::layout::AccessibleName(tile);
      EXPECT_EQ(name.Contains("worn: Module 1 port 2: 10 of 20 cards failed (50.0 %) over the last 20 runs"), worn)
          << name;
      EXPECT_EQ(tile->GetToolTip() != nullptr, worn) << m << "/" << p;
      // Told apart without its colour: a mark in the tile.
      EXPECT_EQ(tile->GetLabel().empty(), !worn) << m << "/" << p;
    }
  }
  wxWindow* legend = wxWindow::FindWindowByName("Tile legend", window);
  ASSERT_NE(legend, nullptr);
  const wxString wornLegend = wxString::FromUTF8("\u25E3 worn port");
  EXPECT_TRUE(legend->GetLabel().Contains(wornLegend)) << legend->GetLabel();
  // A result mark stays beside the worn mark, and the marks go when turned off.
  window->SetCardMark(1, 2, nerivo::CardMark::Failed);
  EXPECT_TRUE(window->TileWorn(1, 2));
  EXPECT_GT(window->CardTile(1, 2)->GetLabel().length(), 1u);
  page->markGridCheck->SetValue(false);
  Click(page->markGridCheck, wxEVT_CHECKBOX);
  Settle();
  EXPECT_FALSE(remembered);
  EXPECT_FALSE(window->TileWorn(1, 2));
  EXPECT_EQ(nerivo::layout::AccessibleName(window->CardTile(1, 2)), "Module 1 port 2");
  EXPECT_EQ(window->CardTile(1, 2)->GetLabel().length(), 1u);
  EXPECT_FALSE(legend->GetLabel().Contains(wornLegend)) << legend->GetLabel();
}

TEST_F(HistoryPageTest, WithoutAHistoryThePageSaysWhyAndItsControlsAreDisabled) {
  page->SetLocation("", "No run history: the database could not be opened.");
  EXPECT_EQ(page->StatusText(), "No run history: the database could not be opened.");
  for (wxWindow* control : std::initializer_list<wxWindow*>{page->applyButton, page->findButton, page->runList,
                                                            page->openButton, page->exportButton, page->refreshButton,
                                                            page->markGridCheck, page->serialText}) {
    EXPECT_FALSE(control->IsEnabled()) << control->GetLabel();
  }
  // A history that cannot be opened is told in words.
  fs::create_directories(fs::path(folder) / "not-a-file.db");
  page->SetLocation((fs::path(folder) / "not-a-file.db").string());
  Settle();
  EXPECT_TRUE(page->StatusText().StartsWith("The history cannot be read: ")) << page->StatusText();
  EXPECT_FALSE(page->findButton->IsEnabled());
  EXPECT_TRUE(page->refreshButton->IsEnabled());
}

}  // namespace
