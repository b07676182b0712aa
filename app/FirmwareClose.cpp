// A firmware upgrade when the program ends under it: a close of the window
// asks first while a module is written, and an end that cannot be refused
// (a forced close, the session's end, SIGTERM) is left on record.
#include <wx/msgdlg.h>

#include <cstdio>
#include <memory>
#include <utility>

#include "app/FirmwareUpgrade.h"

namespace nerivo {

bool FirmwareUpgrade::HoldClose(bool canRefuse, std::function<void()> closeAnyway) {
  if (!Flashing()) return false;
  Debug("Window closed during the firmware upgrade of module %d\r\n", currentModule);
  if (!canRefuse) {
    NoteForcedEnd("The window was closed");
    return false;
  }
  if (askingClose) return true;
  askingClose = true;
  // Over the download dialog, which stays above the window; withdrawn when
  // the upgrade ends before the operator answers.
  closeQuestion = std::make_shared<bool>(false);
  OperatorBox box{wxString::FromUTF8(FirmwareCloseQuestion(currentModule)), "Firmware upgrade in progress",
                  wxOK | wxCANCEL | wxCANCEL_DEFAULT | wxICON_WARNING, "Close &anyway", "&Keep upgrading"};
  box.over = progress.Hold();
  box.withdrawn = closeQuestion;
  services.port->Ask(box, [this, closeAnyway = std::move(closeAnyway), withdrawn = closeQuestion](int answer) {
    askingClose = false;
    progress.Release();
    if (*withdrawn) {
      Debug("Close question withdrawn: the firmware upgrade has ended\r\n");
      return;
    }
    closeQuestion.reset();
    if (answer != wxID_OK) {
      Debug("Close refused: the firmware upgrade goes on\r\n");
      return;
    }
    NoteForcedEnd("The operator closed the program");
    if (closeAnyway) closeAnyway();
  });
  return true;
}

void FirmwareUpgrade::WithdrawCloseQuestion() {
  if (closeQuestion) *closeQuestion = true;
  closeQuestion.reset();
}

void FirmwareUpgrade::NoteForcedEnd(const char* why) {
  if (!Flashing()) return;
  Debug("%s during the firmware upgrade of module %d\r\n", why, currentModule);
  DeviceLog("%s during the firmware upgrade of %s: the upgrade was cut short\r\n", why,
            FirmwareModuleName(currentModule).c_str());
  std::fprintf(stderr, "nerivo-manager: %s during the firmware upgrade of module %d\n", why, currentModule);
}

}  // namespace nerivo
