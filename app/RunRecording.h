// The run records and the device log on disk. The run tracker is fed the
// box's process statuses, the operator's Start/Stop, the end of the
// connection and a close of the program; a run that ends leaves its record
// in the records folder, written by a thread of its own so that syncing
// three files never holds up the window. Each record is first kept in the
// folder of pending records, so that one that cannot be written is not lost
// at quit: it is written again at the next run's end, when the operator
// asks, and at the next start, and a quit while any waits asks first.
// Every line of the device log view also goes to the day's file.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/DeviceLogFile.h"
#include "app/OperatorPort.h"
#include "app/RunRecordFiles.h"
#include "app/RunTracker.h"
#include "link/DuplicatorLink.h"

namespace nerivo {

class ImageFeed;
namespace history {
class HistoryWriter;
struct UpgradeRecord;
}  // namespace history

class RunRecording {
 public:
  explicit RunRecording(OperatorPort& port);
  // Writes what waits, then ends the writer thread.
  ~RunRecording();
  RunRecording(const RunRecording&) = delete;
  RunRecording& operator=(const RunRecording&) = delete;

  // An empty folder keeps no records; the records folder is also the About
  // page's link.
  void SetRecordsFolder(const std::string& folder);
  const std::string& RecordsFolder() const { return recordsFolder; }
  void SetDeviceLogFolder(const std::string& folder);
  // The image file as data source, whose streams the record of a run from
  // the image states; null: none (the record names the file and its size).
  void SetImageFeed(ImageFeed* feed) { imageFeed = feed; }
  // The last record written, its path without extension; empty before any.
  const std::string& LastRunRecord() const { return lastRunRecord; }
  // Records that could not be written and wait for another try.
  std::size_t UnwrittenRecords() const { return unwritten.size(); }
  // The folder of pending records (empty: none kept on disk). Those found
  // there, from an earlier start, are written to the records folder now.
  void SetSpoolFolder(const std::string& folder);

  // A process status of the box. `boxSettings`: the settings the box holds,
  // `imagePath`: the picked image file.
  void OnProcessStatus(const ProcessStatus& status, const SystemState& sys, const DuplicationSettings& boxSettings,
                       const std::string& imagePath);
  void OnStartStopClick(const SystemState& sys);
  void OnConnectionLost(const SystemState& sys);
  // The program closes during the run: its record, marked not finished, is
  // written before this returns.
  void OnClosed(const SystemState& sys);
  bool Running() const { return tracker.Running(); }
  // The window is about to close: during a run with the box `connected`,
  // or while records wait to be written, the operator is asked first
  // (keeping on is the default), and true holds the close; `quitAnyway`
  // runs once the operator chose to quit.
  bool HoldClose(bool connected, std::function<void()> quitAnyway);

  // The run history: every run that ends is also stored there, the records
  // folder is imported into it once, and what it has to tell goes to the
  // device log. `problem`: a line for the device log, or empty.
  void SetHistory(std::unique_ptr<history::HistoryWriter> writer, const std::string& problem = {});
  void StoreUpgrade(history::UpgradeRecord upgrade);

  // Told of every run that ends, with its record, before it is written.
  std::function<void(const RunRecord& record)> onEnded;

  // Each loop tick: the writer's results reach the device log and the window.
  void Poll();
  // Waits for the writer to finish what it has, then Poll.
  void FinishWrites();
  // The operator's "Write Record Again".
  void WriteAgain();

  // One line of the device log view, for the day's file; a text of the
  // debug view, for its own day file beside it.
  void KeepDeviceLogLine(const std::string& line);
  void KeepDebugLogText(const std::string& text);

 private:
  // A record on its way to the records folder, and its pending file
  // (empty until it is kept there).
  struct Pending {
    RunRecord record;
    std::string spoolPath;
  };
  struct Job {
    Pending pending;
    std::string folder;
    std::string spoolFolder;
  };
  struct Done {
    Pending pending;
    std::string folder;
    RecordFilesResult result;
    std::string spoolError;  // why it could not be kept as a pending record
  };
  void Ended(const SystemState& sys);
  bool HoldCloseForUnwritten(std::function<void()> quitAnyway);
  void Submit(Pending pending);
  void SubmitUnwritten();
  void WriterLoop();
  void Report(const Done& done);
  void ShowSummary(const RunRecord& record, const std::string& page);

  OperatorPort& port;
  RunTracker tracker;
  SourceFacts runSource;
  DuplicationSettings runSettings{};
  std::string recordsFolder;
  ImageFeed* imageFeed = nullptr;
  std::string lastRunRecord;
  DeviceLogFile deviceLogFile;
  DeviceLogFile debugLogFile{"debug-log-", "debug log"};
  bool reportingLogTrouble = false;
  bool askingClose = false;
  // Records whose writing failed, oldest first.
  std::vector<Pending> unwritten;
  std::string spoolFolder;

  std::mutex mutex;
  std::condition_variable wake;
  std::condition_variable idle;
  std::deque<Job> jobs;
  std::deque<Done> results;
  bool busy = false;
  bool stopping = false;
  std::thread writer;
  std::unique_ptr<history::HistoryWriter> history;
};

}  // namespace nerivo
