#include "LayoutStyle.h"

#include <wx/fontenum.h>
#include <wx/gdicmn.h>
#include <wx/stattext.h>

namespace nerivo::layout {

wxFont IndicatorFont() {
  // Asking for a face that fontconfig does not know still gives a usable
  // font on GTK (Pango falls back), but the face name it reports is then a
  // lie and other toolkits may refuse the font; only ask for faces we have.
  const wxString face =
      wxFontEnumerator::IsValidFacename(kIndicatorFaceName) ? wxString(kIndicatorFaceName) : wxString();
  wxFont font(7, wxFONTFAMILY_DEFAULT, wxFONTSTYLE_NORMAL, wxFONTWEIGHT_NORMAL, false, face);
  if (!font.IsOk()) font = wxFont(7, wxFONTFAMILY_DEFAULT, wxFONTSTYLE_NORMAL, wxFONTWEIGHT_NORMAL);
  return font;
}

wxFont PortLabelFont() {
  return wxFont(10, wxFONTFAMILY_DEFAULT, wxFONTSTYLE_NORMAL, wxFONTWEIGHT_NORMAL, false, wxEmptyString);
}

wxFont BoldGuiFont() {
  return wxFont(wxNORMAL_FONT->GetPointSize(), wxFONTFAMILY_DEFAULT, wxFONTSTYLE_NORMAL, wxFONTWEIGHT_BOLD, false,
                wxEmptyString);
}

namespace {

// An indicator square draws its colour itself where the toolkit lets it: the
// toolkit's own background colour loads a new style sheet into the square at
// every change, and a blinking grid of 120 squares changes eight times a
// second.
class IndicatorSquare : public wxStaticText {
 public:
  explicit IndicatorSquare(wxWindow* parent)
      : wxStaticText(parent, wxID_ANY, wxEmptyString, wxDefaultPosition, wxSize(14, 14),
                     wxALIGN_CENTRE | wxBORDER_SIMPLE),
        ownFill(DrawOwnFill(this, &fill)) {}

  bool SetBackgroundColour(const wxColour& colour) override {
    if (!ownFill) return wxStaticText::SetBackgroundColour(colour);
    // Kept for GetBackgroundColour; drawn by the fill.
    if (!wxWindowBase::SetBackgroundColour(colour)) return false;
    fill = colour;
    RedrawSoon(this);
    return true;
  }

 private:
  wxColour fill;
  bool ownFill;
};

}  // namespace

wxStaticText* NewIndicatorSquare(wxWindow* parent, const wxColour& colour) {
  auto* square = new IndicatorSquare(parent);
  square->Wrap(-1);
  square->SetFont(IndicatorFont());
  square->SetBackgroundColour(colour);
  ShowSimpleBorder(square);
  return square;
}

}  // namespace nerivo::layout
