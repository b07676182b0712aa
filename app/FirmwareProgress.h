// A firmware upgrade as the operator follows it: the download dialog over
// the main window, the step and its percentage also in the process box, and
// the window's device buttons held while a module is written.
#pragma once

#include <wx/string.h>
#include <wx/weakref.h>

#include "app/FirmwareText.h"
#include "app/OperatorPort.h"
#include "link/DuplicatorLink.h"
#include "ui/layout/FirmwareDialog.h"

namespace nerivo {

class FirmwareProgress {
 public:
  explicit FirmwareProgress(OperatorPort* port) : port(port) {}
  ~FirmwareProgress() { Destroy(); }
  FirmwareProgress(const FirmwareProgress&) = delete;
  FirmwareProgress& operator=(const FirmwareProgress&) = delete;

  // A module is announced: the dialog opens unless it is open, shows the
  // erase of `current` (of first..last) at 0 %, and the window holds its
  // buttons.
  void Begin(int current, int first, int last);
  void ShowStep(FlashStep step, int percent, int current, int first, int last);
  // The box is told to cancel the upgrade of `module`.
  void ShowCancelling(int module);
  // The operator pressed the dialog's Cancel.
  bool CancelAsked() const { return dialog && dialog->KeepGoing() == 0; }
  // Closes the dialog; while a question stands over it (Hold), it is only
  // hidden until the question is gone.
  void Close();
  // A question stands over the dialog; Release once it is gone.
  wxWindow* Hold();
  void Release();
  // The window after an upgrade step that gives it back: its buttons free,
  // the process box's step gone once the upgrade has `ended`, and, with the
  // box still connected (`link`, null when not), the connection shown and
  // the buttons as the box's state allows.
  void RestoreWindow(bool ended, const DuplicatorLink* link);

 private:
  mainWindow* Window() const { return port != nullptr ? port->Window() : nullptr; }

  void Destroy();

  OperatorPort* port;
  wxWeakRef<FirmwareDialog> dialog;
  bool held = false;
  bool closeWaits = false;
};

}  // namespace nerivo
