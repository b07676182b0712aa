#include "app/history/HistoryWriter.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "app/RunRecordFiles.h"
#include "app/UserFolders.h"
#include "app/history/RecordJson.h"

namespace nerivo::history {

namespace {

using Json = nlohmann::json;

// Records read and stored together in one transaction during an import.
constexpr std::size_t kImportBatch = 200;

std::string SafeName(std::string text) {
  for (char& c : text) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_') c = '_';
  }
  return text;
}

std::string UpgradeJson(const UpgradeRecord& u) {
  return Json{{"record", "firmware upgrade"},
              {"when", static_cast<int64_t>(u.when)},
              {"boxSerial", u.boxSerial},
              {"model", u.model},
              {"module", u.module},
              {"fileName", u.fileName},
              {"fileBytes", u.fileBytes},
              {"sha256", u.sha256},
              {"result", u.result}}
      .dump(2, ' ', false, Json::error_handler_t::replace);
}

std::optional<UpgradeRecord> UpgradeFromJson(const std::string& text, std::string& error) {
  try {
    const Json j = Json::parse(text);
    if (j.at("record") != "firmware upgrade") throw std::runtime_error("not a firmware upgrade");
    UpgradeRecord u;
    u.when = static_cast<std::time_t>(j.at("when").get<int64_t>());
    j.at("boxSerial").get_to(u.boxSerial);
    j.at("model").get_to(u.model);
    j.at("module").get_to(u.module);
    j.at("fileName").get_to(u.fileName);
    j.at("fileBytes").get_to(u.fileBytes);
    j.at("sha256").get_to(u.sha256);
    j.at("result").get_to(u.result);
    return u;
  } catch (const std::exception& e) {
    error = e.what();
    return std::nullopt;
  }
}

bool ReadWhole(const std::string& path, std::string& text, std::string& error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    error = std::strerror(errno);
    return false;
  }
  std::ostringstream out;
  out << in.rdbuf();
  if (in.bad()) {
    error = "read error";
    return false;
  }
  text = out.str();
  return true;
}

// The names in `folder` that end with `extension`, sorted; empty when the
// folder cannot be read (`error` says why, unless it is simply missing).
std::vector<std::string> FilesIn(const std::string& folder, const std::string& extension, std::string& error) {
  std::vector<std::string> names;
  DIR* dir = opendir(folder.c_str());
  if (dir == nullptr) {
    if (errno != ENOENT) error = std::strerror(errno);
    return names;
  }
  while (const dirent* entry = readdir(dir)) {
    const std::string name = entry->d_name;
    if (name.size() > extension.size() &&
        name.compare(name.size() - extension.size(), extension.size(), extension) == 0 && name[0] != '.') {
      names.push_back(name);
    }
  }
  closedir(dir);
  std::sort(names.begin(), names.end());
  return names;
}

std::string Plural(std::size_t n, const char* one, const char* many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

}  // namespace

HistoryWriter::HistoryWriter(WriterSettings settings) : settings(std::move(settings)) {
  thread = std::thread([this] { Loop(); });
}

HistoryWriter::~HistoryWriter() {
  {
    std::lock_guard<std::mutex> lock(mutex);
    stopping = true;
  }
  wake.notify_all();
  thread.join();
}

std::string HistoryWriter::Where() const {
  return IsPostgresLocation(settings.location) ? MaskPassword(settings.location) : settings.location;
}

void HistoryWriter::StoreRun(RunRecord record) {
  {
    std::lock_guard<std::mutex> lock(mutex);
    jobs.emplace_back(std::move(record));
  }
  wake.notify_all();
}

void HistoryWriter::StoreUpgrade(UpgradeRecord upgrade) {
  {
    std::lock_guard<std::mutex> lock(mutex);
    jobs.emplace_back(std::move(upgrade));
  }
  wake.notify_all();
}

void HistoryWriter::ImportFolder(std::string folder) {
  {
    std::lock_guard<std::mutex> lock(mutex);
    jobs.emplace_back(Import{std::move(folder)});
  }
  wake.notify_all();
}

std::vector<std::string> HistoryWriter::TakeLines() {
  std::lock_guard<std::mutex> lock(mutex);
  std::vector<std::string> taken;
  taken.swap(lines);
  return taken;
}

void HistoryWriter::Finish() {
  std::unique_lock<std::mutex> lock(mutex);
  idle.wait(lock, [this] { return jobs.empty() && !busy; });
}

void HistoryWriter::Tell(std::string line) {
  std::lock_guard<std::mutex> lock(mutex);
  lines.push_back(std::move(line));
}

void HistoryWriter::Loop() {
  if (Open()) StorePending();
  std::unique_lock<std::mutex> lock(mutex);
  busy = false;
  idle.notify_all();
  for (;;) {
    wake.wait(lock, [this] { return stopping || !jobs.empty(); });
    if (jobs.empty()) return;
    Job job = std::move(jobs.front());
    jobs.pop_front();
    busy = true;
    lock.unlock();
    Do(job);
    lock.lock();
    busy = false;
    idle.notify_all();
  }
}

bool HistoryWriter::Open() {
  if (store) return true;
  OpenOutcome opened = IsPostgresLocation(settings.location) ? OpenPostgresHistory(settings.location)
                                                             : OpenSqliteHistory(settings.location, settings.sqlite);
  if (!opened.store) {
    // Told once, until it opens again.
    if (opened.error != openError) Tell(opened.error + ".");
    openError = opened.error;
    return false;
  }
  if (!openError.empty()) Tell("Run history " + opened.store->Where() + " can be written again.");
  openError.clear();
  store = std::move(opened.store);
  return true;
}

void HistoryWriter::Do(Job& job) {
  if (auto* record = std::get_if<RunRecord>(&job)) {
    StoreRunNow(*record);
  } else if (auto* upgrade = std::get_if<UpgradeRecord>(&job)) {
    StoreUpgradeNow(*upgrade);
  } else {
    ImportNow(std::get<Import>(job).folder);
  }
  // Runs may have been stored: whoever shows the history looks again.
  if (!std::holds_alternative<UpgradeRecord>(job) && settings.onRunsStored) settings.onRunsStored();
}

void HistoryWriter::StoreRunNow(const RunRecord& record) {
  const std::string name = "run_" + SafeName(RunKey(record)) + ".json";
  if (!Open()) {
    KeepPending(name, RunRecordJson(record), openError);
    return;
  }
  const StoreOutcome outcome = store->StoreRun(record);
  if (!outcome.ok()) {
    KeepPending(name, RunRecordJson(record), outcome.error);
    return;
  }
  if (pendingWaits) StorePending();
}

void HistoryWriter::StoreUpgradeNow(const UpgradeRecord& upgrade) {
  const std::string name = "upgrade_" + std::to_string(static_cast<int64_t>(upgrade.when)) + "_" +
                           SafeName(upgrade.boxSerial) + "_" + std::to_string(upgrade.module) + ".json";
  if (!Open()) {
    KeepPending(name, UpgradeJson(upgrade), openError);
    return;
  }
  const StoreOutcome outcome = store->StoreUpgrade(upgrade);
  if (!outcome.ok()) {
    KeepPending(name, UpgradeJson(upgrade), outcome.error);
    return;
  }
  if (pendingWaits) StorePending();
}

void HistoryWriter::KeepPending(const std::string& name, const std::string& text, const std::string& problem) {
  std::string error;
  if (settings.pendingFolder.empty()) {
    error = "no folder to keep it in";
  } else {
    mkdir(settings.pendingFolder.c_str(), 0700);
    error = WriteFileWhole(settings.pendingFolder + "/" + name, text);
  }
  if (error.empty()) {
    pendingWaits = true;
    Tell(problem + ". Not stored in the history yet: kept in " + settings.pendingFolder +
         " and stored once the history can be written, at the next start at the latest.");
  } else {
    Tell(problem + ". Not stored in the history, and it could not be kept for later either (" + error +
         "); the run's record files still hold it.");
  }
}

void HistoryWriter::StorePending() {
  pendingWaits = false;
  if (settings.pendingFolder.empty() || !store) return;
  std::string error;
  const std::vector<std::string> names = FilesIn(settings.pendingFolder, ".json", error);
  if (!error.empty()) {
    Tell("Run history: the folder of runs waiting to be stored, " + settings.pendingFolder + ", cannot be read (" +
         error + ").");
    pendingWaits = true;
    return;
  }
  std::size_t stored = 0;
  for (const std::string& name : names) {
    const std::string path = settings.pendingFolder + "/" + name;
    std::string text;
    std::string problem;
    if (!ReadWhole(path, text, problem)) {
      Tell("Run history: " + path + " cannot be read (" + problem + "); it stays where it is.");
      continue;
    }
    StoreOutcome outcome;
    if (name.rfind("upgrade_", 0) == 0) {
      const auto upgrade = UpgradeFromJson(text, problem);
      if (upgrade) outcome = store->StoreUpgrade(*upgrade);
    } else {
      const auto record = RunRecordFromJson(text, problem);
      if (record) outcome = store->StoreRun(*record);
    }
    if (!problem.empty()) {
      // Set aside, so that it is not read at every start.
      std::rename(path.c_str(), (path + ".bad").c_str());
      Tell("Run history: " + path + " is damaged (" + problem + "); moved aside to " + path + ".bad.");
      continue;
    }
    if (!outcome.ok()) {
      pendingWaits = true;
      Tell(outcome.error + ". " + Plural(names.size() - stored, "record waits", "records wait") + " in " +
           settings.pendingFolder + " for the next try.");
      break;
    }
    unlink(path.c_str());
    ++stored;
  }
  if (stored > 0) {
    Tell("Run history: " + Plural(stored, "record", "records") + " kept from before stored in " + store->Where() + ".");
  }
}

void HistoryWriter::ImportNow(const std::string& folder) {
  if (folder.empty() || !Open()) return;
  std::string error;
  if (store->FolderImported(folder, error) || !error.empty()) {
    if (!error.empty()) Tell(error + ". The records of " + folder + " are imported at the next start.");
    return;
  }
  const std::vector<std::string> names = FilesIn(folder, ".json", error);
  if (!error.empty()) {
    Tell("Run history: the records folder " + folder + " cannot be read (" + error + "); nothing imported.");
    return;
  }
  std::size_t imported = 0;
  std::size_t skipped = 0;
  std::vector<RunRecord> batch;
  auto flush = [&]() {
    if (batch.empty()) return true;
    int stored = 0;
    const StoreOutcome outcome = store->StoreRuns(batch, stored);
    batch.clear();
    if (!outcome.ok()) {
      Tell(outcome.error + ". The import of " + folder + " is taken up again at the next start.");
      return false;
    }
    imported += static_cast<std::size_t>(stored);
    return true;
  };
  for (const std::string& name : names) {
    std::string text;
    std::string problem;
    const std::string path = folder + "/" + name;
    std::optional<RunRecord> record;
    if (ReadWhole(path, text, problem)) record = RunRecordFromJson(text, problem);
    if (!record) {
      ++skipped;
      Tell("Run history: " + path + " not imported: " + problem + ".");
      continue;
    }
    batch.push_back(std::move(*record));
    if (batch.size() >= kImportBatch) {
      if (!flush()) return;
      // The program closes: the rest is imported at the next start (what
      // went in already is not stored twice).
      std::lock_guard<std::mutex> lock(mutex);
      if (stopping) return;
    }
  }
  if (!flush()) return;
  const StoreOutcome marked = store->MarkFolderImported(folder);
  if (!marked.ok()) {
    Tell(marked.error + ". The import of " + folder + " is taken up again at the next start.");
    return;
  }
  if (imported > 0 || skipped > 0) {
    Tell("Run history: " + Plural(imported, "run record", "run records") + " imported from " + folder +
         (skipped > 0 ? ", " + Plural(skipped, "file", "files") + " left out" : std::string()) + ".");
  }
}

std::string HistoryLocation(const std::string& commandLine, const std::string& configFolder, std::string& problem) {
  if (!commandLine.empty()) return commandLine;
  if (!configFolder.empty()) {
    const std::string path = configFolder + "/history.conf";
    std::ifstream in(path);
    std::string line;
    std::string location;
    int number = 0;
    while (in && std::getline(in, line)) {
      ++number;
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (line.empty() || line[0] == '#') continue;
      if (line.rfind("history-db=", 0) == 0 && line.size() > 11) {
        location = line.substr(11);
      } else {
        problem = "History settings file " + path + " does not parse at line " + std::to_string(number) +
                  "; the history stays in " + DefaultHistoryPath();
        return DefaultHistoryPath();
      }
    }
    if (!location.empty()) return location;
  }
  return DefaultHistoryPath();
}

std::string DefaultPendingFolder() {
  const std::string data = XdgFolder("XDG_DATA_HOME", ".local/share");
  return data.empty() ? std::string() : data + "/nerivo-manager/history-pending";
}

}  // namespace nerivo::history
