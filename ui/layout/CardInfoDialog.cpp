/*
 * Builds the card information dialog: a vertical sizer with a 12-pixel spacer over a two-column
 * flex grid of caption and value texts. Each text is created straight into its protected member
 * pointer, and its sample value stands until the owner writes the card's own.
 */
#include "CardInfoDialog.h"

#include <wx/sizer.h>

CardInfoDialog::CardInfoDialog(wxWindow* parent, wxWindowID id, const wxString& title, const wxPoint& pos,
                               const wxSize& size, long style)
    : wxDialog(parent, id, title, pos, size, style, wxDialogNameStr) {
  SetSizeHints(wxDefaultSize, wxDefaultSize);

  auto* outer = new wxBoxSizer(wxVERTICAL);
  // With flag 0, the border of 5 is not applied; only the 12-pixel height counts.
  outer->Add(0, 12, 0, 0, 5);

  // Zero rows and two columns: a new row starts every second item, so each caption pairs with the
  // value added right after it.
  auto* grid = new wxFlexGridSizer(0, 2, 0, 0);
  grid->SetFlexibleDirection(wxBOTH);
  grid->SetNonFlexibleGrowMode(wxFLEX_GROWMODE_SPECIFIED);

  // One row a pair: caption on the left, value on the right. The values are
  // samples of typical width until the dialog's owner writes the card's.
  auto addText = [&](wxStaticText*& text, const wxString& label) {
    // The text goes straight into the member passed by reference; Wrap(-1) turns wrapping off.
    text = new wxStaticText(this, wxID_ANY, label, wxDefaultPosition, wxDefaultSize, 0);
    text->Wrap(-1);
    grid->Add(text, 0, wxALL, 5);
  };
  addText(portNumberLabel, "Port Number:");
  addText(portNumberValue, "( 5, 3 )");
  addText(cardStateLabel, "Card State:");
  addText(cardStateValue, "NONE");
  addText(productNameLabel, "Product Name:");
  addText(productNameValue, "SD04G");
  addText(manufacturerIdLabel, "Manufacturer ID:");
  addText(manufacturerIdValue, "0x89");
  addText(revisionLabel, "Revision:");
  addText(revisionValue, "1.0");
  addText(cardSerialLabel, "Serial Number:");
  addText(cardSerialValue, "9348509");
  addText(manufacturingDateLabel, "Manufacturing Date:");
  addText(manufacturingDateValue, "2010-7");
  addText(specVersionLabel, "Specification Version:");
  addText(specVersionValue, "3.0");
  addText(capacityLabel, "Capacity:");
  addText(capacityValue, "3972 MB");

  outer->Add(grid, 0, wxALIGN_CENTER_HORIZONTAL, 5);

  // Keeps the size it was given, centred.
  SetSizer(outer);
  Layout();
  Centre(wxBOTH);
}

CardInfoDialog::~CardInfoDialog() = default;
