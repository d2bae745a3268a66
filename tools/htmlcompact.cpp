/*
 * Turns a study's areas into one SVG group plus a JSON block, with the style and script that bring
 * them to life in the browser. The C++ side sorts the areas into fill groups, writes an empty path
 * for each group, and stores names, values and rings in parallel arrays indexed by area. The
 * script then joins the rings into the paths, so the order of the groups and of the arrays is a
 * contract between the two languages. It also builds a lookup grid and leaves a hover hook on
 * window, which the page's own script calls later with its zoom state.
 */
#include "htmlcompact.h"

#include <cmath>
#include <cstdio>

#include "coverage.h"
#include "mapdraw.h"
#include "text.h"

namespace qvtools {

namespace {

// The script turns page coordinates into grid ones with a fixed factor of 10, so it agrees only
// with a unit of 0.1.
constexpr double gridunit = compactunit;  // pixels per grid unit of the page's coordinates

// A JSON string, safe inside a <script> element.
std::string jsontext(const std::string& raw) {
  // Bytes from 128 up are copied as they stand further down, so the text has to be valid UTF-8
  // before the loop.
  const std::string s = validutf8(raw);
  std::string out = "\"";
  // Unsigned, because a signed char would make UTF-8 bytes negative and the test for control
  // characters would catch them.
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 32 || c == '<' || c == '>' || c == '&') {
      char b[8];
      std::snprintf(b, sizeof b, "\\u%04x", c);
      out += b;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

}  // namespace

std::string compactareasvg(const Study& st) {
  const SimplifiedCoverage& cov = studycoverage(st);

  // The fills: the areas of no cluster, then each shown cluster, then the
  // excluded areas (hatched) by their cluster.
  struct Group {
    std::string fill;
    int cluster;  // its number, 0 none
  };
  // Group 0 is the background fill. A group's index here is also the index of its path in the
  // page, which is how the script finds it.
  std::vector<Group> groups{{csscolour(hexrgb(backgroundfill)), 0}};
  // Both tables are indexed by an area's cluster, with slot 0 for none; -1 marks a hatched group
  // not made yet.
  std::vector<int> clustergroup(st.clusters.size() + 1, 0), excludedgroup(st.clusters.size() + 1, -1);
  for (std::size_t k = 0; k < st.clusters.size(); ++k) {
    clustergroup[k + 1] = static_cast<int>(groups.size());
    groups.push_back({csscolour(clusterfill(st.clusters[k])), st.clusters[k].number});
  }
  std::string names, labels, cases, expected, cluster, group, geom;
  for (std::size_t i = 0; i < st.areas.size(); ++i) {
    const MapArea& a = st.areas[i];
    const char* sep = i ? "," : "";
    int g = clustergroup[a.cluster];
    // An excluded area leaves its cluster's colour for a hatched group, made at the first such
    // area so that no empty one is written. That group keeps the cluster's number, so selecting
    // the cluster still highlights it. The pattern hatch10 is ten times the size of the page's
    // plain hatch, because it is drawn inside the scaled group.
    if (a.state < 0) {
      if (excludedgroup[a.cluster] < 0) {
        excludedgroup[a.cluster] = static_cast<int>(groups.size());
        groups.push_back({"url(#hatch10)", a.cluster ? st.clusters[a.cluster - 1].number : 0});
      }
      g = excludedgroup[a.cluster];
    }
    // From here each array gets exactly one entry per area, also when a value is missing; a
    // skipped entry would shift the later areas onto wrong values.
    names += sep + jsontext(a.name);
    // The number 0 says that the label equals the name, which saves repeating it; the script tells
    // it from a label by its type.
    labels += sep + (a.label == a.name ? std::string("0") : jsontext(a.label));
    cases += sep + (st.hasvalues ? std::to_string(a.cases) : std::string("-1"));
    // A string made here, or the number 0 when there is no expected count, which the script then
    // leaves out of the tooltip.
    expected += sep + (st.hasvalues && !std::isnan(a.expected) ? jsontext(expectedtext(a.expected)) : "0");
    // The script reads -1 as excluded, 0 as no cluster and k as entry k - 1 of the clusters array.
    cluster += sep + std::to_string(a.state < 0 ? -1 : a.cluster);
    group += sep + std::to_string(g);
    geom += sep;
    geom += '[';
    for (std::size_t r = 0; r < cov.areas[i].size(); ++r) {
      const GridRing& ring = cov.areas[i][r];
      geom += r ? ",[" : "[";
      // The first point is absolute and the others are steps from the point before: (10,20),
      // (13,20), (13,25) becomes [10,20,3,0,0,5], which the script draws as M10 20l3 0 0 5z. A
      // ring needs at least one point.
      geom += std::to_string(ring[0].x) + "," + std::to_string(ring[0].y);
      for (std::size_t k = 1; k < ring.size(); ++k)
        geom +=
            "," + std::to_string(ring[k].x - ring[k - 1].x) + "," + std::to_string(ring[k].y - ring[k - 1].y);
      geom += ']';
    }
    geom += ']';
  }
  std::string clusters;
  for (std::size_t k = 0; k < st.clusters.size(); ++k) {
    const MapCluster& c = st.clusters[k];
    // One ready tooltip ending per cluster, in the order of st.clusters, since areas refer to it
    // by position and not by the printed number.
    clusters +=
        (k ? "," : "") + jsontext("; cluster " + std::to_string(c.number) + " (p = " + pvaluetext(c.p) + ")");
  }

  // to_string gives six decimals, so 0.1 becomes 0.100000 and its first three characters are 0.1.
  std::string s = "<g id=\"areas\" transform=\"scale(" + std::to_string(gridunit).substr(0, 3) + ")\">\n";
  // The paths have no d attribute yet; the script fills them in this same order.
  for (const Group& g : groups)
    s +=
        "<path class=\"area\" data-cluster=\"" + std::to_string(g.cluster) + "\" fill=\"" + g.fill + "\"/>\n";
  // Outside the areas group, so the script does not count it among the fill paths, and after it,
  // so the highlighted edge is painted on top.
  s += "</g>\n<path id=\"hover\" class=\"hover\" transform=\"scale(" + std::to_string(gridunit).substr(0, 3) +
       ")\"/>\n";
  s += "<script type=\"application/json\" id=\"areas-data\">{\"values\":" +
       std::string(st.hasvalues ? "true" : "false") + ",\"name\":[" + names + "],\"label\":[" + labels +
       "],\"cases\":[" + cases + "],\"expected\":[" + expected + "],\"cluster\":[" + cluster +
       "],\"group\":[" + group + "],\"clusters\":[" + clusters + "],\"geometry\":[" + geom + "]}</script>\n";
  return s;
}

// The hover path and the tip ignore the pointer, so they don't come between it and the map when
// they appear under it.
const char* const compactstyle = R"(
svg#map.compact .area{stroke-width:.25}
svg#map.compact .area:hover{stroke:#9a9a9a;stroke-width:.25}
svg#map.compact .area.hl{stroke:#000;stroke-width:1.2}
svg .hover{fill:none;stroke:#000;stroke-width:1.6;vector-effect:non-scaling-stroke;pointer-events:none}
#tip{position:fixed;display:none;background:#fff;border:1px solid #808080;padding:3px 6px;font-size:12px;pointer-events:none;max-width:28em;z-index:2}
)";

// Each area gets a bounding box and is listed in the cells of a 256 by 256 grid that its box
// reaches. A lookup scans one cell's list, tests the box and then counts ring crossings, so a
// point in a hole is outside. The pointer's position is undone for pan and zoom, (p - shift) /
// zoom, then multiplied by 10 to reach grid units. The tip's text and the hover path change only
// when the area changes, and a pressed button hides both during a drag.
const char* const compactscript = R"(
(function () {
  var data = JSON.parse(document.getElementById('areas-data').textContent);
  var paths = document.querySelectorAll('#areas path.area'), n = data.name.length, parts = [], drawn = [];
  for (var g = 0; g < paths.length; ++g) parts.push([]);
  var box = new Float64Array(4 * n), all = [Infinity, Infinity, -Infinity, -Infinity];
  for (var i = 0; i < n; ++i) {
    var rings = data.geometry[i], d = '', b = [Infinity, Infinity, -Infinity, -Infinity];
    for (var r = 0; r < rings.length; ++r) {
      var q = rings[r], x = q[0], y = q[1];
      d += 'M' + x + ' ' + y + (q.length > 2 ? 'l' + q.slice(2).join(' ') : '') + 'z';
      for (var k = 0; k < q.length; k += 2) {
        if (k) { x += q[k]; y += q[k + 1]; }
        if (x < b[0]) b[0] = x;
        if (y < b[1]) b[1] = y;
        if (x > b[2]) b[2] = x;
        if (y > b[3]) b[3] = y;
      }
    }
    for (var j = 0; j < 4; ++j) box[4 * i + j] = b[j];
    all = [Math.min(all[0], b[0]), Math.min(all[1], b[1]), Math.max(all[2], b[2]), Math.max(all[3], b[3])];
    parts[data.group[i]].push(d);
    drawn.push(d);
  }
  for (var g = 0; g < paths.length; ++g) paths[g].setAttribute('d', parts[g].join(''));

  // A grid of cells over the map, each with the areas whose boxes reach it.
  var cells = 256, cw = Math.max(1, (all[2] - all[0]) / cells), ch = Math.max(1, (all[3] - all[1]) / cells);
  var grid = [];
  for (var c = 0; c < cells * cells; ++c) grid.push([]);
  function cell(v, lo, w) { return Math.max(0, Math.min(cells - 1, Math.floor((v - lo) / w))); }
  for (var i = 0; i < n; ++i) {
    var c0 = cell(box[4 * i], all[0], cw), c1 = cell(box[4 * i + 2], all[0], cw);
    var r0 = cell(box[4 * i + 1], all[1], ch), r1 = cell(box[4 * i + 3], all[1], ch);
    for (var rr = r0; rr <= r1; ++rr) for (var cc = c0; cc <= c1; ++cc) grid[rr * cells + cc].push(i);
  }
  function inside(i, px, py) {  // even-odd rule over the area's rings
    var rings = data.geometry[i], odd = false;
    for (var r = 0; r < rings.length; ++r) {
      var q = rings[r], m = q.length / 2, xs = [], ys = [], x = q[0], y = q[1];
      for (var k = 0; k < m; ++k) {
        if (k) { x += q[2 * k]; y += q[2 * k + 1]; }
        xs.push(x);
        ys.push(y);
      }
      for (var a = 0, z = m - 1; a < m; z = a++)
        if ((ys[a] > py) !== (ys[z] > py) && px < (xs[z] - xs[a]) * (py - ys[a]) / (ys[z] - ys[a]) + xs[a]) odd = !odd;
    }
    return odd;
  }
  function at(px, py) {
    if (px < all[0] || px > all[2] || py < all[1] || py > all[3]) return -1;
    var list = grid[cell(py, all[1], ch) * cells + cell(px, all[0], cw)];
    for (var t = 0; t < list.length; ++t) {
      var i = list[t];
      if (px >= box[4 * i] && px <= box[4 * i + 2] && py >= box[4 * i + 1] && py <= box[4 * i + 3] && inside(i, px, py)) return i;
    }
    return -1;
  }
  function tiptext(i) {
    var name = data.name[i], label = data.label[i] === 0 ? name : data.label[i];
    var t = label === name ? name : label + ' (' + name + ')';
    if (data.values) {
      t += ': ' + data.cases[i] + (data.cases[i] === 1 ? ' case' : ' cases');
      if (data.expected[i] !== 0) t += ', ' + data.expected[i] + ' expected';
    }
    var c = data.cluster[i];
    return t + (c < 0 ? '; excluded from the scan' : c ? data.clusters[c - 1] : '; in no cluster');
  }
  var tip = document.getElementById('tip'), hover = document.getElementById('hover'), shown = -1;
  window.qvAreaAt = at;
  window.qvHover = function (local, view, svg) {
    function hide() {
      tip.style.display = 'none';
      if (shown >= 0) hover.removeAttribute('d');
      shown = -1;
    }
    svg.addEventListener('pointermove', function (e) {
      if (e.buttons) return hide();
      var p = local(e.clientX, e.clientY), v = view();
      var i = at((p.x - v[1]) / v[0] * 10, (p.y - v[2]) / v[0] * 10);
      if (i < 0) return hide();
      if (i !== shown) {
        tip.textContent = tiptext(i);
        hover.setAttribute('d', drawn[i]);
        shown = i;
      }
      tip.style.display = 'block';
      tip.style.left = (e.clientX + 14) + 'px';
      tip.style.top = (e.clientY + 14) + 'px';
    });
    svg.addEventListener('pointerleave', hide);
  };
})();
)";

}  // namespace qvtools
