// The adjacency matrix file, read as a stream: the N x N text is never held
// whole. Each row is parsed as it arrives and only its non-zero entries off the
// diagonal are kept, so memory follows the number of neighbour pairs.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "study/study.h"

namespace qv {

// Raw bytes of an input file, read block by block.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // Up to `cap` bytes into `buf`; 0 at the end of the bytes.
  virtual size_t read(char* buf, size_t cap) = 0;
  // True when a read failed (the bytes ended early).
  virtual bool failed() const { return false; }
};

// The bytes of a file; nullptr when the name was not set, the file cannot be
// opened, or the name is a folder.
std::unique_ptr<ByteSource> openfilebytes(const std::optional<std::string>& path);

// The bytes of a text held in memory.
std::unique_ptr<ByteSource> textbytes(std::string text);

using ByteOpener = std::function<std::unique_ptr<ByteSource>(const std::optional<std::string>&)>;

// Reads the matrix file from `in` into study.neighbourcount and study.neighbours (the area names
// must be read). The text rules apply on the fly: every carriage return is
// dropped and a Ctrl-Z ends the text. Failures, in the order of the reading:
// a NUL byte before the end of the text (code 6, no message, whatever else is
// wrong), a row without its name ("ErrFile4", 6), a row name that differs from
// the area's ("ErrFile4ID", 14), an entry that is missing or not an integer
// (6, no message); then an entry that differs from its mirror image (6, no
// message). Tokens after the N-th row are ignored.
void readmatrix(ByteSource& in, Study& study);

}  // namespace qv
