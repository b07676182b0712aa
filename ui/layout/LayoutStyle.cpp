#include "LayoutStyle.h"

#include <wx/fontenum.h>
#include <wx/gdicmn.h>

namespace nerivo::layout {

wxFont IndicatorFont()
{
    // Asking for a face that fontconfig does not know still gives a usable
    // font on GTK (Pango falls back), but the face name it reports is then a
    // lie and other toolkits may refuse the font; only ask for faces we have.
    const wxString face = wxFontEnumerator::IsValidFacename(kIndicatorFaceName)
                              ? wxString(kIndicatorFaceName)
                              : wxString();
    wxFont font(7, wxFONTFAMILY_DEFAULT, wxFONTSTYLE_NORMAL, wxFONTWEIGHT_NORMAL, false, face);
    if (!font.IsOk())
        font = wxFont(7, wxFONTFAMILY_DEFAULT, wxFONTSTYLE_NORMAL, wxFONTWEIGHT_NORMAL);
    return font;
}

wxFont PortLabelFont()
{
    return wxFont(10, wxFONTFAMILY_DEFAULT, wxFONTSTYLE_NORMAL, wxFONTWEIGHT_NORMAL, false, wxEmptyString);
}

wxFont BoldGuiFont()
{
    return wxFont(wxNORMAL_FONT->GetPointSize(), wxFONTFAMILY_DEFAULT, wxFONTSTYLE_NORMAL,
                  wxFONTWEIGHT_BOLD, false, wxEmptyString);
}

}  // namespace nerivo::layout
