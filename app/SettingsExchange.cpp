/*
 * Keeps the settings page in step with the box. box holds the last settings the box is known to
 * have, and Unsaved compares them byte for byte with the link's editable copy. A save copies the
 * page into sending and moves it to box only when OnSaved confirms it; a read sets readPending
 * until OnSettings arrives. A start can wait in startAfterSave for a save, and a failure of any of
 * the three settings commands drops it along with the other pending state.
 */
#include "app/SettingsExchange.h"

#include <wx/defs.h>

#include <cstdarg>
#include <cstring>
#include <string>

#include "app/SettingsClicks.h"
#include "ui/LogText.h"
#include "ui/mainWindow.h"

namespace nerivo {

SettingsExchange::SettingsExchange(OperatorPort& port, std::function<DuplicatorLink*()> link)
    : port(port), link(std::move(link)) {}

void SettingsExchange::Debug(const char* format, ...) {
  std::va_list args;
  va_start(args, format);
  const std::string text = FormatLogText(format, args);
  va_end(args);
  if (mainWindow* window = port.Window()) window->AppendDebugLog("%s", text.c_str());
}

void SettingsExchange::OnCommandFailed(uint8_t code) {
  // Failures of other commands leave this state alone.
  if (code != CMD_SAVE_SETTINGS && code != CMD_SETTINGS_DATA && code != CMD_READ_SETTINGS) return;
  readPending = false;
  sending.reset();
  startAfterSave = nullptr;
  if (mainWindow* window = port.Window()) window->EnableDeviceButtons();
}

bool SettingsExchange::OnClick(const ClickInfo& click) {
  DuplicatorLink* l = link();
  if (l == nullptr) return false;
  std::string log;
  SettingsClickResult result = SettingsClickResult::NotASettingsClick;
  l->EditSettings([&](DuplicationSettings& settings) { result = ApplySettingsClick(settings, click, log); });
  if (result == SettingsClickResult::NotASettingsClick) return false;
  if (!log.empty()) Debug("%s", log.c_str());
  ShowUnsaved();
  return true;
}

void SettingsExchange::Reset() {
  readPending = false;
  box.reset();
  sending.reset();
  startAfterSave = nullptr;
  ShowUnsaved();
}

bool SettingsExchange::Unsaved() const {
  const DuplicatorLink* l = link();
  // While the box's settings are unknown, nothing counts as unsaved.
  return l != nullptr && box && std::memcmp(&l->Sys().settings, &*box, sizeof *box) != 0;
}

void SettingsExchange::ShowUnsaved() {
  if (mainWindow* window = port.Window()) window->ShowSettingsUnsaved(Unsaved());
}

void SettingsExchange::OnSaveClick() {
  DuplicatorLink* l = link();
  mainWindow* window = port.Window();
  if (l == nullptr || window == nullptr) return;
  Debug("Saving settings to Nerivo\r\n");
  // The copy is taken before the request, so edits made while the save is under way still show as
  // unsaved afterwards.
  sending = l->Sys().settings;
  l->RequestSettingsSave();
  window->DisableDeviceButtons();
}

void SettingsExchange::OnReadClick() {
  DuplicatorLink* l = link();
  mainWindow* window = port.Window();
  if (l == nullptr || window == nullptr) return;
  readPending = true;
  startAfterSave = nullptr;
  Debug("Sending request for settings\r\n");
  l->SendCommand(CMD_READ_SETTINGS, 0, 0);
  window->DisableDeviceButtons();
}

void SettingsExchange::OnSaved() {
  // Without a copy, as after a failure reset it, box stays as it was.
  if (sending) box = *sending;
  sending.reset();
  ShowUnsaved();
  mainWindow* window = port.Window();
  if (window == nullptr) return;
  window->EnableDeviceButtons();
  if (startAfterSave) {
    // The operator asked to start once the box has the page's settings.
    const std::function<void()> start = std::move(startAfterSave);
    // Cleared before start runs; in this case no "Saved" box is shown.
    startAfterSave = nullptr;
    start();
    return;
  }
  port.Ask(OperatorBox{"Settings Saved Successfully", "Info", wxOK, {}, {}});
}

void SettingsExchange::OnSettings(const LinkMessage& message) {
  DuplicatorLink* l = link();
  mainWindow* window = port.Window();
  if (l == nullptr || window == nullptr) return;
  std::string dump;
  // Each byte takes three characters, "%02x ", and byte holds those plus the terminator.
  dump.reserve(message.payload.size() * 3 + 2);
  char byte[4];
  for (const uint8_t b : message.payload) {
    std::snprintf(byte, sizeof byte, "%02x ", b);
    dump += byte;
  }
  Debug("Got settings update of %d bytes\r\n%s\r\n", static_cast<int>(message.payload.size()), dump.c_str());
  // The link has copied a whole record into its settings; a short one
  // changed nothing there and says nothing of what the box holds.
  if (message.payload.size() >= sizeof(DuplicationSettings)) box = l->Sys().settings;
  window->ShowSettings(l->Sys().settings);
  ShowUnsaved();
  if (readPending) {
    readPending = false;
    port.Ask(OperatorBox{"Settings Read Successfully", "Info", wxOK, {}, {}});
    // The buttons come back only for a read this exchange asked for; an update nobody asked for
    // leaves them as they are.
    window->EnableDeviceButtons();
  }
}

void SettingsExchange::OnSystemState() {
  DuplicatorLink* l = link();
  mainWindow* window = port.Window();
  if (l == nullptr || window == nullptr) return;
  // Unlike OnSettings, box takes the link's settings here with no size check.
  box = l->Sys().settings;
  window->ShowSettings(l->Sys().settings);
  ShowUnsaved();
}

bool SettingsExchange::StartNowOrAsk(std::function<void()> start) {
  startAfterSave = nullptr;
  // Returns true when nothing is unsaved, and the caller starts at once. Returns false when the
  // operator's answer will start later, or not at all.
  if (!Unsaved()) return true;
  OperatorBox question;
  question.message =
      "The settings page has changes that are not saved to the box.\n\n"
      "Save them to the box and start, or start with the settings the box holds?";
  question.caption = "Unsaved Settings";
  question.style = wxYES_NO | wxCANCEL | wxICON_QUESTION;
  question.yesLabel = "Save and Start";
  question.noLabel = "Start with the Box's Settings";
  question.cancelLabel = "Cancel";
  port.Ask(question, [this, start = std::move(start)](int answer) {
    if (answer == wxID_YES) {
      // If the save fails, OnCommandFailed drops this start, so the run is not started.
      startAfterSave = start;
      OnSaveClick();
    } else if (answer == wxID_NO) {
      start();
    } else {
      Debug("Start cancelled: the settings page has unsaved changes\r\n");
    }
  });
  return false;
}

}  // namespace nerivo
