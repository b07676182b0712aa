// The parts of a run record as JSON, the way the record's JSON file writes
// them, and back: the history keeps the settings, the modules and a master
// card as such texts, and imports the JSON files already in a records folder.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "app/RunRecord.h"

namespace nerivo::history {

std::string SettingsJson(const SettingsRecord& settings);
std::string ModulesJson(const std::vector<ModuleRecord>& modules);
std::string CardJson(const CardRecord& card);

// Each gives nothing and says why in `error` when the text is not what the
// writer above made.
std::optional<SettingsRecord> SettingsFromJson(const std::string& text, std::string& error);
std::optional<std::vector<ModuleRecord>> ModulesFromJson(const std::string& text, std::string& error);
std::optional<CardRecord> CardFromJson(const std::string& text, std::string& error);

// A whole run record file (RunRecordJson's text) read back.
std::optional<RunRecord> RunRecordFromJson(const std::string& text, std::string& error);

// The key's text back to the value; nothing for an unknown text.
std::optional<RunEnd> RunEndFromKey(const std::string& key);
std::optional<CardResult> CardResultFromText(const std::string& text);

}  // namespace nerivo::history
