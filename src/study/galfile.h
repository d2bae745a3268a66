// The neighbour file (GAL): the adjacency as neighbour lists keyed by the
// area names of the coordinates file.
//
//   header      "N", or "0 N layer idfield" (what follows N is not read)
//   per area    "id k", then a line of the k neighbour ids (blank when k is 0)
//
// Areas may come in any order; blank lines between areas are skipped. An area
// named as its own neighbour adds no neighbour (like the diagonal of the
// matrix), and a neighbour named twice counts once (like any non-zero entry);
// both still count towards k.
#pragma once

#include <string>
#include <string_view>

#include "study/matrixfile.h"
#include "study/study.h"

namespace qv {

// Reads the neighbour file from `in` into study.neighbourcount and study.neighbours (the area
// names must be read), line by line as it arrives: memory follows the study,
// not the file (a list line of any length is counted id by id). The text rules
// apply on the fly (CR dropped, Ctrl-Z ends). `name` is the file's name for
// the messages. Every failure prints a message (standard output, no newline)
// and ends the run with code 14 for an id that is no area name, code 6 for
// anything else:
//   "ErrFile4 -- NUL byte in the neighbour file"   (before anything else wrong)
//   "ErrFile %s."                                   (a read error)
//   "ErrFile4 -- bad header"
//   "ErrFile4 -- header counts %d areas, not %d"
//   "ErrFile4 -- bad line after %s"        (not "id k"; %s: the last area read, or "header")
//   "ErrFile4ID -- line %lld of %s: an id longer than 127 characters"
//   "ErrFile4ID -- unknown id %s"
//   "ErrFile4ID -- id %s names more than one area"
//   "ErrFile4 -- %s listed twice"
//   "ErrFile4 -- %s has %lld neighbour ids, not %d"
//   "ErrFile4 -- %s missing"
//   "ErrFile4 -- %s lists %s but not the reverse"
// They come in the order of the file (a list line's count before its ids),
// then "missing" in area order, then the symmetry check in area order.
void readgal(ByteSource& in, Study& study, const std::string& name);

// readgal over a text held in memory.
void readgal(std::string_view text, Study& study, const std::string& name = "the neighbour file");

}  // namespace qv
