// Draws the layouts on the screen and saves a PNG of each: the main window on
// every tab, the card information dialog and the firmware download dialog.
// Usage: layout-screenshots OUTPUT_DIR (run on an X display, e.g. under Xvfb).
#include "ui/layout/CardInfoDialog.h"
#include "ui/layout/FirmwareDialog.h"
#include "ui/layout/mainWindowStatic.h"

#include <wx/app.h>
#include <wx/filefn.h>

#include <wx/timer.h>
#include <wx/utils.h>

#include <cstdio>
#include <functional>
#include <utility>
#include <vector>

namespace {

// The layout as the main window opens it.
class ShownMainWindow : public mainWindowStatic {
 public:
  ShownMainWindow()
      : mainWindowStatic(nullptr, wxID_ANY, "Nerivo Manager v1.xx", wxPoint(0, 0), wxSize(1000, 900),
                         wxCAPTION | wxSYSTEM_MENU | wxCLOSE_BOX | wxRESIZE_BORDER | wxMAXIMIZE_BOX | wxMINIMIZE_BOX |
                             wxFULL_REPAINT_ON_RESIZE) {}
  wxNotebook* Notebook() const { return mainNotebook; }
  // What the contents need, against what the window has.
  void Report() const {
    auto show = [](const wxString& what, wxSize size) {
      std::printf("%-24s %4d x %4d\n", static_cast<const char*>(what.utf8_str()), size.x, size.y);
    };
    show("window", GetSize());
    show("contents need", topSizer->GetMinSize());
    for (size_t i = 0; i < mainNotebook->GetPageCount(); ++i)
      show("page " + mainNotebook->GetPageText(i), mainNotebook->GetPage(i)->GetBestSize());
  }
};

int toolkitAsserts = 0;
int failedShots = 0;

// Reports toolkit assertion failures on stderr instead of in a dialog that
// nobody would answer on a virtual display.
void PrintToolkitAssert(const wxString& file, int line, const wxString& func, const wxString& cond,
                        const wxString& msg) {
  ++toolkitAsserts;
  std::fprintf(stderr, "toolkit assertion %s:%d in %s: %s %s\n", static_cast<const char*>(file.utf8_str()), line,
               static_cast<const char*>(func.utf8_str()), static_cast<const char*>(cond.utf8_str()),
               static_cast<const char*>(msg.utf8_str()));
}

// Takes the window's rectangle from the X screen with ImageMagick's import:
// reading the screen back through the toolkit gives stale pictures on GTK 3.
bool Capture(wxWindow* window, const wxString& path) {
  const wxRect rect = window->GetScreenRect();
  const wxString crop = wxString::Format("%dx%d+%d+%d", rect.GetWidth(), rect.GetHeight(), rect.GetX(), rect.GetY());
  const wxScopedCharBuffer cropText = crop.utf8_str();
  const wxScopedCharBuffer pathText = path.utf8_str();
  const char* const argv[] = {"import",        "-window", "root",          "-crop",
                              cropText.data(), "+repage", pathText.data(), nullptr};
  const long status = wxExecute(argv, wxEXEC_SYNC | wxEXEC_NOEVENTS);
  const bool ok = status == 0 && wxFileExists(path);
  std::printf("%s %s (%dx%d)\n", ok ? "saved" : "FAILED", static_cast<const char*>(path.utf8_str()), rect.GetWidth(),
              rect.GetHeight());
  return ok;
}

// Runs the steps one by one from the event loop, leaving the toolkit time to
// draw between a step and the capture that follows it.
class ShotApp : public wxApp {
 public:
  explicit ShotApp(wxString outDir) : out(std::move(outDir)) {}

  bool OnInit() override {
    wxSetAssertHandler(PrintToolkitAssert);
    Plan();
    timer.Bind(wxEVT_TIMER, [this](wxTimerEvent&) { Step(); });
    timer.Start(400);
    return true;
  }

 private:
  wxString out;
  wxTimer timer;
  std::vector<std::function<void()>> steps;
  size_t next = 0;
  ShownMainWindow* window = nullptr;
  CardInfoDialog* card = nullptr;
  FirmwareDialog* firmware = nullptr;

  void Shot(std::function<wxWindow*()> which, const wxString& name) {
    steps.push_back([this, which, name] {
      if (!Capture(which(), out + "/" + name + ".png")) ++failedShots;
    });
  }

  void Plan() {
    steps.push_back([this] {
      window = new ShownMainWindow;
      window->Show();
      window->Report();
    });
    const char* const names[] = {"1-port-status", "2-duplication-settings", "3-device-log", "4-information", "5-about",
                                 "6-debug"};
    // As it opens, then every tab.
    Shot([this] { return window; }, "main-0-as-opened");
    for (int page = 0; page < 6; ++page) {
      steps.push_back([this, page] { window->Notebook()->SetSelection(page); });
      Shot([this] { return window; }, wxString("main-") + names[page]);
    }
    // The narrowest the window may get.
    steps.push_back([this] {
      window->SetSize(wxSize(100, 900));
      window->Notebook()->SetSelection(3);
    });
    Shot([this] { return window; }, "main-narrowest-information");
    steps.push_back([this] { window->Notebook()->SetSelection(1); });
    Shot([this] { return window; }, "main-narrowest-duplication-settings");
    steps.push_back([this] {
      window->Destroy();
      card = new CardInfoDialog(nullptr, wxID_ANY, "Card Info", wxDefaultPosition, wxSize(320, 320),
                                wxCAPTION | wxSYSTEM_MENU | wxCLOSE_BOX);
      card->Show();
    });
    Shot([this] { return card; }, "card-info");
    steps.push_back([this] {
      card->Destroy();
      firmware = new FirmwareDialog(nullptr);
      firmware->Show();
      firmware->SetCancelAllowed(true);
      firmware->SetStatusMessage("Module 20 in range [1, 20] - Programming Flash");
      firmware->UpdateProgress(40);
    });
    Shot([this] { return firmware; }, "firmware-cancellable");
    steps.push_back([this] {
      firmware->SetCancelAllowed(false);
      firmware->SetStatusMessage("Programming Motherboard Flash");
      firmware->UpdateProgress(75);
    });
    Shot([this] { return firmware; }, "firmware-power-warning");
    steps.push_back([this] {
      firmware->Destroy();
      timer.Stop();
      ExitMainLoop();
    });
  }

  void Step() {
    if (next < steps.size()) steps[next++]();
  }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s OUTPUT_DIR\n", argv[0]);
    return 2;
  }
  wxApp::SetInstance(new ShotApp(wxString::FromUTF8(argv[1])));
  const int status = wxEntry(argc, argv);
  if (status != 0) return status;
  return failedShots == 0 && toolkitAsserts == 0 ? 0 : 1;
}
