// The lines under the image file picker of the settings page: how far the
// pass that checks the image has come, or its size and whether it can be
// used; below, once known, the image's whole SHA-256 in a read-only field
// that can be selected and copied. Made the first time there is something
// to show.
#include <wx/sizer.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

#include "ui/mainWindow.h"

void mainWindow::SetImageInfo(const wxString& text, const std::string& sha256) {
  if (imageInfoText == nullptr) {
    wxSizer* grid = sourceFilePicker->GetContainingSizer();
    if ((text.empty() && sha256.empty()) || grid == nullptr) return;
    // The picker's cell of the grid becomes a column: the picker, the lines.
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
    imageShaText = new wxTextCtrl(sourceFilePicker->GetParent(), wxID_ANY, wxEmptyString, wxDefaultPosition,
                                  wxDefaultSize, wxTE_READONLY | wxBORDER_NONE);
    imageShaText->SetName("Image SHA-256");
    imageShaText->SetBackgroundColour(sourceFilePicker->GetParent()->GetBackgroundColour());
    // Wide enough for the 64 digits in the window's fixed-width font.
    wxFont mono = imageShaText->GetFont();
    mono.SetFamily(wxFONTFAMILY_TELETYPE);
    imageShaText->SetFont(mono);
    imageShaText->SetMinSize(wxSize(imageShaText->GetTextExtent(wxString('0', 66)).GetWidth(), -1));
    imageShaText->Hide();
    column->Add(imageShaText, 0, wxTOP, 2);
    grid->Insert(index, column, proportion, flag, border);
  }
  const wxString sha = wxString::FromUTF8(sha256);
  if (imageInfoText->GetLabelText() == text && imageShaText->GetValue() == sha) return;
  imageInfoText->SetLabelText(text);
  if (imageShaText->GetValue() != sha) imageShaText->ChangeValue(sha);
  imageShaText->Show(!sha.empty());
  // The lines make the page taller: the scrolling page takes the panel's new
  // height, or the boxes below would be squeezed and the fields inside them
  // spill over their frames.
  settingsPanel->InvalidateBestSize();
  settingsPage->Layout();
  settingsPage->FitInside();
  settingsPanel->Layout();
}

wxString mainWindow::ImageInfo() const { return imageInfoText != nullptr ? imageInfoText->GetLabelText() : wxString(); }

wxString mainWindow::ImageSha256() const { return imageShaText != nullptr ? imageShaText->GetValue() : wxString(); }
