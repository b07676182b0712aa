#include "app/FirmwareProgress.h"

#include <string>

#include "ui/DisplayCodes.h"
#include "ui/mainWindow.h"

namespace nerivo {

void FirmwareProgress::Begin(int current, int first, int last) {
  mainWindow* window = Window();
  if (!dialog && window != nullptr) {
    // Over the main window: a dialog of its own is stacked below it by
    // window managers.
    auto* made = new FirmwareDialog(window);
    // A close that cannot be vetoed destroys the dialog behind our back.
    made->SetClosedForGoodHandler([this](FirmwareDialog*) { dialog = nullptr; });
    made->Show(true);
    made->Raise();
    dialog = made;
  }
  ShowStep(FlashStep::Erase, 0, current, first, last);
  if (window != nullptr) {
    window->SetUpgradeRunning(true);
    window->ShowConnected(false);
  }
}

void FirmwareProgress::ShowStep(FlashStep step, int percent, int current, int first, int last) {
  const FlashStepStatus status = FlashStatus(step, current, first, last);
  if (dialog) {
    dialog->SetCancelAllowed(status.cancelAllowed);
    dialog->SetStatusMessage(status.text.c_str());
    dialog->UpdateProgress(percent);
    // The step shows above the window it belongs to.
    dialog->Raise();
  }
  if (mainWindow* window = Window()) window->ShowFirmwareStep(status.line, percent);
}

void FirmwareProgress::ShowCancelling(int module) {
  const std::string text = "Cancelling the upgrade of " + FirmwareModuleName(module) + "...";
  if (dialog) dialog->SetStatusMessage(text.c_str());
  if (mainWindow* window = Window()) window->ShowFirmwareStep("Cancelling module " + std::to_string(module), -1);
}

void FirmwareProgress::Close() {
  if (held && dialog) {
    // The question over it is its child: destroying it now would take the
    // open question with it.
    dialog->Hide();
    closeWaits = true;
    return;
  }
  Destroy();
}

void FirmwareProgress::Destroy() {
  held = false;
  closeWaits = false;
  if (dialog) {
    dialog->SetClosedForGoodHandler({});
    dialog->Destroy();
  }
  dialog = nullptr;
}

wxWindow* FirmwareProgress::Hold() {
  held = dialog != nullptr;
  return dialog.get();
}

void FirmwareProgress::Release() {
  held = false;
  if (closeWaits) Destroy();
}

void FirmwareProgress::RestoreWindow(bool ended, const DuplicatorLink* link) {
  mainWindow* window = Window();
  if (window == nullptr) return;
  window->SetUpgradeRunning(false);
  if (ended) window->ShowFirmwareStep({}, -1);
  if (link == nullptr) return;
  window->ShowConnected(true);
  // The settings and upgrade buttons follow the box's state as ever: a box
  // left stopped after a cancel wants its Reset first.
  if (!DeviceButtonsAllowed(link->Sys().systemState)) window->DisableDeviceButtons();
}

}  // namespace nerivo
