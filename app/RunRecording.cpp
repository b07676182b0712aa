// Run records and the device log on disk: the run tracker is fed the box's
// process statuses, the operator's Start/Stop and the end of the connection;
// a run that ends leaves its record in the records folder, and every line of
// the device log view also goes to the day's file.

#include <ctime>

#include "app/NerivoManager.h"
#include "app/RunRecordFiles.h"

void NerivoManager::SetRecordsFolder(const std::string& folder) {
  recordsFolder = folder;
  lastRunRecord.clear();
  if (window) window->ShowRecordsFolder(folder);
}

void NerivoManager::SetDeviceLogFolder(const std::string& folder) {
  const std::string error = deviceLogFile.Open(folder);
  if (!window) return;
  if (!error.empty()) Debug("%s\r\n", error.c_str());
  window->onDeviceLogLine = nullptr;
  if (folder.empty()) return;
  // What the view shows already (the lines of start-up) goes first.
  KeepDeviceLogLine(window->DeviceLogView()->GetValue().utf8_string());
  window->onDeviceLogLine = [this](const std::string& line) { KeepDeviceLogLine(line); };
}

void NerivoManager::KeepDeviceLogLine(const std::string& line) {
  if (line.empty()) return;
  const std::string error = deviceLogFile.Append(line);
  if (!error.empty() && window) window->AppendDebugLog("%s\r\n", error.c_str());
}

void NerivoManager::TrackRunStatus(const nerivo::ProcessStatus& status) {
  const nerivo::RunTracker::Step step = runTracker.OnProcessStatus(status, std::time(nullptr));
  if (step == nerivo::RunTracker::Step::Started) {
    runSource = {};
    if (link->sys.settings.dataSource == 1 && imageFeed) imageFeed->OnRunStarted();
  }
  if (step == nerivo::RunTracker::Step::Ended) {
    WriteRunRecord();
    AnnounceRunEnd();
  }
}

void NerivoManager::TrackRunConnectionLoss() {
  if (runTracker.OnConnectionLost(std::time(nullptr)) == nerivo::RunTracker::Step::Ended) {
    WriteRunRecord();
    AnnounceRunEnd();
  }
}

void NerivoManager::WriteRunRecord() {
  if (recordsFolder.empty() || !link) return;
  if (link->sys.settings.dataSource == 1 && imageFeed) {
    runSource = imageFeed->RecordFacts();
    imageFeed->OnRunEnded();
  }
  const nerivo::RunRecord record = nerivo::BuildRunRecord(link->sys, link->sys.settings, runTracker.Facts(), runSource);
  const nerivo::RecordFilesResult result = nerivo::WriteRunRecordFiles(record, recordsFolder);
  if (!window) return;
  if (result.written) {
    lastRunRecord = result.stem;
    window->AppendDeviceLog("Run record written: %s.json, .csv, .html\r\n", result.stem.c_str());
  } else {
    // The run is over and stays as the box left it: only the light and one line tell.
    Debug("Run record not written: %s\r\n", result.error.c_str());
    window->SetErrorLed(true);
  }
}
