/*
 * Turns the link's system state, the box's settings and what the application tracked into a
 * RunRecord, and supplies the words and keys for run ends, card results and system states. Card
 * texts are the card information dialog's rows taken by index, and free text from the box passes
 * through Utf8Text before it is stored. BuildRunRecord decodes the box, its modules, settings and
 * source, and copies the timing facts. It then adds one card record per port of each module past
 * the first that shows ports.
 */
#include "app/RunRecord.h"

#include <cstdio>

#include "link/OutsideText.h"
#include "ui/CardInfoRows.h"
#include "ui/ProcessText.h"

namespace nerivo {

namespace {

// Output longer than the 128-byte buffer is cut short by snprintf, which still ends it with a
// null.
template <typename... Args>
std::string Format(const char* format, Args... args) {
  char buffer[128];
  std::snprintf(buffer, sizeof buffer, format, args...);
  return buffer;
}

const char* Choice(int value, std::initializer_list<const char*> texts) {
  // A value outside the list gives null, which callers turn into "Unknown (n)".
  if (value < 0 || static_cast<std::size_t>(value) >= texts.size()) return nullptr;
  return texts.begin()[value];
}

std::string ChoiceText(int value, std::initializer_list<const char*> texts) {
  const char* text = Choice(value, texts);
  return text != nullptr ? text : Format("Unknown (%d)", value);
}

std::string SerialText(const uint8_t bytes[6]) {
  std::string text;
  // Six bytes become twelve lowercase hex digits; 0x0A then 0xFF gives "0aff".
  for (int i = 0; i < 6; ++i) text += Format("%02x", bytes[i]);
  return text;
}

// Texts with the trailing colon of the information page's labels removed.
std::string ModuleName(int module) {
  std::string name = ModuleNameText(module);
  if (!name.empty() && name.back() == ':') name.pop_back();
  return name;
}

SettingsRecord DecodeSettings(const DuplicationSettings& s) {
  SettingsRecord r;
  // With each flag 0 or 1, duplicate and verify together give 3, "Duplicate & Verify"; verify
  // alone gives 2.
  r.mode = static_cast<int32_t>(s.duplicate) + 2 * static_cast<int32_t>(s.verify);
  r.modeText = ChoiceText(r.mode, {"None", "Duplicate Only", "Verify Only", "Duplicate & Verify"});
  r.dataSource = s.dataSource;
  r.dataSourceText = ChoiceText(r.dataSource, {"Master Card", "Image File", "Hex Pattern"});
  r.pattern = Format("0x%02X%02X", s.patternHigh, s.patternLow);
  r.microSdMode = s.microSdMode == 1;
  r.masterSizeRule = s.masterSizeRule;
  r.masterSizeRuleText = ChoiceText(r.masterSizeRule, {"No Restrictions", "Master must be equal or smaller than slaves",
                                                       "Master capacity must be equal to slaves"});
  r.slaveSizeRule = s.slaveSizeRule;
  r.slaveSizeRuleText = ChoiceText(r.slaveSizeRule, {"No Restrictions", "All slave cards must have the same size"});
  r.customSize = s.customSize != 0;
  r.customUnit = s.customUnit;
  r.customUnitText = ChoiceText(r.customUnit, {"blocks", "kB", "MB", "GB"});
  r.customSizeValue = s.customSizeValue;
  r.customOffsetValue = s.customOffsetValue;
  // Computed in 64 bits, so a large value times the sectors per unit does not overflow.
  r.customSizeSectors = static_cast<int64_t>(r.customSizeValue) * CustomUnitSectors(s.customUnit);
  r.customOffsetSectors = static_cast<int64_t>(r.customOffsetValue) * CustomUnitSectors(s.customUnit);
  r.mediaTest = static_cast<int32_t>(s.mediaTest) != 0;
  r.mediaTestThousandths = s.mediaTestThousandths;
  // Thousandths shown as a percent with three decimals: 100 gives "0.100 %".
  r.mediaTestShare = Format("%0.03f %%", static_cast<uint32_t>(r.mediaTestThousandths) / 1000.0);
  r.recoveryAttempts = s.recoveryAttempts;
  r.allowedRecoveries = s.allowedRecoveries;
  r.recovery = r.recoveryAttempts != 0 && r.allowedRecoveries != 0;
  return r;
}

// Whether the port grid shows the card ports of slave module m.
bool ShowsPorts(const ModuleInfo& module) {
  // A valid module that reports firmware 0.0 gets no port grid.
  return module.valid != 0 && (static_cast<int32_t>(module.fwMajor) != 0 || static_cast<int32_t>(module.fwMinor) != 0);
}

}  // namespace

const char* RunEndKey(RunEnd end) {
  switch (end) {
    case RunEnd::Done:
      return "done";
    case RunEnd::Error:
      return "error";
    case RunEnd::Stopped:
      return "stopped";
    case RunEnd::ConnectionLost:
      return "connection-lost";
    case RunEnd::Closed:
      return "not-finished";
  }
  // Reached only for a value outside the enumeration, which reads as an error.
  return "error";
}

const char* RunEndText(RunEnd end) {
  switch (end) {
    case RunEnd::Done:
      return "Done";
    case RunEnd::Error:
      return "Ended with an error";
    case RunEnd::Stopped:
      return "Stopped by the operator";
    case RunEnd::ConnectionLost:
      return "Cut short by a lost connection";
    case RunEnd::Closed:
      return "Not finished: the program was closed during the run";
  }
  return "Ended with an error";
}

CardResult CardResultOf(int state) {
  // Order matters: COMPLETE and the two no-card states are taken first, then any other negative
  // state counts as failed and the rest as not finished.
  if (state == kCardComplete) return CardResult::Passed;
  if (state == kCardNone || state == kCardUndefined) return CardResult::NoCard;
  if (state < 0) return CardResult::Failed;
  return CardResult::NotFinished;
}

const char* CardResultText(CardResult result) {
  switch (result) {
    case CardResult::Passed:
      return "passed";
    case CardResult::Failed:
      return "failed";
    case CardResult::NoCard:
      return "no card";
    case CardResult::NotFinished:
      return "not finished";
    case CardResult::Stopped:
      return "stopped";
  }
  return "not finished";
}

std::string SystemStateName(int code) {
  // Indexed by StatePhase of the code: phases 4 and 5 both read "Duplicating", and 6 and 7 read
  // "Verifying".
  const char* name = Choice(StatePhase(code), {"Undefined", "Initialising", "No card", "Ready", "Duplicating",
                                               "Duplicating", "Verifying", "Verifying", "Done", "Firmware update"});
  if (name == nullptr) return Format("Unknown (%d)", code);
  return code < 0 ? std::string(name) + " with error" : std::string(name);
}

std::string Utf8Text(const std::string& text) {
  bool valid = true;
  // Walks the text one UTF-8 character at a time; a length of 0 from Utf8CharacterAt marks invalid
  // bytes and ends the scan.
  for (std::size_t i = 0; i < text.size() && valid;) {
    const std::size_t n = Utf8CharacterAt(text, i);
    valid = n != 0;
    i += n;
  }
  if (valid) return text;
  std::string latin;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    // Each byte is taken as a Latin-1 code point, so 0xE9 becomes the two bytes 0xC3 0xA9.
    if (byte < 0x80) {
      latin += c;
    } else {
      latin += static_cast<char>(0xC0 | (byte >> 6));
      latin += static_cast<char>(0x80 | (byte & 0x3F));
    }
  }
  return latin;
}

CardRecord BuildCardRecord(const SystemState& sys, int module, int port) {
  CardRecord r;
  r.module = module;
  r.port = port;
  const CardState* card = CardAt(sys, module, port);
  const auto rows = BuildCardInfoRows(sys, module, port);
  // Without a card state or the full set of dialog rows, the record keeps only module and port,
  // with the result NoCard.
  if (card == nullptr || !rows || rows->size() < kCardInfoRowCount) return r;
  r.state = card->state;
  // Indices follow the card information dialog's rows, 1 the state through 8 the capacity; only
  // the product name and spec version pass through Utf8Text.
  r.stateName = (*rows)[1];
  r.result = CardResultOf(card->state);
  r.productName = Utf8Text((*rows)[2]);
  r.manufacturerId = (*rows)[3];
  r.revision = (*rows)[4];
  r.cardSerial = (*rows)[5];
  r.manufacturingDate = (*rows)[6];
  r.specVersion = Utf8Text((*rows)[7]);
  r.capacity = (*rows)[8];
  // The sector count stays 0 for an empty port, whichever sign its state carries.
  if (card->state != kCardNone && card->state != -kCardNone) r.capacitySectors = static_cast<int32_t>(card->capacity);
  return r;
}

int RunRecord::Count(CardResult result) const {
  int n = 0;
  for (const CardRecord& port : ports) n += port.result == result ? 1 : 0;
  return n;
}

std::bitset<kModuleCount * kPortsPerModule> FailedCards(const SystemState& sys) {
  std::bitset<kModuleCount * kPortsPerModule> failed;
  for (int m = 0; m < kModuleCount; ++m) {
    for (int p = 0; p < kPortsPerModule; ++p) {
      // The bit index is module * kPortsPerModule + port, the layout that RunFacts::failedAtStop
      // uses.
      if (CardResultOf(CardAt(sys, m, p)->state) == CardResult::Failed) failed.set(m * kPortsPerModule + p);
    }
  }
  return failed;
}

RunRecord BuildRunRecord(const SystemState& sys, const DuplicationSettings& boxSettings, const RunFacts& facts,
                         const SourceFacts& source) {
  RunRecord r;
  r.model = Utf8Text(FieldText(sys.model));
  r.serialNumber = SerialText(sys.serialNumber);
  r.motherboardFirmware = Utf8Text(FieldText(sys.motherboardFirmware));
  r.duplicationCount = sys.duplicationCount;
  for (int m = 0; m < kModuleCount; ++m) {
    const ModuleInfo& info = sys.modules[m];
    if (info.valid == 0) continue;
    r.modules.push_back(ModuleRecord{m, ModuleName(m),
                                     ModuleVersionLine(info.fwMajor, info.fwMinor, info.fwKind, info.moduleError),
                                     info.moduleError});
  }

  r.settings = DecodeSettings(boxSettings);
  r.source.kind = r.settings.dataSource;
  r.source.text = r.settings.dataSourceText;
  if (r.source.kind == 0) r.source.masterCard = BuildCardRecord(sys, 0, 0);
  if (r.source.kind == 1) r.source.image = source;
  if (r.source.kind == 2) r.source.pattern = r.settings.pattern;

  r.start = facts.start;
  r.end = facts.end;
  // Prefers the box's own elapsed time; without it, the wall-clock span is used, or 0 when end is
  // not after start.
  r.elapsedSeconds = facts.elapsedSeconds >= 0
                         ? facts.elapsedSeconds
                         : static_cast<int64_t>(facts.end > facts.start ? facts.end - facts.start : 0);
  r.doneSectors = facts.doneSectors;
  r.totalSectors = facts.totalSectors;
  r.averageSpeedMBps = facts.AverageSpeedMBps();
  r.finalState = facts.finalState;
  r.finalStateName = SystemStateName(facts.finalState);
  r.ended = facts.ended;

  // Module 0 is skipped here; its port 0 card is recorded as the source when the source is a
  // master card.
  for (int m = 1; m < kModuleCount; ++m) {
    if (!ShowsPorts(sys.modules[m])) continue;
    for (int p = 0; p < kPortsPerModule; ++p) {
      CardRecord card = BuildCardRecord(sys, m, p);
      // A card that failed only after Stop was seen is recorded as stopped; one already failed
      // when Stop was pressed stays failed.
      if (facts.ended == RunEnd::Stopped && facts.stopSeen && card.result == CardResult::Failed &&
          !facts.failedAtStop.test(m * kPortsPerModule + p)) {
        card.result = CardResult::Stopped;
      }
      r.ports.push_back(card);
    }
  }
  return r;
}

}  // namespace nerivo
