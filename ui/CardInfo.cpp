#include "ui/CardInfo.h"

#include "ui/NarrowText.h"

CardInfo::CardInfo(wxWindow* parent, std::vector<std::string> rows)
    : CardInfoDialog(parent, wxID_ANY, "Card Info", wxDefaultPosition, wxSize(320, 320),
                     wxCAPTION | wxSYSTEM_MENU | wxCLOSE_BOX) {
  for (std::size_t i = 0; i < rows.size() && i < 9; ++i) Value(static_cast<int>(i))->SetLabelText(NarrowText(rows[i]));
  // A modeless dialog would only hide on its close box; each click opens a
  // new one, so a closed one is released.
  Bind(wxEVT_CLOSE_WINDOW, [this](wxCloseEvent&) { Destroy(); });
  // Escape closes it, as it closes any dialog.
  Bind(wxEVT_CHAR_HOOK, [this](wxKeyEvent& event) {
    if (event.GetKeyCode() == WXK_ESCAPE) {
      Close();
      return;
    }
    event.Skip();
  });
}

CardInfo::~CardInfo() = default;

wxStaticText* CardInfo::Value(int row) const {
  wxStaticText* const values[] = {portNumberValue,        cardStateValue,   productNameValue,
                                  manufacturerIdValue,    revisionValue,    cardSerialValue,
                                  manufacturingDateValue, specVersionValue, capacityValue};
  if (row < 0 || row >= 9) return nullptr;
  return values[row];
}
