/*
 * Builds a complete HTML page for a study in memory and writes it to disk in one go. The page is
 * laid out in painting order: map background, areas, cluster outlines and badges inside a group
 * that zooms, then the north arrow and scale bar outside it, then the tables and the scripts.
 * Areas and table rows are tied together by the data-cluster attribute, which the script uses for
 * highlighting. Large studies take their areas from compactareasvg, while the others get one
 * element per area here. Text from the study passes through the escaping helper on its way into
 * the markup.
 */
#include "htmlreport.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sstream>

#include "htmlcompact.h"
#include "mapdraw.h"
#include "text.h"

namespace qvtools {

namespace {

// Escapes both kinds of quote as well as the angle brackets and the ampersand, so the result fits
// element text and quoted attributes alike. It must be applied once: a second pass would turn &lt;
// into &amp;lt;.
std::string esc(const std::string& raw) {
  const std::string s = validutf8(raw);  // the page is UTF-8
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// Fixed decimals, one by default, so 12.34 becomes 12.3. That is enough for pixel positions but
// too coarse for small ratios, which need another format.
std::string num(double v, int decimals = 1) {
  char buf[48];
  std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
  return buf;
}

// Up to six significant digits without trailing zeros: 20 gives 20 and 0.5 gives 0.5.
std::string shortnum(double v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%g", v);
  return buf;
}

// Writes the rings of all the polygons into one path, each as its own closed subpath, so that the
// even-odd fill rule of the style leaves holes open. Two points give M10.0 20.0L30.0 20.0Z.
std::string pathdata(const Layout& L, const std::vector<Polygon>& polys, bool pixels) {
  std::string d;
  for (const Polygon& poly : polys)
    for (const Ring& ring : poly) {
      for (std::size_t i = 0; i < ring.size(); ++i) {
        // Area rings are on the map plane and need the layout's transform; cluster outlines come
        // in pixels already, and a second transform would misplace them.
        Pt q = pixels ? ring[i] : L.px(ring[i]);
        d += (i ? "L" : "M") + num(q.x) + " " + num(q.y);
      }
      d += "Z";
    }
  return d;
}

// The wording has a twin in the compact map's script (tiptext), so a change here needs the same
// change there. Exclusion is tested before the cluster, so an excluded area is not described as a
// member.
std::string tooltip(const Study& st, const MapArea& a) {
  std::string t = a.label == a.name ? a.name : a.label + " (" + a.name + ")";
  if (st.hasvalues) {
    t += ": " + std::to_string(a.cases) + (a.cases == 1 ? " case" : " cases");
    if (!std::isnan(a.expected)) t += ", " + expectedtext(a.expected) + " expected";
  }
  if (a.state < 0)
    t += "; excluded from the scan";
  else if (a.cluster) {
    // An area's cluster is a 1-based index into st.clusters, with 0 for none; the number shown to
    // the reader is a field of its own.
    const MapCluster& c = st.clusters[a.cluster - 1];
    t += "; cluster " + std::to_string(c.number) + " (p = " + pvaluetext(c.p) + ")";
  } else
    t += "; in no cluster";
  return t;
}

// A cluster's areas by label, "; "-separated, the id after a label that differs.
std::string members(const Study& st, const MapCluster& c) {
  std::string s;
  for (std::size_t k = 0; k < c.members.size(); ++k) {
    // Members are indices into st.areas, not names.
    const MapArea& a = st.areas[c.members[k]];
    s += (k ? "; " : "") + (a.label == a.name ? a.name : a.label + " (" + a.name + ")");
  }
  return s;
}

// The non-scaling strokes keep borders equally thin at each zoom. Selection works through two
// hooks set by the script: the class hl on the chosen elements, and data-selected on the body,
// which fades the areas without that class. Outlines and badges ignore the pointer, so hovering
// reaches the area beneath them.
const char* style = R"(
body{font-family:"DejaVu Sans",Verdana,Arial,sans-serif;color:#1a1a1a;margin:24px;max-width:1400px}
h1{font-size:22px;margin:0 0 12px}
h2{font-size:17px;margin:20px 0 8px}
.layout{display:flex;flex-wrap:wrap;gap:24px;align-items:flex-start}
svg#map{border:1px solid #808080;background:#fff;max-width:100%;height:auto;touch-action:none;cursor:grab;display:block}
svg#map.dragging{cursor:grabbing}
svg .area{stroke:#9a9a9a;stroke-width:.6;fill-rule:evenodd;vector-effect:non-scaling-stroke}
svg .outline{vector-effect:non-scaling-stroke}
#scalebar text{font-size:12px;text-anchor:middle}
#scalebar rect.part{stroke:#1a1a1a;stroke-width:1}
#scalebar rect.barbg{fill:#fff;opacity:.8}
.zoom{margin-top:6px}
.zoom button{font-size:14px;min-width:32px;margin-right:4px}
svg .area:hover{stroke:#000;stroke-width:1.6}
svg .area.hl{stroke:#000;stroke-width:2.4}
body[data-selected] svg .area:not(.hl){opacity:.35}
svg .outline{fill:none;stroke:#1a1a1a;stroke-width:1.8;pointer-events:none}
svg .outline.ml{stroke:#000;stroke-width:3.2}
svg .outline.ns{stroke:#595959;stroke-width:1.3;stroke-dasharray:5 3}
svg .badge{pointer-events:none}
svg .badge circle{fill:#fff;stroke:#1a1a1a;stroke-width:1.2}
svg .badge line{stroke:#1a1a1a;stroke-width:1.1}
svg .badge text{font-weight:bold;text-anchor:middle;dominant-baseline:central}
table{border-collapse:collapse;font-size:13px}
th,td{padding:3px 8px;border-bottom:1px solid #ddd;text-align:right}
th{background:#f2f2f2}
td.name,th.name{text-align:left}
td.members{max-width:28em;font-size:12px}
#clusters tbody tr{cursor:pointer}
#clusters tbody tr:hover{background:#f4f4f4}
#clusters tbody tr.hl{background:#ffe9a8}
.sw{display:inline-block;width:18px;height:12px;border:1px solid #555;vertical-align:middle}
.ns td{color:#606060}
.note{font-size:12px;color:#606060}
table.settings td{text-align:left}
)";

// A point p of the map appears at k * p + t. Zooming about a point changes t so that the point
// stays put, and apply() then limits t so the map covers the frame: with a box from 24 to 124 and
// k = 2, tx stays between -124 and -24. The bar is refitted after each change: 200 px at 0.1 km
// per px and k = 2 allow 10 km, drawn 200 px long. data-ready is set last, after the hover hook
// has been given the view.
const char* script = R"(
(function () {
  var rows = document.querySelectorAll('#clusters tbody tr');
  function pick(n) {
    document.querySelectorAll('.hl').forEach(function (e) { e.classList.remove('hl'); });
    if (!n) { document.body.removeAttribute('data-selected'); return; }
    document.querySelectorAll('[data-cluster="' + n + '"]').forEach(function (e) { e.classList.add('hl'); });
    document.body.setAttribute('data-selected', n);
  }
  rows.forEach(function (r) {
    r.addEventListener('click', function () {
      var n = r.getAttribute('data-cluster');
      if (document.body.getAttribute('data-selected') === n) n = null;
      pick(n);
      if (history.replaceState) history.replaceState(null, '', n ? '#cluster-' + n : '#');
    });
  });
  var m = /^#cluster-(\d+)$/.exec(location.hash);
  if (m) pick(m[1]);

  // Zoom and pan: the wheel, a drag (mouse, pen or one finger), a pinch of
  // two fingers, the buttons. The map group is scaled by k and moved by
  // (tx, ty) in the SVG's own units; it always covers the frame.
  var svg = document.getElementById('map'), view = document.getElementById('view');
  var bar = document.getElementById('scalebar');
  var vb = svg.viewBox.baseVal, k = 1, tx = 0, ty = 0, maxzoom = 64;
  var per = parseFloat(bar.getAttribute('data-per-px')), maxpx = parseFloat(bar.getAttribute('data-max-px'));
  var units = bar.getAttribute('data-units');
  function nice(t) {
    var p = Math.pow(10, Math.floor(Math.log10(t)));
    for (var m of [5, 2, 1]) if (m * p <= t) return m * p;
    return p;
  }
  function text(v) { return String(parseFloat(v.toPrecision(6))); }
  function drawbar() {
    var len = nice(maxpx * per / k), px = len * k / per;
    var parts = bar.querySelectorAll('rect.part'), labels = bar.querySelectorAll('text');
    for (var i = 0; i < parts.length; ++i) {
      parts[i].setAttribute('x', px * i / 4);
      parts[i].setAttribute('width', px / 4);
    }
    labels[1].setAttribute('x', px / 2);
    labels[1].textContent = text(len / 2);
    labels[2].setAttribute('x', px);
    labels[2].textContent = text(len) + ' ' + units;
    bar.querySelector('rect.barbg').setAttribute('width', px + 60);
    bar.setAttribute('data-length', text(len));
  }
  function apply() {
    tx = Math.min(vb.x * (1 - k), Math.max((vb.x + vb.width) * (1 - k), tx));
    ty = Math.min(vb.y * (1 - k), Math.max((vb.y + vb.height) * (1 - k), ty));
    view.setAttribute('transform', k === 1 ? '' : 'translate(' + tx + ' ' + ty + ') scale(' + k + ')');
    svg.setAttribute('data-zoom', k.toFixed(4));
    drawbar();
  }
  function local(x, y) {  // a point of the window in the SVG's units
    var p = svg.createSVGPoint();
    p.x = x;
    p.y = y;
    return p.matrixTransform(svg.getScreenCTM().inverse());
  }
  function zoom(f, at) {
    var next = Math.min(maxzoom, Math.max(1, k * f));
    f = next / k;
    tx = at.x - f * (at.x - tx);
    ty = at.y - f * (at.y - ty);
    k = next;
    apply();
  }
  function centre() { return {x: vb.x + vb.width / 2, y: vb.y + vb.height / 2}; }
  svg.addEventListener('wheel', function (e) {
    e.preventDefault();
    zoom(Math.exp(-e.deltaY * 0.002), local(e.clientX, e.clientY));
  }, {passive: false});
  var down = {};
  svg.addEventListener('pointerdown', function (e) {
    down[e.pointerId] = {x: e.clientX, y: e.clientY};
    try { svg.setPointerCapture(e.pointerId); } catch (err) {}
    svg.classList.add('dragging');
  });
  svg.addEventListener('pointermove', function (e) {
    var p = down[e.pointerId];
    if (!p) return;
    var ids = Object.keys(down);
    if (ids.length === 1) {
      var a = local(p.x, p.y), b = local(e.clientX, e.clientY);
      tx += b.x - a.x;
      ty += b.y - a.y;
      apply();
    } else if (ids.length === 2) {
      var o = down[ids[0] === String(e.pointerId) ? ids[1] : ids[0]];
      var before = Math.hypot(p.x - o.x, p.y - o.y), after = Math.hypot(e.clientX - o.x, e.clientY - o.y);
      if (before > 0) zoom(after / before, local((e.clientX + o.x) / 2, (e.clientY + o.y) / 2));
    }
    p.x = e.clientX;
    p.y = e.clientY;
    e.preventDefault();
  });
  function up(e) {
    delete down[e.pointerId];
    if (!Object.keys(down).length) svg.classList.remove('dragging');
  }
  svg.addEventListener('pointerup', up);
  svg.addEventListener('pointercancel', up);
  document.getElementById('zoom-in').addEventListener('click', function () { zoom(1.5, centre()); });
  document.getElementById('zoom-out').addEventListener('click', function () { zoom(1 / 1.5, centre()); });
  document.getElementById('zoom-reset').addEventListener('click', function () {
    k = 1;
    tx = ty = 0;
    apply();
  });
  apply();
  if (window.qvHover) window.qvHover(local, function () { return [k, tx, ty]; }, svg);
  document.body.setAttribute('data-ready', '1');
})();
)";

}  // namespace

// Nothing touches the disk until the page is complete, so a failure while it is being built leaves
// an earlier report as it was.
void writehtmlreport(const Study& st, const MapOptions& o, const std::string& path, OutputFiles& out) {
  const Layout& L = st.L;
  // A large study's map: simplified, one path per fill (htmlcompact.h).
  const bool compact = compactmap(st);
  std::ostringstream h;
  // The title is escaped at each of its uses below, not here.
  std::string title = o.title.empty() ? "Cluster map" : o.title;
  // The policy refuses each kind of resource but inline style and script, so a new feature that
  // loads a picture or a font would be blocked by the browser. The compact rules come after the
  // general ones, in the same style element.
  h << "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
    << "<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'none'; style-src "
       "'unsafe-inline'; "
       "script-src 'unsafe-inline'\">\n"
    << "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
    << "<title>" << esc(title) << "</title>\n<style>" << style << (compact ? compactstyle : "")
    << "</style>\n</head>\n<body>\n"
    << "<h1>" << esc(title) << "</h1>\n<div class=\"layout\">\n";

  // The map: the map box of the pictures, areas first, then the cluster
  // outlines and the numbered discs.
  h << "<div class=\"mapbox\">\n<svg id=\"map\"" << (compact ? " class=\"compact\"" : "")
    << " xmlns=\"http://www.w3.org/2000/svg\" width=\"" << num(L.mapw, 0) << "\" height=\"" << num(L.maph, 0)
    << "\" viewBox=\"" << num(L.mapx) << " " << num(L.mapy) << " " << num(L.mapw) << " " << num(L.maph)
    << "\" role=\"img\" aria-label=\"" << esc(title) << "\">\n"
    << "<defs><pattern id=\"hatch\" width=\"5\" height=\"5\" patternUnits=\"userSpaceOnUse\" "
       "patternTransform=\"rotate(45)\"><rect width=\"5\" height=\"5\" fill=\"#e8e8e8\"/>"
       "<line x1=\"0\" y1=\"0\" x2=\"0\" y2=\"5\" stroke=\"#707070\" stroke-width=\"1\"/></pattern>"
    << (compact
            ? "<pattern id=\"hatch10\" width=\"50\" height=\"50\" patternUnits=\"userSpaceOnUse\" "
              "patternTransform=\"rotate(45)\"><rect width=\"50\" height=\"50\" fill=\"#e8e8e8\"/>"
              "<line x1=\"0\" y1=\"0\" x2=\"0\" y2=\"50\" stroke=\"#707070\" stroke-width=\"10\"/></pattern>"
            : "")
    << "</defs>\n"
    << "<g id=\"view\">\n";
  // With a layer, the surrounding features are painted first and lie under the study's areas.
  // Without one, the lines between neighbouring points take that place, under the circles.
  if (st.withlayer) {
    h << "<g id=\"context\">";
    for (const auto& polys : st.context)
      h << "<path d=\"" << pathdata(L, polys, false)
        << "\" fill=\"#f7f7f7\" stroke=\"#cfcfcf\" stroke-width=\"0.5\"/>";
    h << "</g>\n";
  } else {
    h << "<g id=\"edges\" stroke-linecap=\"round\">";
    for (const MapPair& pr : st.pairs) {
      Pt a = L.px(pr.pa), b = L.px(pr.pb);
      // The pair's cluster is 1-based as well, so 0 selects the grey of an ordinary connection.
      std::string colour = pr.cluster ? csscolour(clusterfill(st.clusters[pr.cluster - 1])) : "#b4b4b4";
      h << "<line x1=\"" << num(a.x) << "\" y1=\"" << num(a.y) << "\" x2=\"" << num(b.x) << "\" y2=\""
        << num(b.y) << "\" stroke=\"" << colour << "\" stroke-width=\"" << (pr.cluster ? "2" : "0.9")
        << "\"/>";
    }
    h << "</g>\n";
  }
  // The compact part brings its own areas group, already closed, so the opening tag here and the
  // closing tag after the loop are written only for the detailed map.
  if (compact) h << compactareasvg(st);
  if (!compact) h << "<g id=\"areas\">\n";
  for (const MapArea& a : st.areas) {
    if (compact) break;
    // Null stands for no cluster and selects the background fill, the number 0 and the smaller
    // circle below.
    const MapCluster* c = a.cluster ? &st.clusters[a.cluster - 1] : nullptr;
    // The hatching wins over the cluster's colour, while data-cluster still carries the number, so
    // the area lights up with its cluster.
    std::string fill = a.state < 0 ? "url(#hatch)" : csscolour(c ? clusterfill(*c) : hexrgb(backgroundfill));
    // Missing values leave their attributes empty rather than 0, so that a reader of the page can
    // tell no data from no cases.
    std::string attrs =
        " class=\"area\" data-id=\"" + esc(a.name) + "\" data-label=\"" + esc(a.label) + "\" data-cases=\"" +
        (st.hasvalues ? std::to_string(a.cases) : "") + "\" data-expected=\"" +
        (st.hasvalues && !std::isnan(a.expected) ? num(a.expected, 4) : "") + "\" data-cluster=\"" +
        (c ? std::to_string(c->number) : "0") + "\" fill=\"" + fill + "\"";
    // The element is left open here because its tooltip is a title child, which has to come before
    // the closing tag.
    if (st.withlayer)
      h << "<path" << attrs << " d=\"" << pathdata(L, a.polys, false) << "\">";
    else
      h << "<circle" << attrs << " cx=\"" << num(a.pixel.x) << "\" cy=\"" << num(a.pixel.y) << "\" r=\""
        << (c ? 7 : 4) << "\">";
    // Browsers show an SVG title element when the pointer rests on its parent, so the detailed map
    // needs no script for its tooltips.
    h << "<title>" << esc(tooltip(st, a)) << "</title>";
    h << (st.withlayer ? "</path>\n" : "</circle>\n");
  }
  h << (compact ? "" : "</g>\n") << "<g id=\"outlines\">";
  // Runs from the last cluster to the first, so the first is painted last and ends on top. The
  // decrement inside the test keeps the unsigned index from wrapping: three clusters give 2, 1, 0
  // and none gives no pass.
  for (std::size_t k = st.clusters.size(); k-- > 0;) {
    const MapCluster& c = st.clusters[k];
    if (!c.shown || c.outline.empty()) continue;
    // Significance is tested first, so the heavy line of cluster 0 is used only when that cluster
    // is significant; otherwise it is dashed like the others.
    std::string cls = !c.significant ? "outline ns" : k == 0 ? "outline ml" : "outline";
    h << "<path class=\"" << cls << "\" d=\"" << pathdata(L, c.outline, true) << "\"/>";
  }
  h << "</g>\n<g id=\"badges\">\n";
  // A marked area gets a small disc in its cluster's colour. It must belong to a cluster, since
  // the index below is its cluster minus one.
  for (const MapArea& a : st.areas)
    if (a.marker)
      h << "<circle cx=\"" << num(a.pixel.x) << "\" cy=\"" << num(a.pixel.y) << "\" r=\"4.5\" fill=\""
        << csscolour(clusterfill(st.clusters[a.cluster - 1])) << "\" stroke=\"#1a1a1a\" stroke-width=\"1.2\" "
        << "pointer-events=\"none\"/>";
  // The same backward order as for the outlines, so where discs overlap the first cluster's is on
  // top.
  for (std::size_t k = st.clusters.size(); k-- > 0;) {
    const MapCluster& c = st.clusters[k];
    if (!c.shown) continue;
    h << "<g class=\"badge\">";
    // A badge that is not inside gets a line towards its anchor, trimmed at both ends so that it
    // starts at the disc's rim and stops short of the anchor.
    if (!c.inside) {
      double dx = c.anchor.x - c.badge.x, dy = c.anchor.y - c.badge.y, d = std::hypot(dx, dy);
      // Draws the line only if something is left after trimming. With a distance of 30, a radius
      // of 10 and a stop of 5 it runs from 10 to 25 along the way; at a distance of 15 there is
      // none. The test also comes before the division by d.
      if (d > c.badger + c.leaderstop) {
        double ux = dx / d, uy = dy / d;
        h << "<line x1=\"" << num(c.badge.x + ux * c.badger) << "\" y1=\"" << num(c.badge.y + uy * c.badger)
          << "\" x2=\"" << num(c.anchor.x - ux * c.leaderstop) << "\" y2=\""
          << num(c.anchor.y - uy * c.leaderstop) << "\"/>";
      }
    }
    // Written after the line, so the white disc covers its end. The first cluster gets a thicker
    // rim and a number 1.17 times as large.
    h << "<circle cx=\"" << num(c.badge.x) << "\" cy=\"" << num(c.badge.y) << "\" r=\"" << num(c.badger)
      << "\"" << (k == 0 ? " style=\"stroke-width:2.2\"" : "") << "/><text x=\"" << num(c.badge.x)
      << "\" y=\"" << num(c.badge.y) << "\" font-size=\"" << num(o.labelsize * (k == 0 ? 1.17 : 1.0)) << "\">"
      << c.number << "</text></g>\n";
  }
  // Closes the badges and then the view group. What follows is not touched by the script's
  // transform and stays in place while the map zooms.
  h << "</g>\n</g>\n";

  // Over the map, outside the part that zooms: the north arrow and a scale
  // bar that the script redraws for the zoom.
  const double nx = L.mapx + L.mapw - 24, ny = L.mapy + 12;
  // The origin is the arrow's axis, 24 pixels in from the right edge of the map, and the arrow
  // reaches 9 to either side of it.
  h << "<g id=\"north\" aria-label=\"north\" transform=\"translate(" << num(nx) << " " << num(ny) << ")\">"
    << "<text x=\"0\" y=\"12\" font-size=\"14\" font-weight=\"bold\" text-anchor=\"middle\">N</text>"
    << "<path d=\"M0 16L9 50L0 41Z\" fill=\"#1a1a1a\"/><path d=\"M0 16L-9 50L0 41Z\" fill=\"#fff\" "
       "stroke=\"#1a1a1a\" stroke-width=\"1.2\"/></g>\n";
  // The bar is labelled in kilometres when the plane is in metres, and otherwise in the plane's
  // own units.
  const double unit = st.metres ? 1000.0 : 1.0;
  // The scale is pixels per plane unit, so its inverse is the length under one pixel: 0.01 pixels
  // per metre gives 0.1 km. The bar may take up to a quarter of the map's width, so a map 800 wide
  // allows 200 pixels, or 20 km.
  const double perpx = 1 / (L.scale * unit), maxpx = L.mapw / 4;
  const double len = nicelength(maxpx * perpx), barpx = len / perpx;
  char per[40];
  // Ten digits, because the script computes the bar for each zoom from this number; with the
  // single decimal of num, 0.04 would arrive as 0.0.
  std::snprintf(per, sizeof per, "%.10g", perpx);
  // The data attributes are the script's input. The bar drawn here is the one for zoom 1, so it is
  // also right before the script has run.
  h << "<g id=\"scalebar\" transform=\"translate(" << num(L.mapx + 12) << " " << num(L.mapy + L.maph - 34)
    << ")\" data-per-px=\"" << per << "\" data-max-px=\"" << num(maxpx) << "\" data-units=\"" << st.units()
    << "\" data-length=\"" << shortnum(len) << "\">"
    << "<rect x=\"-6\" y=\"-6\" width=\"" << num(barpx + 60) << "\" height=\"34\" class=\"barbg\"/>";
  // Four parts of equal width, dark and white in turn. The script resizes them by dividing by 4
  // too, so the count has to change in both places.
  for (int k = 0; k < 4; ++k)
    h << "<rect class=\"part\" x=\"" << num(barpx * k / 4) << "\" y=\"0\" width=\"" << num(barpx / 4)
      << "\" height=\"7\" fill=\"" << (k % 2 ? "#fff" : "#1a1a1a") << "\"/>";
  // The order of the three texts matters: the script rewrites the second and the third by position
  // and leaves the 0 alone.
  h << "<text x=\"0\" y=\"22\">0</text><text x=\"" << num(barpx / 2) << "\" y=\"22\">" << shortnum(len / 2)
    << "</text><text x=\"" << num(barpx) << "\" y=\"22\">" << shortnum(len) << " " << esc(st.units())
    << "</text></g>\n</svg>\n"
    << "<div class=\"zoom\"><button type=\"button\" id=\"zoom-in\" title=\"zoom in\">+</button>"
       "<button type=\"button\" id=\"zoom-out\" title=\"zoom out\">\u2212</button>"
       "<button type=\"button\" id=\"zoom-reset\" title=\"the whole map\">whole map</button>"
       "<span class=\"note\"> Scroll or pinch to zoom, drag to move.</span></div>\n"
    << (compact ? "<div id=\"tip\" role=\"tooltip\"></div>\n" : "") << "</div>\n";

  // The cluster table.
  h << "<div>\n<h2>Clusters</h2>\n";
  // The table and its header are written even then; the script finds no rows and has nothing to
  // attach.
  if (st.clusters.empty()) h << "<p>No cluster found.</p>\n";
  // The Gumbel column hangs on the same flag here and in the rows below. The two tests have to
  // stay alike, or the cells slip under the wrong headings.
  h << "<table id=\"clusters\">\n<thead><tr><th></th><th>no.</th><th class=\"name\">name</th><th>areas</th>"
    << "<th>cases</th><th>expected</th><th title=\"observed / expected cases in the cluster\">observed / "
       "expected</th><th title=\"the rate inside the cluster over the rate outside it\">relative risk</th>"
       "<th>statistic</th><th>p-value</th>"
    << (st.hasgumbel ? "<th title=\"from a Gumbel distribution fitted to the replicate maxima\">Gumbel "
                       "p-value</th>"
                     : "")
    << "<th class=\"name\">members</th></tr></thead>\n<tbody>\n";
  // Hidden clusters get no row; the note under the table gives their number instead.
  for (std::size_t k = 0; k < st.clusters.size(); ++k) {
    const MapCluster& c = st.clusters[k];
    if (!c.shown) continue;
    // data-cluster holds the printed number, the same value the map's elements carry, so a click
    // on the row finds them. A dash fills a cell whose value is unknown, which keeps the number of
    // columns constant.
    h << "<tr data-cluster=\"" << c.number << "\"" << (c.significant ? "" : " class=\"ns\"") << ">"
      << "<td><span class=\"sw\" style=\"background:" << csscolour(clusterfill(c)) << "\"></span></td>"
      << "<td>" << c.number << "</td><td class=\"name\">" << esc(c.name) << "</td><td>" << c.members.size()
      << "</td><td>" << (st.hasvalues ? std::to_string(c.cases) : "\u2013") << "</td><td>"
      << (st.hasvalues ? expectedtext(c.expected) : "\u2013") << "</td><td>"
      << (st.hasvalues ? ratiotext(c.cases / c.expected) : "\u2013") << "</td><td>"
      << (st.hasvalues ? ratiotext(c.rr) : "\u2013") << "</td><td>"
      << (std::isnan(c.statistic) ? "\u2013" : num(c.statistic, 4)) << "</td><td>" << esc(pvaluetext(c.p))
      << "</td>"
      << (st.hasgumbel
              ? "<td>" + (std::isnan(c.pgumbel) ? std::string("\u2013") : esc(pvaluetext(c.pgumbel))) +
                    "</td>"
              : std::string())
      << "<td class=\"name members\">" << esc(members(st, c)) << "</td></tr>\n";
  }
  h << "</tbody>\n</table>\n";
  char alpha[32];
  // Formatted once and used in the notes and in the run table, so that the level reads the same
  // throughout the page.
  std::snprintf(alpha, sizeof alpha, "%g", st.alpha);
  h << "<p class=\"note\">Clusters with p \u2264 " << alpha
    << " are significant (full colour, solid outline); the others are pale with a dashed outline.";
  if (st.hidden) h << " " << st.hidden << " cluster(s) with p &gt; " << alpha << " are not shown.";
  // The sentence on blue clusters appears only when at least one cluster is flagged low.
  bool anylow = false;
  for (const MapCluster& c : st.clusters) anylow = anylow || c.low;
  if (anylow) h << " Blue clusters have low rates (fewer cases than expected).";
  if (st.hasvalues)
    h << " Observed / expected: the cluster's cases over the cases expected in it; relative risk: the rate "
         "inside the cluster over the rate outside it.";
  else
    h << " Cases and expected counts need the case file (--params or --case).";
  h << " Click a row to highlight its cluster on the map; hover over an area for its values.</p>\n";

  h << "<h2>Run</h2>\n<table class=\"settings\" id=\"run\">\n";
  // Escapes both the key and the value, so callers pass plain text.
  auto row = [&](const std::string& key, const std::string& value) {
    h << "<tr><th class=\"name\" scope=\"row\">" << esc(key) << "</th><td>" << esc(value) << "</td></tr>\n";
  };
  // A run table given with the options replaces the study's own settings; only the significance
  // level is added to it. Otherwise the settings are listed with the number of areas.
  if (!o.runtable.empty()) {
    for (const auto& [key, value] : o.runtable) row(key, value);
    row("significance level", alpha);
  } else {
    for (const auto& [key, value] : st.settings) row(key, value);
    row("areas", std::to_string(st.areas.size()));
  }
  row("map units", st.metres ? "kilometres (equal-area projection)" : "map units (planar, unit unknown)");
  // The compact script goes first, because the page's script looks for window.qvHover once, as it
  // runs. Both end with a semicolon, without which the second function would be parsed as an
  // argument to the first. They stand at the end of the body, when the elements they look up
  // exist.
  h << "</table>\n</div>\n</div>\n<script>" << (compact ? compactscript : "") << script
    << "</script>\n</body>\n</html>\n";

  // The file opened is the one whose name add returns, while messages name the path the caller
  // gave. Binary mode keeps the line ends as they were built.
  std::FILE* f = std::fopen(out.add(path).c_str(), "wb");
  if (!f) toolfail(MAP_EXIT_WRITE, "cannot write %s: %s", path.c_str(), std::strerror(errno));
  std::string text = h.str();
  bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
  // The close runs even after a short write, since &= does not skip its right side, and its result
  // counts because buffered data may fail to reach the disk only then.
  ok &= std::fclose(f) == 0;
  if (!ok) toolfail(MAP_EXIT_WRITE, "cannot write %s", path.c_str());
}

}  // namespace qvtools
