// Layout of the card information dialog: nine caption and value pairs in two
// columns, nothing else. CardInfo writes the card's values into the value texts.
#pragma once

#include <wx/dialog.h>
#include <wx/stattext.h>

class CardInfoDialog : public wxDialog {
 protected:
  wxStaticText* portNumberLabel;
  wxStaticText* portNumberValue;
  wxStaticText* cardStateLabel;
  wxStaticText* cardStateValue;
  wxStaticText* productNameLabel;
  wxStaticText* productNameValue;
  wxStaticText* manufacturerIdLabel;
  wxStaticText* manufacturerIdValue;
  wxStaticText* revisionLabel;
  wxStaticText* revisionValue;
  wxStaticText* cardSerialLabel;
  wxStaticText* cardSerialValue;
  wxStaticText* manufacturingDateLabel;
  wxStaticText* manufacturingDateValue;
  wxStaticText* specVersionLabel;
  wxStaticText* specVersionValue;
  wxStaticText* capacityLabel;
  wxStaticText* capacityValue;

 public:
  CardInfoDialog(wxWindow* parent, wxWindowID id = wxID_ANY, const wxString& title = wxEmptyString,
                 const wxPoint& pos = wxDefaultPosition, const wxSize& size = wxDefaultSize,
                 long style = wxDEFAULT_DIALOG_STYLE);
  ~CardInfoDialog() override;

  CardInfoDialog(const CardInfoDialog&) = delete;
  CardInfoDialog& operator=(const CardInfoDialog&) = delete;
};
