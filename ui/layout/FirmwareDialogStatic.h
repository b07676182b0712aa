// Layout of the firmware download dialog: a status line, a progress bar, and
// either a "Cancel" button or a warning not to switch the box off.
#pragma once

#include <wx/button.h>
#include <wx/dialog.h>
#include <wx/gauge.h>
#include <wx/stattext.h>

class FirmwareDialogStatic : public wxDialog {
 protected:
  wxStaticText* downloadStatusText;
  wxGauge* downloadGauge;
  wxButton* cancelButton;
  wxStaticText* powerWarningText;

  // Handler slots, in binding order. Each default body only skips the event.
  virtual void OnClose(wxCloseEvent& event) { event.Skip(); }
  virtual void OnCancelClick(wxCommandEvent& event) { event.Skip(); }

 public:
  FirmwareDialogStatic(wxWindow* parent, wxWindowID id = wxID_ANY, const wxString& title = wxEmptyString,
                       const wxPoint& pos = wxDefaultPosition, const wxSize& size = wxDefaultSize,
                       long style = wxDEFAULT_DIALOG_STYLE);
  ~FirmwareDialogStatic() override;

  FirmwareDialogStatic(const FirmwareDialogStatic&) = delete;
  FirmwareDialogStatic& operator=(const FirmwareDialogStatic&) = delete;
};
