#include "FirmwareDialogStatic.h"

#include "LayoutStyle.h"

#include <wx/sizer.h>
#include <wx/statbox.h>

#include <algorithm>

FirmwareDialogStatic::FirmwareDialogStatic(wxWindow* parent, wxWindowID id, const wxString& title, const wxPoint& pos,
                                           const wxSize& size, long style)
    : wxDialog(parent, id, title, pos, size, style, wxDialogNameStr) {
  SetSizeHints(wxDefaultSize, wxDefaultSize);

  auto* outer = new wxBoxSizer(wxVERTICAL);
  auto* box = new wxStaticBox(this, wxID_ANY, "Progress:");
  auto* progressBox = new wxStaticBoxSizer(box, wxVERTICAL);
  progressBox->SetMinSize(wxSize(320, 120));

  downloadStatusText = new wxStaticText(this, wxID_ANY, "Downloading firmware...");
  downloadStatusText->Wrap(-1);
  downloadStatusText->SetFont(nerivo::layout::BoldGuiFont());
  progressBox->Add(downloadStatusText, 0, wxALL, 5);

  downloadGauge = new wxGauge(this, wxID_ANY, 100, wxDefaultPosition, wxSize(-1, 18), wxGA_HORIZONTAL);
  downloadGauge->SetValue(0);
  nerivo::layout::ShowFullHeightBar(downloadGauge);
  progressBox->Add(downloadGauge, 0, wxEXPAND | wxALL, 5);

  // The button and the warning share the bottom of the box; one at a time.
  cancelButton = new wxButton(this, wxID_ANY, "Cancel");
  progressBox->Add(cancelButton, 0, wxALL | wxALIGN_CENTER_HORIZONTAL, 5);

  powerWarningText = new wxStaticText(this, wxID_ANY, " Do not turn off until firmware upgrade is complete");
  powerWarningText->Wrap(-1);
  powerWarningText->SetFont(nerivo::layout::BoldGuiFont());
  // GTK reports a label's size in the font it had before; the warning is
  // hidden now but must fit in bold when it is shown.
  const wxSize warning = powerWarningText->GetTextExtent(powerWarningText->GetLabel());
  powerWarningText->SetMinSize(warning);
  // The box is wide enough for the warning from the start, so the dialog
  // keeps its width when the warning takes the button's place.
  int boxTop = 0, boxSide = 0;
  box->GetBordersForSizer(&boxTop, &boxSide);
  progressBox->SetMinSize(wxSize(std::max(320, warning.x + 2 * 5 + 2 * boxSide), 120));
  powerWarningText->Hide();
  progressBox->Add(powerWarningText, 0, wxALL | wxALIGN_CENTER_HORIZONTAL, 5);

  outer->Add(progressBox, 1, wxEXPAND | wxALL, 5);

  SetSizer(outer);
  Layout();
  outer->Fit(this);
  Centre(wxBOTH);

  Connect(wxEVT_CLOSE_WINDOW, wxCloseEventHandler(FirmwareDialogStatic::OnClose));
  cancelButton->Connect(wxEVT_COMMAND_BUTTON_CLICKED, wxCommandEventHandler(FirmwareDialogStatic::OnCancelClick),
                        nullptr, this);
}

FirmwareDialogStatic::~FirmwareDialogStatic() {
  Disconnect(wxEVT_CLOSE_WINDOW, wxCloseEventHandler(FirmwareDialogStatic::OnClose));
  cancelButton->Disconnect(wxEVT_COMMAND_BUTTON_CLICKED, wxCommandEventHandler(FirmwareDialogStatic::OnCancelClick),
                           nullptr, this);
}
