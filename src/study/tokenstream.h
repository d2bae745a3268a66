// Tokens of an input file read block by block, with the text rules applied on
// the fly (every carriage return dropped, a Ctrl-Z ends the text), for the
// readers that stream their files (the matrix and the neighbour file): their
// memory follows the study, never the length of the file, of a line or of a
// token.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "core/textio.h"
#include "study/matrixfile.h"

namespace qv {

namespace tokendetail {

constexpr char kCtrlZ = 26;
constexpr size_t kBlock = size_t{1} << 20;

// Character classes after cleaning: white space separates tokens (a line feed
// also ends a line); a carriage return is dropped (so it joins what stands on
// either side); Ctrl-Z ends the text.
enum : unsigned char { kPlain = 0, kSpace = 1, kDropped = 2, kEnd = 3, kNewline = 4 };

struct ClassTable {
  unsigned char c[256] = {};
  constexpr ClassTable() {
    c[static_cast<unsigned char>(' ')] = kSpace;
    c[static_cast<unsigned char>('\t')] = kSpace;
    c[static_cast<unsigned char>('\n')] = kNewline;
    c[static_cast<unsigned char>('\v')] = kSpace;
    c[static_cast<unsigned char>('\f')] = kSpace;
    c[static_cast<unsigned char>('\r')] = kDropped;
    c[static_cast<unsigned char>(kCtrlZ)] = kEnd;
  }
};
constexpr ClassTable kClass;

inline unsigned char charclass(char ch) { return kClass.c[static_cast<unsigned char>(ch)]; }
inline bool spaceclass(unsigned char k) { return k == kSpace || k == kNewline; }

}  // namespace tokendetail

// Tokens of the cleaned text. A token that lies inside one block is handed out
// in place; one that crosses a block boundary or holds a carriage return is
// assembled in a buffer that is reused for every token. A token longer than
// kLongToken (far beyond any valid name or number) is kept shortened and
// marked long(): a number loses its leading zeros (so it keeps its value), any
// other token its end. Tokens count their lines (line()).
class TokenStream {
 public:
  static constexpr size_t kLongToken = 4096;

  // The buffer is not cleared: only what a read put there is looked at, and a
  // small file touches only the pages it fills.
  explicit TokenStream(ByteSource& in) : in_(in), buf_(new char[tokendetail::kBlock]) {}

  // The next token; false at the end of the text.
  bool next(std::string_view& token) {
    using namespace tokendetail;
    if (!skipspace()) return false;
    long_ = false;
    const char* const data = buf_.get();
    size_t start = pos_;
    size_t p = pos_;
    while (p < end_ && charclass(data[p]) == kPlain) ++p;
    if (p < end_ && charclass(data[p]) != kDropped) {
      token = std::string_view(data + start, p - start);
      pos_ = p;
      return true;
    }
    // The token goes on past a carriage return or the end of the block.
    joined_.clear();
    for (;;) {
      keep(data + start, p - start);
      pos_ = p;
      if (pos_ == end_) {
        if (!refill()) break;
      } else if (charclass(data[pos_]) == kDropped) {
        ++pos_;
        if (pos_ == end_ && !refill()) break;
      } else {
        break;
      }
      start = pos_;
      p = pos_;
      while (p < end_ && charclass(data[p]) == kPlain) ++p;
    }
    token = joined_;
    return true;
  }

  // The next token as an entry: an optional sign and decimal digits within the
  // 32-bit range. Returns 1 for an entry, 0 for a token that is no entry, -1
  // at the end of the text. The common one-digit entry takes the short way.
  int nextentry(int32_t& value, std::string_view& token) {
    using namespace tokendetail;
    if (!skipspace()) return -1;
    if (pos_ + 1 < end_) {
      const char d = buf_[pos_];
      if (d >= '0' && d <= '9' && spaceclass(charclass(buf_[pos_ + 1]))) {
        value = d - '0';
        ++pos_;
        long_ = false;
        return 1;
      }
    }
    if (!next(token)) return -1;
    return tokenint(token, value) ? 1 : 0;
  }

  // True when the last token was longer than kLongToken (see above).
  bool longtoken() const { return long_; }

  // The line (from 1) on which the last token stands, or, after ahead(), the
  // line of the next one.
  int64_t line() const { return line_; }

  // True when a next token begins on line `line` (it is not taken).
  bool ahead(int64_t line) { return skipspace() && line_ == line; }

  // True when a NUL byte lies between here and the end of the text, or stood
  // in a part of a long token that was not kept.
  bool nulahead() {
    if (droppednul_) return true;
    for (;;) {
      const char* data = buf_.get();
      for (size_t p = pos_; p < end_; ++p) {
        if (data[p] == '\0') return true;
        if (data[p] == tokendetail::kCtrlZ) {
          ended_ = true;
          pos_ = end_ = 0;
          return false;
        }
      }
      pos_ = end_;
      if (!refill()) return false;
    }
  }

  bool readfailed() const { return in_.failed(); }

 private:
  // Moves to the next character that is not white space; false at the end.
  bool skipspace() {
    using namespace tokendetail;
    for (;;) {
      while (pos_ < end_) {
        const unsigned char k = charclass(buf_[pos_]);
        if (k == kPlain) return true;
        if (k == kEnd) {
          ended_ = true;
          pos_ = end_ = 0;
          return false;
        }
        if (k == kNewline) ++line_;
        ++pos_;
      }
      if (!refill()) return false;
    }
  }

  bool refill() {
    if (ended_) return false;
    pos_ = 0;
    end_ = in_.read(buf_.get(), tokendetail::kBlock);
    if (end_ == 0) {
      ended_ = true;
      return false;
    }
    return true;
  }

  // Adds a piece to the assembled token, shortening a token that grows past
  // kLongToken.
  void keep(const char* piece, size_t n) {
    joined_.append(piece, n);
    if (joined_.size() <= kLongToken) return;
    long_ = true;
    const size_t sign = joined_[0] == '+' || joined_[0] == '-' ? 1 : 0;
    bool digits = true;
    for (size_t i = sign; i < joined_.size() && digits; ++i) digits = joined_[i] >= '0' && joined_[i] <= '9';
    if (digits) {
      size_t zeros = sign;
      while (zeros + 1 < joined_.size() && joined_[zeros] == '0') ++zeros;
      joined_.erase(sign, zeros - sign);
      if (joined_.size() <= kLongToken) return;
    }
    if (std::memchr(joined_.data() + kLongToken, '\0', joined_.size() - kLongToken)) droppednul_ = true;
    joined_.resize(kLongToken);
  }

  ByteSource& in_;
  std::unique_ptr<char[]> buf_;
  size_t pos_ = 0;
  size_t end_ = 0;
  bool ended_ = false;
  bool long_ = false;
  bool droppednul_ = false;
  int64_t line_ = 1;
  std::string joined_;
};

}  // namespace qv
