// What the toolkit's own calls leave out on GTK 3: style sheets for frames and
// bar heights, and the names that assistive technology reads. The few GTK,
// ATK and GObject calls needed are looked up in the libraries that the toolkit
// has already loaded, so no GTK headers are needed to build. Elsewhere every
// function here does nothing.
#include "LayoutStyle.h"

#include <wx/gauge.h>
#include <wx/window.h>

#include <algorithm>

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

#ifdef __WXGTK3__
namespace {

// Applies `sheet` to `widget` and every widget inside it, the toolkit's own
// parts included (a choice's button and the view that draws its text).
void ApplyAllThrough(void* widget, void* sheet) {
  using StyleContext = void* (*)(void*);
  using AddProvider = void (*)(void*, void*, unsigned);
  using TypeGetter = unsigned long (*)();
  using InstanceIsA = int (*)(void*, unsigned long);
  using ForAll = void (*)(void*, void (*)(void*, void*), void*);
  static const auto styleContext = reinterpret_cast<StyleContext>(dlsym(RTLD_DEFAULT, "gtk_widget_get_style_context"));
  static const auto addProvider = reinterpret_cast<AddProvider>(dlsym(RTLD_DEFAULT, "gtk_style_context_add_provider"));
  static const auto containerType = reinterpret_cast<TypeGetter>(dlsym(RTLD_DEFAULT, "gtk_container_get_type"));
  static const auto isA = reinterpret_cast<InstanceIsA>(dlsym(RTLD_DEFAULT, "g_type_check_instance_is_a"));
  static const auto forAll = reinterpret_cast<ForAll>(dlsym(RTLD_DEFAULT, "gtk_container_forall"));
  if (!styleContext || !addProvider || !containerType || !isA || !forAll || widget == nullptr) return;
  constexpr unsigned kUserPriority = 800;
  addProvider(styleContext(widget), sheet, kUserPriority);
  if (isA(widget, containerType()) != 0) {
    forAll(
        widget, [](void* child, void* data) { ApplyAllThrough(child, data); }, sheet);
  }
}

}  // namespace
#endif

void ShowTextWhenDisabled(wxWindow* window) {
#ifdef __WXGTK3__
  static void* sheet = nullptr;
  if (sheet == nullptr) sheet = GtkCalls::Get().NewSheet("*:disabled { color: @theme_fg_color; }");
  if (sheet != nullptr && window != nullptr) ApplyAllThrough(window->GetHandle(), sheet);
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

  // The square's text (a tile's mark), drawn again over the fill.
  using LabelText = const char* (*)(void*);
  using NewLayout = void* (*)(void*, const char*);
  using FontFromString = void* (*)(const char*);
  using SetAbsoluteSize = void (*)(void*, double);
  using SetFont = void (*)(void*, void*);
  using FreeFont = void (*)(void*);
  using PixelSize = void (*)(void*, int*, int*);
  using MoveTo = void (*)(void*, double, double);
  using ShowLayout = void (*)(void*, void*);
  using Unref = void (*)(void*);
  LabelText labelText = Lookup<LabelText>("gtk_label_get_text");
  NewLayout newLayout = Lookup<NewLayout>("gtk_widget_create_pango_layout");
  FontFromString fontFromString = Lookup<FontFromString>("pango_font_description_from_string");
  SetAbsoluteSize setAbsoluteSize = Lookup<SetAbsoluteSize>("pango_font_description_set_absolute_size");
  SetFont setFont = Lookup<SetFont>("pango_layout_set_font_description");
  FreeFont freeFont = Lookup<FreeFont>("pango_font_description_free");
  PixelSize pixelSize = Lookup<PixelSize>("pango_layout_get_pixel_size");
  MoveTo moveTo = Lookup<MoveTo>("cairo_move_to");
  ShowLayout showLayout = Lookup<ShowLayout>("pango_cairo_show_layout");
  Unref unref = Lookup<Unref>("g_object_unref");
  bool textOk = labelText && newLayout && fontFromString && setAbsoluteSize && setFont && freeFont && pixelSize &&
                moveTo && showLayout && unref;

  static const CairoCalls& Get() {
    static const CairoCalls calls;
    return calls;
  }
};

// The square's own text, centred, in black or white (whichever reads on the
// fill), bold and two thirds of the square's height: the fill covers what
// the toolkit drew of it. Nothing without a fill of our own: the toolkit's
// text shows then.
void DrawText(void* widget, void* cr, const wxColour& fill) {
  const CairoCalls& cairo = CairoCalls::Get();
  if (!cairo.textOk || !fill.IsOk()) return;
  const char* text = cairo.labelText(widget);
  if (text == nullptr || *text == '\0') return;
  const int width = cairo.width(widget);
  const int height = cairo.height(widget);
  void* layout = cairo.newLayout(widget, text);
  if (layout == nullptr) return;
  if (void* font = cairo.fontFromString("Sans Bold")) {
    constexpr double kPangoScale = 1024;
    cairo.setAbsoluteSize(font, std::max(7, height * 2 / 3) * kPangoScale);
    cairo.setFont(layout, font);
    cairo.freeFont(font);
  }
  int textWidth = 0;
  int textHeight = 0;
  cairo.pixelSize(layout, &textWidth, &textHeight);
  const double ink = TextOn(fill) == *wxBLACK ? 0.0 : 1.0;
  cairo.setSource(cr, ink, ink, ink);
  cairo.moveTo(cr, (width - textWidth) / 2.0, (height - textHeight) / 2.0);
  cairo.showLayout(cr, layout);
  cairo.unref(layout);
}

// GTK's "draw" handler, run after the widget drew its frame and text: the
// fill inside the frame, when there is one, and the text over it.
int DrawFill(void* widget, void* cr, void* data) {
  const auto* colour = static_cast<const wxColour*>(data);
  const CairoCalls& cairo = CairoCalls::Get();
  if (colour->IsOk()) {
    cairo.setSource(cr, colour->Red() / 255.0, colour->Green() / 255.0, colour->Blue() / 255.0);
    cairo.rectangle(cr, 1, 1, cairo.width(widget) - 2, cairo.height(widget) - 2);
    cairo.fill(cr);
  }
  DrawText(widget, cr, colour->IsOk() ? *colour : wxColour());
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

void TakeKeyboardFocus(wxWindow* label) {
#ifdef __WXGTK3__
  // GTK's label takes the focus only when its text can be selected; what
  // that would show (a selection, a text cursor) lies under the square's
  // own fill.
  using SetSelectable = void (*)(void*, int);
  using TypeGetter = unsigned long (*)();
  using Lookup = unsigned (*)(const char*, unsigned long);
  using Disconnect = unsigned (*)(void*, int, unsigned, unsigned, void*, void*, void*);
  static const auto setSelectable = reinterpret_cast<SetSelectable>(dlsym(RTLD_DEFAULT, "gtk_label_set_selectable"));
  static const auto widgetType = reinterpret_cast<TypeGetter>(dlsym(RTLD_DEFAULT, "gtk_widget_get_type"));
  static const auto lookup = reinterpret_cast<Lookup>(dlsym(RTLD_DEFAULT, "g_signal_lookup"));
  static const auto disconnect =
      reinterpret_cast<Disconnect>(dlsym(RTLD_DEFAULT, "g_signal_handlers_disconnect_matched"));
  if (setSelectable == nullptr || label == nullptr || label->GetHandle() == nullptr) return;
  setSelectable(label->GetHandle(), 1);
  // The toolkit stops GTK's "focus" signal on a window that did not take
  // the focus when it was made and has no children; the label's own focus
  // handler would never run. Its handlers for that signal are let go.
  if (widgetType != nullptr && lookup != nullptr && disconnect != nullptr) {
    constexpr int kMatchIdAndData = 1 | 16;
    disconnect(label->GetHandle(), kMatchIdAndData, lookup("focus", widgetType()), 0, nullptr, nullptr,
               static_cast<void*>(label));
  }
#else
  (void)label;
#endif
}

void MoveWindowTo(wxWindow* window, const wxPoint& at) {
#ifdef __WXGTK3__
  // Asked of GTK itself: the toolkit leaves out a move to the place it
  // believes the window already has, where the window manager may have put
  // it elsewhere.
  using Move = void (*)(void*, int, int);
  static const auto move = reinterpret_cast<Move>(dlsym(RTLD_DEFAULT, "gtk_window_move"));
  if (move != nullptr && window != nullptr && window->GetHandle() != nullptr) {
    move(window->GetHandle(), at.x, at.y);
    return;
  }
#endif
  if (window != nullptr) window->Move(at);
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
