// Writes the run history on a thread of its own, so that a slow disk or a
// far server never holds up the window. A run or upgrade that cannot be
// stored (the database locked by another program, read-only, full, damaged
// or out of reach) is kept as a file in the pending folder and stored when
// the history can be written again: at the next start at the latest. What
// the operator should know comes back as lines for the Device Log.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "app/history/HistoryStore.h"

namespace nerivo::history {

struct WriterSettings {
  std::string location;       // an SQLite file's path or a PostgreSQL connection string
  std::string pendingFolder;  // where what could not be stored waits
  SqliteOptions sqlite;
  // Called on the writer thread after a run or an import was handled.
  std::function<void()> onRunsStored;
};

class HistoryWriter {
 public:
  // Opens the history on the writer thread and stores what waits in the
  // pending folder.
  explicit HistoryWriter(WriterSettings settings);
  // Stores what is queued, then ends the thread.
  ~HistoryWriter();
  HistoryWriter(const HistoryWriter&) = delete;
  HistoryWriter& operator=(const HistoryWriter&) = delete;

  void StoreRun(RunRecord record);
  void StoreUpgrade(UpgradeRecord upgrade);
  // Imports the JSON run records of `folder` once: a folder imported before
  // is left alone, a run stored before is not stored twice.
  void ImportFolder(std::string folder);

  // The lines for the Device Log since the last call, each one sentence
  // without a line end.
  std::vector<std::string> TakeLines();
  // Waits until all that was asked is done (the tests, the program's close).
  void Finish();

  // Where the history is, its password masked.
  std::string Where() const;

 private:
  struct Import {
    std::string folder;
  };
  using Job = std::variant<RunRecord, UpgradeRecord, Import>;

  void Loop();
  bool Open();
  void Do(Job& job);
  void StoreRunNow(const RunRecord& record);
  void StoreUpgradeNow(const UpgradeRecord& upgrade);
  void ImportNow(const std::string& folder);
  void StorePending();
  void KeepPending(const std::string& name, const std::string& text, const std::string& problem);
  void Tell(std::string line);

  const WriterSettings settings;
  std::unique_ptr<HistoryStore> store;  // the writer thread's only
  std::string openError;                // the last reason it did not open, told once
  bool pendingWaits = false;

  mutable std::mutex mutex;
  std::condition_variable wake;
  std::condition_variable idle;
  std::deque<Job> jobs;
  std::vector<std::string> lines;
  bool busy = true;  // until the thread has opened the history
  bool stopping = false;
  std::thread thread;
};

// The history's location: `commandLine` when given, else the "history-db="
// line of history.conf in `configFolder`, else DefaultHistoryPath(). A
// config file that cannot be read or has another line puts its reason in
// `problem` (the default is used then).
std::string HistoryLocation(const std::string& commandLine, const std::string& configFolder, std::string& problem);

// $XDG_DATA_HOME/nerivo-manager/history-pending.
std::string DefaultPendingFolder();

}  // namespace nerivo::history
