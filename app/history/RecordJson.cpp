/*
 * Turns the history's settings, module list and card records into compact JSON texts and reads
 * them back, and reads whole run record files. Each writer builds a nlohmann::json object with
 * fixed member names and hands it to Dump; each reader goes through Parse, which turns any
 * exception thrown while parsing or reading a member into an empty result plus that exception's
 * message. The member names used by the object builders and by the matching readers must stay the
 * same, because texts stored earlier are read back with them.
 */
#include "app/history/RecordJson.h"

#include <nlohmann/json.hpp>

namespace nerivo::history {

namespace {

using Json = nlohmann::json;

// The card's result is written as its CardResultText, which CardOf turns back through
// CardResultFromText; every other member is written as it is.
Json CardObject(const CardRecord& c) {
  return Json{{"module", c.module},
              {"port", c.port},
              {"result", CardResultText(c.result)},
              {"state", c.state},
              {"stateName", c.stateName},
              {"capacity", c.capacity},
              {"capacitySectors", c.capacitySectors},
              {"manufacturerId", c.manufacturerId},
              {"productName", c.productName},
              {"revision", c.revision},
              {"cardSerial", c.cardSerial},
              {"manufacturingDate", c.manufacturingDate},
              {"specVersion", c.specVersion}};
}

// `result` may be missing (a master card is read, not written): it then
// follows from the state.
CardRecord CardOf(const Json& j) {
  CardRecord c;
  // Every member but result is required: at() throws for a missing member and get_to throws when
  // the stored value's type does not convert, and Parse reports either one as the reason.
  j.at("module").get_to(c.module);
  j.at("port").get_to(c.port);
  j.at("state").get_to(c.state);
  j.at("stateName").get_to(c.stateName);
  j.at("capacity").get_to(c.capacity);
  j.at("capacitySectors").get_to(c.capacitySectors);
  j.at("manufacturerId").get_to(c.manufacturerId);
  j.at("productName").get_to(c.productName);
  j.at("revision").get_to(c.revision);
  j.at("cardSerial").get_to(c.cardSerial);
  j.at("manufacturingDate").get_to(c.manufacturingDate);
  j.at("specVersion").get_to(c.specVersion);
  if (j.contains("result")) {
    const auto result = CardResultFromText(j.at("result").get<std::string>());
    // A result text that matches no CardResult value is refused rather than guessed, so one
    // misspelled result makes the whole card unreadable, and with it any run record that holds the
    // card.
    if (!result) throw std::runtime_error("unknown card result \"" + j.at("result").get<std::string>() + "\"");
    c.result = *result;
  } else {
    c.result = CardResultOf(c.state);
  }
  return c;
}

Json SettingsObject(const SettingsRecord& s) {
  return Json{{"mode", s.mode},
              {"modeText", s.modeText},
              {"dataSource", s.dataSource},
              {"dataSourceText", s.dataSourceText},
              {"pattern", s.pattern},
              {"microSdMode", s.microSdMode},
              {"masterSizeRule", s.masterSizeRule},
              {"masterSizeRuleText", s.masterSizeRuleText},
              {"slaveSizeRule", s.slaveSizeRule},
              {"slaveSizeRuleText", s.slaveSizeRuleText},
              {"customSize", s.customSize},
              {"customUnit", s.customUnit},
              {"customUnitText", s.customUnitText},
              {"customSizeValue", s.customSizeValue},
              {"customOffsetValue", s.customOffsetValue},
              {"customSizeSectors", s.customSizeSectors},
              {"customOffsetSectors", s.customOffsetSectors},
              {"mediaTest", s.mediaTest},
              {"mediaTestThousandths", s.mediaTestThousandths},
              {"mediaTestShare", s.mediaTestShare},
              {"recovery", s.recovery},
              {"recoveryAttempts", s.recoveryAttempts},
              {"allowedRecoveries", s.allowedRecoveries}};
}

// Reads back exactly the members SettingsObject writes; each one is required, and the order of
// members in the text does not matter.
SettingsRecord SettingsOf(const Json& j) {
  SettingsRecord s;
  j.at("mode").get_to(s.mode);
  j.at("modeText").get_to(s.modeText);
  j.at("dataSource").get_to(s.dataSource);
  j.at("dataSourceText").get_to(s.dataSourceText);
  j.at("pattern").get_to(s.pattern);
  j.at("microSdMode").get_to(s.microSdMode);
  j.at("masterSizeRule").get_to(s.masterSizeRule);
  j.at("masterSizeRuleText").get_to(s.masterSizeRuleText);
  j.at("slaveSizeRule").get_to(s.slaveSizeRule);
  j.at("slaveSizeRuleText").get_to(s.slaveSizeRuleText);
  j.at("customSize").get_to(s.customSize);
  j.at("customUnit").get_to(s.customUnit);
  j.at("customUnitText").get_to(s.customUnitText);
  j.at("customSizeValue").get_to(s.customSizeValue);
  j.at("customOffsetValue").get_to(s.customOffsetValue);
  j.at("customSizeSectors").get_to(s.customSizeSectors);
  j.at("customOffsetSectors").get_to(s.customOffsetSectors);
  j.at("mediaTest").get_to(s.mediaTest);
  j.at("mediaTestThousandths").get_to(s.mediaTestThousandths);
  j.at("mediaTestShare").get_to(s.mediaTestShare);
  j.at("recovery").get_to(s.recovery);
  j.at("recoveryAttempts").get_to(s.recoveryAttempts);
  j.at("allowedRecoveries").get_to(s.allowedRecoveries);
  return s;
}

Json ModulesArray(const std::vector<ModuleRecord>& modules) {
  // Starts as an explicit empty array so that an empty module list is written as [] rather than
  // null.
  Json a = Json::array();
  for (const ModuleRecord& m : modules) {
    a.push_back(Json{{"module", m.module}, {"name", m.name}, {"firmware", m.firmware}, {"error", m.error}});
  }
  return a;
}

// Reads the elements in order; an empty array gives an empty list, and an element lacking any of
// its four members makes the whole read fail.
std::vector<ModuleRecord> ModulesOf(const Json& a) {
  std::vector<ModuleRecord> modules;
  for (const Json& j : a) {
    ModuleRecord m;
    j.at("module").get_to(m.module);
    j.at("name").get_to(m.name);
    j.at("firmware").get_to(m.firmware);
    j.at("error").get_to(m.error);
    modules.push_back(std::move(m));
  }
  return modules;
}

// Compact output with no indentation or line breaks, and non-ASCII kept as UTF-8; invalid UTF-8
// inside a string is replaced with the replacement character instead of throwing, so writing a
// record cannot fail on a bad name.
std::string Dump(const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); }

// Runs `read` on the parsed text; a text that does not parse, or lacks a
// member or has one of the wrong type, gives nothing and the reason.
template <typename T, typename Read>
std::optional<T> Parse(const std::string& text, std::string& error, Read read) {
  try {
    // nlohmann's parse, out_of_range and type errors all derive from std::exception, as do the
    // runtime_error checks the readers throw, so every one of them lands in the catch below.
    return read(Json::parse(text));
  } catch (const std::exception& e) {
    error = e.what();
    return std::nullopt;
  }
}

}  // namespace

std::optional<RunEnd> RunEndFromKey(const std::string& key) {
  // Compares the key with RunEndKey of each listed value in turn; only these five values can be
  // returned, and the comparison is exact.
  for (RunEnd end : {RunEnd::Done, RunEnd::Error, RunEnd::Stopped, RunEnd::ConnectionLost, RunEnd::Closed}) {
    if (key == RunEndKey(end)) return end;
  }
  return std::nullopt;
}

std::optional<CardResult> CardResultFromText(const std::string& text) {
  // Matches the text the same way as RunEndFromKey, over the five CardResult values listed; a
  // difference in case or spacing gives nothing.
  for (CardResult r :
       {CardResult::Passed, CardResult::Failed, CardResult::NoCard, CardResult::NotFinished, CardResult::Stopped}) {
    if (text == CardResultText(r)) return r;
  }
  return std::nullopt;
}

std::string SettingsJson(const SettingsRecord& settings) { return Dump(SettingsObject(settings)); }
std::string ModulesJson(const std::vector<ModuleRecord>& modules) { return Dump(ModulesArray(modules)); }
std::string CardJson(const CardRecord& card) { return Dump(CardObject(card)); }

std::optional<SettingsRecord> SettingsFromJson(const std::string& text, std::string& error) {
  return Parse<SettingsRecord>(text, error, SettingsOf);
}

std::optional<std::vector<ModuleRecord>> ModulesFromJson(const std::string& text, std::string& error) {
  return Parse<std::vector<ModuleRecord>>(text, error, ModulesOf);
}

std::optional<CardRecord> CardFromJson(const std::string& text, std::string& error) {
  return Parse<CardRecord>(text, error, CardOf);
}

std::optional<RunRecord> RunRecordFromJson(const std::string& text, std::string& error) {
  return Parse<RunRecord>(text, error, [](const Json& j) {
    // Both checks come before any other member is read, so a JSON file of another kind or record
    // version is refused with that reason rather than with a missing member; for example
    // "recordVersion": 2 gives "record version 2".
    if (j.at("record") != "duplication run") throw std::runtime_error("not a duplication run record");
    if (j.at("recordVersion") != 1) throw std::runtime_error("record version " + j.at("recordVersion").dump());
    RunRecord r;
    const auto ended = RunEndFromKey(j.at("ended").get<std::string>());
    if (!ended) throw std::runtime_error("unknown end \"" + j.at("ended").get<std::string>() + "\"");
    r.ended = *ended;
    // Times are stored as whole Unix seconds under startUnix and endUnix, read as 64-bit integers
    // and cast to time_t.
    r.start = static_cast<std::time_t>(j.at("startUnix").get<int64_t>());
    r.end = static_cast<std::time_t>(j.at("endUnix").get<int64_t>());
    j.at("elapsedSeconds").get_to(r.elapsedSeconds);
    j.at("doneSectors").get_to(r.doneSectors);
    j.at("totalSectors").get_to(r.totalSectors);
    j.at("averageSpeedMBps").get_to(r.averageSpeedMBps);
    j.at("finalState").get_to(r.finalState);
    j.at("finalStateName").get_to(r.finalStateName);
    // The box's facts and its module list sit in a nested "box" object, not at the top level.
    const Json& box = j.at("box");
    box.at("model").get_to(r.model);
    box.at("serialNumber").get_to(r.serialNumber);
    box.at("motherboardFirmware").get_to(r.motherboardFirmware);
    box.at("duplicationCount").get_to(r.duplicationCount);
    r.modules = ModulesOf(box.at("modules"));
    r.settings = SettingsOf(j.at("settings"));
    const Json& source = j.at("dataSource");
    source.at("kind").get_to(r.source.kind);
    source.at("text").get_to(r.source.text);
    // The master card is optional; like each port, it may lack its result, which CardOf then
    // derives from the state.
    if (source.contains("masterCard")) r.source.masterCard = CardOf(source.at("masterCard"));
    // Image facts are read only for kind 1 and the pattern only for kind 2; for other kinds those
    // members are not required and the record keeps its defaults. The file's imageFileBytes and
    // imageFileChanged fill fileBytes and fileChanged.
    if (r.source.kind == 1) {
      SourceFacts& image = r.source.image;
      source.at("imagePath").get_to(image.imagePath);
      source.at("imageBytes").get_to(image.imageBytes);
      source.at("imageSha256").get_to(image.imageSha256);
      source.at("imageFileBytes").get_to(image.fileBytes);
      source.at("imageFileChanged").get_to(image.fileChanged);
      source.at("imageNote").get_to(image.imageNote);
    }
    if (r.source.kind == 2) source.at("pattern").get_to(r.source.pattern);
    // Ports keep the order of the file's array.
    for (const Json& port : j.at("ports")) r.ports.push_back(CardOf(port));
    return r;
  });
}

}  // namespace nerivo::history
