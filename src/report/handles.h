// Owning holders for the Cairo, FreeType and libharu objects of the charts and the PDF.
// Internal to src/report: not for use outside it.
// They free what they hold on every return.
#pragma once

#include <cairo.h>
#include <ft2build.h>
#include <hpdf.h>
#include FT_FREETYPE_H

#include <memory>
#include <type_traits>

namespace kestrun::report {

template <auto release>
struct Releaser {
  template <class P>
  void operator()(P* p) const {
    release(p);
  }
};

using CairoSurface = std::unique_ptr<cairo_surface_t, Releaser<cairo_surface_destroy>>;
using CairoContext = std::unique_ptr<cairo_t, Releaser<cairo_destroy>>;
using CairoFontFace = std::unique_ptr<cairo_font_face_t, Releaser<cairo_font_face_destroy>>;
using CairoFontOptions =
    std::unique_ptr<cairo_font_options_t, Releaser<cairo_font_options_destroy>>;
using FtLibrary = std::unique_ptr<std::remove_pointer_t<FT_Library>, Releaser<FT_Done_FreeType>>;
using FtFace = std::unique_ptr<std::remove_pointer_t<FT_Face>, Releaser<FT_Done_Face>>;
using PdfDoc = std::unique_ptr<std::remove_pointer_t<HPDF_Doc>, Releaser<HPDF_Free>>;

}  // namespace kestrun::report
