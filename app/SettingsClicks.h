// The settings-field clicks: each changes one field of the host's copy of
// the duplication settings, which goes to the box on the next save.
#pragma once

#include <string>

#include "link/Records.h"
#include "ui/ClickInfo.h"

namespace nerivo {

enum class SettingsClickResult {
  NotASettingsClick,  // another code: the caller dispatches it
  Applied,
  TooShort,  // fewer bytes than the code's record: nothing changed
};

// Applies a settings-field click to `settings`. `log` receives the debug
// lines the click writes (each ending in "\r\n").
SettingsClickResult ApplySettingsClick(DuplicationSettings& settings, const ClickInfo& click, std::string& log);

// The number of bytes of a record of `code`, code byte included; 0 for an
// unknown code.
std::size_t ClickRecordSize(uint8_t code);

}  // namespace nerivo
