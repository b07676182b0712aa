// Narrow texts of the box or the system for the windows.
#pragma once

#include <wx/string.h>

#include <string>

// A narrow text from the box or the system as a wxString, read as UTF-8
// whatever the locale says (a byte that is not UTF-8 as Latin-1, so no text
// is ever lost to a conversion), its control characters but the tab and the
// line ends shown as escapes.
wxString NarrowText(const std::string& text);
