// The Information page's requests: the firmware upgrade range and the buttons
// that queue an upgrade or the device report for the main loop.
#include "ui/mainWindow.h"

namespace {

const char* const kCopyInfoLabel = "Copy device info to clipboard";

}  // namespace

void mainWindow::GetUpgradeRange(int& first, int& last) {
  // The pair as the operator left it; whether it makes a range is the
  // upgrade's to decide.
  first = upgradeRangeFromSpin->GetValue();
  last = upgradeRangeToSpin->GetValue();
}

void mainWindow::SetUpgradeRange(int first, int last) {
  upgradeRangeFromSpin->SetValue(first);
  upgradeRangeToSpin->SetValue(last);
}

void mainWindow::OnUpgradeMotherboardClick(wxCommandEvent&) {
  clickQueue.push_back(nerivo::MakeClick(nerivo::CLICK_UPGRADE_MOTHERBOARD, {0}));
}

void mainWindow::OnUpgradeMasterClick(wxCommandEvent&) {
  clickQueue.push_back(nerivo::MakeClick(nerivo::CLICK_UPGRADE_MASTER, {0}));
}

void mainWindow::OnUpgradeSlavesClick(wxCommandEvent&) {
  clickQueue.push_back(nerivo::MakeClick(nerivo::CLICK_UPGRADE_SLAVES, {0}));
}

void mainWindow::OnCopyInfoClick(wxCommandEvent&) {
  clickQueue.push_back(nerivo::MakeClick(nerivo::CLICK_COPY_INFO, {0}));
}

void mainWindow::ConfirmInfoCopied(bool copied) {
  // The button keeps its width: the confirmation is no longer than its label.
  copyInfoButton->SetLabel(copied ? "Copied to the clipboard" : "Clipboard busy: not copied");
  if (copyNoteTimer.GetOwner() != this) {
    copyNoteTimer.SetOwner(this, wxID_ANY);
    Bind(
        wxEVT_TIMER, [this](wxTimerEvent&) { copyInfoButton->SetLabel(kCopyInfoLabel); }, copyNoteTimer.GetId());
  }
  copyNoteTimer.StartOnce(copyNoteMilliseconds);
}

wxString mainWindow::CopyInfoLabel() const { return copyInfoButton->GetLabel(); }
