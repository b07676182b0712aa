// Run records without a window: the tracker's decisions, the record built
// from a system state, its three files read back, the device log file.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <bitset>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "app/DeviceLogFile.h"
#include "app/RunRecord.h"
#include "app/RunRecordFiles.h"
#include "app/RunTracker.h"
#include "app/UserFolders.h"
#include "tests/app/RecordCheck.h"
#include "ui/CardInfoRows.h"
#include "ui/LogText.h"

namespace nerivo {
namespace {

using record_check::ParseCsv;
using record_check::ReadFile;
using record_check::XmlProblems;
namespace fs = std::filesystem;

// `text` with every `from` made `to`.
std::string ReplacedEverywhere(std::string text, const std::string& from, const std::string& to) {
  // The search resumes past the inserted text, so a `to` that contains `from` is not replaced
  // again. For example, ReplacedEverywhere("aa", "a", "ba") gives "baba".
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// ---- the tracker ----

struct Event {
  // The kinds of input the table-driven tracker test feeds in. state is read only for Status
  // events.
  enum Kind { Status, Click, Lost, Closed } kind = Status;
  int state = 0;
};
// S(4) is a process status with state 4. The three constants stand for a Start/Stop click, a lost
// link and a closed program.
Event S(int state) { return {Event::Status, state}; }
const Event kClick{Event::Click, 0};
const Event kLost{Event::Lost, 0};
const Event kClosed{Event::Closed, 0};

// Builds a status with the given state and splits elapsed seconds into hours, minutes and seconds:
// 3725 gives 1, 2 and 5. Every other field keeps its default.
ProcessStatus Sample(int state, int64_t elapsed = 0) {
  ProcessStatus s;
  s.state = state;
  s.hours = static_cast<int>(elapsed / 3600);
  s.minutes = static_cast<int>(elapsed / 60 % 60);
  s.seconds = static_cast<int>(elapsed % 60);
  return s;
}

// Each case feeds one event sequence into a fresh tracker. It checks how many runs started and
// ended, and where one ended, why and in which state.
TEST(RunTracker, WhenRunsStartAndEndAndWhy) {
  const struct {
    const char* name;
    std::vector<Event> events;
    std::optional<RunEnd> ended;
    int finalState;
  } cases[] = {
      {"copy, verify, done", {S(4), S(5), S(6), S(7), S(8)}, RunEnd::Done, 8},
      {"error stages go on to done", {S(4), S(-4), S(-5), S(-6), S(8)}, RunEnd::Done, 8},
      {"no card survived", {S(4), S(-8)}, RunEnd::Error, -8},
      {"the operator's stop", {S(4), S(5), kClick, S(-3)}, RunEnd::Stopped, -3},
      {"the box's own stop key", {S(4), S(-3)}, RunEnd::Error, -3},
      {"the click that started the run is no stop", {S(3), kClick, S(4), S(-8)}, RunEnd::Error, -8},
      {"done wins over a late stop", {S(4), kClick, S(8)}, RunEnd::Done, 8},
      {"lost in the verify stage", {S(4), S(6), kLost}, RunEnd::ConnectionLost, 6},
      {"back to idle without an end state", {S(4), S(3)}, RunEnd::Error, 3},
      {"a refused start is no run", {S(3), S(-1), kClick, S(3)}, std::nullopt, 0},
      {"lost while idle", {S(3), kLost}, std::nullopt, 0},
      {"closed in the copy stage", {S(4), kClosed}, RunEnd::Closed, 4},
      {"closed while idle", {S(3), kClosed}, std::nullopt, 0},
      {"a firmware update is no run", {S(9), S(9), S(3)}, std::nullopt, 0},
  };
  // The cases show these rules. A click counts as a stop only while a run is on. An end state
  // reached after a click still counts as done. A refused start, a lost link or close while idle,
  // and a firmware update make no run.
  for (const auto& c : cases) {
    RunTracker tracker;
    int started = 0;
    int ended = 0;
    // The clock starts at 1000 and moves one second per status, lost link or close, but not per
    // click. The expected end time is that of the last such event.
    std::time_t now = 1000;
    for (const Event& e : c.events) {
      RunTracker::Step step = RunTracker::Step::None;
      if (e.kind == Event::Status) step = tracker.OnProcessStatus(Sample(e.state), ++now);
      if (e.kind == Event::Click) tracker.OnStartStopClick();
      if (e.kind == Event::Lost) step = tracker.OnConnectionLost(++now);
      if (e.kind == Event::Closed) step = tracker.OnClosed(++now);
      // Started and Ended steps are counted. A case with an end must see exactly one of each, and
      // a case without one must see neither.
      started += step == RunTracker::Step::Started ? 1 : 0;
      ended += step == RunTracker::Step::Ended ? 1 : 0;
    }
    // Whatever the sequence, the tracker is no longer running at its end.
    EXPECT_FALSE(tracker.Running()) << c.name;
    EXPECT_EQ(started, c.ended ? 1 : 0) << c.name;
    EXPECT_EQ(ended, c.ended ? 1 : 0) << c.name;
    if (!c.ended) continue;
    EXPECT_EQ(tracker.Facts().ended, *c.ended) << c.name;
    EXPECT_EQ(tracker.Facts().finalState, c.finalState) << c.name;
    EXPECT_EQ(tracker.Facts().end, now) << c.name;
  }
}

// The lambda splits a speed given in thousandths of MB/s into whole and tenths parts: 20000 gives
// 20 and 0, so 20.0 MB/s.
TEST(RunTracker, KeepsTheAmountTheSpeedAndTheTimes) {
  RunTracker tracker;
  auto status = [&](int state, int64_t elapsed, int32_t speed, int32_t done, int32_t total, bool media,
                    std::time_t now) {
    ProcessStatus s = Sample(state, elapsed);
    s.speedWhole = speed / 1000;
    s.speedTenths = speed / 100 % 10;
    s.done = done;
    s.total = total;
    s.mediaTesting = media ? 1 : 0;
    return tracker.OnProcessStatus(s, now);
  };
  // Found in the middle of a run 70 seconds old: the start is put back.
  EXPECT_EQ(status(4, 70, 0, 5, 100, true, 5000), RunTracker::Step::Started);
  EXPECT_EQ(tracker.Facts().start, 5000 - 70);
  EXPECT_EQ(tracker.Facts().totalSectors, 0) << "the media test's sectors are not the run's";
  status(4, 72, 20000, 400, 1000, false, 5002);
  status(4, 74, 0, 400, 1000, false, 5004);  // no data moved: not a sample
  status(5, 76, 30000, 1000, 1000, false, 5006);
  // Reaching state 8 ends the run.
  EXPECT_EQ(status(8, 77, 0, 1000, 1000, false, 5007), RunTracker::Step::Ended);
  const RunFacts& f = tracker.Facts();
  EXPECT_EQ(f.elapsedSeconds, 77);
  EXPECT_EQ(f.doneSectors, 1000);
  EXPECT_EQ(f.totalSectors, 1000);
  // Only the two samples that moved data count: (20.0 + 30.0) / 2 = 25.0. Otherwise the first
  // sample, with its speed of 0, would pull the average down.
  EXPECT_DOUBLE_EQ(f.AverageSpeedMBps(), 25.0);
  EXPECT_EQ(f.end, 5007);

  // The next run starts afresh.
  status(4, 0, 10000, 10, 50, false, 6000);
  EXPECT_EQ(tracker.Facts().start, 6000);
  EXPECT_DOUBLE_EQ(tracker.Facts().AverageSpeedMBps(), 10.0);
}

// ---- the record ----

void SetCard(SystemState& sys, int module, int port, int state, const char* name = "SD16G", int32_t capacity = 100000) {
  CardState& c = *CardAt(sys, module, port);
  c.module = static_cast<uint8_t>(module);
  c.port = static_cast<uint8_t>(port);
  c.previousState = 4;
  c.state = static_cast<int8_t>(state);
  std::memset(c.productName, 0, sizeof c.productName);
  std::memcpy(c.productName, name, std::min<std::size_t>(6, std::strlen(name)));
  c.capacity = capacity;
  c.manufacturerId = 0x1AB;
  c.revision = 16;
  c.cardSerial = 0xF0000001u;
  c.mfgYear = 21;
  c.mfgMonth = 3;
  c.specVersion = 3;
}

// Marks module m present with the given firmware version, and only module 0 gets kind 1. Later
// checks show 2.14 on module 0 as "2.14.m", 0.0 as "Repeater" and -1 as "---".
void SetModule(SystemState& sys, int m, int major, int minor) {
  sys.modules[m].valid = 1;
  sys.modules[m].fwMajor = major;
  sys.modules[m].fwMinor = minor;
  sys.modules[m].fwKind = m == 0 ? 1 : 0;
}

// A box with slave modules 1 (cards in every state), 2 (a repeater), 4 (an
// unknown firmware); module 3 is absent.
SystemState SampleBox() {
  SystemState sys{};
  std::memcpy(sys.model, "SD-DUP 1x20", 11);
  // These six bytes read back as the serial text "00123456789a", two lowercase hex digits per
  // byte.
  const uint8_t serial[6] = {0x00, 0x12, 0x34, 0x56, 0x78, 0x9a};
  std::memcpy(sys.serialNumber, serial, 6);
  std::memcpy(sys.motherboardFirmware, "MB 3.2.7", 8);
  sys.duplicationCount = 1287;
  sys.settings.duplicate = 1;
  sys.settings.verify = 1;
  sys.settings.dataSource = 0;
  sys.settings.customSize = 1;
  sys.settings.customUnit = 2;
  sys.settings.customSizeValue = 10;
  sys.settings.customOffsetValue = 3;
  sys.settings.mediaTest = 1;
  sys.settings.mediaTestThousandths = 100;
  sys.settings.recoveryAttempts = 3;
  sys.settings.allowedRecoveries = 0;
  SetModule(sys, 0, 2, 14);
  SetModule(sys, 1, 2, 14);
  SetModule(sys, 2, 0, 0);
  SetModule(sys, 4, -1, 0);
  SetCard(sys, 0, 0, 3, "MASTER");
  // Module 1's ports 0 to 5 get these states. The record test maps them to passed, failed, no
  // card, failed, not finished and no card.
  const int states[6] = {6, -4, 2, -2, 4, 0};
  for (int p = 0; p < 6; ++p) SetCard(sys, 1, p, states[p]);
  // Module 4's cards carry a name in Latin-1 bytes, which the record must turn into UTF-8.
  for (int p = 0; p < 6; ++p) SetCard(sys, 4, p, 6, "\xE9t\xE9");
  return sys;
}

// Facts of a finished run. 41.0 MB/s summed over 2 samples gives the 20.5 MB/s average checked
// later. The final state is 8 for Done and -3 for any other end.
RunFacts SampleFacts(RunEnd how = RunEnd::Done) {
  RunFacts f;
  f.start = 1765805412;
  f.end = f.start + 95;
  f.elapsedSeconds = 93;
  f.doneSectors = 19530;
  f.totalSectors = 19530;
  f.speedSumMBps = 41.0;
  f.speedSamples = 2;
  f.finalState = how == RunEnd::Done ? 8 : -3;
  f.ended = how;
  return f;
}

// The record's texts must match what the window shows: module names, firmware labels, card info
// rows and settings texts.
TEST(RunRecord, BuiltFromTheSystemStateAsTheWindowShowsIt) {
  const SystemState sys = SampleBox();
  const RunRecord r = BuildRunRecord(sys, sys.settings, SampleFacts());
  EXPECT_EQ(r.model, "SD-DUP 1x20");
  EXPECT_EQ(r.serialNumber, "00123456789a");
  EXPECT_EQ(r.motherboardFirmware, "MB 3.2.7");
  // Modules 0, 1, 2 and 4 are present and module 3 is not, which gives four module records.
  ASSERT_EQ(r.modules.size(), 4u);
  EXPECT_EQ(r.modules[0].name, "Master Module");
  EXPECT_EQ(r.modules[0].firmware, "2.14.m");
  EXPECT_EQ(r.modules[2].firmware, "Repeater");
  EXPECT_EQ(r.modules[3].firmware, "---");

  // The grid's ports: module 1 and module 4, not the repeater nor the absent one.
  ASSERT_EQ(r.ports.size(), 12u);
  const CardResult results[6] = {CardResult::Passed, CardResult::Failed,      CardResult::NoCard,
                                 CardResult::Failed, CardResult::NotFinished, CardResult::NoCard};
  for (int p = 0; p < 6; ++p) {
    const CardRecord& c = r.ports[static_cast<std::size_t>(p)];
    EXPECT_EQ(c.module, 1);
    EXPECT_EQ(c.port, p);
    EXPECT_EQ(c.result, results[p]) << p;
    // The first card info row is skipped. The other eight rows must equal the record's eight texts
    // in this order.
    const auto rows = BuildCardInfoRows(sys, 1, p);
    const std::vector<std::string> texts = {c.stateName,  c.productName,       c.manufacturerId, c.revision,
                                            c.cardSerial, c.manufacturingDate, c.specVersion,    c.capacity};
    EXPECT_EQ(texts, std::vector<std::string>(rows->begin() + 1, rows->end())) << "port " << p;
  }
  EXPECT_EQ(r.ports[0].manufacturerId, "0x1ab");
  EXPECT_EQ(r.ports[0].capacitySectors, 100000);
  // An empty port (state 2) has capacity 0 in the record, even though its card data held 100000.
  EXPECT_EQ(r.ports[2].capacitySectors, 0);
  EXPECT_EQ(r.ports[3].productName, "--");
  EXPECT_EQ(r.ports[6].module, 4);
  EXPECT_EQ(r.ports[6].productName, "\xC3\xA9t\xC3\xA9") << "a Latin-1 name becomes UTF-8";

  EXPECT_EQ(r.settings.modeText, "Duplicate & Verify");
  EXPECT_EQ(r.settings.customUnitText, "MB");
  EXPECT_EQ(r.settings.customOffsetSectors, 5859);
  EXPECT_EQ(r.settings.customSizeSectors, 19530);
  // mediaTestThousandths of 100 reads as 0.100 %.
  EXPECT_EQ(r.settings.mediaTestShare, "0.100 %");
  EXPECT_FALSE(r.settings.recovery) << "recovery needs both counts";
  ASSERT_TRUE(r.source.masterCard);
  EXPECT_EQ(r.source.masterCard->productName, "MASTER");
  EXPECT_EQ(r.finalStateName, "Done");
  EXPECT_EQ(r.elapsedSeconds, 93);
  // The average is 41.0 / 2 = 20.5.
  EXPECT_DOUBLE_EQ(r.averageSpeedMBps, 20.5);
  // SystemStateName gives a name for a known code and "Unknown (n)" for any other.
  EXPECT_EQ(SystemStateName(-3), "Ready with error");
  EXPECT_EQ(SystemStateName(42), "Unknown (42)");
}

// The operator's Stop: a card that had failed before it stays failed; one
// the box fails because of it is stopped. Without the stop, failed is failed.
TEST(RunRecord, CardsFailedByTheOperatorsStopAreStopped) {
  SystemState sys = SampleBox();  // module 1: passed, failed (-4), none, failed (-2), copying, none
  const struct {
    const char* name;
    RunEnd ended;
    bool stopSeen;
    std::vector<int> failedAtStop;  // ports of module 1
    std::vector<CardResult> port1and3;
  } cases[] = {
      {"stop after port 1 failed", RunEnd::Stopped, true, {1}, {CardResult::Failed, CardResult::Stopped}},
      {"stop before any failure", RunEnd::Stopped, true, {}, {CardResult::Stopped, CardResult::Stopped}},
      {"both failed before the stop", RunEnd::Stopped, true, {1, 3}, {CardResult::Failed, CardResult::Failed}},
      {"an error end is no stop", RunEnd::Error, true, {}, {CardResult::Failed, CardResult::Failed}},
      {"a stop the tracker never saw", RunEnd::Stopped, false, {}, {CardResult::Failed, CardResult::Failed}},
  };
  for (const auto& c : cases) {
    RunFacts facts = SampleFacts(c.ended);
    facts.stopSeen = c.stopSeen;
    // A port's bit is module * kPortsPerModule + port, and the module is 1 here.
    for (const int p : c.failedAtStop) facts.failedAtStop.set(1 * kPortsPerModule + p);
    const RunRecord r = BuildRunRecord(sys, sys.settings, facts);
    EXPECT_EQ(r.ports[1].result, c.port1and3[0]) << c.name;
    EXPECT_EQ(r.ports[3].result, c.port1and3[1]) << c.name;
    // Port 0 passes in every case, since a stop does not touch a passed card.
    EXPECT_EQ(r.ports[0].result, CardResult::Passed) << c.name;
    const auto json = nlohmann::json::parse(RunRecordJson(r));
    // The JSON summary counts must match the record's own counts of stopped and failed ports.
    EXPECT_EQ(json["summary"]["stopped"], r.Count(CardResult::Stopped)) << c.name;
    EXPECT_EQ(json["summary"]["failed"], r.Count(CardResult::Failed)) << c.name;
  }
  // The tracker keeps what had failed when the operator pressed Stop.
  RunTracker tracker;
  tracker.OnProcessStatus(Sample(4), 10);
  std::bitset<kModuleCount * kPortsPerModule> failed;
  failed.set(7);
  tracker.OnStartStopClick(failed);
  failed.set(8);
  tracker.OnStartStopClick(failed);  // a second press changes nothing
  EXPECT_EQ(tracker.OnProcessStatus(Sample(-3), 11), RunTracker::Step::Ended);
  EXPECT_TRUE(tracker.Facts().stopSeen);
  // Only bit 7 from the first press is kept, so the count is 1, not 2.
  EXPECT_EQ(tracker.Facts().failedAtStop.count(), 1u);
}

// The settings of the record are those handed in, not the system state's copy.
TEST(RunRecord, SettingsAreTheBoxsNotTheSystemStatesCopy) {
  SystemState sys = SampleBox();
  DuplicationSettings box = sys.settings;
  box.verify = 0;
  box.dataSource = 0;
  sys.settings.verify = 1;
  sys.settings.dataSource = 1;  // edited on the page, never saved
  // The source facts name an image, yet with the box's data source 0 the record's source is the
  // master card and no image path is kept.
  const RunRecord r = BuildRunRecord(sys, box, SampleFacts(), SourceFacts{"/img/a.img", 512, "ab", 512, false, ""});
  EXPECT_EQ(r.settings.modeText, "Duplicate Only");
  EXPECT_EQ(r.source.text, "Master Card");
  EXPECT_TRUE(r.source.image.imagePath.empty());
}

// A product name a spreadsheet would read as a formula, blanks before its
// sign or not, is written as text.
TEST(RunRecord, CsvKeepsFormulaLikeNamesAsText) {
  const struct {
    std::string name;
    std::string cell;
  } cases[] = {
      {"=1+2", "'=1+2"},   {" =1+2", "' =1+2"}, {"\t+A1", "'\t+A1"}, {"  -3", "'  -3"},
      {" @SUM", "' @SUM"}, {"plain", "plain"},  {"  a=b", "  a=b"},  {"--", "--"},
  };
  // Each case is one port whose product name lands in column 10 of its CSV row. Row 0 is the
  // header.
  RunRecord r;
  for (const auto& c : cases) {
    CardRecord card;
    card.productName = c.name;
    r.ports.push_back(card);
  }
  // Among the cases, "  -3" gets a leading apostrophe while "--" and "  a=b" stay as they are.
  const auto csv = ParseCsv(RunRecordCsv(r));
  ASSERT_TRUE(csv.ok);
  ASSERT_EQ(csv.rows.size(), std::size(cases) + 1);
  for (std::size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(csv.rows[i + 1][10], cases[i].cell) << cases[i].name;
}

// A card's control characters are written as escapes: its row stays one row
// of the sheet, and nothing in a cell steers a terminal that prints the file.
TEST(RunRecord, CsvShowsControlCharacters) {
  const struct {
    std::string name;
    std::string cell;
  } cases[] = {
      {"a\x1b[2Jb", "a\\x1b[2Jb"},
      {"x\r\n2026-01-01,forged,1", "x\\x0d\\x0a2026-01-01,forged,1"},
      {"csi \xc2\x9b"
       "31m",
       "csi \\u009b31m"},
      {"\r=1", "\\x0d=1"},
  };
  RunRecord r;
  for (const auto& c : cases) {
    CardRecord card;
    card.productName = c.name;
    r.ports.push_back(card);
  }
  const std::string text = RunRecordCsv(r);
  // There is one newline per row. The CR and LF inside a name are escaped, so four ports and the
  // header give five lines.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), static_cast<long>(std::size(cases) + 1)) << text;
  // No raw escape byte is left anywhere in the text.
  EXPECT_EQ(text.find('\x1b'), std::string::npos);
  const auto csv = ParseCsv(text);
  ASSERT_TRUE(csv.ok);
  ASSERT_EQ(csv.rows.size(), std::size(cases) + 1);
  for (std::size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(csv.rows[i + 1][10], cases[i].cell) << cases[i].cell;
}

// Gives each test a folder of its own under the system temp folder, named by process id and test
// name. The folder is emptied before the test and removed after it.
class RecordFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    folder = fs::temp_directory_path() / ("nerivo-records-" + std::to_string(getpid()) + "-" +
                                          ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(folder);
  }
  void TearDown() override { fs::remove_all(folder); }
  fs::path folder;
};

// A record with awkward names, a stopped end and an image source is written as JSON, CSV and HTML.
// Each file is then read back and checked.
TEST_F(RecordFilesTest, TheThreeFilesReadBack) {
  SystemState sys = SampleBox();
  SetCard(sys, 1, 0, 6, "a,\"b\"c");
  SetCard(sys, 1, 1, -5, "<b>&'x");
  SetCard(sys, 1, 4, 6, "=1+2");
  sys.settings.dataSource = 1;
  const RunRecord r = BuildRunRecord(sys, sys.settings, SampleFacts(RunEnd::Stopped),
                                     SourceFacts{"/img/a b.img", 1048576, "ab12", 400000, true, "the file changed"});
  const RecordFilesResult written = WriteRunRecordFiles(r, folder.string());
  ASSERT_TRUE(written.written) << written.error;
  // The stem's file name is the record's name, which carries the box's serial.
  EXPECT_EQ(fs::path(written.stem).filename().string(), RunRecordName(r));
  EXPECT_NE(RunRecordName(r).find("_00123456789a"), std::string::npos);

  const auto json = nlohmann::json::parse(ReadFile(written.stem + ".json"));
  EXPECT_EQ(json["ended"], "stopped");
  EXPECT_EQ(json["endedText"], "Stopped by the operator");
  EXPECT_EQ(json["box"]["serialNumber"], "00123456789a");
  EXPECT_EQ(json["dataSource"]["imagePath"], "/img/a b.img");
  EXPECT_EQ(json["dataSource"]["imageBytes"], 1048576);
  EXPECT_EQ(json["dataSource"]["imageSha256"], "ab12");
  EXPECT_EQ(json["dataSource"]["imageFileBytes"], 400000) << "the file's size apart from the image's";
  EXPECT_EQ(json["dataSource"]["imageFileChanged"], true);
  EXPECT_EQ(json["dataSource"]["imageNote"], "the file changed");
  EXPECT_EQ(json["settings"]["customOffsetSectors"], 5859);
  ASSERT_EQ(json["ports"].size(), r.ports.size());
  for (std::size_t i = 0; i < r.ports.size(); ++i) {
    EXPECT_EQ(json["ports"][i]["state"], r.ports[i].state);
    EXPECT_EQ(json["ports"][i]["result"], CardResultText(r.ports[i].result));
    EXPECT_EQ(json["ports"][i]["productName"], r.ports[i].productName);
  }
  EXPECT_EQ(json["summary"]["failed"], 2);

  const auto csv = ParseCsv(ReadFile(written.stem + ".csv"));
  EXPECT_TRUE(csv.ok);
  // The CSV starts with a byte order mark.
  EXPECT_TRUE(csv.bom);
  ASSERT_EQ(csv.rows.size(), r.ports.size() + 1);
  // Every row has as many cells as the header.
  for (const auto& row : csv.rows) EXPECT_EQ(row.size(), csv.rows[0].size());
  EXPECT_EQ(csv.rows[0][10], "Product name");
  EXPECT_EQ(csv.rows[1][10], "a,\"b\"c");
  EXPECT_EQ(csv.rows[2][10], "<b>&'x");
  EXPECT_EQ(csv.rows[5][10], "'=1+2") << "a formula is kept as text";
  // Row n holds port n−1 of the record. Row 1 is port 0, which passed, and row 3 is port 2, an
  // empty port.
  EXPECT_EQ(csv.rows[1][4], "passed");
  EXPECT_EQ(csv.rows[3][4], "no card");
  EXPECT_EQ(csv.rows[3][10], "--") << "the no-card mark is no formula";

  const std::string html = ReadFile(written.stem + ".html");
  EXPECT_EQ(XmlProblems(written.stem + ".html"), "");
  // The HTML escapes <, >, & and ' in the name and keeps no raw copy of it. The file must also
  // parse as XML.
  EXPECT_NE(html.find("&lt;b&gt;&amp;&#39;x"), std::string::npos);
  EXPECT_EQ(html.find("<b>&'x"), std::string::npos);
  EXPECT_NE(html.find("a,&quot;b&quot;c"), std::string::npos);
  EXPECT_NE(html.find("Stopped by the operator"), std::string::npos);
  // Each row carries a class named after its result, with the module and port in its first two
  // cells.
  EXPECT_NE(html.find("<tr class=\"failed\"><td>1</td><td>1</td>"), std::string::npos);
  EXPECT_NE(html.find("<tr class=\"nocard\"><td>1</td><td>2</td>"), std::string::npos);

  // Nothing but the three files, and a second run in the same second gets its own names.
  const RecordFilesResult again = WriteRunRecordFiles(r, folder.string());
  ASSERT_TRUE(again.written);
  // The second write in the same second gets "_2" after the stem.
  EXPECT_EQ(again.stem, written.stem + "_2");
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  // Two sets of three files make six entries, and nothing else is left in the folder.
  EXPECT_EQ(names.size(), 6u);
}

// A path that runs through a regular file cannot become a folder. The error names that path and
// stays on one line.
TEST_F(RecordFilesTest, AFolderThatCannotBeWrittenIsSaidOnce) {
  fs::create_directories(folder);
  { std::ofstream(folder / "plain-file") << "x"; }
  const RunRecord r = BuildRunRecord(SampleBox(), SampleBox().settings, SampleFacts());
  const RecordFilesResult result = WriteRunRecordFiles(r, (folder / "plain-file" / "runs").string());
  EXPECT_FALSE(result.written);
  EXPECT_NE(result.error.find("plain-file/runs"), std::string::npos) << result.error;
  EXPECT_EQ(result.error.find('\n'), std::string::npos);
  // WriteFileWhole returns an empty string on success, so a non-empty one for /proc/version shows
  // the failure is reported.
  EXPECT_NE(WriteFileWhole("/proc/version", "x"), "");
}

// A record spooled to a pending file reads back into a record whose three files are identical to
// the original's.
TEST_F(RecordFilesTest, APendingRecordReadsBackAsTheSameRecord) {
  SystemState sys = SampleBox();
  SetCard(sys, 1, 0, 6, "a,\"b\"c \xC3\xBC");
  SetCard(sys, 1, 1, -5, "<b>&'x");
  sys.settings.dataSource = 1;
  const RunRecord r = BuildRunRecord(sys, sys.settings, SampleFacts(RunEnd::Stopped),
                                     SourceFacts{"/img/a b.img", 1048576, "ab12", 400000, true, "the file changed"});
  const SpoolResult spooled = SpoolRunRecord(r, folder.string());
  ASSERT_EQ(spooled.error, "");
  // The spooled file is the only pending record listed in the folder.
  EXPECT_EQ(SpooledRunRecords(folder.string()), std::vector<std::string>{spooled.path});
  RunRecord back;
  ASSERT_EQ(RunRecordFromSpoolText(ReadFile(spooled.path), back), "");
  // The files written from it are those of the record itself.
  EXPECT_EQ(RunRecordJson(back), RunRecordJson(r));
  EXPECT_EQ(RunRecordCsv(back), RunRecordCsv(r));
  EXPECT_EQ(RunRecordHtml(back), RunRecordHtml(r));

  // A damaged or foreign file is refused with the reason, the record untouched.
  const std::string whole = ReadFile(spooled.path);
  const struct {
    std::string text;
    const char* problemStart;
  } cases[] = {
      {whole.substr(0, whole.size() / 2), "damaged ("},
      {"{\"record\": \"duplication run\"}", "not a pending run record"},
      {"[]", "not a pending run record"},
      {ReplacedEverywhere(whole, "\"ended\": \"stopped\"", "\"ended\": \"later\""), "an unknown end of run \"later\""},
      {ReplacedEverywhere(whole, "\"result\": \"passed\"", "\"result\": 1"), "damaged ("},
  };
  for (const auto& c : cases) {
    // The target is a copy of the good record. Its JSON must still equal the original's after a
    // refusal, so a failed read leaves it as it was.
    RunRecord kept = back;
    EXPECT_EQ(RunRecordFromSpoolText(c.text, kept).rfind(c.problemStart, 0), 0u) << c.text.substr(0, 80);
    EXPECT_EQ(RunRecordJson(kept), RunRecordJson(r));
  }
}

// An absolute XDG_DATA_HOME is used as given, while a relative one is ignored in favour of
// HOME/.local/share. Without XDG_STATE_HOME, the device log goes under HOME/.local/state.
TEST(UserFolders, FollowTheBaseDirectories) {
  const std::string oldData = std::getenv("XDG_DATA_HOME") ? std::getenv("XDG_DATA_HOME") : "";
  const std::string oldHome = std::getenv("HOME") ? std::getenv("HOME") : "";
  setenv("HOME", "/home/op", 1);
  setenv("XDG_DATA_HOME", "/srv/data", 1);
  EXPECT_EQ(DefaultRecordsFolder(), "/srv/data/nerivo-manager/runs");
  setenv("XDG_DATA_HOME", "relative/ignored", 1);
  EXPECT_EQ(DefaultRecordsFolder(), "/home/op/.local/share/nerivo-manager/runs");
  unsetenv("XDG_STATE_HOME");
  EXPECT_EQ(DefaultDeviceLogFolder(), "/home/op/.local/state/nerivo-manager");
  // The two variables this test set for data and home are put back so later tests see the values
  // they started with.
  oldData.empty() ? unsetenv("XDG_DATA_HOME") : setenv("XDG_DATA_HOME", oldData.c_str(), 1);
  setenv("HOME", oldHome.c_str(), 1);
}

// ---- the device log file ----

using DeviceLogTest = RecordFilesTest;

// Returns the local time of a date at an hour, noon unless given. A tm_isdst of -1 lets mktime
// decide on daylight saving, so the hour comes out as asked.
std::time_t Day(int year, int month, int day, int hour = 12) {
  std::tm t{};
  t.tm_year = year - 1900;
  t.tm_mon = month - 1;
  t.tm_mday = day;
  t.tm_hour = hour;
  t.tm_isdst = -1;
  return std::mktime(&t);
}

// Opening the log removes old day files, and Append picks the file by the day of the time it is
// given.
TEST_F(DeviceLogTest, OneFileADayOldOnesRemoved) {
  fs::create_directories(folder);
  const std::time_t today = Day(2026, 12, 15);
  for (const char* name : {"device-log-2026-09-15.txt", "device-log-2026-09-16.txt", "device-log-2025-01-01.txt",
                           "device-log-2025-01-01.txt.bak", "notes-2020-01-01.txt"}) {
    std::ofstream(folder / name) << "old\n";
  }
  DeviceLogFile log;
  EXPECT_EQ(log.Open(folder.string(), today), "");
  // 91 and 455 days old go; 90 days old stays, and so do files not ours.
  EXPECT_FALSE(fs::exists(folder / "device-log-2026-09-15.txt"));
  EXPECT_FALSE(fs::exists(folder / "device-log-2025-01-01.txt"));
  EXPECT_TRUE(fs::exists(folder / "device-log-2026-09-16.txt"));
  EXPECT_TRUE(fs::exists(folder / "device-log-2025-01-01.txt.bak"));
  EXPECT_TRUE(fs::exists(folder / "notes-2020-01-01.txt"));

  EXPECT_EQ(log.Append("[a] : one\r\n", today), "");
  EXPECT_EQ(log.Append("[b] : two\r\n", Day(2026, 12, 15, 23)), "");
  // A line stamped at midnight starts the next day's file.
  EXPECT_EQ(log.Append("[c] : three\r\n", Day(2026, 12, 16, 0)), "");
  EXPECT_EQ(ReadFile((folder / "device-log-2026-12-15.txt").string()), "[a] : one\r\n[b] : two\r\n");
  EXPECT_EQ(ReadFile((folder / "device-log-2026-12-16.txt").string()), "[c] : three\r\n");
}

// A log with a cap never grows past it: the full day file becomes the day's
// ".1" file (the one before it goes) and a new one begins; nothing of the
// newest lines is lost, and old ".1" files go with their days.
TEST_F(DeviceLogTest, ACappedLogRotatesItsDayFile) {
  fs::create_directories(folder);
  const std::time_t today = Day(2026, 12, 15);
  for (const char* name : {"debug-log-2026-11-30.1.txt", "debug-log-2026-12-01.1.txt", "debug-log-2026-12-01.2.txt"}) {
    std::ofstream(folder / name) << "old\n";
  }
  // With this rule, the .1 file of 11-30, 15 days before today, is removed, and that of 12-01, 14
  // days before, is kept.
  DeviceLogFile log("debug-log-", "debug log", LogFileRule{14, 100});
  EXPECT_EQ(log.Open(folder.string(), today), "");
  EXPECT_FALSE(fs::exists(folder / "debug-log-2026-11-30.1.txt"));
  EXPECT_TRUE(fs::exists(folder / "debug-log-2026-12-01.1.txt"));
  EXPECT_TRUE(fs::exists(folder / "debug-log-2026-12-01.2.txt")) << "not a name of ours";

  const fs::path day = folder / "debug-log-2026-12-15.txt";
  const fs::path aside = folder / "debug-log-2026-12-15.1.txt";
  const auto line = [](char c) { return std::string(38, c) + "\r\n"; };  // 40 bytes
  // Trace with a cap of 100. Two lines make 80 bytes, and a third would make 120. So the day file
  // becomes the .1 file and the new line starts a fresh day file. At 'e' the older .1 file is
  // replaced.
  const struct {
    char c;
    std::string dayFile;
    std::string asideFile;  // empty: none yet
  } steps[] = {
      {'a', line('a'), ""},
      {'b', line('a') + line('b'), ""},
      {'c', line('c'), line('a') + line('b')},
      {'d', line('c') + line('d'), line('a') + line('b')},
      {'e', line('e'), line('c') + line('d')},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.c);
    EXPECT_EQ(log.Append(line(step.c), today), "");
    EXPECT_EQ(ReadFile(day.string()), step.dayFile);
    if (step.asideFile.empty()) {
      EXPECT_FALSE(fs::exists(aside));
    } else {
      EXPECT_EQ(ReadFile(aside.string()), step.asideFile);
    }
    // The day file never exceeds the cap.
    EXPECT_LE(fs::file_size(day), 100u);
  }
  // A line longer than the cap still goes whole into a file of its own.
  const std::string big(250, 'z');
  // The 250-byte line first moves the day file that holds 'e' aside, then makes up a day file by
  // itself.
  EXPECT_EQ(log.Append(big, today), "");
  EXPECT_EQ(ReadFile(day.string()), big);
  EXPECT_EQ(ReadFile(aside.string()), line('e'));
}

// Open reports a folder it cannot make. Append then returns nothing, since that failure was
// already reported.
TEST_F(DeviceLogTest, ErrorsAreReportedOnce) {
  fs::create_directories(folder);
  { std::ofstream(folder / "plain-file") << "x"; }
  DeviceLogFile log;
  EXPECT_NE(log.Open((folder / "plain-file" / "logs").string()), "");
  EXPECT_EQ(log.Append("line\r\n"), "") << "the folder's failure was the one report";

  // A folder that goes away after opening: one report for many lines, then
  // writing resumes when it is back.
  const fs::path gone = folder / "gone";
  EXPECT_EQ(log.Open(gone.string()), "");
  fs::remove_all(gone);
  int reports = 0;
  // Five lines while the folder is gone give one report, and the lines are counted as lost.
  for (int i = 0; i < 5; ++i) reports += log.Append("line\r\n", Day(2027, 1, 1)).empty() ? 0 : 1;
  EXPECT_EQ(reports, 1);
  fs::create_directories(gone);
  // Once the folder is back, a marker with the count of five lost lines is written first, then the
  // line, and the count is reset.
  EXPECT_EQ(log.Append("back\r\n", Day(2027, 1, 1)), "");
  const std::string text = ReadFile((gone / "device-log-2027-01-01.txt").string());
  EXPECT_NE(text.find("] : --- 5 device log line(s) missing here"), std::string::npos) << text;
  EXPECT_TRUE(text.ends_with(" ---\r\nback\r\n")) << text;
  EXPECT_EQ(log.LostLines(), 0);
}

// A symbolic link placed where the day file goes is refused on Append, and the file it points to
// keeps its text.
TEST_F(DeviceLogTest, ALinkPlantedAtTheDayFileIsNotFollowed) {
  fs::create_directories(folder);
  const fs::path target = folder / "target.txt";
  { std::ofstream(target) << "keep"; }
  const std::time_t when = Day(2027, 2, 2);
  fs::create_symlink(target, folder / DeviceLogFile::FileName(when));
  DeviceLogFile log;
  EXPECT_EQ(log.Open(folder.string(), when), "");
  const std::string error = log.Append("[x] : line\r\n", when);
  EXPECT_NE(error.find("symbolic link"), std::string::npos) << error;
  EXPECT_EQ(ReadFile(target.string()), "keep");
}

// A small file system of its own that fills up: a tmpfs of 64 KiB.
class FullDiskTest : public RecordFilesTest {
 protected:
  void SetUp() override {
    RecordFilesTest::SetUp();
    fs::create_directories(folder);
    // Mounting needs privileges. Without them the test is skipped, mounted stays false and
    // TearDown unmounts nothing.
    if (mount("tmpfs", folder.c_str(), "tmpfs", 0, "size=64k") != 0) {
      GTEST_SKIP() << "cannot mount a small tmpfs here (" << std::strerror(errno) << "): needs root";
    }
    mounted = true;
  }
  void TearDown() override {
    // MNT_DETACH unmounts even while something still uses the mount.
    if (mounted) umount2(folder.c_str(), MNT_DETACH);
    RecordFilesTest::TearDown();
  }
  // Fills the disk up to `leave` bytes free (in whole pages).
  void FillLeaving(std::size_t leave) {
    struct statvfs info {};
    ASSERT_EQ(statvfs(folder.c_str(), &info), 0);
    // Free space is f_bavail blocks of f_frsize bytes, the blocks open to an unprivileged writer.
    const std::size_t free = info.f_bavail * info.f_frsize;
    ASSERT_GE(free, leave);
    // The filler is opened for appending, so repeated calls fill further.
    std::ofstream filler(folder / "filler", std::ios::binary | std::ios::app);
    filler << std::string(free - leave, 'f');
  }
  void Unfill() { fs::remove(folder / "filler"); }
  bool mounted = false;
};

// With room for only two of the three files, writing fails on the HTML and no file of the set
// remains. Once space is freed, the whole set is written.
TEST_F(FullDiskTest, ARecordIsWrittenAsAWholeSetOrNotAtAll) {
  const RunRecord r = BuildRunRecord(SampleBox(), SampleBox().settings, SampleFacts());
  const std::size_t page = 4096;
  // Rounds a size up to whole 4096-byte pages: 5000 bytes take 8192.
  const auto pages = [&](std::size_t bytes) { return (bytes + page - 1) / page * page; };
  // Room for the JSON and the CSV, not for the page.
  const std::size_t room = pages(RunRecordJson(r).size()) + pages(RunRecordCsv(r).size());
  // The HTML needs more than one page, so it cannot fit in the room left.
  ASSERT_GT(RunRecordHtml(r).size(), page);
  FillLeaving(room);
  const RecordFilesResult full = WriteRunRecordFiles(r, (folder / "runs").string());
  EXPECT_FALSE(full.written);
  EXPECT_NE(full.error.find(".html: No space left on device"), std::string::npos) << full.error;
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(folder / "runs")) left.push_back(entry.path().filename().string());
  EXPECT_TRUE(left.empty()) << left.front();

  Unfill();
  const RecordFilesResult later = WriteRunRecordFiles(r, (folder / "runs").string());
  ASSERT_TRUE(later.written) << later.error;
  for (const char* extension : {".json", ".csv", ".html"}) EXPECT_TRUE(fs::exists(later.stem + extension));
}

// The disk is filled until one page is left, so a line of over 20000 bytes cannot fit and is taken
// back whole.
TEST_F(FullDiskTest, TheDeviceLogLosesNoPartLineAndMarksItsGap) {
  DeviceLogFile log;
  const std::time_t when = Day(2027, 3, 3);
  ASSERT_EQ(log.Open(folder.string(), when), "");
  ASSERT_EQ(log.Append("[a] : before\r\n", when), "");
  FillLeaving(4096);
  // The first line fits only in part: it is taken back, not left cut.
  const std::string longLine = "[b] : " + std::string(20000, 'x') + "\r\n";
  const std::string error = log.Append(longLine, when);
  EXPECT_NE(error.find("No space left on device"), std::string::npos) << error;
  int reports = 0;
  // The other 19 lines fail without a report, and all 20 are counted as lost.
  for (int i = 0; i < 19; ++i) reports += log.Append(longLine, when).empty() ? 0 : 1;
  EXPECT_EQ(reports, 0) << "one report for the whole gap";
  EXPECT_EQ(log.LostLines(), 20);
  Unfill();
  ASSERT_EQ(log.Append("[c] : after\r\n", when), "");
  const std::string text = ReadFile((folder / DeviceLogFile::FileName(when)).string());
  const std::string stamp = "[" + TimeStampText(when) + "] : ";
  // Once the disk has room again, the gap is marked by one stamped line with the count, and then
  // the new line follows. No part of a long line is in the file.
  EXPECT_EQ(text, "[a] : before\r\n" + stamp +
                      "--- 20 device log line(s) missing here: they could not be written to this file ---\r\n"
                      "[c] : after\r\n");
}

// A child process writes 200 lines, tells the parent through a pipe and waits. The parent kills it
// with SIGKILL, which runs no cleanup in the child, and every line must already be in the file.
TEST_F(DeviceLogTest, EveryLineSurvivesAKilledProgram) {
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    DeviceLogFile log;
    log.Open(folder.string());
    for (int i = 0; i < 200; ++i) log.Append("[stamp] : line " + std::to_string(i) + "\r\n");
    (void)!write(ready[1], "r", 1);
    pause();
    _exit(0);
  }
  close(ready[1]);
  char byte = 0;
  // The parent blocks on the pipe until the child has written all its lines.
  ASSERT_EQ(read(ready[0], &byte, 1), 1);
  close(ready[0]);
  kill(child, SIGKILL);
  int status = 0;
  waitpid(child, &status, 0);
  // The child must have died from the signal, not by exiting.
  ASSERT_TRUE(WIFSIGNALED(status));
  std::string expected;
  for (int i = 0; i < 200; ++i) expected += "[stamp] : line " + std::to_string(i) + "\r\n";
  EXPECT_EQ(ReadFile((folder / DeviceLogFile::FileName(std::time(nullptr))).string()), expected);
}

}  // namespace
}  // namespace nerivo
