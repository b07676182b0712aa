// The run history: the same table of cases against SQLite on a temporary
// file and against PostgreSQL on a throw-away cluster of the test's own;
// the port-health rule; the writer thread with a locked, read-only, full or
// damaged database; the import of a records folder.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "app/RunRecordFiles.h"
#include "app/history/HistoryStore.h"
#include "app/history/HistoryWriter.h"
#include "app/history/RecordJson.h"
#include "tests/history/PgCluster.h"
#include "tests/history/Samples.h"

namespace nerivo::history {
namespace {

namespace fs = std::filesystem;
using test::PgCluster;
using test::SampleCard;
using test::SampleRun;

constexpr std::time_t kDay = 86400;
constexpr std::time_t kT0 = 1765000000;  // December 2025

PgCluster& Cluster() {
  static PgCluster cluster;
  return cluster;
}

class TempFolder {
 public:
  TempFolder() {
    char pattern[] = "/tmp/nerivo-history-XXXXXX";
    path = mkdtemp(pattern);
  }
  ~TempFolder() {
    std::error_code ignored;
    fs::remove_all(path, ignored);
  }
  std::string path;
};

bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

std::string Joined(const std::vector<std::string>& lines) {
  std::string all;
  for (const std::string& line : lines) all += line + "\n";
  return all;
}

// ---- the store, on both databases ----

class StoreTest : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    if (GetParam() == "sqlite") {
      location = folder.path + "/history.db";
    } else {
      if (!Cluster().Problem().empty()) GTEST_SKIP() << "PostgreSQL tests skipped: " << Cluster().Problem();
      static int databases = 0;
      database = "history_" + std::to_string(++databases);
      ASSERT_TRUE(Cluster().CreateDatabase(database));
      location = Cluster().Connection(database);
    }
    Reopen();
  }
  void Reopen() {
    store.reset();
    OpenOutcome opened = OpenHistory(location);
    ASSERT_TRUE(opened.store) << opened.error;
    store = std::move(opened.store);
  }
  int64_t IdOf(const RunRecord& r) {
    std::string error;
    RunFilter filter;
    filter.from = r.start;
    filter.to = r.start + 1;
    filter.boxSerial = r.serialNumber;
    const RunPage page = store->Runs(filter, std::nullopt, 10, error);
    EXPECT_EQ(error, "");
    return page.runs.size() == 1 ? page.runs[0].id : -1;
  }
  // Sets the schema version the database claims, as a newer program would.
  void ClaimSchemaVersion(int version) {
    store.reset();
    if (GetParam() == "sqlite") {
      sqlite3* db = nullptr;
      ASSERT_EQ(sqlite3_open(location.c_str(), &db), SQLITE_OK);
      ASSERT_EQ(
          sqlite3_exec(db, ("PRAGMA user_version = " + std::to_string(version)).c_str(), nullptr, nullptr, nullptr),
          SQLITE_OK);
      sqlite3_close(db);
    } else {
      ASSERT_TRUE(Cluster().Psql(database, "UPDATE schema_version SET version = " + std::to_string(version)));
    }
  }

  TempFolder folder;
  std::string database;
  std::string location;
  std::unique_ptr<HistoryStore> store;
};

INSTANTIATE_TEST_SUITE_P(Backends, StoreTest, ::testing::Values("sqlite", "postgres"),
                         [](const auto& backend) { return backend.param; });

TEST_P(StoreTest, ARunReadsBackByteForByte) {
  RunRecord image = SampleRun("00123456789a", kT0, 20, {{3, 4}, {20, 5}}, "/srv/im\xC3\xA4ges/\"batch\", 7\t'x'.img");
  image.ports[7] = SampleCard(2, 1, CardResult::NoCard, 0);
  image.ports[8] = SampleCard(2, 2, CardResult::NotFinished, 77);
  image.ports[9].result = CardResult::Stopped;
  image.ports[10].productName = "=cmd|' /C calc'!A0";  // a card's text kept as it came
  image.source.image.fileChanged = true;
  image.source.image.imageNote = "The file changed during the run.";
  image.averageSpeedMBps = 1.0 / 3.0;
  RunRecord master = SampleRun("00123456789b", kT0 + 10, 2);
  master.source = {};
  master.source.kind = 0;
  master.source.text = "Master card";
  master.source.masterCard = SampleCard(0, 0, CardResult::Passed, 4242);
  master.ended = RunEnd::ConnectionLost;
  RunRecord pattern = SampleRun("00123456789c", kT0 + 20, 1);
  pattern.source = {};
  pattern.source.kind = 2;
  pattern.source.text = "Pattern";
  pattern.source.pattern = "0xA55A";
  pattern.ended = RunEnd::Closed;
  pattern.elapsedSeconds = 0;
  RunRecord empty = SampleRun("00123456789d", kT0 + 30, 0);
  empty.source.image.imageBytes = -1;
  empty.source.image.fileBytes = -1;
  empty.source.image.imageSha256 = "";
  empty.ended = RunEnd::Stopped;

  for (const RunRecord* r : {&image, &master, &pattern, &empty}) {
    SCOPED_TRACE(r->serialNumber);
    const StoreOutcome outcome = store->StoreRun(*r);
    ASSERT_TRUE(outcome.ok()) << outcome.error;
    EXPECT_TRUE(outcome.stored);
  }
  Reopen();
  for (const RunRecord* r : {&image, &master, &pattern, &empty}) {
    SCOPED_TRACE(r->serialNumber);
    std::string error;
    const std::optional<RunRecord> back = store->Run(IdOf(*r), error);
    ASSERT_TRUE(back) << error;
    EXPECT_EQ(RunRecordJson(*back), RunRecordJson(*r));
    EXPECT_EQ(RunRecordCsv(*back), RunRecordCsv(*r));
  }
}

TEST_P(StoreTest, TheSameRunIsStoredOnce) {
  const RunRecord r = SampleRun("00123456789a", kT0, 2);
  EXPECT_TRUE(store->StoreRun(r).stored);
  const StoreOutcome again = store->StoreRun(r);
  EXPECT_TRUE(again.ok()) << again.error;
  EXPECT_FALSE(again.stored);
  EXPECT_TRUE(again.duplicate);
  int stored = -1;
  EXPECT_TRUE(store->StoreRuns({SampleRun("00123456789a", kT0 + 700, 2), r}, stored).ok());
  EXPECT_EQ(stored, 1);
  std::string error;
  EXPECT_EQ(store->Runs({}, std::nullopt, 10, error).runs.size(), 2u) << error;
}

TEST_P(StoreTest, PagesRunNewestFirstThroughEveryFilter) {
  // 30 runs over 30 days: two boxes, two images, every third run with a
  // failure, every fifth stopped.
  std::vector<RunRecord> runs;
  for (int i = 0; i < 30; ++i) {
    RunRecord r = SampleRun(i % 2 ? "0000000000b2" : "0000000000b1", kT0 + i * kDay, 1,
                            i % 3 == 0 ? std::set<std::pair<int, int>>{{1, 2}} : std::set<std::pair<int, int>>{},
                            i % 4 == 0 ? "/a/other.img" : "/a/main.img");
    if (i % 5 == 0) r.ended = RunEnd::Stopped;
    runs.push_back(r);
  }
  // Two runs that start in the same second are kept apart by their id.
  runs.push_back(SampleRun("0000000000b3", kT0 + 5 * kDay, 1));
  runs.back().end += 1;
  int stored = 0;
  ASSERT_TRUE(store->StoreRuns(runs, stored).ok());
  ASSERT_EQ(stored, 31);

  RunFilter lastWeek;
  lastWeek.from = kT0 + 20 * kDay;
  lastWeek.to = kT0 + 27 * kDay;
  RunFilter box2;
  box2.boxSerial = "0000000000b2";
  RunFilter other;
  other.imageName = "other.img";
  RunFilter stopped;
  stopped.ended = RunEnd::Stopped;
  RunFilter failures;
  failures.withFailuresOnly = true;
  RunFilter both = box2;
  both.withFailuresOnly = true;
  const struct {
    const char* name;
    RunFilter filter;
  } cases[] = {{"all", {}},
               {"date range", lastWeek},
               {"box", box2},
               {"image", other},
               {"stopped", stopped},
               {"with failures", failures},
               {"box and failures", both}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::pair<std::time_t, std::string>> expected;
    for (const RunRecord& r : runs) {
      const RunFilter& f = c.filter;
      if ((f.from && r.start < f.from) || (f.to && r.start >= f.to)) continue;
      if (!f.boxSerial.empty() && r.serialNumber != f.boxSerial) continue;
      if (!f.imageName.empty() && ImageName(r) != f.imageName) continue;
      if (f.ended && r.ended != *f.ended) continue;
      if (f.withFailuresOnly && r.Count(CardResult::Failed) == 0) continue;
      expected.emplace_back(r.start, r.serialNumber);
    }
    std::sort(expected.begin(), expected.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    // Walked in pages of 4.
    std::vector<std::pair<std::time_t, std::string>> seen;
    std::optional<PageMark> mark;
    int pages = 0;
    do {
      std::string error;
      const RunPage page = store->Runs(c.filter, mark, 4, error);
      ASSERT_EQ(error, "");
      ASSERT_LE(page.runs.size(), 4u);
      for (const RunSummary& s : page.runs) seen.emplace_back(s.start, s.boxSerial);
      mark = page.next;
      ASSERT_LT(++pages, 20);
    } while (mark);
    // Within one second, the later stored comes first.
    std::stable_sort(seen.begin(), seen.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    std::sort(expected.begin(), expected.end(), [](const auto& a, const auto& b) {
      return a.first != b.first ? a.first > b.first : a.second > b.second;
    });
    std::sort(seen.begin(), seen.end(), [](const auto& a, const auto& b) {
      return a.first != b.first ? a.first > b.first : a.second > b.second;
    });
    EXPECT_EQ(seen, expected);
  }
  // A summary carries what the list shows.
  std::string error;
  RunFilter one;
  one.from = kT0;
  one.to = kT0 + 1;
  const RunPage page = store->Runs(one, std::nullopt, 4, error);
  ASSERT_EQ(page.runs.size(), 1u);
  EXPECT_EQ(page.runs[0].imageName, "other.img");
  EXPECT_EQ(page.runs[0].imageSha256, runs[0].source.image.imageSha256);
  EXPECT_EQ(page.runs[0].modeText, "Copy + Compare");
  EXPECT_EQ(page.runs[0].ended, RunEnd::Stopped);
  EXPECT_EQ(page.runs[0].passed, 5);
  EXPECT_EQ(page.runs[0].failed, 1);
  EXPECT_EQ(page.runs[0].elapsedSeconds, 598);
}

TEST_P(StoreTest, ACardSerialFindsItsRunAndPort) {
  const RunRecord a = SampleRun("0000000000a1", kT0, 20, {{7, 3}});
  RunRecord b = SampleRun("0000000000a2", kT0 + kDay, 20);
  // The same card written again a day later in another box.
  const CardRecord& card = a.ports[6 * 6 + 3];
  ASSERT_EQ(card.module, 7);
  b.ports[2].cardSerial = card.cardSerial;
  ASSERT_TRUE(store->StoreRun(a).ok());
  ASSERT_TRUE(store->StoreRun(b).ok());
  const int64_t aId = IdOf(a);
  const int64_t bId = IdOf(b);

  const uint32_t serial = static_cast<uint32_t>(std::stoul(card.cardSerial));
  char hex[16];
  std::snprintf(hex, sizeof hex, "0x%08X", serial);
  for (const std::string& query : {card.cardSerial, " " + card.cardSerial + " ", std::string(hex)}) {
    SCOPED_TRACE(query);
    std::string error;
    const std::vector<CardHit> hits = store->FindCard(query, 10, error);
    ASSERT_EQ(error, "");
    ASSERT_EQ(hits.size(), 2u);
    EXPECT_EQ(hits[0].runId, bId);
    EXPECT_EQ(hits[0].boxSerial, "0000000000a2");
    EXPECT_EQ(hits[0].module, 1);
    EXPECT_EQ(hits[0].port, 2);
    EXPECT_EQ(hits[0].result, CardResult::Passed);
    EXPECT_EQ(hits[1].runId, aId);
    EXPECT_EQ(hits[1].runKey, RunKey(a));
    EXPECT_EQ(hits[1].module, 7);
    EXPECT_EQ(hits[1].port, 3);
    EXPECT_EQ(hits[1].result, CardResult::Failed);
    EXPECT_EQ(hits[1].imageName, "field-kit 7.img");
  }
  for (const std::string& query : {std::string("--"), std::string("12"), std::string("0xZZ")}) {
    std::string error;
    EXPECT_TRUE(store->FindCard(query, 10, error).empty()) << query;
    EXPECT_EQ(error, "");
  }
}

TEST_P(StoreTest, APortThatFailsOftenIsMarkedAndOneUnluckyFailureIsNot) {
  // Box 1: 40 runs. Port 4/2 fails in 12 of them, port 9/5 once, and a few
  // other ports now and then; box 2's port 4/2 never fails.
  std::vector<RunRecord> runs;
  for (int i = 0; i < 40; ++i) {
    std::set<std::pair<int, int>> failed;
    if (i % 3 == 0 && i < 36) failed.insert({4, 2});
    if (i == 17) failed.insert({9, 5});
    if (i % 13 == 5) failed.insert({1 + i % 20, i % 6});
    runs.push_back(SampleRun("0000000000c1", kT0 + i * 3600, 20, failed));
    runs.push_back(
        SampleRun("0000000000c2", kT0 + i * 3600, 20, i == 3 ? decltype(failed){{9, 5}} : decltype(failed){}));
  }
  int stored = 0;
  ASSERT_TRUE(store->StoreRuns(runs, stored).ok());

  std::string error;
  const BoxHealth box1 = store->Health("0000000000c1", 50, error);
  ASSERT_EQ(error, "");
  EXPECT_EQ(box1.runs, 40);
  ASSERT_EQ(box1.ports.size(), 120u);
  std::vector<std::pair<int, int>> marked;
  for (const PortHealth& p : box1.ports) {
    if (p.outlier) marked.emplace_back(p.module, p.port);
    if (p.module == 4 && p.port == 2) {
      EXPECT_EQ(p.written, 40);
      EXPECT_EQ(p.failed, 12);
      EXPECT_DOUBLE_EQ(p.failureRate, 0.3);
    }
    if (p.module == 9 && p.port == 5) {
      EXPECT_EQ(p.failed, 1);
    }
  }
  EXPECT_EQ(marked, (std::vector<std::pair<int, int>>{{4, 2}}));

  // Over its last 10 runs port 4/2 failed twice: fewer than the rule's
  // least, not marked.
  const BoxHealth recent = store->Health("0000000000c1", 10, error);
  EXPECT_EQ(recent.runs, 10);
  for (const PortHealth& p : recent.ports) {
    EXPECT_FALSE(p.outlier) << p.module << "/" << p.port;
    EXPECT_EQ(p.written, 10);
  }
  const BoxHealth box2 = store->Health("0000000000c2", 50, error);
  for (const PortHealth& p : box2.ports) EXPECT_FALSE(p.outlier) << p.module << "/" << p.port;
  EXPECT_EQ(store->Health("nobody", 50, error).runs, 0);
}

TEST_P(StoreTest, UpgradesAreKept) {
  const UpgradeRecord done{kT0,           "00123456789a", "Duplicator 1-20",           3,
                           "fw-2.15.bin", 65536,          "ab" + std::string(62, 'c'), "done"};
  UpgradeRecord refused = done;
  refused.when += 60;
  refused.module = 0;
  refused.result = "The box refused the file: wrong module";
  ASSERT_TRUE(store->StoreUpgrade(done).ok());
  ASSERT_TRUE(store->StoreUpgrade(refused).ok());
  std::string error;
  const std::vector<UpgradeRecord> list = store->Upgrades("00123456789a", 10, error);
  ASSERT_EQ(list.size(), 2u) << error;
  EXPECT_EQ(list[0].result, refused.result);
  EXPECT_EQ(list[0].module, 0);
  EXPECT_EQ(list[1].fileName, "fw-2.15.bin");
  EXPECT_EQ(list[1].fileBytes, 65536);
  EXPECT_EQ(list[1].sha256, done.sha256);
  EXPECT_EQ(list[1].when, kT0);
}

TEST_P(StoreTest, ASchemaFromANewerProgramIsLeftAlone) {
  ASSERT_TRUE(store->StoreRun(SampleRun("00123456789a", kT0, 1)).ok());
  Reopen();  // the current version opens again as it is
  ClaimSchemaVersion(kSchemaVersion + 1);
  const OpenOutcome opened = OpenHistory(location);
  EXPECT_FALSE(opened.store);
  EXPECT_TRUE(Contains(opened.error, "newer version of the program")) << opened.error;
}

// ---- the rule that marks a port ----

TEST(PortHealthRule, BinomialTail) {
  const struct {
    int n, k;
    double p, expected;
  } cases[] = {
      {10, 0, 0.3, 1.0},
      {10, 11, 0.3, 0.0},
      {1, 1, 0.3, 0.3},
      {2, 1, 0.5, 0.75},
      {50, 3, 0.02, 0.0784277483},
      {100, 10, 0.05, 0.0281882942},
      {1000, 30, 0.01, 2.05998885e-07},
      {5, 1, 0.0, 0.0},
      {5, 5, 1.0, 1.0},
  };
  for (const auto& c : cases) {
    EXPECT_NEAR(BinomialTail(c.n, c.k, c.p), c.expected, c.expected * 1e-6 + 1e-12) << c.n << " " << c.k << " " << c.p;
  }
}

TEST(PortHealthRule, MarksOnlyWhatChanceDoesNotExplain) {
  // 120 ports of 50 cards each; `failures` lists (port index, failed).
  const struct {
    const char* name;
    int background;  // failures of every other port
    std::vector<std::pair<int, int>> failures;
    std::vector<int> marked;
  } cases[] = {
      {"one unlucky failure on a clean box", 0, {{7, 1}}, {}},
      {"two failures on a clean box", 0, {{7, 2}}, {}},
      {"a worn port on a clean box", 0, {{7, 6}}, {7}},
      {"three failures where every port fails once", 1, {{7, 3}}, {}},
      {"a worn port among ports that fail now and then", 1, {{7, 12}}, {7}},
      {"two worn ports", 1, {{7, 12}, {90, 15}}, {7, 90}},
      {"a box where every port fails alike", 5, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BoxHealth health;
    for (int i = 0; i < 120; ++i) {
      PortHealth p;
      p.module = 1 + i / 6;
      p.port = i % 6;
      p.written = 50;
      p.failed = c.background;
      for (const auto& [index, failed] : c.failures) {
        if (index == i) p.failed = failed;
      }
      health.ports.push_back(p);
    }
    MarkOutliers(health);
    std::vector<int> marked;
    for (int i = 0; i < 120; ++i) {
      if (health.ports[static_cast<std::size_t>(i)].outlier) marked.push_back(i);
    }
    EXPECT_EQ(marked, c.marked);
  }
}

// ---- passwords ----

TEST(PostgresPassword, NeverInMessages) {
  const struct {
    std::string connection;
    std::string masked;
  } cases[] = {
      {"postgresql://line:S3cr%40t@db.example/history", "postgresql://line:****@db.example/history"},
      {"postgres://line:pw@[::1]:5433/history?sslmode=require",
       "postgres://line:****@[::1]:5433/history?sslmode=require"},
      {"postgresql://line@db/history?password=S3cr3t&sslmode=require",
       "postgresql://line@db/history?password=****&sslmode=require"},
      {"host=db dbname=history user=line password=S3cr3t", "host=db dbname=history user=line password=****"},
      {"host=db password = 'two words\\' here' user=line", "host=db password = '****' user=line"},
      {"postgresql://line@db/history", "postgresql://line@db/history"},
      {"host=db dbname=history", "host=db dbname=history"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(MaskPassword(c.connection), c.masked);
    EXPECT_EQ(MaskPasswordIn("could not connect to " + c.connection + ": no", c.connection),
              "could not connect to " + c.masked + ": no");
  }
  EXPECT_EQ(MaskPasswordIn("password \"S3cr@t\" refused", "postgresql://line:S3cr%40t@db/history"),
            "password \"****\" refused");
}

TEST(PostgresPassword, AServerOutOfReachIsToldWithoutIt) {
  TempFolder folder;
  const std::string connection =
      "postgresql://line:Wh1sper-9@/history?host=" + folder.path + "&port=5999&connect_timeout=2";
  const OpenOutcome opened = OpenHistory(connection);
  ASSERT_FALSE(opened.store);
  EXPECT_TRUE(Contains(opened.error, "cannot be reached")) << opened.error;
  EXPECT_TRUE(Contains(opened.error, "line:****@")) << opened.error;
  EXPECT_FALSE(Contains(opened.error, "Wh1sper")) << opened.error;
}

TEST(PostgresPassword, AWrongPasswordIsToldWithoutIt) {
  if (!Cluster().Problem().empty()) GTEST_SKIP() << "PostgreSQL tests skipped: " << Cluster().Problem();
  // The cluster trusts its socket; the password is sent and ignored, and
  // every message the store makes about the server still masks it.
  ASSERT_TRUE(Cluster().CreateDatabase("history_password"));
  const std::string connection = Cluster().Connection("history_password", "Wh1sper-9");
  OpenOutcome opened = OpenHistory(connection);
  ASSERT_TRUE(opened.store) << opened.error;
  EXPECT_FALSE(Contains(opened.store->Where(), "Wh1sper"));
  EXPECT_TRUE(Contains(opened.store->Where(), "nerivo:****@"));
  const OpenOutcome missing = OpenHistory(Cluster().Connection("no_such_history", "Wh1sper-9"));
  ASSERT_FALSE(missing.store);
  EXPECT_FALSE(Contains(missing.error, "Wh1sper")) << missing.error;
  EXPECT_TRUE(Contains(missing.error, "no_such_history")) << missing.error;
}

// ---- the writer: bad states are told, nothing is lost ----

class WriterTest : public ::testing::Test {
 protected:
  WriterSettings Settings(int busyMs = 200) {
    WriterSettings s;
    s.location = dbFolder + "/history.db";
    s.pendingFolder = folder.path + "/pending";
    s.sqlite.busyTimeoutMs = busyMs;
    return s;
  }
  int StoredRuns() {
    const OpenOutcome opened = OpenSqliteHistory(dbFolder + "/history.db");
    if (!opened.store) return -1;
    std::string error;
    return static_cast<int>(opened.store->Runs({}, std::nullopt, 1000, error).runs.size());
  }
  std::size_t Pending() {
    std::size_t n = 0;
    std::error_code ignored;
    for (const auto& entry : fs::directory_iterator(folder.path + "/pending", ignored)) {
      n += entry.path().extension() == ".json" ? 1 : 0;
    }
    return n;
  }
  // A run through a writer that starts and ends: the program's start, a
  // run, its close.
  std::string Session(const std::vector<RunRecord>& runs) {
    HistoryWriter writer(Settings());
    for (const RunRecord& r : runs) writer.StoreRun(r);
    writer.Finish();
    return Joined(writer.TakeLines());
  }

  TempFolder folder;
  std::string dbFolder = folder.path;
};

TEST_F(WriterTest, ALockedDatabaseIsToldAndTheRunStoredWhenItIsFree) {
  { HistoryWriter(Settings()).Finish(); }  // makes the database
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open((dbFolder + "/history.db").c_str(), &other), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);

  const std::string told = Session({SampleRun("00123456789a", kT0), SampleRun("00123456789a", kT0 + 700)});
  EXPECT_TRUE(Contains(told, "is locked by another program")) << told;
  EXPECT_TRUE(Contains(told, "kept in " + folder.path + "/pending")) << told;
  EXPECT_EQ(Pending(), 2u);

  sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(other);
  const std::string next = Session({});
  EXPECT_TRUE(Contains(next, "2 records kept from before stored")) << next;
  EXPECT_EQ(Pending(), 0u);
  EXPECT_EQ(StoredRuns(), 2);
}

TEST_F(WriterTest, ADamagedDatabaseIsToldAndTheRunKept) {
  { std::ofstream(dbFolder + "/history.db") << std::string(8192, 'x'); }
  const std::string told = Session({SampleRun("00123456789a", kT0)});
  EXPECT_TRUE(Contains(told, "is damaged")) << told;
  EXPECT_EQ(Pending(), 1u);
  // Once the operator has moved the damaged file away, the next start stores it.
  fs::rename(dbFolder + "/history.db", dbFolder + "/history.db.damaged");
  const std::string next = Session({SampleRun("00123456789a", kT0 + 700)});
  EXPECT_TRUE(Contains(next, "1 record kept from before stored")) << next;
  EXPECT_EQ(StoredRuns(), 2);
  EXPECT_EQ(Pending(), 0u);
}

// The database on a small file system of its own, which the test fills up
// or makes read-only.
class WriterOnSmallDiskTest : public WriterTest {
 protected:
  void SetUp() override {
    dbFolder = folder.path + "/disk";
    fs::create_directories(dbFolder);
    if (mount("tmpfs", dbFolder.c_str(), "tmpfs", 0, "size=512k") != 0) {
      GTEST_SKIP() << "cannot mount a small tmpfs here (" << std::strerror(errno) << "): needs root";
    }
    mounted = true;
  }
  void TearDown() override {
    if (mounted) umount2(dbFolder.c_str(), MNT_DETACH);
  }
  void Fill() {
    struct statvfs info {};
    ASSERT_EQ(statvfs(dbFolder.c_str(), &info), 0);
    std::ofstream filler(dbFolder + "/filler", std::ios::binary);
    filler << std::string(info.f_bavail * info.f_frsize, 'f');
  }
  bool mounted = false;
};

TEST_F(WriterOnSmallDiskTest, AFullDiskIsToldAndTheRunStoredWhenThereIsRoom) {
  EXPECT_EQ(Session({SampleRun("00123456789a", kT0)}), "");
  Fill();
  const std::string told = Session({SampleRun("00123456789a", kT0 + 700), SampleRun("00123456789a", kT0 + 1400)});
  EXPECT_TRUE(Contains(told, "the disk is full")) << told;
  EXPECT_GE(Pending(), 1u);
  fs::remove(dbFolder + "/filler");
  const std::string next = Session({});
  EXPECT_TRUE(Contains(next, "kept from before stored")) << next;
  EXPECT_EQ(Pending(), 0u);
  EXPECT_EQ(StoredRuns(), 3);
}

TEST_F(WriterOnSmallDiskTest, AReadOnlyDatabaseIsToldAndTheRunStoredWhenWritable) {
  EXPECT_EQ(Session({SampleRun("00123456789a", kT0)}), "");
  ASSERT_EQ(mount(nullptr, dbFolder.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr), 0) << std::strerror(errno);
  const std::string told = Session({SampleRun("00123456789a", kT0 + 700)});
  EXPECT_TRUE(Contains(told, "is read-only")) << told;
  EXPECT_EQ(Pending(), 1u);
  ASSERT_EQ(mount(nullptr, dbFolder.c_str(), nullptr, MS_REMOUNT, nullptr), 0) << std::strerror(errno);
  const std::string next = Session({});
  EXPECT_TRUE(Contains(next, "1 record kept from before stored")) << next;
  EXPECT_EQ(StoredRuns(), 2);
}

TEST_F(WriterTest, TheRecordsFolderIsImportedOnce) {
  const std::string records = folder.path + "/runs";
  std::vector<RunRecord> runs;
  for (int i = 0; i < 3; ++i) {
    runs.push_back(SampleRun("00123456789a", kT0 + i * kDay, 2));
    ASSERT_TRUE(WriteRunRecordFiles(runs.back(), records).written);
  }
  { std::ofstream(records + "/2026-01-01_000000_broken.json") << "{\"record\": \"duplication run\", \"recordV"; }
  {
    HistoryWriter writer(Settings());
    writer.StoreRun(runs[1]);  // stored live before the import reaches it
    writer.ImportFolder(records);
    writer.Finish();
    const std::string told = Joined(writer.TakeLines());
    EXPECT_TRUE(Contains(told, "2 run records imported from " + records + ", 1 file left out")) << told;
    EXPECT_TRUE(Contains(told, "broken.json not imported")) << told;
  }
  EXPECT_EQ(StoredRuns(), 3);
  {
    // The next start: the folder was imported; a copy of it elsewhere adds
    // no run twice.
    fs::copy(records, folder.path + "/copy");
    HistoryWriter writer(Settings());
    writer.ImportFolder(records);
    writer.ImportFolder(folder.path + "/copy");
    writer.Finish();
    const std::string told = Joined(writer.TakeLines());
    EXPECT_TRUE(Contains(told, "0 run records imported from " + folder.path + "/copy, 1 file left out")) << told;
  }
  EXPECT_EQ(StoredRuns(), 3);
  const OpenOutcome opened = OpenSqliteHistory(dbFolder + "/history.db");
  ASSERT_TRUE(opened.store);
  std::string error;
  const RunPage page = opened.store->Runs({}, std::nullopt, 10, error);
  ASSERT_EQ(page.runs.size(), 3u);
  const std::optional<RunRecord> back = opened.store->Run(page.runs[2].id, error);
  ASSERT_TRUE(back);
  EXPECT_EQ(RunRecordJson(*back), RunRecordJson(runs[0]));
}

TEST(HistoryLocation, CommandLineThenConfigFileThenDefault) {
  TempFolder folder;
  std::string problem;
  EXPECT_EQ(HistoryLocation("postgresql://line@db/h", folder.path, problem), "postgresql://line@db/h");
  EXPECT_EQ(HistoryLocation("", folder.path, problem), DefaultHistoryPath());
  { std::ofstream(folder.path + "/history.conf") << "# shared history\nhistory-db=host=db dbname=h\n"; }
  EXPECT_EQ(HistoryLocation("", folder.path, problem), "host=db dbname=h");
  EXPECT_EQ(problem, "");
  { std::ofstream(folder.path + "/history.conf") << "history=host=db\n"; }
  EXPECT_EQ(HistoryLocation("", folder.path, problem), DefaultHistoryPath());
  EXPECT_TRUE(Contains(problem, "does not parse at line 1")) << problem;
  const struct {
    const char* location;
    bool postgres;
  } forms[] = {{"postgresql://db/h", true},
               {"postgres://db/h", true},
               {"host=db dbname=h", true},
               {"/home/op/history.db", false},
               {"/home/op/a=b/history.db", false}};
  for (const auto& f : forms) EXPECT_EQ(IsPostgresLocation(f.location), f.postgres) << f.location;
}

}  // namespace
}  // namespace nerivo::history
