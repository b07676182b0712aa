// The run history: every finished run (the box, the settings it ran with,
// the data source, the times, how it ended, and one row per card port) and
// every firmware upgrade, kept in a database that can be searched months
// later. SQLite in the user's data folder by default; PostgreSQL for a line
// of stations sharing one history. Both keep the same tables and answer the
// same queries; every value goes in as a bound parameter.
#pragma once

#include <cstdint>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/RunRecord.h"

namespace nerivo::history {

// The schema version this program writes; older databases are brought up to
// it when opened, a newer one is refused.
inline constexpr int kSchemaVersion = 1;

// A firmware upgrade of one module of a box.
struct UpgradeRecord {
  std::time_t when = 0;
  std::string boxSerial;
  std::string model;
  int module = 0;
  std::string fileName;
  int64_t fileBytes = -1;
  std::string sha256;  // of the file, 64 hex digits; empty when not known
  std::string result;  // "done", or what went wrong
};

// A module's upgrade result on the box `sys` describes, now.
UpgradeRecord UpgradeOf(const SystemState& sys, int module, const std::string& fileName, int64_t fileBytes,
                        const std::string& sha256, const std::string& result);

// One run in a list of runs.
struct RunSummary {
  int64_t id = 0;
  std::string key;
  std::time_t start = 0;
  std::time_t end = 0;
  int64_t elapsedSeconds = 0;
  std::string boxSerial;
  std::string model;
  std::string imageName;  // the image file's name without its folder; empty for another source
  std::string imageSha256;
  std::string modeText;
  RunEnd ended = RunEnd::Done;
  int passed = 0;
  int failed = 0;
  int stopped = 0;
  int notFinished = 0;
  int noCard = 0;
};

// Which runs a list shows. Empty or zero fields do not filter.
struct RunFilter {
  std::time_t from = 0;  // start at or after
  std::time_t to = 0;    // start before
  std::string boxSerial;
  std::string imageName;  // exact file name
  std::optional<RunEnd> ended;
  bool withFailuresOnly = false;
};

// Where a page of runs goes on from: the last run of the page before.
struct PageMark {
  std::time_t start = 0;
  int64_t id = 0;
};

struct RunPage {
  std::vector<RunSummary> runs;
  std::optional<PageMark> next;  // set when there are more
};

// A card found by its serial number: the run and the port.
struct CardHit {
  int64_t runId = 0;
  std::string runKey;
  std::time_t start = 0;
  std::string boxSerial;
  std::string imageName;
  int module = 0;
  int port = 0;
  CardResult result = CardResult::NoCard;
  std::string cardSerial;
  std::string manufacturerId;
  std::string productName;
};

// One port of a box over its last runs.
struct PortHealth {
  int module = 0;
  int port = 0;
  int written = 0;  // cards that passed or failed in the port
  int failed = 0;
  double failureRate = 0.0;
  // The chance of this many failures or more if the port failed no more
  // often than the box as a whole.
  double chance = 1.0;
  bool outlier = false;
};

struct BoxHealth {
  std::string boxSerial;
  int runs = 0;                   // runs looked at
  double pooledRate = 0.0;        // the box's failures over its written cards
  double medianRate = 0.0;        // the median of its ports' failure rates
  std::vector<PortHealth> ports;  // module by module, port by port
};

// The rule that marks a port as failing notably more than the others of its
// box; see the README's "Run history".
struct OutlierRule {
  int minFailures = 3;         // fewer failures are never marked
  double significance = 0.01;  // shared by all ports of the box (Bonferroni)
};
void MarkOutliers(BoxHealth& health, const OutlierRule& rule = {});

// P(X >= k) for X binomial with n trials of probability p.
double BinomialTail(int n, int k, double p);

// The outcome of a write: stored, a duplicate (already there), or why not.
struct StoreOutcome {
  bool stored = false;
  bool duplicate = false;
  std::string error;  // in words, for the Device Log; empty when stored

  bool ok() const { return error.empty(); }
  static StoreOutcome Stored(bool stored = true) {
    StoreOutcome o;
    o.stored = stored;
    return o;
  }
  static StoreOutcome Refused(std::string error) {
    StoreOutcome o;
    o.error = std::move(error);
    return o;
  }
};

class HistoryStore {
 public:
  virtual ~HistoryStore() = default;

  // Where the history is, for messages (a PostgreSQL password masked).
  virtual std::string Where() const = 0;

  // One transaction: the run and all its ports, or nothing. A run already
  // stored (the same key) is left as it is.
  virtual StoreOutcome StoreRun(const RunRecord& record) = 0;
  // Many runs in one transaction (an import); `stored` counts those that
  // were new. All or none.
  virtual StoreOutcome StoreRuns(const std::vector<RunRecord>& records, int& stored) = 0;
  virtual StoreOutcome StoreUpgrade(const UpgradeRecord& upgrade) = 0;

  // Newest first, `limit` runs from `after` on.
  virtual RunPage Runs(const RunFilter& filter, std::optional<PageMark> after, int limit, std::string& error) = 0;
  // The whole record of one run; empty when there is no such run.
  virtual std::optional<RunRecord> Run(int64_t id, std::string& error) = 0;
  // Cards whose serial number is `serial` (as the card information shows
  // it, upper or lower case), newest run first.
  virtual std::vector<CardHit> FindCard(const std::string& serial, int limit, std::string& error) = 0;
  // The ports of `boxSerial` over its last `runs` runs, outliers marked.
  virtual BoxHealth Health(const std::string& boxSerial, int runs, std::string& error) = 0;
  virtual std::vector<UpgradeRecord> Upgrades(const std::string& boxSerial, int limit, std::string& error) = 0;

  // Folders whose records were imported already.
  virtual bool FolderImported(const std::string& folder, std::string& error) = 0;
  virtual StoreOutcome MarkFolderImported(const std::string& folder) = 0;
};

// "00123456789a_1765000000_1765000600_9f3a...": a run's key (the box, the
// start and end, a digest of the whole record), the same however often the
// record is stored or imported.
std::string RunKey(const RunRecord& record);

// The image file's name without its folder.
std::string ImageName(const RunRecord& record);

// A PostgreSQL connection string with its password replaced by "****", in
// URI form ("postgresql://user:secret@host/db") and keyword form
// ("password=secret").
std::string MaskPassword(const std::string& connection);
// `text` with every appearance of `connection`'s password masked.
std::string MaskPasswordIn(const std::string& text, const std::string& connection);

bool IsPostgresLocation(const std::string& location);

struct OpenOutcome {
  std::unique_ptr<HistoryStore> store;
  std::string error;  // in words, when store is null

  static OpenOutcome Refused(std::string error) {
    OpenOutcome o;
    o.error = std::move(error);
    return o;
  }
};

struct SqliteOptions {
  int busyTimeoutMs = 5000;  // how long a write waits for another program's
};
// Opens (creating when missing) the SQLite history at `path`.
OpenOutcome OpenSqliteHistory(const std::string& path, const SqliteOptions& options = {});
// Connects to the PostgreSQL history at `connection` (a URI or key=value string).
OpenOutcome OpenPostgresHistory(const std::string& connection);
// Either, by the location's form.
OpenOutcome OpenHistory(const std::string& location);

// $XDG_DATA_HOME/nerivo-manager/history.db.
std::string DefaultHistoryPath();

}  // namespace nerivo::history
