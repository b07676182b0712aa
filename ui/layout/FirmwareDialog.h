// The firmware download dialog as its owner uses it: status text, progress,
// whether cancelling is offered, and the operator's cancel request returned by
// every progress update. The dialog never stops anything itself.
#pragma once

#include "FirmwareDialogStatic.h"

#include <cstdint>
#include <functional>

class FirmwareDialog : public FirmwareDialogStatic {
 public:
  // Told when a close that cannot be vetoed destroys the dialog, before
  // Destroy is called: the owner must drop its pointer and never use it again.
  using ClosedForGood = std::function<void(FirmwareDialog*)>;

  explicit FirmwareDialog(wxWindow* parent);
  ~FirmwareDialog() override;

  void SetStatusMessage(const char* text);
  // Shows percent (0..100) and returns keepGoing: 0 once the operator asked to stop.
  int32_t UpdateProgress(int percent);
  void SetCancelAllowed(bool allowed);

  void SetClosedForGoodHandler(ClosedForGood handler);

  int32_t KeepGoing() const { return keepGoing; }
  int32_t CancelAllowed() const { return cancelAllowed; }

 protected:
  void OnClose(wxCloseEvent& event) override;
  void OnCancelClick(wxCommandEvent& event) override;

 private:
  int32_t keepGoing;
  int32_t cancelAllowed;
  ClosedForGood closedForGood;

  void Repaint();
};
