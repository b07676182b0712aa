// A modal question or notice for the operator: what the application asks,
// and the toolkit's answer. The application shows one box at a time; tests
// answer in its place.
#pragma once

#include <wx/string.h>

namespace nerivo {

struct OperatorBox {
  wxString message;
  wxString caption;
  long style = 0;    // wxOK, wxOK | wxCANCEL, and an icon flag
  wxString okLabel;  // empty: the toolkit's own label
  wxString cancelLabel;
  // For a box of wxYES_NO | wxCANCEL: its two answers' labels (empty: the
  // toolkit's own).
  wxString yesLabel{};
  wxString noLabel{};
};

}  // namespace nerivo
