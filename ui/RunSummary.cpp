// What the port page says beyond colours: a mark on every card that passed
// or failed, so the result reads without telling green from red; the key to
// the tiles; and the summary of the last run with its record.
#include <wx/button.h>
#include <wx/sizer.h>
#include <wx/stattext.h>
#include <wx/utils.h>

#include "ui/mainWindow.h"

namespace {

const wxString kPassedMark = wxString::FromUTF8("\u2713");  // ✓
const wxString kFailedMark = wxString::FromUTF8("\u2715");  // ✕

}  // namespace

void mainWindow::SetCardMark(int module, int port, CardMark mark) {
  wxWindow* tile = CardTile(module, port);
  if (tile == nullptr) return;
  const wxString label = mark == CardMark::Passed ? kPassedMark : mark == CardMark::Failed ? kFailedMark : wxString();
  if (tile->GetLabel() == label) return;
  tile->SetLabel(label);
  tile->SetForegroundColour(*wxBLACK);
}

wxString mainWindow::CardMarkText(int module, int port) const {
  const wxWindow* tile = CardTile(module, port);
  return tile != nullptr ? tile->GetLabel() : wxString();
}

void mainWindow::BuildRunNotes() {
  if (runSummaryText != nullptr) return;
  wxWindow* page = portStatusPanel;
  auto* notes = new wxBoxSizer(wxVERTICAL);
  tileLegend = new wxStaticText(page, wxID_ANY,
                                kPassedMark + " passed    " + kFailedMark +
                                    " failed    green: ready or copying    red: error    grey: no card    "
                                    "blinking: in progress");
  tileLegend->SetName("Tile legend");
  notes->Add(tileLegend, 0, wxALIGN_CENTER_HORIZONTAL | wxALL, 5);

  auto* line = new wxBoxSizer(wxHORIZONTAL);
  runSummaryText = new wxStaticText(page, wxID_ANY, wxEmptyString);
  runSummaryText->SetName("Run summary");
  line->Add(runSummaryText, 0, wxALIGN_CENTER_VERTICAL | wxALL, 5);
  openRecordButton = new wxButton(page, wxID_ANY, "Open Run Record");
  openRecordButton->Bind(wxEVT_BUTTON, [this](wxCommandEvent&) {
    if (runSummaryPage.empty()) return;
    if (openRecord && openRecord(runSummaryPage)) return;
    if (showMessage) {
      showMessage(wxString::Format("Could not open the run record %s", wxString::FromUTF8(runSummaryPage)), "Error");
    }
  });
  line->Add(openRecordButton, 0, wxALIGN_CENTER_VERTICAL | wxALL, 5);
  writeRecordAgainButton = new wxButton(page, wxID_ANY, "Write Record Again");
  writeRecordAgainButton->Bind(wxEVT_BUTTON, [this](wxCommandEvent&) {
    if (onWriteRecordAgain) onWriteRecordAgain();
  });
  line->Add(writeRecordAgainButton, 0, wxALIGN_CENTER_VERTICAL | wxALL, 5);
  notes->Add(line, 0, wxALIGN_CENTER_HORIZONTAL);
  runSummaryText->Hide();
  openRecordButton->Hide();
  writeRecordAgainButton->Hide();

  // Under the tiles, before the page's lower spacer.
  const std::size_t count = portStatusSizer->GetItemCount();
  portStatusSizer->Insert(count > 0 ? count - 1 : 0, notes, 0, wxEXPAND | wxTOP, 5);
  portStatusPanel->Layout();
}

void mainWindow::ShowRunSummary(const wxString& text, const std::string& recordPage, bool offerWriteAgain) {
  BuildRunNotes();
  runSummaryPage = recordPage;
  runSummaryText->SetLabelText(text);
  runSummaryText->Show(!text.empty());
  openRecordButton->Show(!recordPage.empty());
  writeRecordAgainButton->Show(offerWriteAgain);
  portStatusPanel->Layout();
}

wxString mainWindow::RunSummary() const {
  return runSummaryText != nullptr && runSummaryText->IsShown() ? runSummaryText->GetLabelText() : wxString();
}
