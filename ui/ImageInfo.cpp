// The line under the image file picker of the settings page: the image's
// size and the start of its SHA-256, or how far the pass that finds them
// has come. Made the first time there is something to show.
#include <wx/sizer.h>
#include <wx/stattext.h>

#include "ui/mainWindow.h"

void mainWindow::SetImageInfo(const wxString& text) {
  if (imageInfoText == nullptr) {
    wxSizer* grid = sourceFilePicker->GetContainingSizer();
    if (text.empty() || grid == nullptr) return;
    // The picker's cell of the grid becomes a column: the picker, the line.
    std::size_t index = 0;
    wxSizerItem* cell = nullptr;
    for (wxSizerItem* item : grid->GetChildren()) {
      if (item->GetWindow() == sourceFilePicker) {
        cell = item;
        break;
      }
      ++index;
    }
    if (cell == nullptr) return;
    const int proportion = cell->GetProportion();
    const int flag = cell->GetFlag();
    const int border = cell->GetBorder();
    grid->Detach(sourceFilePicker);
    auto* column = new wxBoxSizer(wxVERTICAL);
    column->Add(sourceFilePicker, 0, wxEXPAND);
    imageInfoText = new wxStaticText(sourceFilePicker->GetParent(), wxID_ANY, wxEmptyString);
    imageInfoText->SetName("Image information");
    column->Add(imageInfoText, 0, wxTOP, 2);
    grid->Insert(index, column, proportion, flag, border);
  }
  if (imageInfoText->GetLabelText() == text) return;
  imageInfoText->SetLabelText(text);
  imageInfoText->GetParent()->Layout();
}

wxString mainWindow::ImageInfo() const { return imageInfoText != nullptr ? imageInfoText->GetLabelText() : wxString(); }
