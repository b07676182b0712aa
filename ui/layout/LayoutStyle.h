// Fonts and colours shared by the window layouts and by the windows that add
// controls of the same look at run time (card tiles, module number labels).
#pragma once

#include <wx/colour.h>
#include <wx/font.h>
#include <wx/gdicmn.h>
#include <wx/string.h>

class wxGauge;
class wxStaticText;
class wxWindow;

namespace nerivo::layout {

// Background of an indicator square that shows nothing in particular.
inline const wxColour kIndicatorGrey{230, 230, 230};
// Backgrounds of an indicator square that is lit, and lit for an error.
inline const wxColour kIndicatorGreen{113, 255, 91};
inline const wxColour kIndicatorRed{255, 113, 91};
// Background of the read-only information fields and their labels.
inline const wxColour kFieldWhite{255, 255, 255};

// The theme's side of the colours: the specified greys and white are light
// colours; on a dark theme (light text on dark ground) they would glow and
// carry the theme's light text unreadably, so there the neutral ones come
// from the theme. The colours of states (green, red, the error pink) stay.
bool DarkTheme();
// The grey of an indicator square or tile that shows nothing: kIndicatorGrey,
// or on a dark theme a grey a little lighter than the theme's background.
wxColour IndicatorGrey();
// The background of the read-only information fields and their labels:
// kFieldWhite, or on a dark theme the theme's own field colour.
wxColour FieldBackground();
// Black or white, whichever reads better on `background`.
wxColour TextOn(const wxColour& background);
// Contrast ratio of two colours (1 to 21), after the web's accessibility rules.
double ContrastRatio(const wxColour& a, const wxColour& b);
// Sets `background` on `window` with a text colour that reads on it. An
// invalid colour gives the window back the theme's own two colours.
void SetReadableColours(wxWindow* window, const wxColour& background);

// The face asked for first for the indicator squares.
inline constexpr const char* kIndicatorFaceName = "Lucida Grande";

// 7-point font of the indicator squares and card tiles: "Lucida Grande" where
// the system has it, otherwise the toolkit's default face at the same size (a
// face the system lacks must never leave the font unusable).
wxFont IndicatorFont();

// 10-point default-face font of the port and module number labels.
wxFont PortLabelFont();

// Bold font at the point size of the toolkit's normal GUI font.
wxFont BoldGuiFont();

// The small coloured square of the indicators and card tiles: an empty
// 14 x 14 static text with a simple 1-pixel frame, in the indicator font, with
// `colour` as its background. The one factory of every square the windows show.
wxStaticText* NewIndicatorSquare(wxWindow* parent, const wxColour& colour);
// The same square for a card tile: it takes the keyboard focus (Tab stops on
// it) and shows it with a ring in a colour that reads on its fill.
wxStaticText* NewFocusableSquare(wxWindow* parent, const wxColour& colour);

// GTK 3 draws no border around a static text and no sunken frame around a
// plain scrolled window, whatever border style they were created with; these
// give them the thin frame they were meant to have. Elsewhere they do nothing.
void ShowSimpleBorder(wxWindow* window);
void ShowSunkenBorder(wxWindow* window);
// A disabled control whose text still matters (the connected box's name in
// the device choice) draws that text in the normal text colour instead of
// the theme's faint grey. Elsewhere it does nothing.
void ShowTextWhenDisabled(wxWindow* window);

// Has the toolkit fill `window` inside its 1-pixel frame with `*fill` (kept
// by the caller, as long as the window lives; nothing when not IsOk) each
// time it draws the window, and RedrawSoon asks for that drawing. False where
// the toolkit gives no such way. Cheaper than a background colour on GTK,
// which loads a new style sheet into the window at every change.
bool DrawOwnFill(wxWindow* window, const wxColour* fill);
void RedrawSoon(wxWindow* window);
// Moves a top-level window's frame to `at` on the screen, even where the
// toolkit believes it is there already.
void MoveWindowTo(wxWindow* window, const wxPoint& at);
// Lets a static text take the keyboard focus, so that Tab stops on it (GTK
// passes a plain label by, whatever it is told).
void TakeKeyboardFocus(wxWindow* label);

// GTK 3 draws a progress bar as a thin line across the middle of the room it
// is given; this draws the bar of an 18-pixel gauge 18 pixels high.
void ShowFullHeightBar(wxGauge* gauge);

// The name that assistive technology (a screen reader, or a test that drives
// the window through the accessibility interface) reads for the window. On
// GTK the toolkit's own SetName does not reach it.
void SetAccessibleName(wxWindow* window, const wxString& name);
wxString AccessibleName(const wxWindow* window);

}  // namespace nerivo::layout
