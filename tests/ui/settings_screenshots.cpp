// Shows the "Duplication Settings" page filled from a settings record in
// each data-source mode, and with refused entries, and saves a PNG of each.
// Usage: settings-screenshots OUTPUT_DIR (on an X display, e.g. under Xvfb).
#include <wx/app.h>
#include <wx/ffile.h>
#include <wx/filefn.h>
#include <wx/filename.h>
#include <wx/init.h>
#include <wx/notebook.h>
#include <wx/utils.h>

#include <cstdio>

#include "tests/support/ScreenCapture.h"
#include "tests/ui/WindowControls.h"
#include "ui/mainWindow.h"

namespace {

using Controls = nerivo::test::WindowControls;

// What an operator's typing sends: the text and its change event.
void Type(wxTextCtrl* text, const char* value) { text->SetValue(value); }

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s OUTPUT_DIR\n", argv[0]);
    return 2;
  }
  const wxString out = argv[1];
  wxDisableAsserts();
  wxApp::SetInstance(new wxApp);
  if (!wxEntryStart(argc, argv)) return 1;

  auto* window = new mainWindow(nullptr);
  window->Move(0, 0);
  window->Show();
  // Connected to an idle box: the page is shown and usable.
  window->ShowConnected(true);
  window->UpdateProcessStatus(nerivo::ClockTime{0, 0, 0}, nerivo::ClockTime{0, 0, 0}, nerivo::SizeProgress{0, 0}, 0, 0,
                              3, false, nerivo::kButtonStart, 0);
  (window->*(&Controls::mainNotebook))->SetSelection(1);
  Settle();
  int failures = 0;

  // Duplicate & verify from the master card, 8 GB custom size, a media test
  // of half a percent, three recovery attempts of 16.
  window->ShowSettings(3, 0, 0xA55A, 1, 1, 1, 1, 8, 3, 0, 1, 500, 3, 16);
  failures += !Capture(window, out + "/settings-master-card.png");

  // An image file: media test and recovery do not apply.
  const wxString folder = wxFileName::CreateTempFileName("settings-shot");
  wxRemoveFile(folder);
  wxMkdir(folder);
  wxMkdir(folder + wxString::FromUTF8("/Bilder-\u00dc"));
  const wxString image = folder + wxString::FromUTF8("/Bilder-\u00dc/release-2024.img");
  wxFFile(image, "wb").Write("image", 5);
  (window->*(&Controls::sourceFilePicker))->SetPath(image);
  window->ShowSettings(3, 1, 0xA55A, 0, 0, 0, 0, 0, 2, 0, 0, 100, 0, 0);
  failures += !Capture(window, out + "/settings-image-file.png");

  // A hex pattern, duplicate only.
  window->ShowSettings(1, 2, 0x00FF, 0, 0, 2, 0, 0, 2, 0, 1, 100, 0, 0);
  failures += !Capture(window, out + "/settings-hex-pattern.png");

  // Entries refused as typed: coloured, Save held back.
  window->ShowSettings(3, 2, 0xA55A, 0, 0, 0, 1, 1000, 2, 0, 1, 100, 2, 3);
  Type(window->*(&Controls::patternText), "xyz");
  Type(window->*(&Controls::customSizeText), "0");
  Type(window->*(&Controls::mediaTestSizeText), "100.5");
  failures += !Capture(window, out + "/settings-refused-entries.png");

  wxRemoveFile(image);
  wxRmdir(folder + wxString::FromUTF8("/Bilder-\u00dc"));
  wxRmdir(folder);
  window->Destroy();
  wxTheApp->ProcessIdle();
  wxEntryCleanup();
  return failures == 0 ? 0 : 1;
}
