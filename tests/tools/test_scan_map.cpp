// qorvex-scan's map: qorvex-map's options on the command, the readable
// default title, clusters named after their area with the most cases; the
// HTML map zoomed and moved in headless Chromium (wheel, drag, pinch of two
// touches, buttons) with its scale bar following; --version on every
// command; the commands installed by cmake --install.

#include <cpl_json.h>
#include <gdal.h>
#include <gtest/gtest.h>
#include <ogr_api.h>

#include <cmath>
#include <regex>

#include "mappng.h"
#include "toolrun.h"

using namespace qvtoolstest;

namespace {

const std::string scan = quoted(QORVEX_SCAN_BIN);
const std::string nc = " " + quoted((ncdir / "areas.geojson").string()) +
                       " --id name --cases cases --population population --label label --replicates 99";

std::string chromium() {
  for (const char* p : {"/usr/bin/chromium", "/usr/bin/chromium-browser", "/usr/lib/chromium/chromium"})
    if (fs::exists(p)) return p;
  return "";
}

std::string between(const std::string& s, const std::string& from, const std::string& to) {
  const std::size_t a = s.find(from);
  if (a == std::string::npos) return "";
  const std::size_t b = s.find(to, a + from.size());
  return b == std::string::npos ? "" : s.substr(a + from.size(), b - a - from.size());
}

double nicelength(double target) {  // 1, 2 or 5 times a power of ten, at most target
  const double p = std::pow(10.0, std::floor(std::log10(target)));
  for (double m : {5.0, 2.0, 1.0})
    if (m * p <= target) return m * p;
  return p;
}

TEST(ScanMap, MapOptionsTitleAndClusterNames) {
  Sandbox box;
  Outcome r = runin(box, scan + nc + " --out plain");
  ASSERT_EQ(r.code, 0) << r.err;
  const std::string plain = readfile(box.dir / "plain" / "map.html");
  EXPECT_NE(plain.find("<h1>Clusters of cases in areas (Poisson model, flexible windows)</h1>"),
            std::string::npos);

  // Each cluster is named after its member with the most cases, from the layer's counts.
  GDALAllRegister();
  std::map<std::string, std::pair<long long, std::string>> layer;
  GDALDatasetH ds = GDALOpenEx((ncdir / "areas.geojson").c_str(), GDAL_OF_VECTOR, nullptr, nullptr, nullptr);
  OGRFeatureH f;
  while ((f = OGR_L_GetNextFeature(GDALDatasetGetLayer(ds, 0)))) {
    layer[OGR_F_GetFieldAsString(f, OGR_F_GetFieldIndex(f, "name"))] = {
        OGR_F_GetFieldAsInteger64(f, OGR_F_GetFieldIndex(f, "cases")),
        OGR_F_GetFieldAsString(f, OGR_F_GetFieldIndex(f, "label"))};
    OGR_F_Destroy(f);
  }
  GDALClose(ds);
  const auto crows = readcsv(readfile(box.dir / "plain" / "clusters.csv"));
  ASSERT_GE(crows.size(), 3u);
  const std::string summary = readfile(box.dir / "plain" / "summary.txt");
  for (std::size_t k = 1; k < crows.size(); ++k) {
    const auto ids = words(record(crows[0], crows[k])["area_ids"]);
    std::string best = ids[0];
    for (const std::string& id : ids)
      if (layer[id].first > layer[best].first) best = id;
    std::string name = layer[best].second;
    if (ids.size() > 1) name += " +" + std::to_string(ids.size() - 1);
    EXPECT_NE(plain.find("<td class=\"name\">" + name + "</td>"), std::string::npos) << name;
    EXPECT_NE(summary.find("  " + std::to_string(k) + ". " + name + ": p = "), std::string::npos) << name;
  }
  EXPECT_NE(plain.find("<td class=\"name\">Robeson +8</td>"), std::string::npos);  // not "Moore +8"

  // The map options of qorvex-map.
  r = runin(
      box, scan + nc + " --title 'SIDS, 1974-78' --significant-only --label-size 20 --width 1500 --out opts");
  ASSERT_EQ(r.code, 0) << r.err;
  const std::string html = readfile(box.dir / "opts" / "map.html");
  EXPECT_NE(html.find("<h1>SIDS, 1974-78</h1>"), std::string::npos);
  EXPECT_EQ(html.find("<tr data-cluster=\"3\""), std::string::npos);  // p = 0.63: not shown
  EXPECT_NE(html.find("<tr data-cluster=\"2\""), std::string::npos);
  EXPECT_NE(html.find("cluster(s) with p &gt; 0.05 are not shown"), std::string::npos);
  EXPECT_NE(html.find("font-size=\"20.0\">2</text>"), std::string::npos);
  EXPECT_NE(html.find("font-size=\"23.4\">1</text>"),
            std::string::npos);  // the most likely cluster's, larger
  Png png(box.dir / "opts" / "map.png");
  ASSERT_TRUE(png.ok());
  EXPECT_EQ(png.width(), 1500);
  // --alpha: cluster 3 (p = 0.63) is significant at 0.7.
  r = runin(box, scan + nc + " --alpha 0.7 --out alpha");
  ASSERT_EQ(r.code, 0) << r.err;
  const std::string alpha = readfile(box.dir / "alpha" / "map.html");
  EXPECT_NE(alpha.find("<tr data-cluster=\"3\">"), std::string::npos);
  EXPECT_NE(alpha.find("<tr data-cluster=\"4\" class=\"ns\">"), std::string::npos);
  EXPECT_NE(alpha.find("significance level</th><td>0.7</td>"), std::string::npos);
  r = runin(box, scan + nc + " --alpha 2 --out bad");
  EXPECT_EQ(r.code, 1);
}

// The page's own handlers, driven by synthetic events in a real browser: the
// test's script runs after the page's and writes what it saw into the body.
TEST(ScanMap, HtmlMapZoomsAndPansWithTheScaleBarFollowing) {
  Sandbox box;
  Outcome r = runin(box, scan + nc + " --out out");
  ASSERT_EQ(r.code, 0) << r.err;
  std::string html = readfile(box.dir / "out" / "map.html");
  // The north arrow and a scale bar that matches the picture's at full view.
  EXPECT_NE(html.find("<g id=\"north\""), std::string::npos);
  const double per = std::stod(between(html, "data-per-px=\"", "\"")),
               maxpx = std::stod(between(html, "data-max-px=\"", "\""));
  EXPECT_EQ(between(html, "data-length=\"", "\""), "200");
  EXPECT_EQ(nicelength(maxpx * per), 200);
  const std::string browser = chromium();
  if (browser.empty())
    GTEST_SKIP() << "chromium is not installed (scripts/test.sh installs Debian's package)";

  const std::string probe = R"(<script>
(function () {
  var svg = document.getElementById('map'), view = document.getElementById('view');
  var bar = document.getElementById('scalebar'), out = {};
  // The window pixel of the viewBox's centre, and window pixels per SVG unit.
  var ctm = svg.getScreenCTM(), vb = svg.viewBox.baseVal;
  // (Mouse events carry whole pixels: the point is rounded, and said in SVG units.)
  var cx = Math.round(ctm.a * (vb.x + vb.width / 2) + ctm.e), cy = Math.round(ctm.d * (vb.y + vb.height / 2) + ctm.f);
  out.atx = (cx - ctm.e) / ctm.a;
  out.aty = (cy - ctm.f) / ctm.d;
  function state(name) {
    out[name] = {zoom: svg.getAttribute('data-zoom'), transform: view.getAttribute('transform') || '',
                 length: bar.getAttribute('data-length'), label: bar.querySelectorAll('text')[2].textContent,
                 width: bar.querySelectorAll('rect.part')[0].getAttribute('width')};
  }
  function pointer(type, id, x, y, kind) {
    svg.dispatchEvent(new PointerEvent(type, {pointerId: id, clientX: x, clientY: y, bubbles: true,
                                              cancelable: true, pointerType: kind, isPrimary: id === 1}));
  }
  out.scale = ctm.a;
  state('start');
  svg.dispatchEvent(new WheelEvent('wheel', {deltaY: -500, clientX: cx, clientY: cy, bubbles: true,
                                             cancelable: true}));
  state('wheel');
  pointer('pointerdown', 1, cx, cy, 'mouse');
  pointer('pointermove', 1, cx + 40, cy - 20, 'mouse');
  pointer('pointerup', 1, cx + 40, cy - 20, 'mouse');
  state('drag');
  document.getElementById('zoom-reset').click();
  state('reset');
  pointer('pointerdown', 1, cx - 20, cy, 'touch');
  pointer('pointerdown', 2, cx + 20, cy, 'touch');
  pointer('pointermove', 2, cx + 60, cy, 'touch');
  pointer('pointerup', 2, cx + 60, cy, 'touch');
  pointer('pointerup', 1, cx - 20, cy, 'touch');
  state('pinch');
  document.getElementById('zoom-reset').click();
  document.getElementById('zoom-in').click();
  state('button');
  for (var i = 0; i < 5; ++i) document.getElementById('zoom-out').click();
  state('out');
  document.body.setAttribute('data-probe', JSON.stringify(out));
})();
</script>
</body>)";
  html.replace(html.rfind("</body>"), 7, probe);
  qvdriver::writefile(box.dir / "probe.html", html);
  const std::string flags =
      " --headless --no-sandbox --disable-gpu --disable-dev-shm-usage --hide-scrollbars "
      "--window-size=1400,1000"
      " --user-data-dir=" +
      quoted((box.root / "chromium").string());
  r = runin(box, "timeout 120 " + quoted(browser) + flags + " --dump-dom 'file://" +
                     (box.dir / "probe.html").string() + "'");
  ASSERT_EQ(r.code, 0) << r.err;
  std::string json = between(r.out, "data-probe=\"", "\"");
  ASSERT_FALSE(json.empty()) << "the probe did not run";
  json = std::regex_replace(json, std::regex("&quot;"), "\"");
  CPLJSONDocument doc;
  ASSERT_TRUE(doc.LoadMemory(json)) << json;
  const CPLJSONObject p = doc.GetRoot();
  const double s = p.GetDouble("scale");
  // The viewBox: its centre is the point under the wheel and the pinch.
  const auto vb = words(between(html, "viewBox=\"", "\""));
  ASSERT_EQ(vb.size(), 4u);
  const double mx = p.GetDouble("atx"), my = p.GetDouble("aty");
  EXPECT_NEAR(mx, std::stod(vb[0]) + std::stod(vb[2]) / 2, 1);
  EXPECT_NEAR(my, std::stod(vb[1]) + std::stod(vb[3]) / 2, 1);
  auto transform = [](const std::string& t) {  // translate(tx ty) scale(k)
    std::smatch m;
    std::vector<double> v;
    if (std::regex_match(t, m, std::regex(R"(translate\(([-0-9.e]+) ([-0-9.e]+)\) scale\(([-0-9.e]+)\))")))
      for (int i = 1; i <= 3; ++i) v.push_back(std::stod(m[i]));
    return v;
  };

  EXPECT_EQ(p.GetString("start/zoom"), "1.0000");
  EXPECT_EQ(p.GetString("start/transform"), "");
  // The wheel: a factor e^(500 x 0.002) = e about the point under it, which stays put.
  const double e = std::exp(1.0);
  auto t = transform(p.GetString("wheel/transform"));
  ASSERT_EQ(t.size(), 3u) << p.GetString("wheel/transform");
  EXPECT_NEAR(t[2], e, 1e-6);
  EXPECT_NEAR(t[0], mx * (1 - e), 1e-3);
  EXPECT_NEAR(t[1], my * (1 - e), 1e-3);
  // The scale bar follows: per SVG unit the map now shows 1/e of the distance.
  const double len = nicelength(maxpx * per / e);
  EXPECT_EQ(p.GetString("wheel/length"), std::to_string(static_cast<int>(len)));
  EXPECT_EQ(p.GetString("wheel/label"), std::to_string(static_cast<int>(len)) + " km");
  EXPECT_NEAR(std::stod(p.GetString("wheel/width")), len * e / per / 4, 0.01);
  // A drag of (40, -20) window pixels moves the map by as much.
  auto d = transform(p.GetString("drag/transform"));
  ASSERT_EQ(d.size(), 3u);
  EXPECT_NEAR(d[0] - t[0], 40 / s, 1e-3);
  EXPECT_NEAR(d[1] - t[1], -20 / s, 1e-3);
  EXPECT_NEAR(d[2], e, 1e-6);
  EXPECT_EQ(p.GetString("reset/zoom"), "1.0000");
  EXPECT_EQ(p.GetString("reset/length"), "200");
  // Two touches 40 pixels apart moved to 80: twice the size, about their middle.
  auto q = transform(p.GetString("pinch/transform"));
  ASSERT_EQ(q.size(), 3u) << p.GetString("pinch/transform");
  EXPECT_NEAR(q[2], 2, 1e-6);
  EXPECT_NEAR(q[0], (mx + 20 / s) * (1 - 2), 1e-3);
  EXPECT_NEAR(q[1], my * (1 - 2), 1e-3);
  EXPECT_EQ(p.GetString("button/zoom"), "1.5000");
  // The map never gets smaller than its frame.
  EXPECT_EQ(p.GetString("out/zoom"), "1.0000");
  EXPECT_EQ(p.GetString("out/length"), "200");
}

TEST(ScanMap, VersionOnEveryCommandAndTheInstalledCommands) {
  Sandbox box;
  const std::string version = QORVEX_VERSION_EXPECTED;
  const std::vector<std::pair<std::string, std::string>> commands = {{"qorvex", QORVEX_BIN},
                                                                     {"qorvex-scan", QORVEX_SCAN_BIN},
                                                                     {"qorvex-map", QORVEX_MAP_BIN},
                                                                     {"qorvex-prep", QORVEX_PREP_BIN}};
  // qorvex keeps its command line (one argument, /FILE): anything else prints
  // its banner, which names the version, and the usage.
  auto expected = [&](const std::string& name) {
    return name == "qorvex" ? "---------------------------\n Quorvane ver." + version +
                                  "\n---------------------------\nQORVEX /settingfile\n"
                            : name + " " + version + "\n";
  };
  for (const auto& [name, bin] : commands) {
    Outcome r = runin(box, quoted(bin) + " --version");
    EXPECT_EQ(r.code, 0) << name;
    EXPECT_EQ(r.out, expected(name)) << name;
  }
  const fs::path prefix = box.root / "prefix";
  Outcome r = runin(box, quoted(QORVEX_CMAKE) + " --install " + quoted(QORVEX_BUILD_DIR) + " --prefix " +
                             quoted(prefix.string()));
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  for (const auto& [name, bin] : commands) {
    const fs::path installed = prefix / "bin" / name;
    ASSERT_TRUE(fs::exists(installed)) << installed;
    r = runin(box, quoted(installed.string()) + " --version");
    EXPECT_EQ(r.out, expected(name)) << name;
  }
}

}  // namespace
