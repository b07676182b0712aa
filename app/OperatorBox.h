// A modal question or notice for the operator: what the application asks,
// and the toolkit's answer. The application shows one box at a time; tests
// answer in its place.
#pragma once

#include <wx/string.h>
#include <wx/weakref.h>
#include <wx/window.h>

#include <memory>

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
  // The window the box stands over (its parent); none: the main window.
  wxWeakRef<wxWindow> over{};
  // Set to true by the workflow once the question no longer applies: a box
  // still waiting is dropped, an open one is closed, and either answers
  // wxID_CANCEL. Null: the box stays until it is answered.
  std::shared_ptr<bool> withdrawn{};
};

}  // namespace nerivo
