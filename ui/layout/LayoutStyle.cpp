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

#endif

enum class Border { kSimple, kSunken };

void ShowBorder(wxWindow* window, Border border)
{
#ifdef __WXGTK3__
    // One style sheet a kind of border, made on first use.
    static void* sheets[2] = {};
    static const char* const texts[2] = {"* { border: 1px solid #606060; }", "* { border: 1px solid #a0a0a0; }"};
    const int kind = border == Border::kSimple ? 0 : 1;
    const WidgetCss& css = WidgetCss::Get();
    if (sheets[kind] == nullptr)
        sheets[kind] = css.NewSheet(texts[kind]);
    css.Apply(window, sheets[kind]);
#else
    (void)window;
    (void)border;
#endif
}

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
    ShowBorder(window, Border::kSimple);
}

void ShowSunkenBorder(wxWindow* window)
{
    ShowBorder(window, Border::kSunken);
}

}  // namespace nerivo::layout
