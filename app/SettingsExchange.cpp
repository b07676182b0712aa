// Saving the host's copy of the duplication settings to the box, and reading
// the box's settings back into the form.
#include <wx/msgdlg.h>

#include <string>

#include "app/NerivoManager.h"

void NerivoManager::ShowHostSettings() { window->ShowSettings(link->sys.settings); }

void NerivoManager::OnSaveSettingsClick() {
  Debug("Saving settings to Nerivo\r\n");
  link->RequestSettingsSave();
  window->DisableDeviceButtons();
}

void NerivoManager::OnReadSettingsClick() {
  settingsReadPending = true;
  Debug("Sending request for settings\r\n");
  link->SendCommand(nerivo::CMD_READ_SETTINGS, 0, 0);
  window->DisableDeviceButtons();
}

void NerivoManager::OnSettingsSaved() {
  Ask(nerivo::OperatorBox{"Settings Saved Successfully", "Info", wxOK, {}, {}});
  window->EnableDeviceButtons();
}

void NerivoManager::OnSettings(const nerivo::LinkMessage& message) {
  std::string dump;
  dump.reserve(message.payload.size() * 3 + 2);
  char byte[4];
  for (const uint8_t b : message.payload) {
    std::snprintf(byte, sizeof byte, "%02x ", b);
    dump += byte;
  }
  Debug("Got settings update of %d bytes\r\n%s\r\n", static_cast<int>(message.payload.size()), dump.c_str());
  ShowHostSettings();
  if (settingsReadPending) {
    settingsReadPending = false;
    Ask(nerivo::OperatorBox{"Settings Read Successfully", "Info", wxOK, {}, {}});
    window->EnableDeviceButtons();
  }
}
