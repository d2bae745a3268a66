#include "text.h"

#include <iconv.h>

#include <cerrno>
#include <cstdio>

#include "geo.h"

namespace qvtools {

namespace {

// The length of the well-formed UTF-8 sequence at s[i], or 0 when the bytes
// there are not one.
std::size_t sequence(const std::string& s, std::size_t i) {
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = b(i);
  if (c < 0x80) return 1;
  std::size_t n = 0;
  unsigned char lo = 0x80, hi = 0xbf;  // the range of the second byte
  if (c >= 0xc2 && c <= 0xdf) {
    n = 2;
  } else if (c >= 0xe0 && c <= 0xef) {
    n = 3;
    if (c == 0xe0) lo = 0xa0;  // no overlong forms
    if (c == 0xed) hi = 0x9f;  // no surrogates
  } else if (c >= 0xf0 && c <= 0xf4) {
    n = 4;
    if (c == 0xf0) lo = 0x90;  // no overlong forms
    if (c == 0xf4) hi = 0x8f;  // nothing above U+10FFFF
  } else {
    return 0;
  }
  if (i + n > s.size()) return 0;
  if (b(i + 1) < lo || b(i + 1) > hi) return 0;
  for (std::size_t k = 2; k < n; ++k)
    if ((b(i + k) & 0xc0) != 0x80) return 0;
  return n;
}

}  // namespace

bool isutf8(const std::string& s) {
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t n = sequence(s, i);
    if (!n) return false;
    i += n;
  }
  return true;
}

namespace {

// `s` with each byte that is not part of well-formed UTF-8 written by `bad`.
template <typename Bad>
std::string eachinvalid(const std::string& s, Bad bad) {
  std::string out;
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t n = sequence(s, i);
    if (n) {
      out.append(s, i, n);
      i += n;
    } else {
      bad(out, static_cast<unsigned char>(s[i++]));
    }
  }
  return out;
}

}  // namespace

std::string shownbytes(const std::string& s) {
  return eachinvalid(s, [](std::string& out, unsigned char c) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "\\x%02x", c);
    out += buf;
  });
}

std::string validutf8(const std::string& s) {
  if (isutf8(s)) return s;
  return eachinvalid(s, [](std::string& out, unsigned char) { out += "\xef\xbf\xbd"; });
}

void checkencoding(const std::string& name, int code, const char* option) {
  iconv_t cd = iconv_open("UTF-8", name.c_str());
  if (cd == reinterpret_cast<iconv_t>(-1))
    toolfail(code, "%s %s: no such encoding (e.g. latin1, cp1252, iso-8859-15; `iconv -l` lists them)",
             option, name.c_str());
  iconv_close(cd);
}

bool toutf8(const std::string& in, const std::string& from, std::string& out, std::size_t& bad) {
  out.clear();
  bad = 0;
  iconv_t cd = iconv_open("UTF-8", from.c_str());
  if (cd == reinterpret_cast<iconv_t>(-1)) return false;
  char* src = const_cast<char*>(in.data());
  std::size_t left = in.size();
  std::string buf(4 * in.size() + 16, '\0');
  char* dst = buf.data();
  std::size_t room = buf.size();
  bool ok = true;
  while (left > 0) {
    if (iconv(cd, &src, &left, &dst, &room) != static_cast<std::size_t>(-1)) continue;
    if (errno == E2BIG) {  // more room (a stateful encoding can need more than 4 bytes per byte)
      const std::size_t used = static_cast<std::size_t>(dst - buf.data());
      buf.resize(buf.size() * 2);
      dst = buf.data() + used;
      room = buf.size() - used;
      continue;
    }
    ok = false;  // EILSEQ (not text in `from`) or EINVAL (a sequence cut off at the end)
    bad = static_cast<std::size_t>(src - in.data());
    break;
  }
  iconv_close(cd);
  if (!ok) return false;
  out.assign(buf.data(), static_cast<std::size_t>(dst - buf.data()));
  return true;
}

}  // namespace qvtools
