// Throwing the failures of a run.
#include "core/error.h"

#include <cstdarg>
#include <cstdio>

namespace qv {

void fail(int code, std::string message) { throw RunError{code, std::move(message), Stream::Out}; }

void failf(int code, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  va_list again;
  va_copy(again, ap);
  const int length = std::vsnprintf(nullptr, 0, fmt, ap);
  va_end(ap);
  std::string message;
  if (length > 0) {
    message.resize(static_cast<size_t>(length) + 1);
    std::vsnprintf(message.data(), message.size(), fmt, again);
    message.resize(static_cast<size_t>(length));
  }
  va_end(again);
  throw RunError{code, std::move(message), Stream::Out};
}

void failerr(int code, std::string message) { throw RunError{code, std::move(message), Stream::Err}; }

void internalerror(const char* what) {
  throw RunError{exitcode::Internal, std::string("Internal error: ") + what + "\n", Stream::Err};
}

}  // namespace qv
