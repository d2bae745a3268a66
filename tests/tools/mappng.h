// Reading the pictures and the position files of qorvex-map in tests.
#pragma once

#include <cairo.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <ostream>
#include <string>
#include <tuple>

#include "toolrun.h"

namespace qvtoolstest {

// Channels are plain ints from 0 to 255 without alpha, so two pixels compare equal whatever their
// top byte holds.
struct Rgb {
  int r, g, b;
  bool operator==(const Rgb& o) const { return r == o.r && g == o.g && b == o.b; }
  bool operator!=(const Rgb& o) const { return !(*this == o); }
  // Orders by red, then green, then blue, which lets a colour be a key in std::map or std::set.
  bool operator<(const Rgb& o) const { return std::tie(r, g, b) < std::tie(o.r, o.g, o.b); }
};

// GoogleTest prints a colour through this when an expectation on it fails.
inline std::ostream& operator<<(std::ostream& os, const Rgb& c) {
  return os << "rgb(" << c.r << "," << c.g << "," << c.b << ")";
}

constexpr Rgb mostlikelyred{0xd7, 0x19, 0x1c};  // the first cluster colour
constexpr Rgb nocluster{0xe8, 0xe8, 0xe8};      // polygons outside every cluster
constexpr Rgb nopoint{0xbd, 0xbd, 0xbd};        // points outside every cluster

// Owns the cairo surface from load to destruction. A failed load still yields a surface object, in
// an error state, so check ok() before reading pixels.
struct Png {
  cairo_surface_t* s;
  explicit Png(const fs::path& p) : s(cairo_image_surface_create_from_png(p.c_str())) {}
  ~Png() { cairo_surface_destroy(s); }
  bool ok() const { return cairo_surface_status(s) == CAIRO_STATUS_SUCCESS; }
  int width() const { return cairo_image_surface_get_width(s); }
  int height() const { return cairo_image_surface_get_height(s); }
  // Fractional coordinates fall to the pixel that contains them: 12.9 reads column 12.
  Rgb at(double x, double y) const {
    int ix = static_cast<int>(std::floor(x)), iy = static_cast<int>(std::floor(y));
    EXPECT_GE(ix, 0);
    EXPECT_GE(iy, 0);
    EXPECT_LT(ix, cairo_image_surface_get_width(s));
    EXPECT_LT(iy, cairo_image_surface_get_height(s));
    // The stride counts bytes and may include padding, so the row is found on the byte pointer
    // before the cast to 32-bit pixels.
    const unsigned char* row = cairo_image_surface_get_data(s) + iy * cairo_image_surface_get_stride(s);
    uint32_t v = reinterpret_cast<const uint32_t*>(row)[ix];
    // A pixel of 0xffd7191c gives 215, 25, 28, which is mostlikelyred.
    return {static_cast<int>((v >> 16) & 255), static_cast<int>((v >> 8) & 255), static_cast<int>(v & 255)};
  }
};

struct Position {
  double x, y;
  int cluster;
  bool labelled;
};

inline std::map<std::string, Position> positions(const fs::path& p) {
  std::map<std::string, Position> out;
  for (const std::string& l : lines(readfile(p))) {
    auto w = words(l);
    // Lines without exactly five words are skipped; if a name comes twice, the later line wins.
    if (w.size() != 5) continue;
    out[w[0]] = {std::stod(w[1]), std::stod(w[2]), std::stoi(w[3]), w[4] == "1"};
  }
  return out;
}
// The largest difference in one channel.
inline int channeldistance(Rgb a, Rgb b) {
  // For nocluster and nopoint this is 232 - 189 = 43.
  return std::max({std::abs(a.r - b.r), std::abs(a.g - b.g), std::abs(a.b - b.b)});
}

}  // namespace qvtoolstest
