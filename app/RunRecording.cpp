/*
 * Turns the run tracker's start and end steps into run records and passes each record to a writer
 * thread. That thread first keeps the record in the pending-records folder, then writes its files
 * to the records folder. The window's thread queues jobs through Submit. The writer leaves a Done
 * for each job in results, and Poll (or FinishWrites, which first waits for the queue to empty)
 * reports them and moves failures into unwritten for another try. jobs, results, busy and stopping
 * are shared with the writer under mutex, while unwritten is used only on the caller's side. The
 * same object also copies the device and debug log views into their day files.
 */
#include "app/RunRecording.h"

#include <sys/stat.h>

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "app/ImageFeed.h"
#include "app/history/HistoryWriter.h"
#include "ui/mainWindow.h"

namespace nerivo {

// The writer thread starts here and runs WriterLoop at once. It relies on mutex, wake, jobs, busy
// and stopping being declared, and so built, before writer; the loop does not touch history, which
// is declared after it.
RunRecording::RunRecording(OperatorPort& port) : port(port), writer([this] { WriterLoop(); }) {}

RunRecording::~RunRecording() {
  {
    std::lock_guard<std::mutex> lock(mutex);
    // Set under the lock so the writer's wait cannot miss it. The loop still writes every queued
    // job before it returns, so the join waits for those writes.
    stopping = true;
  }
  wake.notify_all();
  writer.join();
}

void RunRecording::SetRecordsFolder(const std::string& folder) {
  // What goes to the folder of before is written there first.
  FinishWrites();
  recordsFolder = folder;
  // Cleared only after FinishWrites, because Report sets it from each written result. A result
  // from the old folder reported later would otherwise name a record outside the new one.
  lastRunRecord.clear();
  if (history) history->ImportFolder(folder);
  if (mainWindow* window = port.Window()) window->ShowRecordsFolder(folder);
}

void RunRecording::SetDeviceLogFolder(const std::string& folder) {
  const std::string error = deviceLogFile.Open(folder);
  const std::string debugError = debugLogFile.Open(folder);
  mainWindow* window = port.Window();
  if (window == nullptr) return;
  // The hooks are dropped first so that the folder and error lines added below reach the file only
  // once, through the copy of the whole view. With an empty folder they stay dropped and nothing
  // goes to disk.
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
  // The trouble line, once appended to the view, comes back through the view's hook; if that
  // append fails too, it would report again without end. This flag breaks the loop, and it is
  // shared by both logs.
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
  // A status gives at most one step: Started for the first run-stage status, Ended for the first
  // other status during a run.
  const RunTracker::Step step = tracker.OnProcessStatus(status, std::time(nullptr));
  if (step == RunTracker::Step::Started) {
    // The record states the settings the box runs with, never unsaved edits.
    runSettings = boxSettings;
    // Reset so facts of an earlier run never reach this record. With data source 1 and a feed,
    // Ended fills it from the feed.
    runSource = {};
    if (boxSettings.dataSource == 1 && imageFeed != nullptr) {
      // The feed keeps what the run's streams send, for the record.
      imageFeed->OnRunStarted();
    } else if (boxSettings.dataSource == 1) {
      // Without a feed the record names the picked file and, only when stat succeeds, its size at
      // the start.
      runSource.imagePath = imagePath;
      struct stat info {};
      if (stat(runSource.imagePath.c_str(), &info) == 0) runSource.imageBytes = info.st_size;
    }
    // An empty text and page clear the last run's summary, while the flag still shows whether
    // older records wait.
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
  // When not running, or running without the box, only records that wait to be written can hold
  // the close.
  if (!Running() || !connected) return HoldCloseForUnwritten(std::move(quitAnyway));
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
  // The close is held either way; the program quits only through quitAnyway, after the operator
  // presses Quit.
  return true;
}

bool RunRecording::HoldCloseForUnwritten(std::function<void()> quitAnyway) {
  // Waits for queued writes and reports them, so unwritten is complete before it is counted.
  FinishWrites();
  if (unwritten.empty()) return false;
  if (askingClose) return true;
  askingClose = true;
  // Records with no pending file live only in memory. Example: with 3 unwritten, 1 of them without
  // a spool path, the message says 3 could not be written and 1 is lost on quit; with 0 such
  // records it points to the spool folder instead.
  const auto inMemory =
      std::count_if(unwritten.begin(), unwritten.end(), [](const Pending& p) { return p.spoolPath.empty(); });
  wxString message = wxString::Format("%d run record(s) could not be written to %s. Quit anyway?\n\n",
                                      static_cast<int>(unwritten.size()), wxString::FromUTF8(recordsFolder));
  if (inMemory == 0) {
    message += wxString::Format("They are kept in %s and written at the next start.", wxString::FromUTF8(spoolFolder));
  } else {
    message += wxString::Format(
        "%d of them could not be kept on disk either and are lost if the program quits now. Free some space, then "
        "press \"Write Record Again\" on the Port Status page.",
        static_cast<int>(inMemory));
  }
  port.Ask(OperatorBox{.message = message,
                       .caption = "Quit With Records Not Written",
                       .style = wxOK | wxCANCEL | wxCANCEL_DEFAULT | wxICON_WARNING,
                       .okLabel = "Quit",
                       .cancelLabel = "Keep Open"},
           [this, quit = std::move(quitAnyway)](int answer) {
             askingClose = false;
             if (answer == wxID_OK) quit();
           });
  return true;
}

void RunRecording::Ended(const SystemState& sys) {
  // The run's own settings decide, not the box's present ones, so the feed is asked only for a run
  // that started from the image.
  if (runSettings.dataSource == 1 && imageFeed != nullptr) {
    // What the run's streams sent: their SHA-256 and size, the file's size
    // on disk, and whether the file changed after its check.
    runSource = imageFeed->RecordFacts();
    imageFeed->OnRunEnded();
  }
  RunRecord record = BuildRunRecord(sys, runSettings, tracker.Facts(), runSource);
  ShowSummary(record, {});
  // onEnded and the history see the record before any file is written, and also when no records
  // folder is set.
  if (onEnded) onEnded(record);
  if (history) history->StoreRun(record);
  // With no records folder the record is neither queued nor added to unwritten.
  if (recordsFolder.empty()) return;
  // Those that failed before go first, now that there may be room.
  SubmitUnwritten();
  // The empty spool path makes the writer keep it in the spool folder first.
  Submit(Pending{std::move(record), {}});
}

void RunRecording::WriteAgain() { SubmitUnwritten(); }

void RunRecording::SubmitUnwritten() {
  if (recordsFolder.empty()) return;
  std::vector<Pending> again;
  // unwritten is emptied before the jobs go out. Each record that fails again returns to it
  // through Report, keeping queue order.
  again.swap(unwritten);
  for (Pending& old : again) Submit(std::move(old));
}

void RunRecording::Submit(Pending pending) {
  {
    std::lock_guard<std::mutex> lock(mutex);
    // The folders are copied at submit time, so a later folder change does not move a waiting job.
    jobs.push_back(Job{std::move(pending), recordsFolder, spoolFolder});
  }
  wake.notify_all();
}

void RunRecording::SetSpoolFolder(const std::string& folder) {
  // Writes in flight finish and are reported first, so no spool path from the old folder is added
  // to unwritten after the erase below.
  FinishWrites();
  spoolFolder = folder;
  // What is kept on disk is read from there; only what is not stays here.
  std::erase_if(unwritten, [](const Pending& p) { return !p.spoolPath.empty(); });
  if (folder.empty()) return;
  mainWindow* window = port.Window();
  std::size_t found = 0;
  for (const std::string& path : SpooledRunRecords(folder)) {
    std::string text;
    std::string problem;
    if (FILE* file = std::fopen(path.c_str(), "rb")) {
      char buffer[65536];
      for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, file)) > 0;) text.append(buffer, n);
      if (std::ferror(file) != 0) problem = "cannot be read";
      std::fclose(file);
    } else {
      problem = std::string("cannot be opened: ") + std::strerror(errno);
    }
    // The path stays with the record, so the writer does not spool it again and deletes the file
    // once the record is written.
    Pending pending{{}, path};
    // The problem text is empty when the text was taken in as a record.
    if (problem.empty()) problem = RunRecordFromSpoolText(text, pending.record);
    if (!problem.empty()) {
      // Left where it is: nothing the program kept is thrown away.
      if (window != nullptr) {
        window->AppendDeviceLog("Pending run record %s %s; it is left there.\r\n", path.c_str(), problem.c_str());
      }
      continue;
    }
    ++found;
    unwritten.push_back(std::move(pending));
  }
  if (found == 0) return;
  if (window != nullptr) {
    window->AppendDeviceLog("%d run record(s) kept from before were not written yet: writing them to %s\r\n",
                            static_cast<int>(found),
                            recordsFolder.empty() ? "(no records folder)" : recordsFolder.c_str());
  }
  // In-memory records already waiting go out along with those just found.
  SubmitUnwritten();
}

void RunRecording::WriterLoop() {
  std::unique_lock<std::mutex> lock(mutex);
  for (;;) {
    // Wakes for a new job or for stopping. Once stopping is set, jobs still queued are written
    // before the loop returns.
    wake.wait(lock, [this] { return stopping || !jobs.empty(); });
    if (jobs.empty()) return;  // stopping, and nothing left to write
    Job job = std::move(jobs.front());
    jobs.pop_front();
    // Set before the lock is dropped, so FinishWrites, which waits for an empty queue and !busy,
    // cannot wake between the pop and the write.
    busy = true;
    lock.unlock();
    // Kept on disk first, so that a record never lives in memory only.
    std::string spoolError;
    // Spooled only once: a record read back from the spool folder, or retried after spooling,
    // already has its path. With no spool folder, nothing is kept on disk.
    if (job.pending.spoolPath.empty() && !job.spoolFolder.empty()) {
      SpoolResult spooled = SpoolRunRecord(job.pending.record, job.spoolFolder);
      job.pending.spoolPath = std::move(spooled.path);
      spoolError = std::move(spooled.error);
    }
    RecordFilesResult result = WriteRunRecordFiles(job.pending.record, job.folder);
    // The pending file is deleted only after the record's files are written. On failure its path
    // stays in the Done for Report to name.
    if (result.written && !job.pending.spoolPath.empty()) {
      unlink(job.pending.spoolPath.c_str());
      job.pending.spoolPath.clear();
    }
    lock.lock();
    busy = false;
    results.push_back(Done{std::move(job.pending), std::move(job.folder), std::move(result), std::move(spoolError)});
    idle.notify_all();
  }
}

void RunRecording::FinishWrites() {
  {
    std::unique_lock<std::mutex> lock(mutex);
    // Blocks the calling thread until the writer is idle; called from the writer thread itself it
    // would wait forever.
    idle.wait(lock, [this] { return jobs.empty() && !busy; });
  }
  Poll();
}

void RunRecording::Poll() {
  std::deque<Done> done;
  {
    std::lock_guard<std::mutex> lock(mutex);
    // Results are swapped out under the lock and reported after it is released, so Report never
    // runs while holding the writer up.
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
  // A records folder set before the history is imported here; SetRecordsFolder imports it when the
  // history came first.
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
    ShowSummary(done.pending.record, done.result.stem + ".html");
    return;
  }
  // A copy is appended, so unwritten stays in the order the writer finished the records.
  unwritten.push_back(done.pending);
  if (window == nullptr) return;
  // The run's data is kept: the record is written at the next run's end, or
  // with "Write Record Again", once the folder has room.
  window->AppendDeviceLog(
      "Run record not written to %s: %s. None of its files were kept. Free some space there (or make the folder "
      "writable), then press \"Write Record Again\" on the Port Status page; otherwise it is written at the end of "
      "the next run.\r\n",
      done.folder.c_str(), done.result.error.c_str());
  // A spooled record names its pending file. One with a spool error says it is in memory only.
  // With neither, nothing more is said.
  if (!done.pending.spoolPath.empty()) {
    window->AppendDeviceLog("The run record is kept in %s until then, and written at the next start if not before.\r\n",
                            done.pending.spoolPath.c_str());
  } else if (!done.spoolError.empty()) {
    window->AppendDeviceLog(
        "The run record could not be kept on disk either (%s): it is lost if the program is "
        "closed before it is written.\r\n",
        done.spoolError.c_str());
  }
  ShowSummary(done.pending.record, {});
}

void RunRecording::ShowSummary(const RunRecord& r, const std::string& page) {
  mainWindow* window = port.Window();
  if (window == nullptr) return;
  // Example: 10 passed, 2 failed, 4 with no card, and none stopped or unfinished gives "Passed: 10
  // Failed: 2  No card: 4" after the end text. Stopped and Not finished appear only when above
  // zero.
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
