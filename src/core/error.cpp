// Throwing the failures of a run.
#include "core/error.h"

#include <cstdarg>
#include <cstdio>

namespace qv {

// Codes that share a value can have only one case label, so 1 stands here as Setting alone; a
// label for Memory or GeneratorFault would not compile.
ErrorKind errorkind(int code) {
  switch (code) {
    case exitcode::GeneratorStop:
      return ErrorKind::Generator;
    case exitcode::Setting:
      return ErrorKind::Setting;
    case exitcode::ParamFile:
    case exitcode::CaseFile:
    case exitcode::CoordinatesFile:
    case exitcode::MatrixFile:
    case exitcode::CaseNames:
    case exitcode::MatrixNames:
      return ErrorKind::Input;
    case exitcode::Results:
    case exitcode::LambdaFile:
    case exitcode::ClusterList:
    case exitcode::EdgeFile:
    case exitcode::NodeFile:
      return ErrorKind::Write;
    case exitcode::Cancelled:
      return ErrorKind::Cancelled;
    case exitcode::NoMemory:
      return ErrorKind::Memory;
    default:
      return ErrorKind::Internal;
  }
}

// The base class copies m before the member initializer moves it into message; both therefore hold
// the full text.
Error::Error(ErrorKind k, int c, std::string m, Stream s)
    : std::runtime_error(m), kind(k), code(c), message(std::move(m)), stream(s) {}

Error::Error(int c, std::string m, Stream s) : Error(errorkind(c), c, std::move(m), s) {}

void fail(int code, std::string message) { throw Error(code, std::move(message), Stream::Out); }

// Names its kind outright, since errorkind(1) would answer Setting.
void failmemory(std::string message) {
  throw Error(ErrorKind::Memory, exitcode::Memory, std::move(message), Stream::Out);
}

void failf(int code, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  // The measuring call uses up ap, so the second formatting pass needs its own copy.
  va_list again;
  va_copy(again, ap);
  const int length = std::vsnprintf(nullptr, 0, fmt, ap);
  va_end(ap);
  std::string message;
  // An empty result or a formatting error (negative length) leaves the message empty, and the
  // failure is still thrown.
  if (length > 0) {
    // One extra byte holds vsnprintf's terminator and is cut off afterwards: "Write Error -- %s"
    // with "a.txt" gives length 20, a buffer of 21, then 20 again.
    message.resize(static_cast<size_t>(length) + 1);
    std::vsnprintf(message.data(), message.size(), fmt, again);
    message.resize(static_cast<size_t>(length));
  }
  va_end(again);
  throw Error(code, std::move(message), Stream::Out);
}

void failerr(int code, std::string message) {
  // Code 1 on standard error: the generator's arguments out of order.
  const ErrorKind kind = code == exitcode::GeneratorFault ? ErrorKind::Generator : errorkind(code);
  throw Error(kind, code, std::move(message), Stream::Err);
}

void internalerror(const char* what) {
  // The newline is added here because messages are printed exactly as they stand.
  throw Error(ErrorKind::Internal, exitcode::Internal, std::string("Internal error: ") + what + "\n",
              Stream::Err);
}

}  // namespace qv
