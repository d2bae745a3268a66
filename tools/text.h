// Text that enters the companion commands from layers, tables and run files:
// UTF-8 checks, conversion from a named encoding, and the forms in which text
// is shown where it must be valid (messages, drawings, the HTML report).
#pragma once

#include <cstddef>
#include <string>

namespace qvtools {

// True when `s` is well-formed UTF-8: no stray continuation bytes, no
// truncated or overlong sequences, no surrogates, nothing above U+10FFFF.
bool isutf8(const std::string& s);

// `s` for a message: every byte that is not part of well-formed UTF-8 as \xNN.
std::string shownbytes(const std::string& s);

// `s` with every byte that is not part of well-formed UTF-8 replaced by
// U+FFFD, for text that must be valid where it goes (cairo, HTML).
std::string validutf8(const std::string& s);

// Fails with `code` when iconv does not know the encoding `name`.
void checkencoding(const std::string& name, int code, const char* option);

// Converts `in` from the encoding `from` to UTF-8 with iconv. On failure
// returns false with `bad` the offset of the first byte that is not text in
// that encoding.
bool toutf8(const std::string& in, const std::string& from, std::string& out, std::size_t& bad);

}  // namespace qvtools
