// The nerivo-manager program.
#include <wx/log.h>

#include "app/NerivoManager.h"

wxIMPLEMENT_APP_NO_MAIN(NerivoManager);

int main(int argc, char** argv) {
  wxDisableAsserts();
  wxLog::SetLogLevel(wxLOG_Info);
  return wxEntry(argc, argv);
}
