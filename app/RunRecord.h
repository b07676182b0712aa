// The record of one duplication run: the box, the settings in force, the data
// source, the times and amount, how the run ended, and one row for every card
// port the port grid shows, with the texts of the card information dialog.
#pragma once

#include <bitset>
#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "link/Records.h"

namespace nerivo {

// How a run ended.
enum class RunEnd {
  Done,            // the box reached state 8
  Error,           // the box left the run in an error (or any other) state
  Stopped,         // the operator pressed Stop while the run went on
  ConnectionLost,  // the box was lost or disconnected in the middle of the run
  Closed,          // the operator closed the program while the run went on
};
// "done", "error", "stopped", "connection-lost", "not-finished": the key
// other programs read.
const char* RunEndKey(RunEnd end);
// "Done", "Ended with an error", "Stopped by the operator", "Cut short by a
// lost connection", "Not finished: the program was closed during the run".
const char* RunEndText(RunEnd end);

// What became of the card in one port.
enum class CardResult {
  Passed,       // COMPLETE
  Failed,       // any error state, a card pulled out in the run included
  NoCard,       // nothing in the port (NONE, UNDEFINED)
  NotFinished,  // a card that neither completed nor failed (a lost connection, a card left out of the run)
  Stopped,      // in error only because the operator stopped the run
};
CardResult CardResultOf(int cardState);
// "passed", "failed", "no card", "not finished", "stopped".
const char* CardResultText(CardResult result);

// A system state code as words: "Ready", "Duplicating", "Done", "Ready with error", ...
std::string SystemStateName(int code);

// One card port; the texts are those of the card information dialog
// ("--" for a port without a card), made valid UTF-8.
struct CardRecord {
  int module = 0;
  int port = 0;
  int state = 0;
  std::string stateName;
  CardResult result = CardResult::NoCard;
  std::string productName;
  std::string manufacturerId;
  std::string revision;
  std::string cardSerial;
  std::string manufacturingDate;
  std::string specVersion;
  std::string capacity;
  int64_t capacitySectors = 0;  // 0 without a card
};

struct ModuleRecord {
  int module = 0;
  std::string name;      // "Master Module", "Slave Module 3"
  std::string firmware;  // the information page's text: "2.14.m", "Repeater", "---"
  int error = 0;
};

// The duplication settings, decoded.
struct SettingsRecord {
  int mode = 0;  // duplicate + 2 x verify
  std::string modeText;
  int dataSource = 0;
  std::string dataSourceText;
  std::string pattern;  // "0xA55A"
  bool microSdMode = false;
  int masterSizeRule = 0;
  std::string masterSizeRuleText;
  int slaveSizeRule = 0;
  std::string slaveSizeRuleText;
  bool customSize = false;
  int customUnit = 0;
  std::string customUnitText;
  int32_t customSizeValue = 0;
  int32_t customOffsetValue = 0;
  int64_t customSizeSectors = 0;
  int64_t customOffsetSectors = 0;
  bool mediaTest = false;
  int32_t mediaTestThousandths = 0;
  std::string mediaTestShare;  // "0.100 %"
  bool recovery = false;       // both counts non-zero
  int32_t recoveryAttempts = 0;
  int32_t allowedRecoveries = 0;
};

// The data source as the application knew it when the run started.
struct SourceFacts {
  std::string imagePath;
  int64_t imageBytes = -1;   // the image's own (uncompressed) bytes sent; -1: not known
  std::string imageSha256;   // of the bytes sent in the copy pass; 64 hex digits, empty when not known
  int64_t fileBytes = -1;    // the file's size on disk (compressed for a compressed image); -1: not known
  bool fileChanged = false;  // the file changed after it was checked or during the run
  std::string imageNote;     // what else the operator should know of the image's bytes, or empty
};

struct SourceRecord {
  int kind = 0;  // 0 master card, 1 image file, 2 pattern
  std::string text;
  std::optional<CardRecord> masterCard;  // master card source
  SourceFacts image;                     // image file source
  std::string pattern;                   // pattern source
};

// What the application saw of the run (RunTracker).
struct RunFacts {
  std::time_t start = 0;
  std::time_t end = 0;
  int64_t elapsedSeconds = -1;  // as the box last reported it; -1 when it never did
  int32_t doneSectors = 0;
  int32_t totalSectors = 0;
  double speedSumMBps = 0.0;  // of the samples in which data moved
  int speedSamples = 0;
  int finalState = 0;
  RunEnd ended = RunEnd::Done;
  // When the operator pressed Stop: which card ports had failed by then.
  // A card the box fails after that was stopped, not failed.
  bool stopSeen = false;
  std::bitset<kModuleCount * kPortsPerModule> failedAtStop;

  double AverageSpeedMBps() const { return speedSamples == 0 ? 0.0 : speedSumMBps / speedSamples; }
};

struct RunRecord {
  // The box.
  std::string model;
  std::string serialNumber;  // 12 hex digits
  std::string motherboardFirmware;
  int32_t duplicationCount = 0;
  std::vector<ModuleRecord> modules;

  SettingsRecord settings;
  SourceRecord source;

  std::time_t start = 0;
  std::time_t end = 0;
  int64_t elapsedSeconds = 0;
  int32_t doneSectors = 0;
  int32_t totalSectors = 0;
  double averageSpeedMBps = 0.0;
  int finalState = 0;
  std::string finalStateName;
  RunEnd ended = RunEnd::Done;

  // Every port of every module that shows card ports, module by module.
  std::vector<CardRecord> ports;

  int Count(CardResult result) const;
};

// The record of a run from the link's system state at its end, the settings
// the box held for the run (never the program's edited copy in `final`),
// what the application tracked, and the data source it knew.
RunRecord BuildRunRecord(const SystemState& final, const DuplicationSettings& boxSettings, const RunFacts& facts,
                         const SourceFacts& source = {});

// Which card ports are in an error state now, by module * 6 + port.
std::bitset<kModuleCount * kPortsPerModule> FailedCards(const SystemState& sys);

// One card port as a record row.
CardRecord BuildCardRecord(const SystemState& sys, int module, int port);

// The text itself when it is valid UTF-8, else each byte read as Latin-1.
std::string Utf8Text(const std::string& text);

}  // namespace nerivo
