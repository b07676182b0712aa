// Draws one window the way the toolkit draws it on the screen (its style
// sheets, frames and colours), into an image the test can read, whatever other
// windows cover it on the test display. The toolkit first gets the time to
// place what is waiting to be placed. GTK 3 only: the GTK and cairo calls are
// looked up in the libraries the toolkit has loaded.
#pragma once

#include <dlfcn.h>
#include <wx/app.h>
#include <wx/colour.h>
#include <wx/utils.h>
#include <wx/window.h>

#include <cstdint>
#include <cstring>
#include <vector>

class WidgetPixels {
 public:
  explicit WidgetPixels(wxWindow* window) {
    const Calls calls;
    // GTK places widgets on its frame clock, which may wait for the next frame.
    for (int i = 0; i < 4; ++i) {
      wxTheApp->Yield(true);
      wxMilliSleep(20);
    }
    const wxSize size = window->GetSize();
    if (!calls.ok || window->GetHandle() == nullptr || size.x <= 0 || size.y <= 0) return;
    constexpr int kArgb32 = 0;
    void* surface = calls.createSurface(kArgb32, size.x, size.y);
    void* cr = calls.create(surface);
    calls.draw(window->GetHandle(), cr);
    calls.destroy(cr);
    calls.flush(surface);
    const auto* data = calls.data(surface);
    const int stride = calls.stride(surface);
    width = size.x;
    height = size.y;
    pixels.resize(static_cast<std::size_t>(width) * static_cast<std::size_t>(height));
    for (int y = 0; y < height; ++y) {
      std::memcpy(&pixels[static_cast<std::size_t>(y) * static_cast<std::size_t>(width)], data + y * stride,
                  static_cast<std::size_t>(width) * 4);
    }
    calls.destroySurface(surface);
  }

  bool Drawn() const { return !pixels.empty(); }

  // Opaque colour at (x, y); drawn pixels only (the toolkit leaves the rest
  // transparent).
  wxColour At(int x, int y) const {
    const uint32_t p = Raw(x, y);
    return wxColour((p >> 16) & 0xff, (p >> 8) & 0xff, p & 0xff);
  }
  bool Painted(int x, int y) const { return (Raw(x, y) >> 24) != 0; }

  int width = 0;
  int height = 0;

 private:
  uint32_t Raw(int x, int y) const {
    if (x < 0 || y < 0 || x >= width || y >= height) return 0;
    return pixels[static_cast<std::size_t>(y) * static_cast<std::size_t>(width) + static_cast<std::size_t>(x)];
  }

  struct Calls {
    template <typename F>
    static F Lookup(const char* name) {
      return reinterpret_cast<F>(dlsym(RTLD_DEFAULT, name));
    }
    void* (*createSurface)(int, int, int) = Lookup<void* (*)(int, int, int)>("cairo_image_surface_create");
    void* (*create)(void*) = Lookup<void* (*)(void*)>("cairo_create");
    void (*destroy)(void*) = Lookup<void (*)(void*)>("cairo_destroy");
    void (*flush)(void*) = Lookup<void (*)(void*)>("cairo_surface_flush");
    const unsigned char* (*data)(void*) = Lookup<const unsigned char* (*)(void*)>("cairo_image_surface_get_data");
    int (*stride)(void*) = Lookup<int (*)(void*)>("cairo_image_surface_get_stride");
    void (*destroySurface)(void*) = Lookup<void (*)(void*)>("cairo_surface_destroy");
    void (*draw)(void*, void*) = Lookup<void (*)(void*, void*)>("gtk_widget_draw");
    bool ok = createSurface && create && destroy && flush && data && stride && destroySurface && draw;
  };

  std::vector<uint32_t> pixels;
};

// Down the middle of a gauge: the rows that the toolkit paints at all, and
// those it paints in the bar's fill (the theme's blue).
struct BarRows {
  int painted = 0;
  int filled = 0;
};

inline BarRows GaugeRows(wxWindow* gauge) {
  const WidgetPixels pixels(gauge);
  BarRows rows;
  const int x = pixels.width / 2;
  for (int y = 0; y < pixels.height; ++y) {
    const wxColour c = pixels.At(x, y);
    rows.painted += pixels.Painted(x, y) ? 1 : 0;
    rows.filled += pixels.Painted(x, y) && c.Blue() > c.Red() + 60 ? 1 : 0;
  }
  return rows;
}
