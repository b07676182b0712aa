// The notes of the settings page above its buttons: that the page holds
// edits the box does not have yet, and why an entry is refused. Made the
// first time there is something to say.
#include <wx/button.h>
#include <wx/sizer.h>
#include <wx/stattext.h>
#include <wx/tooltip.h>

#include "ui/layout/LayoutStyle.h"
#include "ui/mainWindow.h"

namespace {

// The sizer among `root`'s that holds `child` directly.
wxSizer* SizerHolding(wxSizer* root, wxSizer* child) {
  if (root == nullptr) return nullptr;
  for (wxSizerItem* item : root->GetChildren()) {
    if (item->GetSizer() == child) return root;
    if (wxSizer* found = SizerHolding(item->GetSizer(), child)) return found;
  }
  return nullptr;
}

}  // namespace

void mainWindow::BuildSettingsNotes() {
  if (unsavedNote != nullptr) return;
  wxSizer* buttons = saveSettingsButton->GetContainingSizer();
  wxSizer* column = SizerHolding(settingsPanel->GetSizer(), buttons);
  wxWindow* page = saveSettingsButton->GetParent();
  unsavedNote = new wxStaticText(page, wxID_ANY, "Unsaved changes: the box still holds its own settings");
  unsavedNote->SetName("Unsaved changes");
  unsavedNote->Hide();
  entryProblemNote = new wxStaticText(page, wxID_ANY, wxEmptyString);
  entryProblemNote->SetName("Entry problems");
  // Dark red reads on a light theme; on a dark one a light red does.
  entryProblemNote->SetForegroundColour(nerivo::layout::DarkTheme() ? wxColour(255, 150, 150) : wxColour(160, 0, 0));
  entryProblemNote->Hide();
  if (column == nullptr) return;
  // Just above the buttons, on the right like them.
  std::size_t index = 0;
  for (wxSizerItem* item : column->GetChildren()) {
    if (item->GetSizer() == buttons) break;
    ++index;
  }
  column->Insert(index, entryProblemNote, 0, wxALIGN_RIGHT | wxLEFT | wxRIGHT, 5);
  column->Insert(index + 1, unsavedNote, 0, wxALIGN_RIGHT | wxLEFT | wxRIGHT, 5);
}

void mainWindow::ShowSettingsUnsaved(bool unsaved) {
  BuildSettingsNotes();
  if (unsavedNote->IsShown() == unsaved) return;
  unsavedNote->Show(unsaved);
  // Save stands out while it has something to send.
  wxFont font = saveSettingsButton->GetFont();
  font.SetWeight(unsaved ? wxFONTWEIGHT_BOLD : wxFONTWEIGHT_NORMAL);
  saveSettingsButton->SetFont(font);
  saveSettingsButton->SetLabel(unsaved ? "Save Settings *" : "Save Settings");
  settingsPanel->Layout();
}

bool mainWindow::SettingsUnsavedShown() const { return unsavedNote != nullptr && unsavedNote->IsShown(); }

void mainWindow::SetEntryProblem(wxTextCtrl* field, const std::string& problem) {
  BuildSettingsNotes();
  if (problem.empty()) {
    entryProblems.erase(field);
    field->UnsetToolTip();
  } else {
    entryProblems[field] = wxString::FromUTF8(problem);
    field->SetToolTip(entryProblems[field]);
  }
  wxString text;
  for (wxTextCtrl* each : {patternText, customSizeText, customOffsetText, mediaTestSizeText}) {
    const auto found = entryProblems.find(each);
    if (found == entryProblems.end()) continue;
    if (!text.empty()) text += "\n";
    text += found->second;
  }
  if (entryProblemNote->GetLabelText() == text && entryProblemNote->IsShown() == !text.empty()) return;
  entryProblemNote->SetLabelText(text);
  entryProblemNote->Show(!text.empty());
  settingsPanel->Layout();
}

wxString mainWindow::EntryProblem(const wxTextCtrl* field) const {
  const auto found = entryProblems.find(field);
  return found != entryProblems.end() ? found->second : wxString();
}

wxString mainWindow::EntryProblemsShown() const {
  return entryProblemNote != nullptr && entryProblemNote->IsShown() ? entryProblemNote->GetLabelText() : wxString();
}
