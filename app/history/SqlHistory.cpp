/*
 * Keeps run records, firmware upgrades and imported folders in an SQL database reached through
 * SqlConnection, so the same queries serve SQLite and PostgreSQL. OpenSqlHistory reads the schema
 * version and brings it forward one step at a time with MigrationTo, each step in a write
 * transaction, and only then hands out a SqlHistory. Each write method opens a write transaction,
 * runs its inserts and commits, rolling back on any failure, so a run and its card rows are stored
 * together or not at all. Readers run one or two SELECTs and map columns by position; a failure
 * becomes the operator's text from ProblemText, which names the history by its `where`.
 */
#include "app/history/SqlHistory.h"

#include <cctype>
#include <cstdlib>

#include "app/history/RecordJson.h"

namespace nerivo::history {

// Gives the statements that take the schema from version - 1 to version; only the step to 1
// exists, and any other number gives no statements. Apart from the id type and the clustering
// suffix, the statements are the same on both databases.
std::vector<std::string> MigrationTo(int version, bool postgres) {
  if (version != 1) return {};
  // Card rows sit with their run (SQLite keeps them in primary-key order), so
  // a run's ports and a box's last runs are read from few pages. The card
  // serial index leaves out empty ports ("--").
  const std::string id = postgres ? "BIGSERIAL PRIMARY KEY" : "INTEGER PRIMARY KEY";
  const std::string clustered = postgres ? "" : " WITHOUT ROWID";
  // Runs keep summary columns (result counts, port_results, image_name, mode_text) beside the JSON
  // texts, so listing, filtering and box health read the runs table alone; the run indexes end in
  // start_time DESC, id DESC to match the order the readers page in, and card rows go with their
  // run through ON DELETE CASCADE.
  return {
      "CREATE TABLE runs ("
      " id " +
          id +
          ","
          " run_key TEXT NOT NULL UNIQUE,"
          " box_serial TEXT NOT NULL,"
          " model TEXT NOT NULL,"
          " motherboard_firmware TEXT NOT NULL,"
          " duplication_count BIGINT NOT NULL,"
          " modules TEXT NOT NULL,"
          " settings TEXT NOT NULL,"
          " mode_text TEXT NOT NULL,"
          " source_kind INTEGER NOT NULL,"
          " source_text TEXT NOT NULL,"
          " master_card TEXT,"
          " image_path TEXT NOT NULL,"
          " image_name TEXT NOT NULL,"
          " image_bytes BIGINT NOT NULL,"
          " image_sha256 TEXT NOT NULL,"
          " image_file_bytes BIGINT NOT NULL,"
          " image_file_changed INTEGER NOT NULL,"
          " image_note TEXT NOT NULL,"
          " pattern TEXT NOT NULL,"
          " start_time BIGINT NOT NULL,"
          " end_time BIGINT NOT NULL,"
          " elapsed_seconds BIGINT NOT NULL,"
          " done_sectors BIGINT NOT NULL,"
          " total_sectors BIGINT NOT NULL,"
          " average_speed DOUBLE PRECISION NOT NULL,"
          " final_state INTEGER NOT NULL,"
          " final_state_name TEXT NOT NULL,"
          " ended TEXT NOT NULL,"
          " passed INTEGER NOT NULL,"
          " failed INTEGER NOT NULL,"
          " stopped INTEGER NOT NULL,"
          " not_finished INTEGER NOT NULL,"
          " no_card INTEGER NOT NULL,"
          " port_results TEXT NOT NULL,"
          " stored_at BIGINT NOT NULL)",
      "CREATE INDEX runs_by_start ON runs (start_time DESC, id DESC)",
      "CREATE INDEX runs_by_box ON runs (box_serial, start_time DESC, id DESC)",
      "CREATE INDEX runs_by_image ON runs (image_name, start_time DESC, id DESC)",
      "CREATE INDEX runs_by_end ON runs (ended, start_time DESC, id DESC)",
      // The runs with failures, however rare, without a walk through all.
      "CREATE INDEX runs_with_failures ON runs (start_time DESC, id DESC) WHERE failed > 0",
      "CREATE TABLE cards ("
      " run_id BIGINT NOT NULL REFERENCES runs (id) ON DELETE CASCADE,"
      " seq INTEGER NOT NULL,"
      " module INTEGER NOT NULL,"
      " port INTEGER NOT NULL,"
      " state INTEGER NOT NULL,"
      " state_name TEXT NOT NULL,"
      " result INTEGER NOT NULL,"
      " product_name TEXT NOT NULL,"
      " manufacturer_id TEXT NOT NULL,"
      " revision TEXT NOT NULL,"
      " card_serial TEXT NOT NULL,"
      " manufacturing_date TEXT NOT NULL,"
      " spec_version TEXT NOT NULL,"
      " capacity TEXT NOT NULL,"
      " capacity_sectors BIGINT NOT NULL,"
      " PRIMARY KEY (run_id, seq))" +
          clustered,
      "CREATE INDEX cards_by_serial ON cards (card_serial) WHERE card_serial <> '--'",
      "CREATE TABLE upgrades ("
      " id " +
          id +
          ","
          " at_time BIGINT NOT NULL,"
          " box_serial TEXT NOT NULL,"
          " model TEXT NOT NULL,"
          " module INTEGER NOT NULL,"
          " file_name TEXT NOT NULL,"
          " file_bytes BIGINT NOT NULL,"
          " sha256 TEXT NOT NULL,"
          " result TEXT NOT NULL)",
      "CREATE INDEX upgrades_by_box ON upgrades (box_serial, at_time DESC)",
      "CREATE TABLE imported_folders (folder TEXT PRIMARY KEY, at_time BIGINT NOT NULL)",
  };
}

// Turns an error into one sentence for the operator: a ReadOnly error with detail "x" at where "W"
// gives "Run history W is read-only (x)". No problem gives an empty text, and an empty detail
// leaves out the parentheses.
std::string ProblemText(const std::string& where, const SqlError& error) {
  std::string what;
  switch (error.problem) {
    case SqlProblem::None:
      return {};
    case SqlProblem::Locked:
      what = "is locked by another program that writes to it";
      break;
    case SqlProblem::ReadOnly:
      what = "is read-only";
      break;
    case SqlProblem::Full:
      what = "cannot grow: the disk is full";
      break;
    case SqlProblem::Damaged:
      what = "is damaged (not a readable history database)";
      break;
    case SqlProblem::CannotOpen:
      what = "cannot be opened";
      break;
    case SqlProblem::Io:
      what = "could not be read or written";
      break;
    case SqlProblem::Connection:
      what = "cannot be reached";
      break;
    case SqlProblem::Other:
      what = "refused the request";
      break;
  }
  std::string text = "Run history " + where + " " + what;
  if (!error.detail.empty()) text += " (" + error.detail + ")";
  return text;
}

namespace {

// The current time in whole seconds, as std::time gives it, stored with each runs and
// imported_folders row written.
int64_t Now() { return static_cast<int64_t>(std::time(nullptr)); }

// A placeholder list "($n, $n+1, ...)" for `count` values from `first` on.
std::string Placeholders(int first, int count) {
  // For example, first 16 and count 15 give "($16, $17, ..., $30)"; count 0 gives "()".
  std::string text = "(";
  for (int i = 0; i < count; ++i) text += (i ? ", $" : "$") + std::to_string(first + i);
  return text + ")";
}

// Must equal both the number of columns InsertRun names for cards and the number of values it
// pushes for each card.
constexpr int kCardColumns = 15;

// A run's port results as one text: a character per module * 6 + port.
constexpr std::size_t kPortSlots = kModuleCount * kPortsPerModule;
// Marks a slot for which the run had no card record; Health skips such slots.
constexpr char kNoPort = '-';
// Encodes a result as the character '0' plus its enum value, and Health compares stored characters
// with ResultChar of the same values, so reordering CardResult would change the meaning of texts
// already stored.
char ResultChar(CardResult result) { return static_cast<char>('0' + static_cast<int>(result)); }

std::string PortResults(const RunRecord& r) {
  // Every run gets a text of kPortSlots characters, all '-' until a card fills its slot; a card
  // whose module or port is out of range is left out, and a later card for the same slot
  // overwrites an earlier one.
  std::string text(kPortSlots, kNoPort);
  for (const CardRecord& c : r.ports) {
    if (c.module < 0 || c.module >= kModuleCount || c.port < 0 || c.port >= kPortsPerModule) continue;
    text[static_cast<std::size_t>(c.module * kPortsPerModule + c.port)] = ResultChar(c.result);
  }
  return text;
}

// The card serial as stored: the card information's decimal number. A
// "0x..." query is read as hexadecimal.
std::string SerialQuery(std::string text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.pop_back();
  std::size_t first = 0;
  while (first < text.size() && std::isspace(static_cast<unsigned char>(text[first]))) ++first;
  text = text.substr(first);
  // Only "0x" followed by one to eight characters is read as hexadecimal: " 0x1A2B " is trimmed to
  // "0x1A2B" and becomes "6699". When strtoull stops before the end, as on "0x12G4", the trimmed
  // text is used unchanged.
  if (text.size() > 2 && text.size() <= 10 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    char* end = nullptr;
    const unsigned long long value = std::strtoull(text.c_str() + 2, &end, 16);
    if (end != nullptr && *end == '\0') return std::to_string(value);
  }
  return text;
}

class SqlHistory : public HistoryStore {
 public:
  // `where` names the history in every message; the connection is owned here for the history's
  // whole life.
  SqlHistory(std::unique_ptr<SqlConnection> db, std::string where) : db(std::move(db)), where(std::move(where)) {}

  std::string Where() const override { return where; }

  StoreOutcome StoreRun(const RunRecord& record) override {
    StoreOutcome outcome;
    // Nothing is written unless the write transaction opens, which also takes the connection's
    // write lock.
    if (SqlError e = db->BeginWrite()) return Failed(e);
    bool duplicate = false;
    // A failed insert is rolled back, so no runs row is left without its card rows.
    if (SqlError e = InsertRun(record, duplicate)) {
      db->Rollback();
      return Failed(e);
    }
    if (SqlError e = db->Commit()) {
      db->Rollback();
      return Failed(e);
    }
    // A run whose key is already stored counts as a duplicate, neither stored nor a failure.
    outcome.stored = !duplicate;
    outcome.duplicate = duplicate;
    return outcome;
  }

  // All records go in one transaction: any failure rolls every one of them back and sets stored to
  // 0, while duplicates are skipped and not counted. For example, three records of which one is
  // already stored give stored 2.
  StoreOutcome StoreRuns(const std::vector<RunRecord>& records, int& stored) override {
    stored = 0;
    if (SqlError e = db->BeginWrite()) return Failed(e);
    for (const RunRecord& record : records) {
      bool duplicate = false;
      if (SqlError e = InsertRun(record, duplicate)) {
        db->Rollback();
        stored = 0;
        return Failed(e);
      }
      stored += duplicate ? 0 : 1;
    }
    if (SqlError e = db->Commit()) {
      db->Rollback();
      stored = 0;
      return Failed(e);
    }
    return StoreOutcome::Stored(stored > 0);
  }

  StoreOutcome StoreUpgrade(const UpgradeRecord& u) override {
    if (SqlError e = db->BeginWrite()) return Failed(e);
    SqlError e = db->Run(
        "INSERT INTO upgrades (at_time, box_serial, model, module, file_name, file_bytes, sha256, result) "
        "VALUES ($1, $2, $3, $4, $5, $6, $7, $8)",
        {static_cast<int64_t>(u.when), u.boxSerial, u.model, static_cast<int64_t>(u.module), u.fileName, u.fileBytes,
         u.sha256, u.result});
    // Commit runs only after a successful insert, and either failure reaches the single rollback
    // below.
    if (!e) e = db->Commit();
    if (e) {
      db->Rollback();
      return Failed(e);
    }
    return StoreOutcome::Stored(true);
  }

  RunPage Runs(const RunFilter& filter, std::optional<PageMark> after, int limit, std::string& error) override {
    std::string sql =
        "SELECT id, run_key, start_time, end_time, elapsed_seconds, box_serial, model, image_name, image_sha256, "
        "mode_text, ended, passed, failed, stopped, not_finished, no_card FROM runs WHERE 1 = 1";
    std::vector<SqlValue> params;
    // Appends a condition after the "WHERE 1 = 1" base, replacing its first '?' with the next
    // parameter number; a from bound and a box serial give "start_time >= $1 AND box_serial = $2".
    auto condition = [&](const std::string& fragment, SqlValue value) {
      params.push_back(std::move(value));
      std::string text = fragment;
      const std::size_t at = text.find('?');
      text.replace(at, 1, "$" + std::to_string(params.size()));
      sql += " AND " + text;
    };
    // A zero bound or an empty text means no filter on that column.
    if (filter.from != 0) condition("start_time >= ?", static_cast<int64_t>(filter.from));
    if (filter.to != 0) condition("start_time < ?", static_cast<int64_t>(filter.to));
    if (!filter.boxSerial.empty()) condition("box_serial = ?", filter.boxSerial);
    if (!filter.imageName.empty()) condition("image_name = ?", filter.imageName);
    if (filter.ended) condition("ended = ?", std::string(RunEndKey(*filter.ended)));
    // Written as a literal, matching the condition of the partial runs_with_failures index.
    if (filter.withFailuresOnly) sql += " AND failed > 0";
    // Pages from the last row shown rather than by an offset: the rows strictly before (start, id)
    // in the descending order come next, so rows sharing a start time are neither repeated nor
    // skipped.
    if (after) {
      params.push_back(static_cast<int64_t>(after->start));
      params.push_back(after->id);
      sql += " AND (start_time, id) < ($" + std::to_string(params.size() - 1) + ", $" + std::to_string(params.size()) +
             ")";
    }
    // One more than asked tells whether there is a next page.
    params.push_back(static_cast<int64_t>(limit + 1));
    sql += " ORDER BY start_time DESC, id DESC LIMIT $" + std::to_string(params.size());
    RunPage page;
    const SqlError e = db->Run(sql, params, [&](const SqlRow& row) {
      RunSummary s;
      s.id = row.Int(0);
      s.key = row.Text(1);
      s.start = static_cast<std::time_t>(row.Int(2));
      s.end = static_cast<std::time_t>(row.Int(3));
      s.elapsedSeconds = row.Int(4);
      s.boxSerial = row.Text(5);
      s.model = row.Text(6);
      s.imageName = row.Text(7);
      s.imageSha256 = row.Text(8);
      s.modeText = row.Text(9);
      // An ended key that RunEndFromKey does not know is shown as Error.
      s.ended = RunEndFromKey(row.Text(10)).value_or(RunEnd::Error);
      s.passed = static_cast<int>(row.Int(11));
      s.failed = static_cast<int>(row.Int(12));
      s.stopped = static_cast<int>(row.Int(13));
      s.notFinished = static_cast<int>(row.Int(14));
      s.noCard = static_cast<int>(row.Int(15));
      page.runs.push_back(std::move(s));
    });
    if (e) {
      error = ProblemText(where, e);
      return {};
    }
    // With limit 50, up to 51 rows are read; with 51, the extra row is dropped and the 50th row's
    // start and id become the next page's mark. With fewer rows, or with limit 0, next stays
    // unset.
    if (static_cast<int>(page.runs.size()) > limit) {
      page.runs.resize(static_cast<std::size_t>(limit));
      if (!page.runs.empty()) page.next = PageMark{page.runs.back().start, page.runs.back().id};
    }
    return page;
  }

  // Reads the runs row, then its card rows in seq order. An unknown id gives nothing and leaves
  // error untouched; a stored JSON text that no longer parses gives nothing with a "damaged"
  // message naming the run.
  std::optional<RunRecord> Run(int64_t id, std::string& error) override {
    std::optional<RunRecord> found;
    std::string bad;
    SqlError e = db->Run(
        "SELECT box_serial, model, motherboard_firmware, duplication_count, modules, settings, source_kind, "
        "source_text, master_card, image_path, image_bytes, image_sha256, image_file_bytes, image_file_changed, "
        "image_note, pattern, start_time, end_time, elapsed_seconds, done_sectors, total_sectors, average_speed, "
        "final_state, final_state_name, ended FROM runs WHERE id = $1",
        {id}, [&](const SqlRow& row) {
          RunRecord r;
          r.serialNumber = row.Text(0);
          r.model = row.Text(1);
          r.motherboardFirmware = row.Text(2);
          r.duplicationCount = static_cast<int32_t>(row.Int(3));
          auto modules = ModulesFromJson(row.Text(4), bad);
          auto settings = SettingsFromJson(row.Text(5), bad);
          // Returning early leaves found empty, so the card query is skipped and the check on bad
          // below reports the damage.
          if (!modules || !settings) return;
          r.modules = std::move(*modules);
          r.settings = std::move(*settings);
          r.source.kind = static_cast<int>(row.Int(6));
          r.source.text = row.Text(7);
          // A NULL master_card means the run had no master card.
          if (!row.Null(8)) {
            r.source.masterCard = CardFromJson(row.Text(8), bad);
            if (!r.source.masterCard) return;
          }
          // Image columns are read only for image runs; other kinds keep the record's defaults
          // instead of the empty texts and -1 stored for them.
          if (r.source.kind == 1) {
            r.source.image.imagePath = row.Text(9);
            r.source.image.imageBytes = row.Int(10);
            r.source.image.imageSha256 = row.Text(11);
            r.source.image.fileBytes = row.Int(12);
            r.source.image.fileChanged = row.Int(13) != 0;
            r.source.image.imageNote = row.Text(14);
          }
          r.source.pattern = row.Text(15);
          r.start = static_cast<std::time_t>(row.Int(16));
          r.end = static_cast<std::time_t>(row.Int(17));
          r.elapsedSeconds = row.Int(18);
          r.doneSectors = static_cast<int32_t>(row.Int(19));
          r.totalSectors = static_cast<int32_t>(row.Int(20));
          r.averageSpeedMBps = row.Real(21);
          r.finalState = static_cast<int>(row.Int(22));
          r.finalStateName = row.Text(23);
          r.ended = RunEndFromKey(row.Text(24)).value_or(RunEnd::Error);
          found = std::move(r);
        });
    if (!e && found) {
      e = db->Run(
          "SELECT module, port, state, state_name, result, product_name, manufacturer_id, revision, card_serial, "
          "manufacturing_date, spec_version, capacity, capacity_sectors FROM cards WHERE run_id = $1 ORDER BY seq",
          {id}, [&](const SqlRow& row) {
            CardRecord c;
            c.module = static_cast<int>(row.Int(0));
            c.port = static_cast<int>(row.Int(1));
            c.state = static_cast<int>(row.Int(2));
            c.stateName = row.Text(3);
            // The stored integer is the CardResult value as InsertRun wrote it.
            c.result = static_cast<CardResult>(row.Int(4));
            c.productName = row.Text(5);
            c.manufacturerId = row.Text(6);
            c.revision = row.Text(7);
            c.cardSerial = row.Text(8);
            c.manufacturingDate = row.Text(9);
            c.specVersion = row.Text(10);
            c.capacity = row.Text(11);
            c.capacitySectors = row.Int(12);
            found->ports.push_back(std::move(c));
          });
    }
    if (e) {
      error = ProblemText(where, e);
      return std::nullopt;
    }
    if (!bad.empty()) {
      error = "Run history " + where + ": the run " + std::to_string(id) + " is damaged (" + bad + ")";
      return std::nullopt;
    }
    return found;
  }

  // Matches the serial as SerialQuery normalizes it, newest runs first and in card order within a
  // run; "--", an empty port, never matches. On a failed query, error is set and the list is
  // returned as it stands.
  std::vector<CardHit> FindCard(const std::string& serial, int limit, std::string& error) override {
    std::vector<CardHit> hits;
    const SqlError e = db->Run(
        "SELECT r.id, r.run_key, r.start_time, r.box_serial, r.image_name, c.module, c.port, c.result, "
        "c.card_serial, c.manufacturer_id, c.product_name FROM cards c JOIN runs r ON r.id = c.run_id "
        "WHERE c.card_serial = $1 AND c.card_serial <> '--' ORDER BY r.start_time DESC, r.id DESC, c.seq LIMIT $2",
        {SerialQuery(serial), static_cast<int64_t>(limit)}, [&](const SqlRow& row) {
          CardHit h;
          h.runId = row.Int(0);
          h.runKey = row.Text(1);
          h.start = static_cast<std::time_t>(row.Int(2));
          h.boxSerial = row.Text(3);
          h.imageName = row.Text(4);
          h.module = static_cast<int>(row.Int(5));
          h.port = static_cast<int>(row.Int(6));
          h.result = static_cast<CardResult>(row.Int(7));
          h.cardSerial = row.Text(8);
          h.manufacturerId = row.Text(9);
          h.productName = row.Text(10);
          hits.push_back(std::move(h));
        });
    if (e) error = ProblemText(where, e);
    return hits;
  }

  BoxHealth Health(const std::string& boxSerial, int runs, std::string& error) override {
    BoxHealth health;
    health.boxSerial = boxSerial;
    // Each run keeps its ports' results in one short text, so that a box's
    // last runs are read from the runs alone, not from their card rows.
    std::vector<int> written(kPortSlots, 0);
    std::vector<int> failed(kPortSlots, 0);
    std::vector<bool> seen(kPortSlots, false);
    const SqlError e =
        db->Run("SELECT port_results FROM runs WHERE box_serial = $1 ORDER BY start_time DESC, id DESC LIMIT $2",
                {boxSerial, static_cast<int64_t>(runs)}, [&](const SqlRow& row) {
                  // health.runs counts the rows actually read, so it is at most `runs`, and less
                  // when the box has fewer runs stored.
                  ++health.runs;
                  const std::string results = row.Text(0);
                  // A shorter text covers only its first slots, and characters past kPortSlots are
                  // ignored.
                  for (std::size_t i = 0; i < results.size() && i < kPortSlots; ++i) {
                    const char c = results[i];
                    if (c == kNoPort) continue;
                    seen[i] = true;
                    // written counts only passed or failed cards, and failed only failed ones; any
                    // other result marks the slot as seen without counting. Passed, Failed and
                    // Stopped on one slot over three runs give written 2, failed 1.
                    if (c == ResultChar(CardResult::Passed) || c == ResultChar(CardResult::Failed)) ++written[i];
                    if (c == ResultChar(CardResult::Failed)) ++failed[i];
                  }
                });
    if (e) {
      error = ProblemText(where, e);
      return health;
    }
    // Only slots that held a card in at least one of the runs read get a PortHealth, with module
    // and port recovered from the slot index.
    for (std::size_t i = 0; i < kPortSlots; ++i) {
      if (!seen[i]) continue;
      PortHealth p;
      p.module = static_cast<int>(i) / kPortsPerModule;
      p.port = static_cast<int>(i) % kPortsPerModule;
      p.written = written[i];
      p.failed = failed[i];
      health.ports.push_back(p);
    }
    MarkOutliers(health);
    return health;
  }

  // Newest first; id breaks ties between upgrades stored in the same second.
  std::vector<UpgradeRecord> Upgrades(const std::string& boxSerial, int limit, std::string& error) override {
    std::vector<UpgradeRecord> list;
    const SqlError e = db->Run(
        "SELECT at_time, box_serial, model, module, file_name, file_bytes, sha256, result FROM upgrades "
        "WHERE box_serial = $1 ORDER BY at_time DESC, id DESC LIMIT $2",
        {boxSerial, static_cast<int64_t>(limit)}, [&](const SqlRow& row) {
          UpgradeRecord u;
          u.when = static_cast<std::time_t>(row.Int(0));
          u.boxSerial = row.Text(1);
          u.model = row.Text(2);
          u.module = static_cast<int>(row.Int(3));
          u.fileName = row.Text(4);
          u.fileBytes = row.Int(5);
          u.sha256 = row.Text(6);
          u.result = row.Text(7);
          list.push_back(std::move(u));
        });
    if (e) error = ProblemText(where, e);
    return list;
  }

  // Any row means the folder is marked; a failed query returns false with error set.
  bool FolderImported(const std::string& folder, std::string& error) override {
    bool found = false;
    const SqlError e =
        db->Run("SELECT 1 FROM imported_folders WHERE folder = $1", {folder}, [&](const SqlRow&) { found = true; });
    if (e) error = ProblemText(where, e);
    return found;
  }

  StoreOutcome MarkFolderImported(const std::string& folder) override {
    if (SqlError e = db->BeginWrite()) return Failed(e);
    // ON CONFLICT DO NOTHING lets marking an already marked folder succeed without changing its
    // stored time.
    SqlError e = db->Run("INSERT INTO imported_folders (folder, at_time) VALUES ($1, $2) ON CONFLICT DO NOTHING",
                         {folder, Now()});
    if (!e) e = db->Commit();
    if (e) {
      db->Rollback();
      return Failed(e);
    }
    return StoreOutcome::Stored(true);
  }

 private:
  StoreOutcome Failed(const SqlError& e) const { return StoreOutcome::Refused(ProblemText(where, e)); }

  // Inserts one runs row and then its card rows inside the caller's transaction; when the run key
  // already exists, it sets duplicate and writes nothing more.
  SqlError InsertRun(const RunRecord& r, bool& duplicate) {
    int64_t id = -1;
    const SourceFacts& image = r.source.image;
    const bool isImage = r.source.kind == 1;
    // 35 placeholders, one per listed column; the values below must stay in that column order.
    SqlError e = db->Run(
        "INSERT INTO runs (run_key, box_serial, model, motherboard_firmware, duplication_count, modules, settings, "
        "mode_text, source_kind, source_text, master_card, image_path, image_name, image_bytes, image_sha256, "
        "image_file_bytes, image_file_changed, image_note, pattern, start_time, end_time, elapsed_seconds, "
        "done_sectors, total_sectors, average_speed, final_state, final_state_name, ended, passed, failed, stopped, "
        "not_finished, no_card, port_results, stored_at) VALUES " +
            Placeholders(1, 35) + " ON CONFLICT (run_key) DO NOTHING RETURNING id",
        {RunKey(r),
         r.serialNumber,
         r.model,
         r.motherboardFirmware,
         static_cast<int64_t>(r.duplicationCount),
         ModulesJson(r.modules),
         SettingsJson(r.settings),
         r.settings.modeText,
         static_cast<int64_t>(r.source.kind),
         r.source.text,
         r.source.masterCard ? SqlValue(CardJson(*r.source.masterCard)) : SqlValue(nullptr),
         isImage ? image.imagePath : std::string(),
         ImageName(r),
         isImage ? image.imageBytes : int64_t{-1},
         isImage ? image.imageSha256 : std::string(),
         isImage ? image.fileBytes : int64_t{-1},
         static_cast<int64_t>(isImage && image.fileChanged ? 1 : 0),
         isImage ? image.imageNote : std::string(),
         r.source.pattern,
         static_cast<int64_t>(r.start),
         static_cast<int64_t>(r.end),
         r.elapsedSeconds,
         static_cast<int64_t>(r.doneSectors),
         static_cast<int64_t>(r.totalSectors),
         r.averageSpeedMBps,
         static_cast<int64_t>(r.finalState),
         r.finalStateName,
         std::string(RunEndKey(r.ended)),
         static_cast<int64_t>(r.Count(CardResult::Passed)),
         static_cast<int64_t>(r.Count(CardResult::Failed)),
         static_cast<int64_t>(r.Count(CardResult::Stopped)),
         static_cast<int64_t>(r.Count(CardResult::NotFinished)),
         static_cast<int64_t>(r.Count(CardResult::NoCard)),
         PortResults(r),
         Now()},
        [&](const SqlRow& row) { id = row.Int(0); });
    if (e) return e;
    // ON CONFLICT DO NOTHING with RETURNING gives no row when the run key is taken, so id is still
    // -1.
    if (id < 0) {
      duplicate = true;
      return {};
    }
    // The ports in statements of up to kBatch rows each.
    constexpr std::size_t kBatch = 40;
    // 100 ports go in three statements of 40, 40 and 20 rows, at most 40 × 15 = 600 parameters
    // each; a row's seq is its index in r.ports, so reading back ORDER BY seq restores the port
    // order.
    for (std::size_t first = 0; first < r.ports.size(); first += kBatch) {
      const std::size_t count = std::min(kBatch, r.ports.size() - first);
      std::string sql =
          "INSERT INTO cards (run_id, seq, module, port, state, state_name, result, product_name, manufacturer_id, "
          "revision, card_serial, manufacturing_date, spec_version, capacity, capacity_sectors) VALUES ";
      std::vector<SqlValue> params;
      params.reserve(count * kCardColumns);
      for (std::size_t i = 0; i < count; ++i) {
        const CardRecord& c = r.ports[first + i];
        sql += (i ? ", " : "") + Placeholders(static_cast<int>(i * kCardColumns + 1), kCardColumns);
        params.insert(params.end(), {id, static_cast<int64_t>(first + i), static_cast<int64_t>(c.module),
                                     static_cast<int64_t>(c.port), static_cast<int64_t>(c.state), c.stateName,
                                     static_cast<int64_t>(c.result), c.productName, c.manufacturerId, c.revision,
                                     c.cardSerial, c.manufacturingDate, c.specVersion, c.capacity, c.capacitySectors});
      }
      // A failed batch returns at once; the caller's rollback removes the runs row and any earlier
      // batches.
      if (SqlError ce = db->Run(sql, params)) return ce;
    }
    return {};
  }

  std::unique_ptr<SqlConnection> db;
  std::string where;
};

}  // namespace

OpenOutcome OpenSqlHistory(std::unique_ptr<SqlConnection> db, const std::string& where) {
  SqlError e;
  // A database without schema_version reads as version 0, so a new database is built from the
  // first step.
  int version = db->SchemaVersion(e);
  if (e) return OpenOutcome::Refused(ProblemText(where, e));
  // A schema newer than kSchemaVersion is refused without being touched.
  if (version > kSchemaVersion) {
    return OpenOutcome::Refused("Run history " + where + " was written by a newer version of the program (schema " +
                                std::to_string(version) + "); it is left as it is");
  }
  while (version < kSchemaVersion) {
    const int next = version + 1;
    // Each step is its own write transaction.
    if ((e = db->BeginWrite())) return OpenOutcome::Refused(ProblemText(where, e));
    // Another program may have brought it up to date in the meantime.
    const int now = db->SchemaVersion(e);
    // Statements run only if the version read inside the transaction is still the one this loop
    // expects; if another program moved it, nothing runs and the empty transaction is committed.
    if (!e && now == version) {
      for (const std::string& statement : MigrationTo(next, db->IsPostgres())) {
        if ((e = db->Run(statement, {}))) break;
      }
      if (!e) e = db->SetSchemaVersion(next);
    }
    if (!e) e = db->Commit();
    if (e) {
      db->Rollback();
      return OpenOutcome::Refused(ProblemText(where, e));
    }
    // Starting at 0 while another program reached 1 meanwhile, now is 1, and the loop goes on from
    // 1 without running step 1 again.
    version = now == version ? next : now;
  }
  // The history is handed out only once the schema is at kSchemaVersion.
  return OpenOutcome{std::make_unique<SqlHistory>(std::move(db), where), {}};
}

}  // namespace nerivo::history
