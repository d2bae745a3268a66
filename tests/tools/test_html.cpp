// The HTML report of qorvex-map, opened in headless Chromium: the DOM after
// its script has run (one map element per area, one table row per cluster,
// the tooltip of an area, the cluster picked by the address highlighted), a
// screenshot that shows the map, and a file that asks for nothing outside it.

#include <gtest/gtest.h>

#include <cstdlib>
#include <regex>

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
