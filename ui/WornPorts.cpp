// The History page in the window, and the ports the history finds worn
// marked on the port grid.
#include <wx/notebook.h>

#include "app/history/HistoryList.h"
#include "ui/HistoryPage.h"
#include "ui/layout/LayoutStyle.h"
#include "ui/mainWindow.h"

namespace {

// In the tile's corner, after its result mark: seen without its colour.
const wxString kWornMark = wxString::FromUTF8("\xE2\x97\xA3");  // a lower-left triangle

}  // namespace

void mainWindow::BuildHistoryPage() {
  historyPage = new nerivo::HistoryPage(mainNotebook);
  mainNotebook->AddPage(historyPage, "History", false);
  historyPage->onGridMarks = [this](const std::vector<nerivo::history::PortHealth>& worn, int runs) {
    MarkWornPorts(worn, runs);
  };
}

void mainWindow::MarkWornPorts(const std::vector<nerivo::history::PortHealth>& worn, int runs) {
  for (auto& module : wornTexts) {
    for (wxString& text : module) text.clear();
  }
  for (const auto& port : worn) {
    if (port.module < 1 || port.module >= kMaxModules || port.port < 0 || port.port >= kPorts) continue;
    wornTexts[port.module][port.port] = wxString::FromUTF8(nerivo::history::PortHealthText(port, runs));
  }
  for (int m = 1; m < moduleCount; ++m) {
    for (int p = 0; p < kPorts; ++p) ApplyWornMark(m, p);
  }
  // The legend under the tiles explains the mark while there is one.
  if (wxWindow* legend = FindWindowByName("Tile legend", portStatusPanel)) {
    const wxString part = "    " + kWornMark + " worn port";
    wxString text = legend->GetLabel();
    text.Replace(part, wxEmptyString);
    if (!worn.empty()) text += part;
    if (text != legend->GetLabel()) {
      legend->SetLabel(text);
      portStatusPanel->Layout();
    }
  }
}

bool mainWindow::TileWorn(int module, int port) const {
  if (module < 1 || module >= kMaxModules || port < 0 || port >= kPorts) return false;
  return !wornTexts[module][port].empty();
}

void mainWindow::ApplyWornMark(int m, int p) {
  if (m < 1 || m >= kMaxModules || p < 0 || p >= kPorts) return;
  wxWindow* tile = CardTile(m, p);
  if (tile == nullptr) return;
  const wxString& text = wornTexts[m][p];
  wxString label = tile->GetLabel();
  label.Replace(kWornMark, wxEmptyString);
  if (!text.empty()) label += kWornMark;
  if (tile->GetLabel() != label) tile->SetLabel(label);
  if (text.empty()) {
    tile->UnsetToolTip();
    nerivo::layout::SetAccessibleName(tile, wxString::Format("Module %d port %d", m, p));
  } else {
    tile->SetToolTip("Worn port. " + text);
    nerivo::layout::SetAccessibleName(tile, wxString::Format("Module %d port %d, worn: ", m, p) + text);
  }
}
