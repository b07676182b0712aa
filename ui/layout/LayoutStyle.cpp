#include "LayoutStyle.h"

#include <wx/fontenum.h>
#include <wx/gdicmn.h>
#include <wx/settings.h>
#include <wx/stattext.h>

#include <algorithm>
#include <cmath>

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

bool DarkTheme() { return wxSystemSettings::GetAppearance().IsDark(); }

namespace {

wxColour Mix(const wxColour& from, const wxColour& to, double share) {
  auto channel = [share](unsigned char a, unsigned char b) {
    return static_cast<unsigned char>(a + (static_cast<double>(b) - a) * share + 0.5);
  };
  return wxColour(channel(from.Red(), to.Red()), channel(from.Green(), to.Green()), channel(from.Blue(), to.Blue()));
}

double Luminance(const wxColour& colour) {
  auto linear = [](unsigned char channel) {
    const double c = channel / 255.0;
    return c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
  };
  return 0.2126 * linear(colour.Red()) + 0.7152 * linear(colour.Green()) + 0.0722 * linear(colour.Blue());
}

}  // namespace

wxColour IndicatorGrey() {
  if (!DarkTheme()) return kIndicatorGrey;
  return Mix(wxSystemSettings::GetColour(wxSYS_COLOUR_WINDOW), wxSystemSettings::GetColour(wxSYS_COLOUR_WINDOWTEXT),
             0.25);
}

wxColour FieldBackground() { return DarkTheme() ? wxSystemSettings::GetColour(wxSYS_COLOUR_WINDOW) : kFieldWhite; }

double ContrastRatio(const wxColour& a, const wxColour& b) {
  const double la = Luminance(a);
  const double lb = Luminance(b);
  return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

wxColour TextOn(const wxColour& background) {
  return ContrastRatio(background, *wxBLACK) >= ContrastRatio(background, *wxWHITE) ? *wxBLACK : *wxWHITE;
}

void SetReadableColours(wxWindow* window, const wxColour& background) {
  window->SetBackgroundColour(background);
  window->SetForegroundColour(background.IsOk() ? TextOn(background) : wxNullColour);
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

class FocusableSquare : public IndicatorSquare {
 public:
  explicit FocusableSquare(wxWindow* parent) : IndicatorSquare(parent) {
    SetCanFocus(true);
    TakeKeyboardFocus(this);
    // A press takes the focus, as on a button; the text under the fill is
    // never selected or offered for copying.
    Bind(wxEVT_LEFT_DOWN, [this](wxMouseEvent&) { SetFocus(); });
    Bind(wxEVT_MOTION, [](wxMouseEvent&) {});
    Bind(wxEVT_RIGHT_DOWN, [](wxMouseEvent&) {});
    Bind(wxEVT_RIGHT_UP, [](wxMouseEvent&) {});
    Bind(wxEVT_LEFT_DCLICK, [](wxMouseEvent&) {});
    // The ring comes and goes with the focus.
    Bind(wxEVT_SET_FOCUS, [this](wxFocusEvent& event) {
      Refresh();
      event.Skip();
    });
    Bind(wxEVT_KILL_FOCUS, [this](wxFocusEvent& event) {
      Refresh();
      event.Skip();
    });
  }
  bool AcceptsFocus() const override { return IsShown() && IsEnabled(); }
  bool AcceptsFocusFromKeyboard() const override { return AcceptsFocus(); }
};

}  // namespace

namespace {

wxStaticText* Finish(IndicatorSquare* square, const wxColour& colour) {
  square->Wrap(-1);
  square->SetFont(IndicatorFont());
  square->SetBackgroundColour(colour);
  ShowSimpleBorder(square);
  return square;
}

}  // namespace

wxStaticText* NewFocusableSquare(wxWindow* parent, const wxColour& colour) {
  return Finish(new FocusableSquare(parent), colour);
}

wxStaticText* NewIndicatorSquare(wxWindow* parent, const wxColour& colour) {
  return Finish(new IndicatorSquare(parent), colour);
}

}  // namespace nerivo::layout
