// A firmware upgrade when the program ends under it: a close of the window
// asks first while a module is written, and an end that cannot be refused
// (a forced close, the session's end, SIGTERM) is left on record.
#include <wx/msgdlg.h>

#include <cstdio>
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
  services.port->Ask(
      OperatorBox{wxString::FromUTF8(FirmwareCloseQuestion(currentModule)), "Firmware upgrade in progress",
                  wxOK | wxCANCEL | wxCANCEL_DEFAULT | wxICON_WARNING, "Close &anyway", "&Keep upgrading"},
      [this, closeAnyway = std::move(closeAnyway)](int answer) {
        askingClose = false;
        if (answer != wxID_OK) {
          Debug("Close refused: the firmware upgrade goes on\r\n");
          return;
        }
        NoteForcedEnd("The operator closed the program");
        if (closeAnyway) closeAnyway();
      });
  return true;
}

void FirmwareUpgrade::NoteForcedEnd(const char* why) {
  if (!Flashing()) return;
  Debug("%s during the firmware upgrade of module %d\r\n", why, currentModule);
  DeviceLog("%s during the firmware upgrade of %s: the upgrade was cut short\r\n", why,
            FirmwareModuleName(currentModule).c_str());
  std::fprintf(stderr, "nerivo-manager: %s during the firmware upgrade of module %d\n", why, currentModule);
}

}  // namespace nerivo
