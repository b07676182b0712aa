#include "LayoutStyle.h"

#include <wx/fontenum.h>
#include <wx/gdicmn.h>
#include <wx/window.h>

#ifdef __WXGTK3__
#include <dlfcn.h>
#endif

namespace nerivo::layout {

namespace {

#ifdef __WXGTK3__
// The few GTK calls needed to style one widget, looked up in the GTK library
// that the toolkit has already loaded.
class WidgetCss
{
public:
    static const WidgetCss& Get()
    {
        static const WidgetCss css;
        return css;
    }

    // A style sheet that lives as long as the program; null when GTK lacks the calls.
    void* NewSheet(const char* text) const
    {
        if (!ok)
            return nullptr;
        void* sheet = newProvider();
        if (sheet != nullptr)
            loadFromData(sheet, text, -1, nullptr);
        return sheet;
    }

    void Apply(wxWindow* window, void* sheet) const
    {
        if (!ok || sheet == nullptr || window == nullptr || window->GetHandle() == nullptr)
            return;
        // Above the toolkit's own colour rules, which set other properties.
        constexpr unsigned kUserPriority = 800;
        addProvider(styleContext(window->GetHandle()), sheet, kUserPriority);
    }

private:
    using NewProvider = void* (*)();
    using LoadFromData = int (*)(void*, const char*, long, void**);
    using StyleContext = void* (*)(void*);
    using AddProvider = void (*)(void*, void*, unsigned);

    NewProvider newProvider = Lookup<NewProvider>("gtk_css_provider_new");
    LoadFromData loadFromData = Lookup<LoadFromData>("gtk_css_provider_load_from_data");
    StyleContext styleContext = Lookup<StyleContext>("gtk_widget_get_style_context");
    AddProvider addProvider = Lookup<AddProvider>("gtk_style_context_add_provider");
    bool ok = newProvider && loadFromData && styleContext && addProvider;

    template <typename Function> static Function Lookup(const char* name)
    {
        return reinterpret_cast<Function>(dlsym(RTLD_DEFAULT, name));
    }
};

void ApplySheet(wxWindow* window, const char* text, void*& sheet)
{
    const WidgetCss& css = WidgetCss::Get();
    if (sheet == nullptr)
        sheet = css.NewSheet(text);
    css.Apply(window, sheet);
}
#endif

}  // namespace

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

void ShowSimpleBorder(wxWindow* window)
{
#ifdef __WXGTK3__
    static void* sheet = nullptr;
    ApplySheet(window, "* { border: 1px solid #606060; }", sheet);
#else
    (void)window;
#endif
}

void ShowSunkenBorder(wxWindow* window)
{
#ifdef __WXGTK3__
    static void* sheet = nullptr;
    ApplySheet(window, "* { border: 1px solid #a0a0a0; }", sheet);
#else
    (void)window;
#endif
}

}  // namespace nerivo::layout
