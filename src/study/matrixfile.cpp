// The streamed matrix reader: a hand-written tokenizer over blocks of the file
// that applies the text rules as it goes, and a symmetry check on the kept
// entries.
#include "study/matrixfile.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <vector>

#include "core/error.h"
#include "core/memory.h"
#include "core/textio.h"
#include "study/tokenstream.h"

namespace qv {

namespace {

class FileBytes : public ByteSource {
 public:
  explicit FileBytes(FILE* fp) : fp_(fp) {}
  ~FileBytes() override { std::fclose(fp_); }
  size_t read(char* buf, size_t cap) override {
    const size_t got = std::fread(buf, 1, cap, fp_);
    if (got == 0 && std::ferror(fp_)) failed_ = true;
    return got;
  }
  bool failed() const override { return failed_; }

 private:
  FILE* fp_;
  bool failed_ = false;
};

class TextBytes : public ByteSource {
 public:
  explicit TextBytes(std::string text) : text_(std::move(text)) {}
  size_t read(char* buf, size_t cap) override {
    const size_t n = std::min(cap, text_.size() - pos_);
    std::memcpy(buf, text_.data() + pos_, n);
    pos_ += n;
    return n;
  }

 private:
  std::string text_;
  size_t pos_ = 0;
};

// Room for `count` more kept entries, refused before it is taken when the
// memory cannot hold it.
template <class T>
void growfor(std::vector<T>& v, size_t count) {
  if (v.size() + count <= v.capacity()) return;
  const size_t want = std::max(v.size() + count, 2 * v.capacity() + 1024);
  if (!tablefits(static_cast<uint64_t>(want) * sizeof(T))) failmemory("ErrMemory -- a");
  try {
    v.reserve(want);
  } catch (const std::bad_alloc&) {
    failmemory("ErrMemory -- a");
  } catch (const std::length_error&) {
    failmemory("ErrMemory -- a");
  }
}

}  // namespace

std::unique_ptr<ByteSource> openfilebytes(const std::optional<std::string>& path) {
  if (!path) return nullptr;
  FILE* fp = std::fopen(path->c_str(), "rb");
  if (!fp) return nullptr;
  struct stat info;
  if (fstat(fileno(fp), &info) != 0 || S_ISDIR(info.st_mode)) {
    std::fclose(fp);
    return nullptr;
  }
  return std::make_unique<FileBytes>(fp);
}

std::unique_ptr<ByteSource> textbytes(std::string text) {
  return std::make_unique<TextBytes>(std::move(text));
}

void readmatrix(ByteSource& in, Study& study) {
  const int32_t N = study.N;
  const size_t n = static_cast<size_t>(N);
  TokenStream tokens(in);
  // A NUL byte refuses the file before anything else that is wrong with it.
  auto refuse = [&](std::string_view token, int code, const char* message) {
    if (token.find('\0') != std::string_view::npos || tokens.nulahead()) fail(exitcode::MatrixFile);
    if (tokens.readfailed()) fail(exitcode::MatrixFile, "ErrMemory -- fp4");
    fail(code, message ? message : "");
  };

  // The non-zero entries off the diagonal, row after row: their columns
  // (increasing within a row) and values.
  std::vector<uint32_t> rowstart;
  allocate(rowstart, n + 1, "ErrMemory -- a");
  std::vector<AreaIndex> column;
  std::vector<int32_t> value;
  std::string_view token;
  for (int32_t i = 0; i < N; ++i) {
    rowstart[i] = static_cast<uint32_t>(column.size());
    if (!tokens.next(token)) refuse(token, exitcode::MatrixFile, "ErrFile4");
    // A long token is kept shortened: it is no name.
    if (token != study.area[i].name || tokens.longtoken()) refuse(token, exitcode::MatrixNames, "ErrFile4ID");
    for (int32_t j = 0; j < N; ++j) {
      int32_t v = 0;
      const int got = tokens.nextentry(v, token);
      if (got != 1) refuse(got == 0 ? token : std::string_view(), exitcode::MatrixFile, nullptr);
      if (v != 0 && j != i) {
        growfor(column, 1);
        growfor(value, 1);
        column.push_back(static_cast<AreaIndex>(j));
        value.push_back(v);
      }
    }
  }
  rowstart[n] = static_cast<uint32_t>(column.size());
  if (tokens.nulahead()) fail(exitcode::MatrixFile);
  if (tokens.readfailed()) fail(exitcode::MatrixFile, "ErrMemory -- fp4");

  // Symmetry, entry by entry: every kept entry (i, j) has its mirror (j, i)
  // with the same value. An entry whose mirror is 0 has no mirror kept.
  for (size_t i = 0; i < n; ++i) {
    for (uint32_t e = rowstart[i]; e < rowstart[i + 1]; ++e) {
      const size_t j = static_cast<size_t>(column[e]);
      const AreaIndex* first = column.data() + rowstart[j];
      const AreaIndex* last = column.data() + rowstart[j + 1];
      const AreaIndex* at = std::lower_bound(first, last, static_cast<AreaIndex>(i));
      if (at == last || *at != static_cast<AreaIndex>(i) || value[at - column.data()] != value[e])
        fail(exitcode::MatrixFile);
    }
  }
  std::vector<int32_t>().swap(value);

  // Neighbour lists, in increasing column order.
  allocate(study.neighbourcount, n, "ErrMemory -- calen");
  allocate(study.neighbours, n, "ErrMemory -- ca");
  for (size_t i = 0; i < n; ++i) {
    const uint32_t count = rowstart[i + 1] - rowstart[i];
    try {
      study.neighbours[i].assign(column.begin() + rowstart[i], column.begin() + rowstart[i + 1]);
    } catch (const std::bad_alloc&) {
      failmemory("ErrMemory -- ca[i]");
    }
    study.neighbourcount[i] = static_cast<int32_t>(count);
  }
}

}  // namespace qv
