// The HTML report of qorvex-map, opened in headless Chromium: the DOM after
// its script has run (one map element per area, one table row per cluster,
// the tooltip of an area, the cluster picked by the address highlighted), a
// screenshot that shows the map, and a file that asks for nothing outside it.
// The compact form of large maps (drawn for a small one by lowering
// QORVEX_MAP_COMPACT_AREAS) against the full form: the same tooltip over
// every area, the area under the pointer outlined, a cluster's row picking
// its fill; and its SVG picture drawn as the full one is.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <regex>
#include <set>
#include <vector>

#include "mappng.h"
#include "toolrun.h"

using namespace qvtoolstest;

namespace {

// Debian's Chromium (scripts/test.sh installs it).
std::string chromium() {
  for (const char* p : {"/usr/bin/chromium", "/usr/bin/chromium-browser", "/usr/lib/chromium/chromium"})
    if (fs::exists(p)) return p;
  return "";
}

const char* const browserflags =
    " --headless --no-sandbox --disable-gpu --disable-dev-shm-usage --hide-scrollbars";

std::size_t count(const std::string& s, const std::string& what) {
  std::size_t n = 0;
  for (std::size_t at = 0; (at = s.find(what, at)) != std::string::npos; at += what.size()) ++n;
  return n;
}

}  // namespace

TEST(HtmlReport, OpensInABrowserWithItsMapTableAndTooltips) {
  Sandbox box;
  for (const char* f : {"expected.txt", "coords.txt", "matrix.txt", "params-flexible.txt", "areas.geojson"})
    fs::copy_file(ncdir / f, box.dir / f);
  Outcome r = runin(box, quoted(QORVEX_BIN) + " /params-flexible.txt");
  ASSERT_EQ(r.code, 0) << r.out;
  r = runin(box, quoted(QORVEX_MAP_BIN) +
                     " --params params-flexible.txt --layer areas.geojson --id name --label label"
                     " --title 'NC SIDS 1974-78' --out report");
  ASSERT_EQ(r.code, 0) << r.err;
  const std::string html = readfile(box.dir / "report.html");

  // Self-contained: no reference to anything outside the file. (The SVG
  // namespace is a name, not a request.)
  std::string stripped = std::regex_replace(html, std::regex("xmlns=\"http://www.w3.org/2000/svg\""), "");
  for (const char* outside : {"http:", "https:", "src=", "href=", "@import", "//fonts", "<link"})
    EXPECT_EQ(stripped.find(outside), std::string::npos) << outside;
  EXPECT_EQ(count(stripped, "url("), count(stripped, "url(#hatch)"));
  EXPECT_NE(html.find("Content-Security-Policy\" content=\"default-src 'none'"), std::string::npos);

  std::string browser = chromium();
  if (browser.empty())
    GTEST_SKIP() << "chromium is not installed (scripts/test.sh installs Debian's package)";
  const std::string url = "'file://" + (box.dir / "report.html").string() + "#cluster-2'";
  const std::string flags =
      " --headless --no-sandbox --disable-gpu --disable-dev-shm-usage --hide-scrollbars"
      " --user-data-dir=" +
      quoted((box.root / "chromium").string());
  r = runin(box, "timeout 120 " + qvtoolstest::quoted(browser) + flags + " --dump-dom " + url);
  ASSERT_EQ(r.code, 0) << r.err;
  const std::string& dom = r.out;
  EXPECT_NE(dom.find("data-ready=\"1\""), std::string::npos) << "the report's script did not run";
  EXPECT_EQ(count(dom, "class=\"area"), 100u);
  std::size_t body = dom.find("<tbody>"), end = dom.find("</tbody>");
  ASSERT_NE(body, std::string::npos);
  EXPECT_EQ(count(dom.substr(body, end - body), "<tr data-cluster="), 5u);
  // Scotland (37165) lies in cluster 1: its tooltip and data attributes.
  EXPECT_NE(dom.find("data-id=\"37165\" data-label=\"Scotland\""), std::string::npos);
  EXPECT_NE(dom.find("<title>Rutherford (37161): 12 cases, 6.05 expected; cluster 5 (p = 1)</title>"),
            std::string::npos);
  // The address picks cluster 2, as a click on its row does: its five areas
  // and its row are highlighted, nothing else.
  EXPECT_EQ(count(dom, "class=\"area hl\""), 5u);
  EXPECT_NE(dom.find("<tr data-cluster=\"2\" class=\"hl\""), std::string::npos);
  EXPECT_NE(dom.find("data-selected=\"2\""), std::string::npos);

  const fs::path shot = box.root / "shot.png";
  r = runin(box, "timeout 120 " + qvtoolstest::quoted(browser) + flags +
                     " --window-size=1400,1000 --screenshot=" + quoted(shot.string()) + " 'file://" +
                     (box.dir / "report.html").string() + "'");
  ASSERT_EQ(r.code, 0) << r.err;
  Png png(shot);
  ASSERT_TRUE(png.ok());
  int nonwhite = 0, red = 0;
  for (int y = 0; y < png.height(); ++y)
    for (int x = 0; x < png.width(); ++x) {
      Rgb c = png.at(x, y);
      nonwhite += c != Rgb{255, 255, 255};
      red += c == mostlikelyred;
    }
  EXPECT_GT(nonwhite, png.width() * png.height() / 10);
  EXPECT_GT(red, 2000);  // the most likely cluster's counties
}

namespace {

// Appended to a report: over a grid of points of the map, as a whole and
// zoomed in twice, what the page shows. The full page: the tooltip of the
// area under the point and under the points 3 pixels to each side (the
// point is inside an area when all five agree). The compact page: the text
// of its tooltip after a pointer move there, whether the hover outline holds
// the point, and the cluster of the fill under it; then after the pointer
// leaves, and after a click on the row of cluster 2.
const char* const probescript = R"(<script>
(function () {
  var svg = document.getElementById('map'), r = svg.getBoundingClientRect();
  var compact = svg.classList.contains('compact'), tip = document.getElementById('tip');
  var hover = document.getElementById('hover'), out = [];
  var x0 = Math.max(r.left, 0), y0 = Math.max(r.top, 0);
  var x1 = Math.min(r.right, innerWidth), y1 = Math.min(r.bottom, innerHeight);
  function title(x, y) {
    var e = document.elementFromPoint(x, y), t = e && e.querySelector ? e.querySelector('title') : null;
    return e && e.classList.contains('area') && t ? t.textContent : '-';
  }
  function shown(x, y) {
    svg.dispatchEvent(new PointerEvent('pointermove', {clientX: x, clientY: y, bubbles: true}));
    if (tip.style.display !== 'block') return '-';
    var b = hover.getBoundingClientRect(), fill = document.elementFromPoint(x, y);
    var lit = hover.getAttribute('d') && b.left <= x && x <= b.right && b.top <= y && y <= b.bottom;
    return tip.textContent + '|' + (lit ? 'lit' : 'unlit') + '|' + (fill ? fill.getAttribute('data-cluster') : '');
  }
  function probe(stage) {
    for (var j = 0; j < 40; ++j)
      for (var i = 0; i < 40; ++i) {
        var x = x0 + (i + 0.5) * (x1 - x0) / 40, y = y0 + (j + 0.5) * (y1 - y0) / 40;
        out.push(stage + ' ' + i + ' ' + j + '\t' + (compact ? shown(x, y) :
            [title(x, y), title(x - 3, y), title(x + 3, y), title(x, y - 3), title(x, y + 3)].join('\t')));
      }
  }
  probe('whole');
  document.getElementById('zoom-in').click();
  document.getElementById('zoom-in').click();
  probe('zoomed');
  if (compact) {
    svg.dispatchEvent(new PointerEvent('pointerleave', {}));
    out.push('left\t' + tip.style.display + '\t' + (hover.getAttribute('d') || 'none'));
    document.querySelector('#clusters tr[data-cluster="2"]').click();
    var lit = [];
    document.querySelectorAll('#areas path.hl').forEach(function (e) { lit.push(e.getAttribute('data-cluster')); });
    out.push('picked\t' + document.body.getAttribute('data-selected') + '\t' + lit.join(','));
  }
  var pre = document.createElement('pre');
  pre.id = 'probe';
  pre.textContent = out.join('\n');
  document.body.appendChild(pre);
})();
</script>
)";

// The probe's lines, by their first field.
std::map<std::string, std::vector<std::string>> probed(const std::string& dom) {
  const std::size_t at = dom.find("<pre id=\"probe\">"), end = dom.find("</pre>", at);
  std::map<std::string, std::vector<std::string>> out;
  if (at == std::string::npos || end == std::string::npos) return out;
  std::string text = dom.substr(at + 16, end - at - 16);
  const std::pair<std::string, std::string> entities[] = {{"&lt;", "<"}, {"&gt;", ">"}, {"&amp;", "&"}};
  for (const auto& [from, to] : entities)
    for (std::size_t k = 0; (k = text.find(from, k)) != std::string::npos; k += to.size())
      text.replace(k, from.size(), to);
  for (const std::string& l : lines(text)) {
    std::vector<std::string> fields;
    std::size_t from = 0;
    for (std::size_t tab; (tab = l.find('\t', from)) != std::string::npos; from = tab + 1)
      fields.push_back(l.substr(from, tab - from));
    fields.push_back(l.substr(from));
    const std::string key = fields.front();
    fields.erase(fields.begin());
    out[key] = fields;
  }
  return out;
}

// The NC run drawn by qorvex-map as BASE.*, with `env` before the command.
void drawnc(const Sandbox& box, const std::string& env, const std::string& base) {
  const Outcome r =
      runin(box, env + quoted(QORVEX_MAP_BIN) +
                     " --params params-flexible.txt --layer areas.geojson --id name --label label"
                     " --title 'NC SIDS 1974-78' --out " +
                     base);
  ASSERT_EQ(r.code, 0) << r.err;
}

// The NC example's flexible scan run in the sandbox.
void ncrun(const Sandbox& box) {
  for (const char* f : {"expected.txt", "coords.txt", "matrix.txt", "params-flexible.txt", "areas.geojson"})
    fs::copy_file(ncdir / f, box.dir / f);
  const Outcome r = runin(box, quoted(QORVEX_BIN) + " /params-flexible.txt");
  ASSERT_EQ(r.code, 0) << r.out;
}

}  // namespace

TEST(HtmlReport, CompactMapShowsEachAreasTooltipAndOutlineAsTheFullMapDoes) {
  Sandbox box;
  ASSERT_NO_FATAL_FAILURE(ncrun(box));
  ASSERT_NO_FATAL_FAILURE(drawnc(box, "", "full"));
  ASSERT_NO_FATAL_FAILURE(drawnc(box, "QORVEX_MAP_COMPACT_AREAS=100 ", "compact"));
  std::string full = readfile(box.dir / "full.html"), compact = readfile(box.dir / "compact.html");
  ASSERT_EQ(full.find("class=\"compact\""), std::string::npos);
  ASSERT_NE(compact.find("<svg id=\"map\" class=\"compact\""), std::string::npos);

  const std::string browser = chromium();
  if (browser.empty())
    GTEST_SKIP() << "chromium is not installed (scripts/test.sh installs Debian's package)";
  std::map<std::string, std::vector<std::string>> seen[2];
  int k = 0;
  for (std::string* page : {&full, &compact}) {
    const std::size_t body = page->rfind("</body>");
    ASSERT_NE(body, std::string::npos);
    page->insert(body, probescript);
    const fs::path file = box.dir / (k ? "compact-probe.html" : "full-probe.html");
    qvdriver::writefile(file, *page);
    const Outcome r = runin(box, "timeout 120 " + quoted(browser) + browserflags +
                                     " --user-data-dir=" + quoted((box.root / "chromium").string()) +
                                     " --window-size=1400,1000 --dump-dom 'file://" + file.string() + "'");
    ASSERT_EQ(r.code, 0) << r.err;
    seen[k++] = probed(r.out);
  }
  const auto& want = seen[0];
  const auto& got = seen[1];
  ASSERT_EQ(want.size(), 2u * 40 * 40);

  // Inside an area (the five points of the full page agree), the compact
  // page shows the same tooltip, outlines the area and fills it with its
  // cluster's path; outside every area it shows nothing.
  std::set<std::string> areas;
  int inside = 0, outside = 0, wrong = 0;
  for (const auto& [key, samples] : want) {
    ASSERT_EQ(samples.size(), 5u) << key;
    if (std::count(samples.begin(), samples.end(), samples[0]) != 5) continue;
    const auto it = got.find(key);
    ASSERT_NE(it, got.end()) << key;
    const std::vector<std::string>& shown = it->second;
    ASSERT_EQ(shown.size(), 1u) << key;
    if (samples[0] == "-") {
      if (shown[0] != "-" && ++wrong <= 5)
        ADD_FAILURE() << key << ": outside every area, yet \"" << shown[0] << "\"";
      ++outside;
      continue;
    }
    ++inside;
    areas.insert(samples[0]);
    const std::size_t bar = samples[0].find("; cluster ");
    const std::string cluster = bar == std::string::npos
                                    ? "0"
                                    : samples[0].substr(bar + 10, samples[0].find(' ', bar + 10) - bar - 10);
    if (shown[0] != samples[0] + "|lit|" + cluster && ++wrong <= 5)
      ADD_FAILURE() << key << ": the compact page shows \"" << shown[0] << "\", the full page \""
                    << samples[0] << "\"";
  }
  EXPECT_EQ(wrong, 0);
  // Enough of the map was probed for the comparison to mean something: most
  // counties, each cluster, and the blank map around the state.
  EXPECT_GT(inside, 1000);
  EXPECT_GT(outside, 300);
  EXPECT_GT(areas.size(), 90u);
  for (const char* c : {"; cluster 1 ", "; cluster 2 ", "; cluster 5 ", "; in no cluster"})
    EXPECT_TRUE(std::any_of(areas.begin(), areas.end(), [&](const std::string& t) {
      return t.find(c) != t.npos;
    })) << c;

  // The pointer leaves: no tooltip, no outline. Cluster 2's row is clicked:
  // the address says so and only its fill is highlighted.
  ASSERT_TRUE(got.count("left") && got.count("picked"));
  EXPECT_EQ(got.at("left"), (std::vector<std::string>{"none", "none"}));
  EXPECT_EQ(got.at("picked"), (std::vector<std::string>{"2", "2"}));
}

TEST(HtmlReport, CompactSvgDrawsTheMapAsTheFullOne) {
  // The vector picture of a large map: the areas from the simplified
  // coverage, one path per fill. Rasterised by Chromium, every pixel away
  // from an edge has the full picture's colour; the PNG keeps the full
  // geometry, byte for byte.
  Sandbox box;
  ASSERT_NO_FATAL_FAILURE(ncrun(box));
  ASSERT_NO_FATAL_FAILURE(drawnc(box, "", "full"));
  ASSERT_NO_FATAL_FAILURE(drawnc(box, "QORVEX_MAP_COMPACT_AREAS=100 ", "compact"));
  EXPECT_EQ(readfile(box.dir / "compact.png"), readfile(box.dir / "full.png"));
  const std::string fullsvg = readfile(box.dir / "full.svg"), compactsvg = readfile(box.dir / "compact.svg");
  EXPECT_GE(count(fullsvg, "fill-rule:evenodd"), 100u);
  EXPECT_LT(count(compactsvg, "fill-rule:evenodd"), 15u);  // no cluster, the clusters, their outlines
  EXPECT_LT(compactsvg.size(), fullsvg.size());

  const std::string browser = chromium();
  if (browser.empty())
    GTEST_SKIP() << "chromium is not installed (scripts/test.sh installs Debian's package)";
  for (const char* base : {"full", "compact"}) {
    const fs::path shot = box.root / (std::string(base) + "-svg.png");
    const Outcome r = runin(box, "timeout 120 " + quoted(browser) + browserflags +
                                     " --user-data-dir=" + quoted((box.root / "chromium").string()) +
                                     " --window-size=1400,1000 --screenshot=" + quoted(shot.string()) +
                                     " 'file://" + (box.dir / (std::string(base) + ".svg")).string() + "'");
    ASSERT_EQ(r.code, 0) << r.err;
  }
  const Png a(box.root / "full-svg.png"), b(box.root / "compact-svg.png");
  ASSERT_TRUE(a.ok() && b.ok());
  ASSERT_EQ(a.width(), b.width());
  ASSERT_EQ(a.height(), b.height());
  int interior = 0, differ = 0, red = 0;
  for (int y = 3; y + 3 < a.height(); ++y)
    for (int x = 3; x + 3 < a.width(); ++x) {
      const Rgb c = a.at(x, y);
      bool flat = true;
      for (int dy = -3; dy <= 3 && flat; ++dy)
        for (int dx = -3; dx <= 3 && flat; ++dx) flat = a.at(x + dx, y + dy) == c;
      if (!flat) continue;
      ++interior;
      red += c == mostlikelyred;
      if (b.at(x, y) != c && ++differ <= 5)
        ADD_FAILURE() << x << "," << y << ": " << b.at(x, y) << " against " << c;
    }
  EXPECT_EQ(differ, 0);
  EXPECT_GT(interior, a.width() * a.height() / 2);
  EXPECT_GT(red, 1000);  // the most likely cluster's counties, inside their edges
}
