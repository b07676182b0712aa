// Narrow texts of the box or the system for the windows.
#pragma once

#include <wx/string.h>

#include <string>

// A narrow text from the box or the system as a wxString: the locale's
// character set, or byte for byte as Latin-1 where that fails, so no text is
// ever lost to a conversion error.
wxString NarrowText(const std::string& text);
