// Saving what the X server shows of a window as a PNG, for the screenshot
// programs (run on an X display, e.g. under Xvfb; needs ImageMagick's import).
#pragma once

#include <wx/app.h>
#include <wx/filefn.h>
#include <wx/utils.h>
#include <wx/window.h>

#include <cstdio>

// Lets the toolkit draw what is pending.
inline void Settle() {
  for (int i = 0; i < 5; ++i) {
    wxTheApp->Yield(true);
    wxMilliSleep(40);
  }
}

// The window's rectangle as the X server shows it.
inline bool Capture(wxWindow* window, const wxString& path) {
  Settle();
  const wxRect r = window->GetScreenRect();
  const wxString crop = wxString::Format("%dx%d+%d+%d", r.GetWidth(), r.GetHeight(), r.GetX(), r.GetY());
  const long status =
      wxExecute("import -window root -crop " + crop + " +repage '" + path + "'", wxEXEC_SYNC | wxEXEC_NOEVENTS);
  const bool ok = status == 0 && wxFileExists(path);
  std::printf("%s %s\n", ok ? "saved" : "FAILED", static_cast<const char*>(path.utf8_str()));
  return ok;
}
