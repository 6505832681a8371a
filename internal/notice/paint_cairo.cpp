#include "internal/notice/paint.h"

#include <cairo.h>
#include <pango/pangocairo.h>

namespace orv::notice {
namespace {

struct Rgb {
  int r, g, b;
};

constexpr Rgb kRed{179, 31, 32};
constexpr Rgb kBackground{27, 31, 39};
constexpr Rgb kWhite{255, 255, 255};
constexpr Rgb kText{230, 232, 236};
constexpr Rgb kGrey{154, 160, 170};
constexpr Rgb kHeadlineColour{255, 107, 107};
constexpr Rgb kChipOn{47, 111, 224};
constexpr Rgb kChipOff{42, 47, 58};

void setColour(cairo_t* cr, Rgb c) { cairo_set_source_rgb(cr, c.r / 255.0, c.g / 255.0, c.b / 255.0); }

void fill(cairo_t* cr, const Rect& r, Rgb c) {
  setColour(cr, c);
  cairo_rectangle(cr, r.Left, r.Top, r.Width(), r.Height());
  cairo_fill(cr);
}

// A font by its character height in pixels and its weight (400, 600, 700).
struct Font {
  int px;
  int weight;
};
constexpr Font kTitleFont{16, 700};
constexpr Font kSmallFont{12, 400};
constexpr Font kChipFont{12, 600};
constexpr Font kBarFont{18, 600};

void setFont(PangoLayout* layout, Font f) {
  PangoFontDescription* desc = pango_font_description_new();
  pango_font_description_set_family(desc, kFontFamily);
  pango_font_description_set_absolute_size(desc, f.px * PANGO_SCALE);
  pango_font_description_set_weight(desc, static_cast<PangoWeight>(f.weight));
  pango_layout_set_font_description(layout, desc);
  pango_font_description_free(desc);
}

// One line of text in `r`, vertically centred, left-aligned or centred. Where
// it does not fit it is cut with an ellipsis, or, with `shrink`, drawn a
// pixel or two smaller first (a sentence that must be read whole).
void text(cairo_t* cr, const std::string& s, const Rect& r, Font f, Rgb c, bool centre, bool shrink = false) {
  PangoLayout* layout = pango_cairo_create_layout(cr);
  pango_layout_set_text(layout, s.data(), static_cast<int>(s.size()));
  setFont(layout, f);
  for (int px = f.px - 1; shrink && px >= f.px - 2; --px) {
    int width = 0;
    pango_layout_get_pixel_size(layout, &width, nullptr);
    if (width <= r.Width()) break;
    setFont(layout, Font{px, f.weight});
  }
  pango_layout_set_single_paragraph_mode(layout, TRUE);
  pango_layout_set_width(layout, r.Width() * PANGO_SCALE);
  pango_layout_set_ellipsize(layout, PANGO_ELLIPSIZE_END);
  pango_layout_set_alignment(layout, centre ? PANGO_ALIGN_CENTER : PANGO_ALIGN_LEFT);
  PangoRectangle logical;
  pango_layout_get_pixel_extents(layout, nullptr, &logical);
  cairo_save(cr);
  cairo_rectangle(cr, r.Left, r.Top, r.Width(), r.Height());
  cairo_clip(cr);
  setColour(cr, c);
  cairo_move_to(cr, r.Left, r.Top + (r.Height() - logical.height) / 2.0);
  pango_cairo_show_layout(cr, layout);
  cairo_restore(cr);
  g_object_unref(layout);
}

}  // namespace

void paintBar(cairo_t* cr, const std::string& s) {
  fill(cr, Rect{0, 0, kBarWidth, kBarHeight}, kRed);
  if (!s.empty()) text(cr, s, Rect{8, 0, kBarWidth - 8, kBarHeight}, kBarFont, kWhite, true);
}

void paintViewer(cairo_t* cr, const Viewer* v, std::chrono::system_clock::time_point now) {
  fill(cr, Rect{0, 0, kViewerWidth, kViewerHeight}, kBackground);
  fill(cr, Rect{0, 0, kViewerWidth, 3}, kRed);
  if (!v) return;
  text(cr, kHeadline, Rect{14, 10, 260, 26}, kSmallFont, kHeadlineColour, false);
  text(cr, display(*v), Rect{14, 26, 260, 48}, kTitleFont, kText, false);
  text(cr, meta(*v, now), Rect{14, 46, 338, 62}, kSmallFont, kGrey, false);
  for (const Hot& h : layout()) {
    if (h.kind == kDisconnect) {
      fill(cr, h.rc, kRed);
      text(cr, h.label, h.rc, kChipFont, kText, true);
    } else if (chipOn(v->Perm, h.kind)) {
      fill(cr, h.rc, kChipOn);
      text(cr, h.label, h.rc, kChipFont, kText, true);
    } else {
      fill(cr, h.rc, kChipOff);
      text(cr, std::string(h.label) + " ×", h.rc, kChipFont, kGrey, true);
    }
  }
  text(cr, kFootnote, Rect{14, 100, 338, 120}, kSmallFont, kGrey, false, true);
}

}  // namespace orv::notice
