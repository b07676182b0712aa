// The card information dialog: the nine rows of one card's identity.
#pragma once

#include <string>
#include <vector>

#include "ui/layout/CardInfoDialog.h"

class CardInfo : public CardInfoDialog {
 public:
  // Row i goes into value text i for i 0..8; missing rows leave the sample
  // texts, rows after the ninth are ignored.
  CardInfo(wxWindow* parent, std::vector<std::string> rows);
  ~CardInfo() override;

  // The value text of row i (0..8), nullptr outside.
  wxStaticText* Value(int row) const;
};
