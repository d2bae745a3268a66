/*
 * Lays out the map picture, draws it with cairo as SVG, PDF and PNG, and writes the areas' pixel
 * positions. layoutstudy fills st.L from the extent of the coordinates and has to run first,
 * because the drawing steps place themselves by it. renderstudy then sends one surface per format
 * through the same draw, which paints title, map, north arrow, scale bar and legend. An area or
 * pair refers to its cluster by a number from 1, with 0 for none, so cluster n is st.clusters[n -
 * 1]. The first cluster is drawn as the most likely one, with heavier lines and on top.
 */
#include "mapdraw.h"

#include <cairo-pdf.h>
#include <cairo-svg.h>
#include <cairo.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "coverage.h"
#include "text.h"

namespace qvtools {

namespace {

const Rgb ink = hexrgb(0x1a1a1a);
const Rgb grey = hexrgb(0x606060);
const Rgb arealine = hexrgb(0x9a9a9a);
const Rgb contextfill = hexrgb(0xf7f7f7);

// Lengths are in layout pixels. belowmap holds the scale bar: it starts 22 under the map box, is 7
// high, and its figures have their baseline 16 lower, at 45 of the 56.
constexpr double margin = 24, rowh = 20, belowmap = 56, titlesize = 20, titleline = 26;

void setrgb(cairo_t* cr, Rgb c) { cairo_set_source_rgb(cr, c.r, c.g, c.b); }
Rgb darker(Rgb c, double f) { return {c.r * f, c.g * f, c.b * f}; }

// The font is state of the context, and textwidth, fit and wrap measure with whatever is set.
// Choose the font before measuring, and measure with the one that will draw.
void font(cairo_t* cr, double size, bool bold) {
  cairo_select_font_face(cr, "DejaVu Sans", CAIRO_FONT_SLANT_NORMAL,
                         bold ? CAIRO_FONT_WEIGHT_BOLD : CAIRO_FONT_WEIGHT_NORMAL);
  cairo_set_font_size(cr, size);
}

// Text reaches cairo as well-formed UTF-8 only: on anything else cairo stops
// drawing altogether.
void text(cairo_t* cr, double x, double y, const std::string& s) {
  // y is the baseline of the text, not its top.
  cairo_move_to(cr, x, y);
  cairo_show_text(cr, validutf8(s).c_str());
}

// Returns the advance, not the inked width, so spaces at the end count too. It measures the same
// cleaned string that text draws.
double textwidth(cairo_t* cr, const std::string& s) {
  cairo_text_extents_t e;
  cairo_text_extents(cr, validutf8(s).c_str(), &e);
  return e.x_advance;
}

// Shortens `s` (at a UTF-8 boundary) with an ellipsis until it fits `w`.
std::string fit(cairo_t* cr, std::string s, double w) {
  if (textwidth(cr, s) <= w) return s;
  while (!s.empty()) {
    // Continuation bytes (10xxxxxx) go first and the lead byte after them, so no half character
    // stays: "aé" loses both bytes of the é and leaves "a".
    do s.pop_back();
    while (!s.empty() && (static_cast<unsigned char>(s.back()) & 0xc0) == 0x80);
    if (!s.empty() && (static_cast<unsigned char>(s.back()) & 0x80)) s.pop_back();
    if (textwidth(cr, s + "\u2026") <= w) return s + "\u2026";
  }
  // Reached when not even the ellipsis alone fits; the result is then empty.
  return s;
}

// Fills lines greedily, word by word. A newline counts as a space and forces no break, and runs of
// spaces collapse because flush ignores an empty word.
std::vector<std::string> wrap(cairo_t* cr, const std::string& s, double w) {
  std::vector<std::string> lines;
  std::string line, word;
  auto flush = [&] {
    if (word.empty()) return;
    std::string tryline = line.empty() ? word : line + " " + word;
    // The first word of a line is accepted at any width; otherwise an overlong word would push an
    // empty line before it.
    if (!line.empty() && textwidth(cr, tryline) > w) {
      lines.push_back(line);
      line = word;
    } else {
      line = tryline;
    }
    word.clear();
  };
  for (char ch : s) {
    if (ch == ' ' || ch == '\n')
      flush();
    else
      word += ch;
  }
  flush();
  if (!line.empty()) lines.push_back(line);
  // Only a line made of one overlong word is shortened here, since longer lines were measured as
  // they grew.
  for (std::string& l : lines) l = fit(cr, l, w);
  return lines;
}

// Legend columns (offsets from the legend's left edge).
constexpr double colnum = 32, colname = 58, colareas = 172, colcases = 210, colratio = 252, colrr = 294,
                 colp = 336;
// The p-value column starts at 336 and so has 54 pixels. Names get 172 - 58 - 6 = 108 before they
// are shortened.
constexpr double legendwidth = 390;

// Counts one row per shown cluster and one heading for each group that has any: three significant
// and two other clusters make 5 + 2 = 7 rows.
int legendrows(const Study& st) {
  int shown = 0, groups = 0;
  bool sig = false, nonsig = false;
  for (const MapCluster& c : st.clusters)
    if (c.shown) {
      ++shown;
      (c.significant ? sig : nonsig) = true;
    }
  groups = sig + nonsig;
  return shown + groups;
}

// Whether the legend shows a cluster of low rates (drawn in blues).
bool showslow(const Study& st) {
  for (const MapCluster& c : st.clusters)
    if (c.shown && c.low) return true;
  return false;
}

// Adds up the rows that legend() will draw, and the picture's height depends on it, so a row added
// there must be added here under the same condition. Two significant clusters with values, and
// nothing excluded, hidden or low, give 42 + 3 * 20 + 12 + 20 + 40 + 8 = 182.
double legendheight(const Study& st) {
  double h = 22 + 20;  // heading and column names
  if (st.clusters.empty()) h += rowh;
  h += legendrows(st) * rowh + 12;
  h += rowh;  // in no cluster
  int excluded = 0;
  for (const MapArea& a : st.areas) excluded += a.state < 0;
  // One row for the swatch with the count, one for the names.
  if (excluded) h += 2 * rowh;
  if (st.hidden) h += rowh;
  if (st.hasvalues && !st.clusters.empty()) h += 2 * rowh;  // what O/E and RR mean
  if (showslow(st)) h += rowh;                              // what blue means
  return h + 8;
}

}  // namespace

// Takes the power of ten at or below the target and tries the largest multiple first: for 37 the
// power is 10, 50 is too long, and 20 is returned. The target must be positive for the logarithm.
double nicelength(double target) {
  double p = std::pow(10.0, std::floor(std::log10(target)));
  for (double m : {5.0, 2.0, 1.0})
    if (m * p <= target) return m * p;
  // Serves the case where rounding in log10 or pow leaves p itself just above the target.
  return p;
}

// "%g" keeps up to six significant digits and drops trailing zeros, so 0.050 reads "0.05" and
// 0.00001 reads "1e-05".
std::string pvaluetext(double p) {
  if (std::isnan(p)) return "?";
  char buf[32];
  std::snprintf(buf, sizeof buf, "%g", p);
  return buf;
}

// Infinity becomes a dash as well as NaN, so a ratio over zero shows no number.
std::string ratiotext(double v) {
  if (!std::isfinite(v)) return "\u2013";
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.2f", v);
  return buf;
}

// NaN is the mark readcasefile gives to an area without a positive population.
std::string expectedtext(double v) {
  if (std::isnan(v)) return "\u2013";
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.2f", v);
  return buf;
}

// Each step needs the one before: the extent gives the scale, the scale the width, the width the
// wrapping of the title, and the title the top of the map and the height.
void layoutstudy(Study& st, const MapOptions& o) {
  // The limits start inverted, so the first point sets all four.
  double x0 = INFINITY, y0 = INFINITY, x1 = -INFINITY, y1 = -INFINITY;
  auto grow = [&](Pt p) {
    x0 = std::min(x0, p.x);
    y0 = std::min(y0, p.y);
    x1 = std::max(x1, p.x);
    y1 = std::max(y1, p.y);
  };
  for (const MapArea& a : st.areas) {
    grow(a.p);
    // Only the outer ring is measured, since holes lie within it. Each polygon must have at least
    // that one ring.
    for (const Polygon& poly : a.polys)
      for (const Pt& q : poly[0]) grow(q);
  }
  for (const auto& polys : st.context)
    for (const Polygon& poly : polys)
      for (const Pt& q : poly[0]) grow(q);
  double dx = x1 - x0, dy = y1 - y0;
  double pad = std::max(dx, dy) * 0.04;
  // A single area, or areas all at one spot, have no extent. The padding keeps dx and dy above
  // zero, as the scale divides by them; on a plane in metres the box becomes 2000 wide.
  if (pad <= 0) pad = st.metres ? 1000 : 1;
  x0 -= pad;
  x1 += pad;
  y0 -= pad;
  y1 += pad;
  dx = x1 - x0;
  dy = y1 - y0;

  Layout& L = st.L;
  L.legendw = legendwidth;
  const double gap = 28;
  // The map gets what margins, gap and legend leave: a width of 1000 leaves 1000 - 48 - 28 - 390 =
  // 534.
  double maxw = o.width > 0 ? o.width - 2 * margin - gap - legendwidth : 920;
  // A width of 600 would leave only 134. The floor of 200 wins over the request, and the picture's
  // width below may then exceed o.width.
  if (maxw < 200) maxw = 200;
  const double maxh = std::max(720.0, maxw * 0.8);
  // Pixels per plane unit. The smaller ratio makes both directions fit and keeps the map's
  // proportions.
  L.scale = std::min(maxw / dx, maxh / dy);
  L.mapw = dx * L.scale;
  L.maph = dy * L.scale;
  // The plane's y grows upwards and the picture's downwards, so the map's top left corner is xmin
  // and ymax.
  L.xmin = x0;
  L.ymax = y1;
  L.width = o.width > 0 ? std::max(o.width, margin + L.mapw + gap + legendwidth + margin)
                        : margin + L.mapw + gap + legendwidth + margin;

  // Nothing is drawn on this tiny surface; it only supplies a context for measuring the title.
  cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_RGB24, 4, 4);
  cairo_t* cr = cairo_create(s);
  font(cr, titlesize, true);
  L.title = o.title.empty() ? std::vector<std::string>() : wrap(cr, o.title, L.width - 2 * margin);
  cairo_destroy(cr);
  cairo_surface_destroy(s);

  // Two title lines take 2 * 26 + 18 = 70 pixels, which puts the map box at 24 + 70 = 94.
  double titleh = L.title.empty() ? 0 : L.title.size() * titleline + 18;
  L.mapx = margin;
  L.mapy = margin + titleh;
  // The legend is held to the right edge, so width left over by --width falls between map and
  // legend.
  L.legendx = L.width - margin - legendwidth;
  L.legendy = L.mapy;
  L.height = L.mapy + std::max(L.maph + belowmap, legendheight(st)) + margin;
}

namespace {

// Adds the rings to the current path without starting a new one, so that one fill can treat inner
// rings as holes; callers clear the path first. With `pixels` the points are already picture
// coordinates and skip L.px.
void tracepolygon(cairo_t* cr, const Layout& L, const Polygon& poly, bool pixels) {
  for (const Ring& ring : poly) {
    for (std::size_t i = 0; i < ring.size(); ++i) {
      Pt q = pixels ? ring[i] : L.px(ring[i]);
      if (i == 0)
        cairo_move_to(cr, q.x, q.y);
      else
        cairo_line_to(cr, q.x, q.y);
    }
    cairo_close_path(cr);
  }
}

void trace(cairo_t* cr, const Layout& L, const std::vector<Polygon>& polys, bool pixels = false) {
  for (const Polygon& poly : polys) tracepolygon(cr, L, poly, pixels);
}

// Black and thickest is kept for a most likely cluster that is also significant; one that is not
// is dashed like the others. The dash stays set on the context, so callers clear it before drawing
// anything else.
void outlinestyle(cairo_t* cr, const MapCluster& c, bool mostlikely) {
  cairo_set_line_join(cr, CAIRO_LINE_JOIN_ROUND);
  if (mostlikely && c.significant) {
    cairo_set_source_rgb(cr, 0, 0, 0);
    cairo_set_line_width(cr, 3.2);
    cairo_set_dash(cr, nullptr, 0, 0);
  } else if (c.significant) {
    setrgb(cr, ink);
    cairo_set_line_width(cr, 1.8);
    cairo_set_dash(cr, nullptr, 0, 0);
  } else {
    const double dash[] = {5, 3};
    cairo_set_source_rgb(cr, 0.35, 0.35, 0.35);
    cairo_set_line_width(cr, 1.3);
    cairo_set_dash(cr, dash, 2, 0);
  }
}

// Diagonal hatching over the current path (which is consumed).
void hatch(cairo_t* cr, double x0, double y0, double x1, double y1) {
  // A clip can only be narrowed, so the save and restore around it are what give the caller its
  // full drawing area back.
  cairo_save(cr);
  cairo_clip(cr);
  cairo_new_path(cr);
  // Each line climbs at 45 degrees and moves sideways by the box's height, so the first starts
  // that far left to reach the top left corner. A swatch of 24 by 14 gets eight lines, from x0 -
  // 14 to x0 + 21.
  for (double t = x0 - (y1 - y0); t < x1; t += 5) {
    cairo_move_to(cr, t, y1);
    cairo_line_to(cr, t + (y1 - y0), y0);
  }
  setrgb(cr, hexrgb(0x707070));
  cairo_set_line_width(cr, 0.9);
  cairo_stroke(cr);
  cairo_restore(cr);
}

void badge(cairo_t* cr, const MapCluster& c, bool mostlikely, double labelsize) {
  if (!c.inside) {
    double dx = c.anchor.x - c.badge.x, dy = c.anchor.y - c.badge.y, d = std::hypot(dx, dy);
    // The leader runs from the badge's rim to a stop short of the anchor. When the two are closer
    // than both distances together it would run backwards, so it is left out.
    if (d > c.badger + c.leaderstop) {
      double ux = dx / d, uy = dy / d;
      cairo_new_path(cr);
      cairo_move_to(cr, c.badge.x + ux * c.badger, c.badge.y + uy * c.badger);
      cairo_line_to(cr, c.anchor.x - ux * c.leaderstop, c.anchor.y - uy * c.leaderstop);
      setrgb(cr, ink);
      cairo_set_line_width(cr, 1.1);
      cairo_set_dash(cr, nullptr, 0, 0);
      cairo_stroke(cr);
    }
  }
  cairo_new_path(cr);
  cairo_arc(cr, c.badge.x, c.badge.y, c.badger, 0, 2 * M_PI);
  cairo_set_source_rgb(cr, 1, 1, 1);
  cairo_fill_preserve(cr);
  setrgb(cr, ink);
  cairo_set_line_width(cr, mostlikely ? 2.2 : 1.2);
  cairo_set_dash(cr, nullptr, 0, 0);
  cairo_stroke(cr);
  std::string s = std::to_string(c.number);
  font(cr, labelsize * (mostlikely ? 1.17 : 1.0), true);
  cairo_text_extents_t e;
  cairo_text_extents(cr, s.c_str(), &e);
  // The bearings lead from the text origin to the inked box, and it is this box that is centred.
  // With a y_bearing of -9 and a height of 9 the baseline lies 4.5 below the centre.
  text(cr, c.badge.x - e.x_bearing - e.width / 2, c.badge.y - e.y_bearing - e.height / 2, s);
}

// A large map's areas in a vector picture (compactmap): from the simplified
// coverage, one path for the areas of no cluster and one per cluster, each
// filled and its edges stroked as one, then the excluded areas hatched as
// one. A picture of 90000 areas then holds a few paths instead of 90000.
void drawcoverage(cairo_t* cr, const Study& st) {
  const Layout& L = st.L;
  const SimplifiedCoverage& cov = studycoverage(st);
  // Slot 0 takes the areas of no cluster and slot g those of st.clusters[g - 1], hence one slot
  // more than there are clusters.
  std::vector<std::vector<std::size_t>> groups(st.clusters.size() + 1);
  std::vector<std::size_t> excluded;
  for (std::size_t i = 0; i < st.areas.size(); ++i) {
    groups[st.areas[i].cluster].push_back(i);
    // An excluded area stays in its group as well, so it gets its fill first and the hatching over
    // it.
    if (st.areas[i].state < 0) excluded.push_back(i);
  }
  auto traceareas = [&](const std::vector<std::size_t>& which) {
    cairo_new_path(cr);
    for (std::size_t i : which)
      for (const GridRing& ring : cov.areas[i]) {
        // The coverage is in steps of compactunit from the picture's origin, so a multiplication
        // replaces L.px. No ring may be empty, as its first point is read unasked.
        cairo_move_to(cr, ring[0].x * compactunit, ring[0].y * compactunit);
        for (std::size_t k = 1; k < ring.size(); ++k)
          cairo_line_to(cr, ring[k].x * compactunit, ring[k].y * compactunit);
        cairo_close_path(cr);
      }
  };
  for (std::size_t g = 0; g < groups.size(); ++g) {
    if (groups[g].empty()) continue;
    traceareas(groups[g]);
    const Rgb fill = g ? clusterfill(st.clusters[g - 1]) : hexrgb(backgroundfill);
    setrgb(cr, fill);
    cairo_fill_preserve(cr);
    setrgb(cr, g ? darker(fill, 0.75) : arealine);
    cairo_set_line_width(cr, 0.6);
    cairo_stroke(cr);
  }
  if (!excluded.empty()) {
    traceareas(excluded);
    hatch(cr, L.mapx, L.mapy, L.mapx + L.mapw, L.mapy + L.maph);
  }
}

// `vector`: an SVG or PDF picture, where a large map's areas come simplified.
void drawmap(cairo_t* cr, const Study& st, const MapOptions& o, bool vector) {
  const Layout& L = st.L;
  // The clip keeps lines, markers and badges inside the map box. It is undone before the frame is
  // stroked, or the outer half of the frame's line would be cut away.
  cairo_save(cr);
  cairo_rectangle(cr, L.mapx, L.mapy, L.mapw, L.maph);
  cairo_clip(cr);
  cairo_set_line_join(cr, CAIRO_LINE_JOIN_ROUND);
  // Even-odd makes inner rings holes whichever way they run, and hatch's clip follows the same
  // rule.
  cairo_set_fill_rule(cr, CAIRO_FILL_RULE_EVEN_ODD);
  auto fillof = [&](const MapArea& a) {
    return a.cluster ? clusterfill(st.clusters[a.cluster - 1]) : hexrgb(backgroundfill);
  };
  if (st.withlayer) {
    for (const auto& polys : st.context) {
      cairo_new_path(cr);
      trace(cr, L, polys);
      setrgb(cr, contextfill);
      cairo_fill_preserve(cr);
      setrgb(cr, hexrgb(0xcfcfcf));
      cairo_set_line_width(cr, 0.5);
      cairo_stroke(cr);
    }
    if (vector && compactmap(st)) drawcoverage(cr, st);
    for (const MapArea& a : st.areas) {
      if (vector && compactmap(st)) break;  // drawn above
      cairo_new_path(cr);
      trace(cr, L, a.polys);
      Rgb fill = fillof(a);
      setrgb(cr, fill);
      cairo_fill_preserve(cr);
      setrgb(cr, a.cluster ? darker(fill, 0.75) : arealine);
      cairo_set_line_width(cr, 0.6);
      cairo_stroke(cr);
      if (a.state < 0) {
        // The stroke has used up the path, so the area is traced again for the hatching.
        trace(cr, L, a.polys);
        hatch(cr, L.mapx, L.mapy, L.mapx + L.mapw, L.mapy + L.maph);
      }
    }
    // Runs backwards so that the most likely cluster is drawn last, over the others. The index is
    // tested before it is decreased, so an empty list gives no pass and the unsigned value never
    // wraps inside the loop.
    for (std::size_t c = st.clusters.size(); c-- > 0;) {
      const MapCluster& cl = st.clusters[c];
      if (!cl.shown) continue;
      cairo_new_path(cr);
      // Cluster outlines are already in picture coordinates, unlike the areas' polygons.
      trace(cr, L, cl.outline, true);
      outlinestyle(cr, cl, c == 0);
      cairo_stroke(cr);
    }
    // The last outline may have left its dashes set.
    cairo_set_dash(cr, nullptr, 0, 0);
    // Clustered areas too small to show their colour.
    for (const MapArea& a : st.areas) {
      if (!a.marker) continue;
      cairo_new_path(cr);
      cairo_arc(cr, a.pixel.x, a.pixel.y, 4.5, 0, 2 * M_PI);
      setrgb(cr, fillof(a));
      cairo_fill_preserve(cr);
      setrgb(cr, ink);
      cairo_set_line_width(cr, 1.2);
      cairo_stroke(cr);
    }
  } else {
    cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
    // Links come before the points, so that the symbols cover the line ends.
    for (const MapPair& pr : st.pairs) {
      Pt a = L.px(pr.pa), b = L.px(pr.pb);
      cairo_new_path(cr);
      cairo_move_to(cr, a.x, a.y);
      cairo_line_to(cr, b.x, b.y);
      if (pr.cluster) {
        const MapCluster& cl = st.clusters[pr.cluster - 1];
        setrgb(cr, darker(clusterfill(cl), 0.9));
        cairo_set_line_width(cr, pr.cluster == 1 ? 2.6 : 2.0);
      } else {
        setrgb(cr, hexrgb(0xb4b4b4));
        cairo_set_line_width(cr, 0.9);
      }
      cairo_stroke(cr);
    }
    for (const MapArea& a : st.areas) {
      Pt q = a.pixel;
      cairo_new_path(cr);
      if (!a.cluster) {
        cairo_arc(cr, q.x, q.y, 4, 0, 2 * M_PI);
        setrgb(cr, hexrgb(0xbdbdbd));
        cairo_fill_preserve(cr);
        setrgb(cr, hexrgb(0x777777));
        cairo_set_line_width(cr, 0.8);
        cairo_stroke(cr);
      } else {
        const MapCluster& cl = st.clusters[a.cluster - 1];
        cairo_arc(cr, q.x, q.y, a.cluster == 1 ? 8 : 7, 0, 2 * M_PI);
        setrgb(cr, clusterfill(cl));
        cairo_fill_preserve(cr);
        outlinestyle(cr, cl, a.cluster == 1);
        cairo_stroke(cr);
        cairo_set_dash(cr, nullptr, 0, 0);
      }
      if (a.state < 0) {  // excluded: a cross
        cairo_new_path(cr);
        cairo_move_to(cr, q.x - 5, q.y - 5);
        cairo_line_to(cr, q.x + 5, q.y + 5);
        cairo_move_to(cr, q.x - 5, q.y + 5);
        cairo_line_to(cr, q.x + 5, q.y - 5);
        setrgb(cr, ink);
        cairo_set_line_width(cr, 1.2);
        cairo_stroke(cr);
      }
    }
  }
  // Badges go above everything else in the map, in the same backward order.
  for (std::size_t c = st.clusters.size(); c-- > 0;)
    if (st.clusters[c].shown) badge(cr, st.clusters[c], c == 0, o.labelsize);
  cairo_restore(cr);

  cairo_rectangle(cr, L.mapx, L.mapy, L.mapw, L.maph);
  setrgb(cr, hexrgb(0x808080));
  cairo_set_line_width(cr, 1);
  cairo_stroke(cr);
}

std::string numbertext(double v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%g", v);
  return buf;
}

// The bar is at most a quarter of the map's width. At 600 pixels and 0.01 pixels per metre a
// quarter is 15 km, nicelength makes it 10, and the bar is 10 * 1000 * 0.01 = 100 pixels long.
void scalebar(cairo_t* cr, const Study& st) {
  const Layout& L = st.L;
  // Kilometres on a plane in metres; map units otherwise.
  double unit = st.metres ? 1000.0 : 1.0;
  double len = nicelength(L.mapw / 4 / L.scale / unit);
  double px = len * unit * L.scale;
  double x = L.mapx, y = L.mapy + L.maph + 22, h = 7;
  const int parts = 4;
  for (int k = 0; k < parts; ++k) {
    cairo_rectangle(cr, x + px * k / parts, y, px / parts, h);
    if (k % 2 == 0)
      setrgb(cr, ink);
    else
      cairo_set_source_rgb(cr, 1, 1, 1);
    cairo_fill_preserve(cr);
    setrgb(cr, ink);
    cairo_set_line_width(cr, 1);
    cairo_stroke(cr);
  }
  font(cr, 12, false);
  setrgb(cr, ink);
  for (int k : {0, 2, 4}) {
    std::string s = numbertext(len * k / parts);
    // Measured before the unit is added, so that the last figure itself is centred under the end
    // of the bar.
    double w = textwidth(cr, s);
    if (k == 4) s += " " + st.units();
    text(cr, x + px * k / parts - w / 2, y + h + 16, s);
  }
}

// Two mirrored halves share the notched centre line, one dark and one white. The arrow sits in the
// map box's top right corner and must follow drawmap, or the areas would cover it.
void northarrow(cairo_t* cr, const Layout& L) {
  double cx = L.mapx + L.mapw - 26, top = L.mapy + 14, h = 34;
  cairo_new_path(cr);
  cairo_move_to(cr, cx, top + 14);
  cairo_line_to(cr, cx + 9, top + 14 + h);
  cairo_line_to(cr, cx, top + 14 + h - 9);
  cairo_close_path(cr);
  setrgb(cr, ink);
  cairo_fill(cr);
  cairo_move_to(cr, cx, top + 14);
  cairo_line_to(cr, cx - 9, top + 14 + h);
  cairo_line_to(cr, cx, top + 14 + h - 9);
  cairo_close_path(cr);
  cairo_set_source_rgb(cr, 1, 1, 1);
  cairo_fill_preserve(cr);
  setrgb(cr, ink);
  cairo_set_line_width(cr, 1.2);
  cairo_stroke(cr);
  font(cr, 14, true);
  double w = textwidth(cr, "N");
  text(cr, cx - w / 2, top + 10, "N");
}

// y is the baseline of the row's text, so the box reaches from 12 above it to 2 below. Without a
// cluster the edge is the plain area line.
void swatch(cairo_t* cr, double x, double y, Rgb fill, const MapCluster* c, bool mostlikely,
            bool hatched = false) {
  cairo_rectangle(cr, x, y - 12, 24, 14);
  setrgb(cr, fill);
  cairo_fill_preserve(cr);
  if (c)
    outlinestyle(cr, *c, mostlikely);
  else {
    setrgb(cr, arealine);
    cairo_set_line_width(cr, 1);
  }
  cairo_stroke(cr);
  cairo_set_dash(cr, nullptr, 0, 0);
  if (hatched) {
    cairo_rectangle(cr, x, y - 12, 24, 14);
    hatch(cr, x, y - 12, x + 24, y + 2);
  }
}

// y holds the baseline of the current row and is moved down before each new one. The steps have to
// match legendheight.
void legend(cairo_t* cr, const Study& st) {
  const Layout& L = st.L;
  double x = L.legendx, y = L.legendy + 16;
  setrgb(cr, ink);
  font(cr, 16, true);
  text(cr, x, y, "Clusters");
  y += 20;
  font(cr, 10.5, false);
  setrgb(cr, grey);
  text(cr, x + colnum - 6, y, "no.");
  text(cr, x + colname, y, "name");
  text(cr, x + colareas, y, "areas");
  if (st.hasvalues) {
    text(cr, x + colcases, y, "cases");
    text(cr, x + colratio, y, "O/E");
    text(cr, x + colrr, y, "RR");
  }
  char alpha[32];
  std::snprintf(alpha, sizeof alpha, "%g", st.alpha);
  text(cr, x + colp, y, "p-value");
  if (st.clusters.empty()) {
    y += rowh;
    font(cr, 13, false);
    setrgb(cr, ink);
    text(cr, x, y, "No cluster found");
  }
  // One pass for the significant clusters and one for the rest; a group with nothing to show gets
  // no heading.
  for (int group = 0; group < 2; ++group) {
    bool wantsig = group == 0;
    bool any = false;
    for (const MapCluster& c : st.clusters) any |= c.shown && c.significant == wantsig;
    if (!any) continue;
    y += rowh;
    font(cr, 12, true);
    setrgb(cr, wantsig ? ink : grey);
    text(cr, x, y, std::string(wantsig ? "Significant (p \u2264 " : "Not significant (p > ") + alpha + ")");
    for (std::size_t k = 0; k < st.clusters.size(); ++k) {
      const MapCluster& c = st.clusters[k];
      if (!c.shown || c.significant != wantsig) continue;
      y += rowh;
      // The position in st.clusters decides who is most likely, not the place within the group.
      swatch(cr, x, y, clusterfill(c), &c, k == 0);
      font(cr, 11.5, k == 0);
      setrgb(cr, wantsig ? ink : grey);
      std::string num = std::to_string(c.number);
      // Aligns the numbers to the right at 32 + 16 = 48, so that 9 and 10 end at the same place.
      text(cr, x + colnum + 16 - textwidth(cr, num), y, num);
      text(cr, x + colname, y, fit(cr, c.name, colareas - colname - 6));
      text(cr, x + colareas, y, std::to_string(c.members.size()));
      if (st.hasvalues) {
        text(cr, x + colcases, y, std::to_string(c.cases));
        text(cr, x + colratio, y, ratiotext(c.cases / c.expected));
        text(cr, x + colrr, y, ratiotext(c.rr));
      }
      text(cr, x + colp, y, pvaluetext(c.p));
    }
  }
  // The gap that legendheight counts as its 12.
  y += 12;
  y += rowh;
  swatch(cr, x, y, hexrgb(backgroundfill), nullptr, false);
  font(cr, 12, false);
  setrgb(cr, ink);
  text(cr, x + colnum, y, "in no cluster");
  std::vector<std::string> excluded;
  for (const MapArea& a : st.areas)
    if (a.state < 0) excluded.push_back(a.label);
  if (!excluded.empty()) {
    y += rowh;
    swatch(cr, x, y, hexrgb(backgroundfill), nullptr, false, true);
    setrgb(cr, ink);
    text(cr, x + colnum, y, "excluded from the scan (" + std::to_string(excluded.size()) + ")");
    y += rowh;
    std::string names;
    for (std::size_t k = 0; k < excluded.size(); ++k) names += (k ? ", " : "") + excluded[k];
    font(cr, 11, false);
    // All names share one line of 390 - 32 = 358 pixels, and the rest is cut with an ellipsis.
    text(cr, x + colnum, y, fit(cr, names, legendwidth - colnum));
  }
  if (st.hidden) {
    y += rowh;
    font(cr, 11, false);
    setrgb(cr, grey);
    text(cr, x, y,
         std::to_string(st.hidden) + (st.hidden == 1 ? " cluster" : " clusters") + " with p > " + alpha +
             " not shown");
  }
  if (st.hasvalues && !st.clusters.empty()) {
    font(cr, 11, false);
    setrgb(cr, grey);
    y += rowh;
    text(cr, x, y, "O/E: observed / expected cases in the cluster");
    y += rowh;
    text(cr, x, y, "RR: relative risk, the rate inside over the rate outside");
  }
  if (showslow(st)) {
    font(cr, 11, false);
    setrgb(cr, grey);
    y += rowh;
    text(cr, x, y, "Blue: clusters of low rates (fewer cases than expected)");
  }
}

void draw(cairo_t* cr, const Study& st, const MapOptions& o, bool vector) {
  // A new RGB24 image starts out black, so the white ground has to be painted first.
  cairo_set_source_rgb(cr, 1, 1, 1);
  cairo_paint(cr);
  setrgb(cr, ink);
  font(cr, titlesize, true);
  for (std::size_t k = 0; k < st.L.title.size(); ++k)
    text(cr, margin, margin + 20 + k * titleline, st.L.title[k]);
  drawmap(cr, st, o, vector);
  northarrow(cr, st.L);
  scalebar(cr, st);
  legend(cr, st);
}

// The status is copied before the surface is destroyed, since it is still needed for the message.
void checksurface(cairo_surface_t* s, const std::string& path) {
  cairo_status_t status = cairo_surface_status(s);
  if (status != CAIRO_STATUS_SUCCESS) {
    cairo_surface_destroy(s);
    toolfail(MAP_EXIT_WRITE, "cannot write %s: %s", path.c_str(), cairo_status_to_string(status));
  }
}

// A drawing that cairo stopped halfway is an error, never a cut picture.
void checkdrawing(cairo_t* cr, cairo_surface_t* s, const std::string& path) {
  // An error in a cairo context sticks and later calls do nothing, so one test after draw covers
  // every step in it.
  const cairo_status_t status = cairo_status(cr);
  if (status == CAIRO_STATUS_SUCCESS) return;
  cairo_destroy(cr);
  cairo_surface_destroy(s);
  toolfail(MAP_EXIT_WRITE, "cannot draw %s: %s", path.c_str(), cairo_status_to_string(status));
}

}  // namespace

void renderstudy(const Study& st, const MapOptions& o, const std::string& base, OutputFiles& out) {
  const Layout& L = st.L;
  // Vector formats: one pixel of the layout is one point.
  for (const char* ext : {".svg", ".pdf"}) {
    // Writing goes to the temporary `file`, while messages name `path`, which the user knows.
    const std::string path = base + ext, file = out.add(path);
    // Probe the file first: cairo's own error for an unwritable file is terse.
    if (std::FILE* f = std::fopen(file.c_str(), "wb"))
      std::fclose(f);
    else
      toolfail(MAP_EXIT_WRITE, "cannot write %s: %s", path.c_str(), std::strerror(errno));
    cairo_surface_t* s = ext[1] == 's' ? cairo_svg_surface_create(file.c_str(), L.width, L.height)
                                       : cairo_pdf_surface_create(file.c_str(), L.width, L.height);
    checksurface(s, path);
    cairo_t* cr = cairo_create(s);
    draw(cr, st, o, true);
    checkdrawing(cr, s, path);
    cairo_destroy(cr);
    // Finishing writes out what cairo still holds, so a failed write may show only now; hence the
    // second check of the surface.
    cairo_surface_finish(s);
    checksurface(s, path);
    cairo_surface_destroy(s);
  }
  const std::string path = base + ".png", file = out.add(path);
  // The layout counts 96 pixels to the inch: --dpi 192 gives k = 2, and a layout 1000 wide becomes
  // 2000 pixels.
  double k = o.dpi / 96.0;
  cairo_surface_t* s =
      cairo_image_surface_create(CAIRO_FORMAT_RGB24, static_cast<int>(std::ceil(L.width * k)),
                                 static_cast<int>(std::ceil(L.height * k)));
  checksurface(s, path);
  cairo_t* cr = cairo_create(s);
  // With the scale on the context, draw keeps working in layout units and the sizes are rounded up
  // to whole pixels only once.
  cairo_scale(cr, k, k);
  draw(cr, st, o, false);
  checkdrawing(cr, s, path);
  cairo_destroy(cr);
  cairo_status_t status = cairo_surface_write_to_png(s, file.c_str());
  cairo_surface_destroy(s);
  if (status != CAIRO_STATUS_SUCCESS)
    toolfail(MAP_EXIT_WRITE, "cannot write %s: %s", path.c_str(), cairo_status_to_string(status));
}

// Positions are multiplied by the same factor as the PNG, so they hold only for a picture made
// with the same --dpi. The fourth column is the cluster's own number, or 0 for none.
void writepositions(const Study& st, const MapOptions& o, const std::string& path, OutputFiles& out) {
  std::FILE* f = std::fopen(out.add(path).c_str(), "w");
  if (!f) toolfail(MAP_EXIT_WRITE, "cannot write %s: %s", path.c_str(), std::strerror(errno));
  double k = o.dpi / 96.0;
  for (const MapArea& a : st.areas) {
    int number = a.cluster ? st.clusters[a.cluster - 1].number : 0;
    int labelled = a.labelled ? 1 : 0;
    std::fprintf(f, "%s\t%.2f\t%.2f\t%d\t%d\n", a.name.c_str(), a.pixel.x * k, a.pixel.y * k, number,
                 labelled);
  }
  // The error flag must be read while the file is open. Buffered data may fail to reach the disk
  // only in fclose, so its result counts too.
  const bool bad = std::ferror(f) != 0;
  if ((std::fclose(f) != 0) | bad) toolfail(MAP_EXIT_WRITE, "cannot write %s", path.c_str());
}

}  // namespace qvtools
