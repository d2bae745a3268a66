// Failures of a run and the exit codes they end it with.
//
// Every failure, anywhere below the application, is thrown as a RunError that
// carries its exit code, its message and the stream the message belongs on.
// Nothing is printed where it is thrown: the application prints the message in
// one place and turns the code into the exit status, and an in-process caller
// can show it as it likes.
#pragma once

#include <stdexcept>
#include <string>

namespace qv {

// The exit codes of qorvex, in one table. Several names share a value where
// the program has always ended different failures with the same code.
namespace exitcode {
constexpr int Ok = 0;               // completed; also the usage lines
constexpr int GeneratorStop = 0;    // the random-number generator refused a call (message on stderr)
constexpr int Setting = 1;          // SIMCOUNT or CLUSTERSIZE refused by the parameter file
constexpr int Memory = 1;           // a table or an input file that the memory cannot hold
constexpr int GeneratorFault = 1;   // the random-number generator's arguments out of order (stderr)
constexpr int ParamFile = 2;        // the parameter file cannot be opened
constexpr int CaseFile = 3;         // the case file
constexpr int CoordinatesFile = 5;  // the coordinates file
constexpr int MatrixFile = 6;       // the matrix file
constexpr int Results = 7;          // the results file
constexpr int CaseNames = 11;       // case-file and coordinates-file names differ
constexpr int MatrixNames = 14;     // matrix row names differ from the coordinates file
constexpr int LambdaFile = 20;      // the LAMBDAFILE
constexpr int ClusterList = 21;     // the cluster list (RESULTS with ".clt")
constexpr int EdgeFile = 22;        // the EDGEFILE
constexpr int NodeFile = 23;        // the NODEFILE
constexpr int Internal = 70;        // an internal check failed: a fault of the program, not of the input
constexpr int Cancelled = 130;      // stopped by the caller (the same code a shell shows for Ctrl-C)
constexpr int NoMemory = 255;       // an internal table could not be allocated
}  // namespace exitcode

// Where a failure's message belongs.
enum class Stream { Out, Err };

// What kind of failure ended a run. The exit code tells the files apart (the
// case file, the matrix file, ...); the kind tells a caller what to do about it.
enum class ErrorKind {
  Setting,    // a setting refused (SIMCOUNT, CLUSTERSIZE)
  Input,      // an input file or array refused, or the parameter file not found
  Memory,     // a table or an input that the memory cannot hold
  Write,      // an output file that cannot be written
  Cancelled,  // stopped by the caller
  Generator,  // the random-number generator refused a call
  Internal,   // an internal check failed: a fault of the program
};

// The kind of the failures that end a run with `code` (the exit codes that
// several kinds share go to the first of them: 1 is a setting).
ErrorKind errorkind(int code);

// A failure that ends the run: its kind, qorvex's exit code for it, and its
// message with the stream the message belongs on. The message is printed as
// it is, without a newline added (most messages have none); an empty message
// prints nothing. what() holds the message too.
struct Error : std::runtime_error {
  ErrorKind kind = ErrorKind::Internal;
  int code = exitcode::Internal;
  std::string message;
  Stream stream = Stream::Out;

  Error(ErrorKind kind, int code, std::string message = {}, Stream stream = Stream::Out);
  // The kind from the code (errorkind).
  explicit Error(int code, std::string message = {}, Stream stream = Stream::Out);
};

// The name every layer has used for a run's failure.
using RunError = Error;

// Ends the run with `code` and a message for standard output.
[[noreturn]] void fail(int code, std::string message = {});

// printf-style variant of fail().
[[noreturn]] void failf(int code, const char* fmt, ...) __attribute__((format(printf, 2, 3)));

// Ends the run with `code` and a message for standard error.
[[noreturn]] void failerr(int code, std::string message = {});

// Ends the run with a table or an input that the memory cannot hold
// (exitcode::Memory, the message on standard output).
[[noreturn]] void failmemory(std::string message);

// An internal check that failed: a fault of the program, reported on standard
// error with exitcode::Internal.
[[noreturn]] void internalerror(const char* what);

// The check behind internalerror(): `what` names the broken expectation.
inline void internalcheck(bool holds, const char* what) {
  if (!holds) internalerror(what);
}

}  // namespace qv
