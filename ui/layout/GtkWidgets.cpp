// What the toolkit's own calls leave out on GTK 3: style sheets for frames and
// bar heights, and the names that assistive technology reads. The few GTK,
// ATK and GObject calls needed are looked up in the libraries that the toolkit
// has already loaded, so no GTK headers are needed to build. Elsewhere every
// function here does nothing.
#include "LayoutStyle.h"

#include <wx/gauge.h>
#include <wx/window.h>

#ifdef __WXGTK3__
#include <dlfcn.h>
#endif

namespace nerivo::layout {

namespace {

#ifdef __WXGTK3__
class GtkCalls {
 public:
  static const GtkCalls& Get() {
    static const GtkCalls calls;
    return calls;
  }

  // A style sheet that lives as long as the program; null when GTK lacks the calls.
  void* NewSheet(const char* text) const {
    if (!cssOk) return nullptr;
    void* sheet = newProvider();
    if (sheet != nullptr) loadFromData(sheet, text, -1, nullptr);
    return sheet;
  }

  void ApplySheet(wxWindow* window, void* sheet) const {
    if (!cssOk || sheet == nullptr || window == nullptr || window->GetHandle() == nullptr) return;
    // Above the toolkit's own colour rules, which set other properties.
    constexpr unsigned kUserPriority = 800;
    addProvider(styleContext(window->GetHandle()), sheet, kUserPriority);
  }

  // Names the widget and the input inside it where the toolkit wraps one:
  // a check box packed in a box beside its own label, the text view of a
  // multi-line text in its scrolled window.
  void SetName(wxWindow* window, const char* name) const {
    if (!atkOk || window == nullptr || window->GetHandle() == nullptr) return;
    void* widget = window->GetHandle();
    NameWidget(widget, name);
    if (!typeIs(widget, containerType())) return;
    GList* children = containerChildren(widget);
    for (GList* child = children; child != nullptr; child = child->next) {
      if (typeIs(child->data, toggleButtonType()) || typeIs(child->data, textViewType())) NameWidget(child->data, name);
    }
    listFree(children);
  }

  const char* Name(const wxWindow* window) const {
    if (!atkOk || window == nullptr || window->GetHandle() == nullptr) return nullptr;
    void* accessible = widgetAccessible(window->GetHandle());
    return accessible != nullptr ? objectGetName(accessible) : nullptr;
  }

 private:
  struct GList {
    void* data;
    GList* next;
    GList* prev;
  };

  using NewProvider = void* (*)();
  using LoadFromData = int (*)(void*, const char*, long, void**);
  using StyleContext = void* (*)(void*);
  using AddProvider = void (*)(void*, void*, unsigned);
  using WidgetAccessible = void* (*)(void*);
  using ObjectSetName = void (*)(void*, const char*);
  using ObjectGetName = const char* (*)(void*);
  using TypeGetter = unsigned long (*)();
  using InstanceIsA = int (*)(void*, unsigned long);
  using ContainerChildren = GList* (*)(void*);
  using ListFree = void (*)(GList*);

  NewProvider newProvider = Lookup<NewProvider>("gtk_css_provider_new");
  LoadFromData loadFromData = Lookup<LoadFromData>("gtk_css_provider_load_from_data");
  StyleContext styleContext = Lookup<StyleContext>("gtk_widget_get_style_context");
  AddProvider addProvider = Lookup<AddProvider>("gtk_style_context_add_provider");
  bool cssOk = newProvider && loadFromData && styleContext && addProvider;

  WidgetAccessible widgetAccessible = Lookup<WidgetAccessible>("gtk_widget_get_accessible");
  ObjectSetName objectSetName = Lookup<ObjectSetName>("atk_object_set_name");
  ObjectGetName objectGetName = Lookup<ObjectGetName>("atk_object_get_name");
  TypeGetter containerType = Lookup<TypeGetter>("gtk_container_get_type");
  TypeGetter toggleButtonType = Lookup<TypeGetter>("gtk_toggle_button_get_type");
  TypeGetter textViewType = Lookup<TypeGetter>("gtk_text_view_get_type");
  InstanceIsA instanceIsA = Lookup<InstanceIsA>("g_type_check_instance_is_a");
  ContainerChildren containerChildren = Lookup<ContainerChildren>("gtk_container_get_children");
  ListFree listFree = Lookup<ListFree>("g_list_free");
  bool atkOk = widgetAccessible && objectSetName && objectGetName && containerType && toggleButtonType &&
               textViewType && instanceIsA && containerChildren && listFree;

  bool typeIs(void* instance, unsigned long type) const {
    return instance != nullptr && instanceIsA(instance, type) != 0;
  }

  void NameWidget(void* widget, const char* name) const {
    if (void* accessible = widgetAccessible(widget)) objectSetName(accessible, name);
  }

  template <typename Function>
  static Function Lookup(const char* name) {
    return reinterpret_cast<Function>(dlsym(RTLD_DEFAULT, name));
  }
};

// One style sheet a look, made on first use.
void ApplyLook(wxWindow* window, const char* css, void*& sheet) {
  const GtkCalls& gtk = GtkCalls::Get();
  if (sheet == nullptr) sheet = gtk.NewSheet(css);
  gtk.ApplySheet(window, sheet);
}
#endif

}  // namespace

void ShowSimpleBorder(wxWindow* window) {
#ifdef __WXGTK3__
  static void* sheet = nullptr;
  ApplyLook(window, "* { border: 1px solid #606060; }", sheet);
#else
  (void)window;
#endif
}

void ShowSunkenBorder(wxWindow* window) {
#ifdef __WXGTK3__
  // The scrolled window's own node only: its edge marks (drawn where the
  // contents go on beyond the edge) must not get a frame of their own.
  static void* sheet = nullptr;
  ApplyLook(window, "scrolledwindow { border: 1px solid #a0a0a0; }", sheet);
#else
  (void)window;
#endif
}

#ifdef __WXGTK3__
namespace {

struct CairoCalls {
  using SetSource = void (*)(void*, double, double, double);
  using Rectangle = void (*)(void*, double, double, double, double);
  using Fill = void (*)(void*);
  using AllocatedSize = int (*)(void*);
  template <typename Function>
  static Function Lookup(const char* name) {
    return reinterpret_cast<Function>(dlsym(RTLD_DEFAULT, name));
  }
  SetSource setSource = Lookup<SetSource>("cairo_set_source_rgb");
  Rectangle rectangle = Lookup<Rectangle>("cairo_rectangle");
  Fill fill = Lookup<Fill>("cairo_fill");
  AllocatedSize width = Lookup<AllocatedSize>("gtk_widget_get_allocated_width");
  AllocatedSize height = Lookup<AllocatedSize>("gtk_widget_get_allocated_height");
  using LineWidth = void (*)(void*, double);
  LineWidth lineWidth = Lookup<LineWidth>("cairo_set_line_width");
  Fill stroke = Lookup<Fill>("cairo_stroke");
  AllocatedSize hasFocus = Lookup<AllocatedSize>("gtk_widget_has_focus");
  bool ok = setSource && rectangle && fill && width && height;
  bool ringOk = lineWidth && stroke && hasFocus;

  static const CairoCalls& Get() {
    static const CairoCalls calls;
    return calls;
  }
};

// GTK's "draw" handler, run after the widget drew its frame: the fill
// inside the frame, when there is one.
int DrawFill(void* widget, void* cr, void* data) {
  const auto* colour = static_cast<const wxColour*>(data);
  const CairoCalls& cairo = CairoCalls::Get();
  if (colour->IsOk()) {
    cairo.setSource(cr, colour->Red() / 255.0, colour->Green() / 255.0, colour->Blue() / 255.0);
    cairo.rectangle(cr, 1, 1, cairo.width(widget) - 2, cairo.height(widget) - 2);
    cairo.fill(cr);
  }
  // A square that has the keyboard focus shows a ring inside its frame, dark
  // on a light fill and light on a dark one.
  if (cairo.ringOk && cairo.hasFocus(widget) != 0) {
    const bool lightFill = !colour->IsOk() || colour->GetLuminance() > 0.5;
    const double ink = lightFill ? 0.0 : 1.0;
    cairo.setSource(cr, ink, ink, ink);
    cairo.lineWidth(cr, 2);
    cairo.rectangle(cr, 2, 2, cairo.width(widget) - 4, cairo.height(widget) - 4);
    cairo.stroke(cr);
  }
  return 0;
}

}  // namespace
#endif

bool DrawOwnFill(wxWindow* window, const wxColour* fill) {
#ifdef __WXGTK3__
  using ConnectData = unsigned long (*)(void*, const char*, void*, void*, void*, int);
  static const auto connect = reinterpret_cast<ConnectData>(dlsym(RTLD_DEFAULT, "g_signal_connect_data"));
  if (connect == nullptr || !CairoCalls::Get().ok || window == nullptr || window->GetHandle() == nullptr) return false;
  constexpr int kConnectAfter = 1;
  return connect(window->GetHandle(), "draw", reinterpret_cast<void*>(&DrawFill), const_cast<wxColour*>(fill), nullptr,
                 kConnectAfter) != 0;
#else
  (void)window;
  (void)fill;
  return false;
#endif
}

void RedrawSoon(wxWindow* window) {
#ifdef __WXGTK3__
  using QueueDraw = void (*)(void*);
  static const auto queueDraw = reinterpret_cast<QueueDraw>(dlsym(RTLD_DEFAULT, "gtk_widget_queue_draw"));
  if (queueDraw != nullptr && window != nullptr && window->GetHandle() != nullptr) queueDraw(window->GetHandle());
#else
  (void)window;
#endif
}

void ShowFullHeightBar(wxGauge* gauge) {
#ifdef __WXGTK3__
  // The trough and its fill take the gauge's whole 18 pixels (their 1-pixel
  // frames included) instead of GTK's thin line across its middle.
  static void* sheet = nullptr;
  ApplyLook(gauge,
            "progressbar trough { min-height: 16px; }"
            "progressbar progress { min-height: 14px; }",
            sheet);
#else
  (void)gauge;
#endif
}

void SetAccessibleName(wxWindow* window, const wxString& name) {
#ifdef __WXGTK3__
  GtkCalls::Get().SetName(window, name.utf8_str());
#else
  (void)window;
  (void)name;
#endif
}

wxString AccessibleName(const wxWindow* window) {
#ifdef __WXGTK3__
  const char* name = GtkCalls::Get().Name(window);
  return name != nullptr ? wxString::FromUTF8(name) : wxString();
#else
  (void)window;
  return wxString();
#endif
}

}  // namespace nerivo::layout
