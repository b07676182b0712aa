// Fonts and colours shared by the window layouts and by the windows that add
// controls of the same look at run time (card tiles, module number labels).
#pragma once

#include <wx/colour.h>
#include <wx/font.h>

class wxWindow;

namespace nerivo::layout {

// Background of an indicator square that shows nothing in particular.
inline const wxColour kIndicatorGrey{230, 230, 230};
// Background of an indicator square that is lit.
inline const wxColour kIndicatorGreen{113, 255, 91};
// Background of the read-only information fields and their labels.
inline const wxColour kFieldWhite{255, 255, 255};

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

// GTK 3 draws no border around a static text and no sunken frame around a
// plain scrolled window, whatever border style they were created with; these
// give them the thin frame they were meant to have. Elsewhere they do nothing.
void ShowSimpleBorder(wxWindow* window);
void ShowSunkenBorder(wxWindow* window);

}  // namespace nerivo::layout
