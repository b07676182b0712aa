// Firmware upgrades of the motherboard, the master module or a range of
// slave modules. The image bytes go out through the data pump as the box asks
// for them; the flash reports drive the download dialog.
#include <wx/intl.h>
#include <wx/msgdlg.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "app/FirmwareText.h"
#include "app/NerivoManager.h"

using nerivo::FlashStep;
using nerivo::LinkMessage;

namespace {

// The path as narrow text for the debug log: the locale's bytes, or UTF-8
// where the locale cannot spell it, so that the log never loses the path.
std::string LogPath(const wxString& path) {
  const auto local = path.mb_str(wxConvLibc);
  if (local.length() > 0 || path.empty()) return std::string(local.data(), local.length());
  return std::string(path.utf8_str());
}

// A file's size: seek to its end, read the 64-bit position, rewind. -1 when
// the position cannot be read.
int64_t SizeOf(std::FILE* file) {
  const int64_t size = fseeko(file, 0, SEEK_END) == 0 ? static_cast<int64_t>(ftello(file)) : -1;
  std::rewind(file);
  return size;
}

// Status text and cancel offer of a flash report, on the dialog.
void ShowStep(FirmwareDialog* dialog, const nerivo::FlashStepStatus& status) {
  dialog->SetCancelAllowed(status.cancelAllowed);
  dialog->SetStatusMessage(status.text.c_str());
}

}  // namespace

bool NerivoManager::StartFirmwareUpgrade(uint8_t kind) {
  const char* word = nerivo::FirmwareNameWord(kind);
  if (word == nullptr) return false;
  // The device buttons are off during an upgrade, but a click queued before
  // that can still arrive: one upgrade at a time.
  if (firmwareDialog) {
    Debug("Firmware upgrade refused: an upgrade is in progress\r\n");
    ShowBox(
        {"A firmware upgrade is in progress: wait until it is complete.", "Info", wxOK | wxICON_INFORMATION, {}, {}});
    return false;
  }
  // Without a box nothing would ever answer the announcement.
  if (!link->IsConnected()) {
    Debug("Firmware upgrade refused: no duplicator is connected\r\n");
    ShowBox({"Connect a duplicator before upgrading its firmware.", "Info", wxOK | wxICON_INFORMATION, {}, {}});
    return false;
  }

  int first = nerivo::FIRMWARE_MODULE_MASTER;
  int last = first;
  if (kind == nerivo::CLICK_UPGRADE_SLAVES) {
    window->GetUpgradeRange(first, last);
    if (last < first) {
      ShowBox({"Invalid Slave Module Range", "Info", wxOK, {}, {}});
      return false;
    }
  } else if (kind == nerivo::CLICK_UPGRADE_MOTHERBOARD) {
    first = last = nerivo::FIRMWARE_MODULE_MOTHERBOARD;
  }

  if (openFile != nullptr) {
    std::fclose(openFile);
    openFile = nullptr;
  }
  const wxString path =
      chooseFile ? chooseFile(nerivo::FileRequest{wxGetTranslation("Open Image file"), "*.*", {}}) : wxString();
  if (!window || path.empty()) return false;
  Debug("%s\r\n", LogPath(path).c_str());
  openFileIsFirmware = true;

  if (!nerivo::FirmwareNameFits(std::string(path.utf8_str()), word)) {
    ShowBox({nerivo::FirmwareNameMessage(word), "Error", wxOK, {}, {}});
    return false;
  }

  // The whole path as chosen, in the bytes the file system knows it by.
  for (;;) {
    const auto name = path.fn_str();
    errno = 0;
    openFile = name.length() > 0 ? std::fopen(name.data(), "rb") : nullptr;
    const int error = openFile != nullptr ? 0 : name.length() > 0 ? errno : EILSEQ;
    Debug("File handle %d  E: %d P:%s\r\n", openFile != nullptr ? fileno(openFile) : 0, error, LogPath(path).c_str());
    if (openFile != nullptr) break;
    const int answer =
        ShowBox({"Could not open file. Try again?", "Error", wxOK | wxCANCEL | wxICON_ERROR, "&Retry", "&Cancel"});
    if (!window || answer != wxID_OK) return false;
  }
  imageFileSize = SizeOf(openFile);
  Debug("File size %lld\r\n", static_cast<long long>(imageFileSize));

  // Announcing a size erases the module's flash: a file the box cannot be
  // told about whole never gets that far.
  const std::string problem = nerivo::FirmwareSizeProblem(imageFileSize);
  if (!problem.empty()) {
    Debug("ERROR: %s\r\n", problem.c_str());
    std::fclose(openFile);
    openFile = nullptr;
    ShowBox({wxString::FromUTF8(problem) + "\n" + path, "Error", wxOK | wxICON_ERROR, {}, {}});
    return false;
  }

  firstModule = first;
  currentModule = first;
  lastModule = last;
  if (!AnnounceModule()) return false;
  Debug("%lld bytes\r\n", static_cast<long long>(imageFileSize));

  FirmwareDialog* dialog = FirmwareDialogOnDemand();
  // The motherboard is never offered a cancel, not even before its first report.
  dialog->SetCancelAllowed(nerivo::FlashStatus(FlashStep::Erase, currentModule, first, last).cancelAllowed);
  dialog->UpdateProgress(0);
  window->ShowConnected(false);
  return true;
}

FirmwareDialog* NerivoManager::FirmwareDialogOnDemand() {
  if (!firmwareDialog) {
    auto* dialog = new FirmwareDialog(nullptr);
    // A close that cannot be vetoed destroys the dialog behind our back.
    dialog->SetClosedForGoodHandler([this](FirmwareDialog*) { firmwareDialog = nullptr; });
    dialog->Show(true);
    dialog->SetCancelAllowed(true);
    SetTopWindow(dialog);
    firmwareDialog = dialog;
  }
  return firmwareDialog.get();
}

bool NerivoManager::AnnounceModule() {
  if (openFile != nullptr && link->BeginModuleImage(openFile, currentModule) != nerivo::kImageFailed) return true;
  Debug("ERROR: Firmware upgrade of module %d could not start\r\n", currentModule);
  ShowBox(
      {wxString::Format("The firmware upgrade of module %d could not start; the debug log says why.", currentModule),
       "Error",
       wxOK | wxICON_ERROR,
       {},
       {}});
  return false;
}

// The dispatch has checked the report's length already.
bool NerivoManager::FlashReportUsable(const LinkMessage& message) {
  // A report read before the link closed in this tick (a cancel, a lost
  // connection) belongs to a box that is gone: no dialog comes back for it.
  if (!link->IsConnected()) {
    Debug("Flash report 0x%04x dropped: not connected\r\n", static_cast<unsigned>(message.type));
    return false;
  }
  return true;
}

void NerivoManager::OnFlashErase(const LinkMessage& message) {
  if (!FlashReportUsable(message)) return;
  const bool created = !firmwareDialog;
  FirmwareDialog* dialog = FirmwareDialogOnDemand();
  if (created) window->ShowConnected(false);
  const uint8_t* p = message.payload.data();
  ShowStep(dialog, nerivo::FlashStatus(FlashStep::Erase, currentModule, firstModule, lastModule));
  // A cancel asked for now is honoured at the first programming report.
  dialog->UpdateProgress(nerivo::FlashPercent(p[0], p[1]));
}

void NerivoManager::OnFlashProgram(const LinkMessage& message) {
  if (!FlashReportUsable(message)) return;
  FirmwareDialog* dialog = FirmwareDialogOnDemand();
  const uint8_t* p = message.payload.data();
  Debug("Update: T: %04x  L: %04d  D: %d %d %d %d\r\n", static_cast<unsigned>(message.type),
        static_cast<int>(message.length), p[0], p[1], p[2], p[3]);
  ShowStep(dialog, nerivo::FlashStatus(FlashStep::Program, currentModule, firstModule, lastModule));
  const int done = p[0] << 8 | p[1];
  const int total = p[2] << 8 | p[3];
  if (dialog->UpdateProgress(nerivo::FlashPercent(done, total)) == 0) CancelFirmwareUpgrade();
}

void NerivoManager::CancelFirmwareUpgrade() {
  Debug("User Canceled Firmware Update\r\n");
  link->CancelFirmwareUpdate();
  CloseConnection();
}

void NerivoManager::OnFlashDone(const LinkMessage& message) {
  if (!FlashReportUsable(message)) return;
  Debug("Firmware (module %d) Update Complete\r\n", currentModule);
  if (!firmwareDialog) Debug("Creating pop-up\r\n");
  FirmwareDialog* dialog = FirmwareDialogOnDemand();

  if (currentModule == lastModule) {
    DestroyFirmwareDialog();
    ShowBox({"Firmware upgrade is complete, reboot duplicator for new firmware to take effect",
             "Process Complete",
             wxOK | wxICON_INFORMATION,
             "&Close",
             {}});
    if (window) window->ShowConnected(true);
    return;
  }

  currentModule += 1;
  Debug("Rewinding file\r\n");
  if (openFile != nullptr) std::rewind(openFile);
  Debug("Starting next module\r\n");
  if (!AnnounceModule()) {
    DestroyFirmwareDialog();
    if (window) window->ShowConnected(true);
    return;
  }
  ShowStep(dialog, nerivo::FlashStatus(FlashStep::Erase, currentModule, firstModule, lastModule));
  window->ShowConnected(false);
}
