#include "app/RunRecording.h"

#include <sys/stat.h>

#include <ctime>

#include "app/ImageFeed.h"
#include "app/history/HistoryWriter.h"
#include "ui/mainWindow.h"

namespace nerivo {

RunRecording::RunRecording(OperatorPort& port) : port(port), writer([this] { WriterLoop(); }) {}

RunRecording::~RunRecording() {
  {
    std::lock_guard<std::mutex> lock(mutex);
    stopping = true;
  }
  wake.notify_all();
  writer.join();
}

void RunRecording::SetRecordsFolder(const std::string& folder) {
  // What goes to the folder of before is written there first.
  FinishWrites();
  recordsFolder = folder;
  lastRunRecord.clear();
  if (history) history->ImportFolder(folder);
  if (mainWindow* window = port.Window()) window->ShowRecordsFolder(folder);
}

void RunRecording::SetDeviceLogFolder(const std::string& folder) {
  const std::string error = deviceLogFile.Open(folder);
  const std::string debugError = debugLogFile.Open(folder);
  mainWindow* window = port.Window();
  if (window == nullptr) return;
  window->onDeviceLogLine = nullptr;
  window->onDebugLogText = nullptr;
  window->ShowLogFolders(folder, folder);
  if (!error.empty()) window->AppendDeviceLog("%s. The lines stay in this view only.\r\n", error.c_str());
  if (!debugError.empty()) window->AppendDebugLog("%s\r\n", debugError.c_str());
  if (folder.empty()) return;
  // What the views show already (the lines of start-up) goes first.
  KeepDeviceLogLine(window->DeviceLogView()->GetValue().utf8_string());
  KeepDebugLogText(window->DebugLogView()->GetValue().utf8_string());
  window->onDeviceLogLine = [this](const std::string& line) { KeepDeviceLogLine(line); };
  window->onDebugLogText = [this](const std::string& text) { KeepDebugLogText(text); };
}

void RunRecording::KeepDebugLogText(const std::string& text) {
  if (text.empty()) return;
  const std::string error = debugLogFile.Append(text);
  mainWindow* window = port.Window();
  if (error.empty() || window == nullptr || reportingLogTrouble) return;
  reportingLogTrouble = true;
  window->AppendDebugLog("%s\r\n", error.c_str());
  reportingLogTrouble = false;
}

void RunRecording::KeepDeviceLogLine(const std::string& line) {
  if (line.empty()) return;
  const std::string error = deviceLogFile.Append(line);
  mainWindow* window = port.Window();
  if (error.empty() || window == nullptr || reportingLogTrouble) return;
  // Told in the view itself, which the operator reads; the file gets a gap
  // line with the count of what it missed once it can be written again.
  reportingLogTrouble = true;
  window->AppendDeviceLog("%s. Device log lines are not kept on disk until it can be written again.\r\n",
                          error.c_str());
  reportingLogTrouble = false;
}

void RunRecording::OnProcessStatus(const ProcessStatus& status, const SystemState& sys,
                                   const DuplicationSettings& boxSettings, const std::string& imagePath) {
  const RunTracker::Step step = tracker.OnProcessStatus(status, std::time(nullptr));
  if (step == RunTracker::Step::Started) {
    // The record states the settings the box runs with, never unsaved edits.
    runSettings = boxSettings;
    runSource = {};
    if (boxSettings.dataSource == 1 && imageFeed != nullptr) {
      // The feed keeps what the run's streams send, for the record.
      imageFeed->OnRunStarted();
    } else if (boxSettings.dataSource == 1) {
      runSource.imagePath = imagePath;
      struct stat info {};
      if (stat(runSource.imagePath.c_str(), &info) == 0) runSource.imageBytes = info.st_size;
    }
    if (mainWindow* window = port.Window()) window->ShowRunSummary({}, {}, !unwritten.empty());
  }
  if (step == RunTracker::Step::Ended) Ended(sys);
}

void RunRecording::OnStartStopClick(const SystemState& sys) { tracker.OnStartStopClick(FailedCards(sys)); }

void RunRecording::OnConnectionLost(const SystemState& sys) {
  if (tracker.OnConnectionLost(std::time(nullptr)) == RunTracker::Step::Ended) Ended(sys);
}

void RunRecording::OnClosed(const SystemState& sys) {
  if (tracker.OnClosed(std::time(nullptr)) == RunTracker::Step::Ended) Ended(sys);
  FinishWrites();
}

bool RunRecording::HoldClose(bool connected, std::function<void()> quitAnyway) {
  if (!Running() || !connected) return false;
  if (askingClose) return true;
  askingClose = true;
  port.Ask(
      OperatorBox{.message = "A duplication run is under way. Quit anyway?\n\nThe box goes on with the run without "
                             "the program; its record is written now, marked as not finished.",
                  .caption = "Quit During a Run",
                  .style = wxOK | wxCANCEL | wxICON_WARNING,
                  .okLabel = "Quit",
                  .cancelLabel = "Keep Running"},
      [this, quit = std::move(quitAnyway)](int answer) {
        askingClose = false;
        if (answer == wxID_OK) quit();
      });
  return true;
}

void RunRecording::Ended(const SystemState& sys) {
  if (runSettings.dataSource == 1 && imageFeed != nullptr) {
    // What the run's streams sent: their SHA-256 and size, the file's size
    // on disk, and whether the file changed after its check.
    runSource = imageFeed->RecordFacts();
    imageFeed->OnRunEnded();
  }
  RunRecord record = BuildRunRecord(sys, runSettings, tracker.Facts(), runSource);
  ShowSummary(record, {});
  if (onEnded) onEnded(record);
  if (history) history->StoreRun(record);
  if (recordsFolder.empty()) return;
  // Those that failed before go first, now that there may be room.
  std::vector<RunRecord> again;
  again.swap(unwritten);
  for (RunRecord& old : again) Submit(std::move(old));
  Submit(std::move(record));
}

void RunRecording::WriteAgain() {
  std::vector<RunRecord> again;
  again.swap(unwritten);
  for (RunRecord& old : again) Submit(std::move(old));
}

void RunRecording::Submit(RunRecord record) {
  {
    std::lock_guard<std::mutex> lock(mutex);
    jobs.push_back(Job{std::move(record), recordsFolder});
  }
  wake.notify_all();
}

void RunRecording::WriterLoop() {
  std::unique_lock<std::mutex> lock(mutex);
  for (;;) {
    wake.wait(lock, [this] { return stopping || !jobs.empty(); });
    if (jobs.empty()) return;  // stopping, and nothing left to write
    Job job = std::move(jobs.front());
    jobs.pop_front();
    busy = true;
    lock.unlock();
    RecordFilesResult result = WriteRunRecordFiles(job.record, job.folder);
    lock.lock();
    busy = false;
    results.push_back(Done{std::move(job.record), std::move(job.folder), std::move(result)});
    idle.notify_all();
  }
}

void RunRecording::FinishWrites() {
  {
    std::unique_lock<std::mutex> lock(mutex);
    idle.wait(lock, [this] { return jobs.empty() && !busy; });
  }
  Poll();
}

void RunRecording::Poll() {
  std::deque<Done> done;
  {
    std::lock_guard<std::mutex> lock(mutex);
    done.swap(results);
  }
  for (const Done& each : done) Report(each);
  mainWindow* window = port.Window();
  if (history && window != nullptr) {
    for (const std::string& line : history->TakeLines()) window->AppendDeviceLog("%s\r\n", line.c_str());
  }
}

void RunRecording::SetHistory(std::unique_ptr<history::HistoryWriter> writer, const std::string& problem) {
  history = std::move(writer);
  mainWindow* window = port.Window();
  if (!problem.empty() && window != nullptr) window->AppendDeviceLog("%s.\r\n", problem.c_str());
  if (history && !recordsFolder.empty()) history->ImportFolder(recordsFolder);
}

void RunRecording::StoreUpgrade(history::UpgradeRecord upgrade) {
  if (history) history->StoreUpgrade(std::move(upgrade));
}

void RunRecording::Report(const Done& done) {
  mainWindow* window = port.Window();
  if (done.result.written) {
    lastRunRecord = done.result.stem;
    if (window == nullptr) return;
    window->AppendDeviceLog("Run record written: %s.json, .csv, .html\r\n", done.result.stem.c_str());
    ShowSummary(done.record, done.result.stem + ".html");
    return;
  }
  unwritten.push_back(done.record);
  if (window == nullptr) return;
  // The run's data is kept: the record is written at the next run's end, or
  // with "Write Record Again", once the folder has room.
  window->AppendDeviceLog(
      "Run record not written to %s: %s. None of its files were kept. Free some space there (or make the folder "
      "writable), then press \"Write Record Again\" on the Port Status page; otherwise it is written at the end of "
      "the next run.\r\n",
      done.folder.c_str(), done.result.error.c_str());
  ShowSummary(done.record, {});
}

void RunRecording::ShowSummary(const RunRecord& r, const std::string& page) {
  mainWindow* window = port.Window();
  if (window == nullptr) return;
  wxString text = wxString::Format("Last run: %s. Passed: %d  Failed: %d", RunEndText(r.ended),
                                   r.Count(CardResult::Passed), r.Count(CardResult::Failed));
  if (r.Count(CardResult::Stopped) > 0) text += wxString::Format("  Stopped: %d", r.Count(CardResult::Stopped));
  if (r.Count(CardResult::NotFinished) > 0) {
    text += wxString::Format("  Not finished: %d", r.Count(CardResult::NotFinished));
  }
  text += wxString::Format("  No card: %d", r.Count(CardResult::NoCard));
  if (!unwritten.empty()) text += ".  Run record not written: see the Device Log";
  window->ShowRunSummary(text, page, !unwritten.empty());
}

}  // namespace nerivo
