// The duplication settings between the settings page and the box: the
// program's edited copy (the link's Sys().settings, changed through
// EditSettings, which Save sends), the copy the box holds (its last record,
// or the last one it confirmed saved), Save and Read, and the question a
// Start with unsaved edits asks.
#pragma once

#include <cstdio>
#include <functional>
#include <optional>

#include "app/OperatorPort.h"
#include "link/DuplicatorLink.h"
#include "ui/ClickInfo.h"

namespace nerivo {

class SettingsExchange {
 public:
  // `link` gives the link of the moment (none between two program runs).
  SettingsExchange(OperatorPort& port, std::function<DuplicatorLink*()> link);

  // A new connection: nothing is known of the box's settings, nothing waits.
  void Reset();

  void OnSaveClick();
  void OnReadClick();
  // MSG_SETTINGS_SAVED: the box holds what was sent.
  void OnSaved();
  // MSG_SETTINGS: the box's record, already copied into the link's settings.
  void OnSettings(const LinkMessage& message);
  // A full system state: its settings are the box's.
  void OnSystemState();
  // A command the box did not take. For a Save or Read no answer comes: a
  // start that waited for the save is not made, and the buttons come back.
  void OnCommandFailed(uint8_t code);
  // A click of the settings page, applied to the program's copy; false for
  // a click of another kind.
  bool OnClick(const ClickInfo& click);

  // The settings the box holds; null before the box has said.
  const DuplicationSettings* BoxSettings() const { return box ? &*box : nullptr; }
  // The page holds edits the box does not have.
  bool Unsaved() const;

  // The operator's Start with the box ready. True: start now. With unsaved
  // edits it asks first and returns false; `start` then runs when the
  // operator chooses to start (after the box confirmed the save, for "Save
  // and Start").
  bool StartNowOrAsk(std::function<void()> start);

 private:
  void ShowUnsaved();
  void Debug(const char* format, ...) __attribute__((format(printf, 2, 3)));

  OperatorPort& port;
  std::function<DuplicatorLink*()> link;
  bool readPending = false;
  std::optional<DuplicationSettings> box;
  // What the last Save sent, until the box confirms it.
  std::optional<DuplicationSettings> sending;
  std::function<void()> startAfterSave;
};

}  // namespace nerivo
