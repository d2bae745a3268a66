// End-to-end checks of the command line, the parameter file and every failure of
// the load step, run through the real binary. Each case compares the exit code
// and the exact standard output.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "core/config.h"
#include "qvrun.h"

namespace {

using qvdriver::Outcome;
using qvdriver::Sandbox;
using namespace std::string_literals;

// Only the first occurrence of `from` is replaced. The expected outputs are derived from kEcho
// this way, so `from` has to be long enough to meet the intended line first: "length = 15." picks
// the area length line, and "ratio.\n" the end of the statistics line.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
  size_t at = text.find(from);
  // A text that does not hold `from` comes back unchanged, and nothing is reported here. After a
  // change to an echo line or a standard file, a stale `from` shows up only later, as a mismatch
  // of the whole output or as a case that runs on the standard input.
  if (at == std::string::npos) return text;
  // The search does not go over `to`, so `to` may contain `from`. kPowerLoaded relies on this: it
  // replaces the matrix line by the same line with one more behind it.
  return text.substr(0, at) + to + text.substr(at + from.size());
}

// The lengths passed here are counted to land on the 255-character limit of one read. In the long
// case line, "A 4 10.5" has 8 characters and 247 blanks bring it to 255, so the B that follows
// begins a new piece and is read as an area of its own.
std::string repeat(char c, size_t n) { return std::string(n, c); }

// Cases append their own lines to this text. It ends in a line feed, so an added line starts a new
// key, and a later value of a key replaces the earlier one: kParams + "SIMCOUNT=-1\n" is judged on
// -1, not on 9.
const std::string kParams =
    "CASE=case.txt\n"
    "COORDINATES=coord.txt\n"
    "MATRIX=matrix.txt\n"
    "RESULTS=out.txt\n"
    "EDGEFILE=edge.txt\n"
    "SIMCOUNT=9\n";

// The echo of kParams, compared byte by byte, spelling of the headings included, so it can change
// only together with the program's output. Keys that kParams leaves out show their defaults, such
// as length 15 and seed 5489. The last line ends in a line feed, and the load's messages are
// appended directly to it.
const std::string kEcho =
    "<STATISTICAL MODEL>\n"
    " Poisson.\n"
    "<SCANING METHOD>\n"
    " flexible spatial scan by length.\n"
    "<STATISTICS>\n"
    " Original log likelihood ratio.\n"
    "<INPUT FILES>\n"
    " Case file [case.txt].\n"
    " Coodinates file [coord.txt].\n"
    " Matrix file [matrix.txt].\n"
    "<OUTPUT FILE>\n"
    " Results file [out.txt].\n"
    "<SETTINGS>\n"
    " Maximum area length = 15.\n"
    " Number of simulation = 9.\n"
    " Seed of random number = 5489.\n"
    " Random number = Multinomial.\n"
    " Coordinates = Latitude/Longitude.\n"
    " Radius of Earth = 6370 km.\n"
    "\n"
    "Initializing...\n";

// With CLUSTERSIZE 0 the load stops right after the matrix has been read and
// checked, so a run that ends with "ErrMemory -- caz" has accepted all three files.
const std::string kParamsCs0 = kParams + "CLUSTERSIZE=0\n";
// CLUSTERSIZE 0 is no refused setting: it is echoed like any other length and the load begins,
// whereas a negative value ends the run before the echo.
const std::string kEchoCs0 = replaced(kEcho, "length = 15.", "length = 0.");
// The message has no line feed and nothing may follow it, since the output is compared as a whole.
// A matrix that is refused would end with code 6 instead of the 1 expected with this text.
const std::string kAccepted = kEchoCs0 + "ErrMemory -- caz";
// A missing matrix file ends the load after the case and coordinates files.
const std::string kPairAccepted = kEcho + "ErrMemory -- fp4";

// Name, cases, population. The cases add up to 4 + 2 + 0 + 3 = 9, and each count is below its
// population, so the table also passes the binomial check. The limit cases change only A:
// 1073741819 + 2 + 0 + 3 is exactly 2^30 and is accepted, while 1073741820 goes one above and is
// refused.
const std::string kCase = "A 4 10.5\nB 2 20\nC 0 5\nD 3 12\n";
// Latitude comes first, then longitude. Lines are matched to the case file by position and by
// exact name: two swapped names or another letter case end with code 11. Fewer lines than areas
// end with code 5, while lines beyond the last area are not checked, so a fifth line "E x y" does
// no harm.
const std::string kCoord = "A 35.1 -80.2\nB 35.3 -80.0\nC 35.0 -79.5\nD 34.9 -80.4\n";
// The four areas form a ring: A and C each touch B and D. Entries must mirror each other in value,
// not just in being nonzero: a 2 for A-B against a 1 for B-A is refused, while 2 against 2, or -1
// against -1, passes. The diagonal may hold any entry.
const std::string kMatrix = "A 0 1 0 1\nB 1 0 1 0\nC 0 1 0 1\nD 1 0 1 0\n";

// A power run of five data sets: its echo, the load's lines, and the start of
// every message of the relative risk file.
const std::string kPowerParams = kParams + "POWERFILE=rr.txt\nPOWERSETS=5\n";
// The inner call adds the risk file line behind the matrix line, the outer one the data set count
// behind the simulation count. The text then runs on to the end of the load, because the risk file
// is read only after it; a fault in that file must therefore show all these lines before its
// message.
const std::string kPowerLoaded =
    replaced(replaced(kEcho, " Matrix file [matrix.txt].\n",
                      " Matrix file [matrix.txt].\n Relative risk file [rr.txt].\n"),
             " Number of simulation = 9.\n",
             " Number of simulation = 9.\n Number of power data sets = 5.\n") +
    "\nsimulation data generating...done\n";
const std::string kRiskError = "Read Error -- relative risk file: ";

// These two marks stand in for file contents and are recognised by prepare through comparison of
// the whole text, so a case cannot use either of them as the real content of a file.
const std::string kMissing = "<missing>";
const std::string kFolder = "<folder>";

// One failing run. A case lists just the files that differ from the standard four; a name outside
// those four, such as rr.txt, is added to the folder.
struct FailureCase {
  const char* name;
  std::map<std::string, std::string> files;  // replaces the standard files
  // The code tells how far the run came: 2 for an unreadable parameter file, 1 for a refused
  // setting, 3 for a bad case file, 5 for bad coordinates, 6 for the matrix, 11 and 14 for names
  // that do not match. It is not unique, though: an empty case file and a bad risk file also end
  // with 1, so `out` is needed to tell them apart.
  int code;
  std::string out;
};

// Writes as many areas as `count` says, whatever the name suggests: "a0 1 1", "a1 1 1" and so on.
// With 32768 lines the case file itself is refused with code 3. With 32767 the count is accepted
// and the run goes on to the coordinates file, whose four lines are too few, which gives code 5.
std::string lines32767(size_t count) {
  std::string text;
  for (size_t i = 0; i < count; ++i) {
    text += 'a';
    text += std::to_string(i);
    text += " 1 1\n";
  }
  return text;
}

// The table follows the order of the load: settings, the count of areas, coordinates, the fields
// of the case file, matrix, risk file, totals. An input that must be accepted cannot be shown by a
// finished run, since each case has to end before output is opened. Such a case is made to stop at
// a later, known point: a missing matrix file proves the case and coordinates files good
// (kPairAccepted), and CLUSTERSIZE 0 proves the matrix good as well (kAccepted).
std::vector<FailureCase> failurecases() {
  // One character more than the 127 a name may have. The case and coordinates files refuse it as a
  // read error, but in the matrix file it is simply a name that differs from the area's, hence
  // code 14 there.
  const std::string longname = repeat('n', 128);
  // Literals with the suffix s keep the bytes behind an embedded NUL; a plain literal would end at
  // it when turned into a string. Some literals are split right after an escape for a similar
  // reason: in "\x1a" followed by D, the D is a hexadecimal digit and would be taken into the
  // escape, as would a 0 that follows "\0".
  return {
      // The parameter file.
      {"param file missing", {{"params.txt", kMissing}}, 2, "Cannot open the parameter file."},
      {"param file is a folder", {{"params.txt", kFolder}}, 2, "Cannot open the parameter file."},
      {"simcount 1000000", {{"params.txt", kParams + "SIMCOUNT=1000000\n"}}, 1, "SIMCOUNT is too large!"},
      {"simcount saturates high",
       {{"params.txt", kParams + "SIMCOUNT=99999999999999\n"}},
       1,
       "SIMCOUNT is too large!"},
      {"simcount negative", {{"params.txt", kParams + "SIMCOUNT=-1\n"}}, 1, "SIMCOUNT is negative!"},
      {"simcount saturates low",
       {{"params.txt", kParams + "SIMCOUNT=-99999999999999\n"}},
       1,
       "SIMCOUNT is negative!"},
      {"clustersize negative", {{"params.txt", kParams + "CLUSTERSIZE=-3\n"}}, 1, "CLUSTERSIZE is negative!"},
      {"tail unknown", {{"params.txt", kParams + "TAIL=lower\n"}}, 1, "TAIL is not HIGH, LOW or BOTH!"},
      {"tail empty", {{"params.txt", kParams + "TAIL=\n"}}, 1, "TAIL is not HIGH, LOW or BOTH!"},
      // A population share must be a number above 0 and at most 0.5.
      {"maxpopshare zero", {{"params.txt", kParams + "MAXPOPSHARE=0\n"}}, 1, qv::kPopShareMessage},
      {"maxpopshare just above a half",
       {{"params.txt", kParams + "MAXPOPSHARE=0.5000000001\n"}},
       1,
       qv::kPopShareMessage},
      {"maxpopshare negative", {{"params.txt", kParams + "MAXPOPSHARE=-0.2\n"}}, 1, qv::kPopShareMessage},
      {"maxpopshare a percentage", {{"params.txt", kParams + "MAXPOPSHARE=50\n"}}, 1, qv::kPopShareMessage},
      {"maxpopshare empty", {{"params.txt", kParams + "MAXPOPSHARE=\n"}}, 1, qv::kPopShareMessage},
      {"maxpopshare with a tail", {{"params.txt", kParams + "MAXPOPSHARE=0.3x\n"}}, 1, qv::kPopShareMessage},
      {"maxpopshare a per cent sign",
       {{"params.txt", kParams + "MAXPOPSHARE=30%\n"}},
       1,
       qv::kPopShareMessage},
      {"maxpopshare not a number", {{"params.txt", kParams + "MAXPOPSHARE=nan\n"}}, 1, qv::kPopShareMessage},
      {"maxpopshare hexadecimal",
       {{"params.txt", kParams + "MAXPOPSHARE=0x0.4p0\n"}},
       1,
       qv::kPopShareMessage},
      // The power run: POWERSETS from 1 to 1000000, and both keys or neither.
      {"powersets zero",
       {{"params.txt", kParams + "POWERFILE=rr.txt\nPOWERSETS=0\n"}},
       1,
       qv::kPowerSetsMessage},
      {"powersets above the bound",
       {{"params.txt", kParams + "POWERFILE=rr.txt\nPOWERSETS=1000001\n"}},
       1,
       qv::kPowerSetsMessage},
      {"powersets negative", {{"params.txt", kParams + "POWERSETS=-20\n"}}, 1, qv::kPowerSetsMessage},
      {"powersets with a tail", {{"params.txt", kParams + "POWERSETS=20x\n"}}, 1, qv::kPowerSetsMessage},
      {"powersets a decimal", {{"params.txt", kParams + "POWERSETS=1e3\n"}}, 1, qv::kPowerSetsMessage},
      {"powersets empty", {{"params.txt", kParams + "POWERSETS=\n"}}, 1, qv::kPowerSetsMessage},
      {"powersets without powerfile",
       {{"params.txt", kParams + "POWERSETS=20\n"}},
       1,
       "POWERSETS needs POWERFILE!"},
      {"powerfile without powersets",
       {{"params.txt", kParams + "POWERFILE=rr.txt\n"}},
       1,
       "POWERFILE needs POWERSETS!"},
      {"too large before later lines",
       {{"params.txt", "SIMCOUNT=1000000\nSIMCOUNT=-1\n"}},
       1,
       "SIMCOUNT is too large!"},
      {"clustersize zero", {{"params.txt", kParamsCs0}}, 1, kAccepted},

      // The case file, first reading.
      {"case missing", {{"case.txt", kMissing}}, 3, kEcho + "ErrFile case.txt."},
      {"case is a folder", {{"case.txt", kFolder}}, 3, kEcho + "ErrFile case.txt."},
      {"case empty", {{"case.txt", ""}}, 1, kEcho + "ErrMemory - area"},
      {"case only blank lines", {{"case.txt", "\n  \n\t\n\r\n"}}, 1, kEcho + "ErrMemory - area"},
      {"case ends at ctrl-z", {{"case.txt", "\x1a" + kCase}}, 1, kEcho + "ErrMemory - area"},
      {"32768 areas", {{"case.txt", lines32767(32768)}}, 3, kEcho + "Read Error -- more than 32767 areas"},
      {"32767 areas are counted", {{"case.txt", lines32767(32767)}}, 5, kEcho + "Read Error - coord.txt"},

      // The coordinates file.
      {"coord missing", {{"coord.txt", kMissing}}, 5, kEcho + "ErrFile coord.txt."},
      {"coord is a folder", {{"coord.txt", kFolder}}, 5, kEcho + "ErrFile coord.txt."},
      {"coord too short", {{"coord.txt", "A 1 2\n\nB 1 2\n \nC 1 2\n"}}, 5, kEcho + "Read Error - coord.txt"},
      {"coord ends at ctrl-z",
       {{"coord.txt",
         "A 1 2\nB 1 2\nC 1 2\n\x1a"
         "D 1 2\n"}},
       5,
       kEcho + "Read Error - coord.txt"},
      {"coord not a number",
       {{"coord.txt", "A 1 2\nB 1 x\nC 1 2\nD 1 2\n"}},
       5,
       kEcho + "Read Error -- coord.txt"},
      {"coord one number",
       {{"coord.txt", "A 1 2\nB 1\nC 1 2\nD 1 2\n"}},
       5,
       kEcho + "Read Error -- coord.txt"},
      {"coord nan", {{"coord.txt", "A 1 2\nB nan 2\nC 1 2\nD 1 2\n"}}, 5, kEcho + "Read Error -- coord.txt"},
      {"coord inf", {{"coord.txt", "A 1 2\nB 1 -inf\nC 1 2\nD 1 2\n"}}, 5, kEcho + "Read Error -- coord.txt"},
      {"coord overflow",
       {{"coord.txt", "A 1 2\nB 1 1e999\nC 1 2\nD 1 2\n"}},
       5,
       kEcho + "Read Error -- coord.txt"},
      {"coord partial number",
       {{"coord.txt", "A 1 2\nB 1e 2\nC 1 2\nD 1 2\n"}},
       5,
       kEcho + "Read Error -- coord.txt"},
      {"coord number with tail",
       {{"coord.txt", "A 1 2\nB 12abc 2\nC 1 2\nD 1 2\n"}},
       5,
       kEcho + "Read Error -- coord.txt"},
      {"coord name of 128",
       {{"coord.txt", longname + " 1 2\nB 1 2\nC 1 2\nD 1 2\n"}},
       5,
       kEcho + "Read Error -- coord.txt"},
      {"coord name cut by nul",
       {{"coord.txt", "A 1 2\nB 1\0 2\nC 1 2\nD 1 2\n"s}},
       5,
       kEcho + "Read Error -- coord.txt"},
      {"coord nul at the end of a line",
       {{"coord.txt", "A 1 2\nB 1 2\0\nC 1 2\nD 1 2\n"s}},
       5,
       kEcho + "Read Error -- coord.txt"},
      {"coord cr inside a line is no space",
       {{"coord.txt", "A 1 2\nB 1\r2\nC 1 2\nD 1 2\n"}},
       5,
       kEcho + "Read Error -- coord.txt"},
      {"coord accepts tabs, cr lf, blanks, extras",
       {{"coord.txt",
         "\r\n\tA\t1.5e1\t-2 extra\r\n\r\n  \r\nB +1 .5\r\nC -0.25 3.\r\nD 1e-400 2\r\nE x y\r\n"},
        {"matrix.txt", kMissing}},
       6,
       kPairAccepted},

      // The case file, second reading.
      {"case count not an integer",
       {{"case.txt", "A 4 10.5\nB 2.0 20\nC 0 5\nD 3 12\n"}},
       3,
       kEcho + "Read Error -- case file"},
      {"case number with tail",
       {{"case.txt", "A 4 10.5\nB 2 20abc\nC 0 5\nD 3 12\n"}},
       3,
       kEcho + "Read Error -- case file"},
      {"case two fields",
       {{"case.txt", "A 4 10.5\nB 2\nC 0 5\nD 3 12\n"}},
       3,
       kEcho + "Read Error -- case file"},
      {"case negative count",
       {{"case.txt", "A 4 10.5\nB -1 20\nC 0 5\nD 3 12\n"}},
       3,
       kEcho + "Read Error -- case file"},
      {"case count out of range",
       {{"case.txt", "A 4 10.5\nB 4294967298 20\nC 0 5\nD 3 12\n"}},
       3,
       kEcho + "Read Error -- case file"},
      {"case expected nan",
       {{"case.txt", "A 4 10.5\nB 2 nan\nC 0 5\nD 3 12\n"}},
       3,
       kEcho + "Read Error -- case file"},
      {"case population 2^31-1",
       {{"case.txt", "A 4 10.5\nB 2 2147483647\nC 0 5\nD 3 12\n"}},
       3,
       kEcho + "Read Error -- case file"},
      {"case population just below",
       {{"case.txt", "A 4 10.5\nB 2 2147483646.5\nC 0 5\nD 3 12\n"}, {"matrix.txt", kMissing}},
       6,
       kPairAccepted},
      {"case total above 2^30",
       {{"case.txt", "A 1073741820 10.5\nB 2 20\nC 0 5\nD 3 12\n"}},
       3,
       kEcho + "Read Error -- case file"},
      {"case total of 2^30",
       {{"case.txt", "A 1073741819 10.5\nB 2 20\nC 0 5\nD 3 12\n"}, {"matrix.txt", kMissing}},
       6,
       kPairAccepted},
      {"case minus zero",
       {{"case.txt", "A 4 10.5\nB -0 20\nC 0 5\nD 3 12\n"}, {"matrix.txt", kMissing}},
       6,
       kPairAccepted},
      {"case population cut by nul",
       {{"case.txt",
         "A 4 10.5\nB 2 2\0"
         "0\nC 0 5\nD 3 12\n"s}},
       3,
       kEcho + "Read Error -- case file"},
      {"case nul after the fields",
       {{"case.txt", "A 4 10.5\nB 2 20 \0\nC 0 5\nD 3 12\n"s}},
       3,
       kEcho + "Read Error -- case file"},
      // A line of a NUL alone is not blank: it counts as an area.
      {"case nul line",
       {{"case.txt", "A 4 10.5\nB 2 20\n\0\nC 0 5\nD 3 12\n"s}},
       5,
       kEcho + "Read Error - coord.txt"},
      {"case nul after ctrl-z", {{"case.txt", kCase + "\x1a\0"}, {"matrix.txt", kMissing}}, 6, kPairAccepted},
      {"binomial cases above population",
       {{"params.txt", kParams + "MODEL=BINOMIAL\n"}, {"case.txt", "A 4 10.5\nB 21 20\nC 0 5\nD 3 12\n"}},
       3,
       replaced(kEcho, " Poisson.", " Binomial.") + "Read Error -- case file"},
      {"binomial cases above a fractional population",
       {{"params.txt", kParams + "MODEL=BINOMIAL\n"}, {"case.txt", "A 11 10.5\nB 2 20\nC 0 5\nD 3 12\n"}},
       3,
       replaced(kEcho, " Poisson.", " Binomial.") + "Read Error -- case file"},
      {"binomial cases equal to population, or in an excluded area",
       {{"params.txt", kParams + "MODEL=BINOMIAL\n"},
        {"case.txt", "A 4 4\nB 2 0\nC 9 -1\nD 3 12\n"},
        {"matrix.txt", kMissing}},
       6,
       replaced(kPairAccepted, " Poisson.", " Binomial.")},
      {"Poisson cases above the expected count",
       {{"case.txt", "A 40 10.5\nB 2 1\nC 0 5\nD 3 12\n"}, {"matrix.txt", kMissing}},
       6,
       kPairAccepted},
      {"case name of 128",
       {{"case.txt", "A 4 10.5\n" + longname + " 2 20\nC 0 5\nD 3 12\n"}},
       3,
       kEcho + "Read Error -- case file"},
      {"case names in another order",
       {{"case.txt", "B 2 20\nA 4 10.5\nC 0 5\nD 3 12\n"}},
       11,
       kEcho + "ErrFile1ID"},
      {"case name in another letter case",
       {{"case.txt", "A 4 10.5\nb 2 20\nC 0 5\nD 3 12\n"}},
       11,
       kEcho + "ErrFile1ID"},
      // A physical line of more than 255 characters holds two areas.
      {"case line of 262 characters",
       {{"case.txt", "A 4 10.5" + repeat(' ', 247) + "B 2 20\nC 0 5\nD 3 12\n"}, {"matrix.txt", kMissing}},
       6,
       kPairAccepted},
      {"case accepts tabs, cr lf, blanks, extras, ctrl-z",
       {{"case.txt",
         "\r\nA\t4\t10.5 x y\r\n\r\nB +2 2e1\r\n  \r\nC 0 5\r\nD 3 12\r\n\x1a"
         "E junk\n"},
        {"matrix.txt", kMissing}},
       6,
       kPairAccepted},

      // The matrix file.
      {"matrix missing", {{"matrix.txt", kMissing}}, 6, kPairAccepted},
      {"matrix is a folder", {{"matrix.txt", kFolder}}, 6, kPairAccepted},
      {"matrix empty", {{"matrix.txt", ""}}, 6, kEcho + "ErrFile4"},
      {"matrix without last row",
       {{"matrix.txt", "A 0 1 0 1\nB 1 0 1 0\nC 0 1 0 1\n"}},
       6,
       kEcho + "ErrFile4"},
      {"matrix row name differs",
       {{"matrix.txt", "A 0 1 0 1\nX 1 0 1 0\nC 0 1 0 1\nD 1 0 1 0\n"}},
       14,
       kEcho + "ErrFile4ID"},
      {"matrix row name letter case",
       {{"matrix.txt", "a 0 1 0 1\nB 1 0 1 0\nC 0 1 0 1\nD 1 0 1 0\n"}},
       14,
       kEcho + "ErrFile4ID"},
      {"matrix long row name",
       {{"matrix.txt", longname + " 0 1 0 1\nB 1 0 1 0\nC 0 1 0 1\nD 1 0 1 0\n"}},
       14,
       kEcho + "ErrFile4ID"},
      {"matrix entry missing", {{"matrix.txt", "A 0 1 0 1\nB 1 0 1 0\nC 0 1 0 1\nD 1 0 1\n"}}, 6, kEcho},
      {"matrix row too short shifts names",
       {{"matrix.txt", "A 0 1 0\nB 1 0 1 0\nC 0 1 0 1\nD 1 0 1 0\n"}},
       6,
       kEcho},
      {"matrix entry decimal", {{"matrix.txt", "A 0 1 0 1\nB 1 0 1.0 0\nC 0 1 0 1\nD 1 0 1 0\n"}}, 6, kEcho},
      {"matrix entry out of range",
       {{"matrix.txt", "A 0 1 0 1\nB 1 0 4294967297 0\nC 0 4294967297 0 1\nD 1 0 1 0\n"}},
       6,
       kEcho},
      {"matrix with a nul", {{"matrix.txt", "A 0 1 0 1\nB 1 0 1 0\nC 0 1 0 1\nD 1 0 1 0\0\n"s}}, 6, kEcho},
      {"matrix nul after ctrl-z",
       {{"params.txt", kParamsCs0}, {"matrix.txt", kMatrix + "\x1a\0"s}},
       1,
       kAccepted},
      {"matrix not symmetric", {{"matrix.txt", "A 0 2 0 1\nB 1 0 1 0\nC 0 1 0 1\nD 1 0 1 0\n"}}, 6, kEcho},
      {"matrix symmetric with any values, diagonal, one line, extra tokens",
       {{"params.txt", kParamsCs0}, {"matrix.txt", "A 9 2 0 -1 B 2 0 1 0 C 0 1 7 1\r\nD -1 0 1 0 E 1 2 3\n"}},
       1,
       kAccepted},

      // The relative risk file, read after the load and before any output is opened.
      {"risk file missing",
       {{"params.txt", kPowerParams}, {"rr.txt", kMissing}},
       1,
       kPowerLoaded + "ErrFile rr.txt."},
      {"risk file is a folder",
       {{"params.txt", kPowerParams}, {"rr.txt", kFolder}},
       1,
       kPowerLoaded + "ErrFile rr.txt."},
      {"risk line without a number",
       {{"params.txt", kPowerParams}, {"rr.txt", "A\n"}},
       1,
       kPowerLoaded + kRiskError + "line 1 is not a name and a number"},
      {"risk line with a third field",
       {{"params.txt", kPowerParams}, {"rr.txt", "A 2 3\n"}},
       1,
       kPowerLoaded + kRiskError + "line 1 is not a name and a number"},
      {"risk not a number after a blank line",
       {{"params.txt", kPowerParams}, {"rr.txt", "A 2\n\n \nB x2\n"}},
       1,
       kPowerLoaded + kRiskError + "line 4 is not a name and a number"},
      {"risk not finite",
       {{"params.txt", kPowerParams}, {"rr.txt", "A inf\n"}},
       1,
       kPowerLoaded + kRiskError + "line 1 is not a name and a number"},
      {"risk with a NUL byte",
       {{"params.txt", kPowerParams}, {"rr.txt", "A 2\0\n"s}},
       1,
       kPowerLoaded + kRiskError + "line 1 is not a name and a number"},
      {"risk line numbers count physical lines",
       {{"params.txt", kPowerParams}, {"rr.txt", "A 2" + repeat(' ', 300) + "\nB\n"}},
       1,
       kPowerLoaded + kRiskError + "line 2 is not a name and a number"},
      {"risk of an unknown area",
       {{"params.txt", kPowerParams}, {"rr.txt", "A 2\nE 2\n"}},
       1,
       kPowerLoaded + kRiskError + "unknown area E"},
      {"risk names are exact",
       {{"params.txt", kPowerParams}, {"rr.txt", "a 2\n"}},
       1,
       kPowerLoaded + kRiskError + "unknown area a"},
      {"risk listed twice",
       {{"params.txt", kPowerParams}, {"rr.txt", "A 2\nB 1\nA 2\n"}},
       1,
       kPowerLoaded + kRiskError + "A listed twice"},
      {"risk negative",
       {{"params.txt", kPowerParams}, {"rr.txt", "A 2\nB -0.5\n"}},
       1,
       kPowerLoaded + kRiskError + "B has a negative relative risk"},
      {"risk of a name two areas share",
       {{"params.txt", kPowerParams},
        {"case.txt", "A 4 10.5\nA 2 20\nC 0 5\nD 3 12\n"},
        {"coord.txt", replaced(kCoord, "B 35.3", "A 35.3")},
        {"matrix.txt", replaced(kMatrix, "B 1 0", "A 1 0")},
        {"rr.txt", "C 2\nA 2\n"}},
       1,
       kPowerLoaded + kRiskError + "A names more than one area"},
      {"risk file without a cluster",
       {{"params.txt", kPowerParams}, {"rr.txt", "A 1\nB 0.5\n\n"}},
       1,
       kPowerLoaded + kRiskError + "no scanned area has a relative risk above 1"},
      {"risk file empty",
       {{"params.txt", kPowerParams}, {"rr.txt", ""}},
       1,
       kPowerLoaded + kRiskError + "no scanned area has a relative risk above 1"},
      {"risk above 1 only where excluded",
       {{"params.txt", kPowerParams}, {"case.txt", replaced(kCase, "C 0 5", "C 0 0")}, {"rr.txt", "C 3\n"}},
       1,
       replaced(kPowerLoaded, "\nsimulation", "- C is excluded.\n\nsimulation") + kRiskError +
           "no scanned area has a relative risk above 1"},
      {"risk of a low-rate scan",
       {{"params.txt", kPowerParams + "TAIL=LOW\n"}, {"rr.txt", "A 2\n"}},
       1,
       replaced(kPowerLoaded, "ratio.\n", "ratio.\n Scan for areas with low rates.\n") + kRiskError +
           "no scanned area has a relative risk below 1"},
      {"risk of a two-sided scan",
       {{"params.txt", kPowerParams + "TAIL=BOTH\n"}, {"rr.txt", "A 1\n"}},
       1,
       replaced(kPowerLoaded, "ratio.\n", "ratio.\n Scan for areas with high or low rates.\n") + kRiskError +
           "no scanned area has a relative risk other than 1"},

      // Totals.
      {"every area excluded",
       {{"case.txt", "A 4 0\nB 2 -1\nC 0 0.0\nD 3 -0.5\n"}},
       3,
       kEcho + "- A is excluded.\n- B is excluded.\n- C is excluded.\n- D is excluded.\n"
               "Read Error -- no area with a positive population"},
  };
}

// Fills the box with the standard four files as changed by the case. Only `files` is used, so
// callers that need no table entry may leave the other fields empty.
void prepare(const Sandbox& box, const FailureCase& c) {
  std::map<std::string, std::string> files = {
      {"params.txt", kParams}, {"case.txt", kCase}, {"coord.txt", kCoord}, {"matrix.txt", kMatrix}};
  // Assignment through the index both replaces a standard file and adds a new one, so a case's
  // text wins over the default of the same name.
  for (const auto& [name, text] : c.files) files[name] = text;
  for (const auto& [name, text] : files) {
    // The file is left out altogether, which is a different input from an empty file: a missing
    // matrix gives "ErrMemory -- fp4", an empty one "ErrFile4".
    if (text == kMissing) continue;
    // A folder of that name exists but cannot be read as a file. The expected messages are the
    // same as for a missing file.
    if (text == kFolder)
      std::filesystem::create_directory(box.dir / name);
    else
      box.put(name, text);
  }
}

// The checks are EXPECT, so a failing case does not stop the table, and the trace names the case
// that failed. Standard error is not looked at here.
TEST(RunFailures, EveryMessageAndCode) {
  for (const FailureCase& c : failurecases()) {
    SCOPED_TRACE(c.name);
    // A new box for each case keeps files of an earlier one, such as rr.txt or a folder, from
    // changing the result of the next.
    Sandbox box;
    prepare(box, c);
    Outcome r = box.run();
    EXPECT_EQ(r.code, c.code);
    EXPECT_EQ(r.out, c.out);
    // Every one of these runs ends before any output file is opened.
    EXPECT_FALSE(std::filesystem::exists(box.dir / "out.txt"));
  }
}

// A command line that is not exactly one argument starting with a slash prints the usage text and
// ends with code 0, unlike the failures above.
TEST(RunFailures, UsageLines) {
  const std::string usage =
      "---------------------------\n"
      " Quorvane ver.3.1.2\n"
      "---------------------------\n"
      "QORVEX /settingfile\n";
  // In turn: no argument, two valid ones, one without the slash, and one with a dash in its place.
  for (const char* args : {"", "/params.txt /params.txt", "params.txt", "-params.txt"}) {
    SCOPED_TRACE(args);
    Sandbox box;
    // This value would end the run with code 1 and "SIMCOUNT is too large!" if the file were read,
    // so code 0 and the bare usage text show that it was not.
    box.put("params.txt", "SIMCOUNT=1000000\n");
    Outcome r = box.run(args);
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out, usage);
    EXPECT_EQ(r.err, "");
    // The one entry is params.txt itself, so the run has created nothing in the folder.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(box.dir), {}), 1);
  }
}

// An empty parameter file is valid: every setting keeps its default, and file names that are not
// set are echoed as (null). The run then stops with code 3 at the first input it needs, the case
// file.
TEST(ParameterFile, DefaultEcho) {
  Sandbox box;
  box.put("params.txt", "");
  Outcome r = box.run();
  EXPECT_EQ(r.code, 3);
  EXPECT_EQ(r.out,
            "<STATISTICAL MODEL>\n"
            " Poisson.\n"
            "<SCANING METHOD>\n"
            " flexible spatial scan by length.\n"
            "<STATISTICS>\n"
            " Original log likelihood ratio.\n"
            "<INPUT FILES>\n"
            " Case file [(null)].\n"
            " Coodinates file [(null)].\n"
            " Matrix file [(null)].\n"
            "<OUTPUT FILE>\n"
            " Results file [(null)].\n"
            "<SETTINGS>\n"
            " Maximum area length = 15.\n"
            " Number of simulation = 999.\n"
            " Seed of random number = 5489.\n"
            " Random number = Multinomial.\n"
            " Coordinates = Latitude/Longitude.\n"
            " Radius of Earth = 6370 km.\n"
            "\n"
            "Initializing...\n"
            "ErrFile (null).");
  EXPECT_EQ(r.err, "");
}

// The last three SIMCOUNT lines have a blank before the key, a blank before the equals sign, or a
// leading #, and none of them counts as the key, so 999999 stays in force. That is also the
// largest count accepted, as 1000000 is refused. Any nonzero CARTESIAN selects plain coordinates
// and drops the radius line, so the RADIUS given does not appear.
TEST(ParameterFile, FullySetEchoWithVerbatimValues) {
  Sandbox box;
  // Keys in any letter case; values keep their spaces: "my case.txt" exists, while
  // the matrix value " matrix.txt " names a file that does not.
  box.put("params.txt",
          "case=my case.txt\n"
          "Population=pop.txt\n"
          "cOORDINATES=coord.txt\n"
          "MATRIX= matrix.txt \n"
          "Results=res.txt\n"
          "LAMBDAFILE=lambda.txt\n"
          "simcount=999999\n"
          "RANSEED=-77\n"
          "ClusterSize=20\n"
          "CARTESIAN=7\n"
          "RADIUS=1.5e3km\n"
          "COMMENT=  hello world \n"
          "model=BiNoMiAl\n"
          "RANTYPE=multinomial\n"
          "SCANMETHOD=Circular\n"
          "STATTYPE=1\n"
          "RALPHA=0.05\n"
          "NodeFile=node file.txt\n"
          "EDGEFILE=edge.txt\n"
          " SIMCOUNT=5\n"
          "SIMCOUNT =5\n"
          "# SIMCOUNT=5\n");
  // The case and coordinates files have to be good for the run to reach the matrix file. Under the
  // binomial model this includes the check of cases against population, which kCase passes.
  box.put("my case.txt", kCase);
  box.put("coord.txt", kCoord);
  // This file exists under the name without blanks. Were the value trimmed, it would be opened and
  // the run would not end with code 6 and "ErrMemory -- fp4".
  box.put("matrix.txt", kMatrix);
  Outcome r = box.run();
  EXPECT_EQ(r.code, 6);
  // The node and edge file names go to standard error, not into the echo, and keep the blank
  // inside the name.
  EXPECT_EQ(r.err, "NODEFILE: node file.txt\nEDGEFILE: edge.txt\n");
  EXPECT_EQ(r.out,
            "<STATISTICAL MODEL>\n"
            " Binomial.\n"
            "<SCANING METHOD>\n"
            " circular spatial scan by length.\n"
            "<STATISTICS>\n"
            " Log likelihood with restriction. (Pr{X>x}+0.5*Pr{X=x}<0.050000)\n"
            "<INPUT FILES>\n"
            " Case file [my case.txt].\n"
            " Coodinates file [coord.txt].\n"
            " Matrix file [ matrix.txt ].\n"
            "<OUTPUT FILE>\n"
            " Results file [res.txt].\n"
            "<SETTINGS>\n"
            " Maximum area length = 20.\n"
            " Number of simulation = 999999.\n"
            " Seed of random number = -77.\n"
            " Random number = Multinomial.\n"
            " Coordinates = Cartesian.\n"
            "\n"
            "Initializing...\n"
            "ErrMemory -- fp4");
}

// Each row: parameter lines, then an echo line that must appear (or, with a
// leading '!', must not appear).
TEST(ParameterFile, ValueHandling) {
  // `line` is searched for as a part of the output. Most rows end it with a line feed so that the
  // whole value must match, and a line that spans two echo lines also fixes their order.
  struct Row {
    std::string params;
    std::string line;
  };
  // "COMMENT=" has 8 characters, and 247 more make 255. In the 300-character row the remaining 45
  // are "SIMCOUNT=12" (11) and 34 blanks; they are read as a line of their own, which is why the
  // 12 takes effect.
  const std::string piece1 = "COMMENT=" + repeat('x', 247);  // 255 characters
  // Words must match whole apart from letter case: "Binomial " with a trailing blank is not the
  // binomial model and leaves Poisson. Older numeric keys take the leading number and ignore the
  // rest, so 12abc gives 12, 1e gives 1 and abc gives 0, and RANSEED is held to the 32-bit range.
  // MAXPOPSHARE and POWERSETS are stricter: they allow blanks around the number, but a tail such
  // as 0.3x ends the run.
  const std::vector<Row> rows = {
      {"MODEL=Binomial \n", " Poisson.\n"},
      {"MODEL=binomial\nRANTYPE=x\n", " Random number = Binomial.\n"},
      {"RANTYPE=MULTINOMIAL \n", " Random number = Poisson.\n"},
      {"SCANMETHOD=flexible\n", " flexible spatial scan by length.\n"},
      {"SCANMETHOD=\n", " circular spatial scan by length.\n"},
      {"STATTYPE=2\n", " Original log likelihood ratio.\n"},
      {"STATTYPE= +1x\n", " (Pr{X>x}+0.5*Pr{X=x}<0.200000)\n"},
      {"CARTESIAN=0\n", " Radius of Earth = 6370 km.\n"},
      {"CARTESIAN=1\n", "!Radius of Earth"},
      {"CARTESIAN=abc\n", " Coordinates = Latitude/Longitude.\n"},
      {"RADIUS= \t6371.5km\n", " Radius of Earth = 6371.5 km.\n"},
      {"RADIUS=inf\n", " Radius of Earth = 0 km.\n"},
      {"RADIUS=0x10\n", " Radius of Earth = 0 km.\n"},
      {"RADIUS=1e\n", " Radius of Earth = 1 km.\n"},
      {"RADIUS=-.5e+1\n", " Radius of Earth = -5 km.\n"},
      {"SIMCOUNT=999999\n", " Number of simulation = 999999.\n"},
      {"SIMCOUNT=12abc\n", " Number of simulation = 12.\n"},
      {"SIMCOUNT=abc\n", " Number of simulation = 0.\n"},
      {"RANSEED=-99999999999\n", " Seed of random number = -2147483648.\n"},
      {"RANSEED=99999999999\n", " Seed of random number = 2147483647.\n"},
      {"CLUSTERSIZE=20\nclustersize=7\n", " Maximum area length = 7.\n"},
      {"CASE=a.txt\r\nSIMCOUNT=7\r\n", " Case file [a.txt].\n"},
      {"CASE=a.txt\r\nSIMCOUNT=7\r\n", " Number of simulation = 7.\n"},
      {"SIMCOUNT=8\n\x1aSIMCOUNT=1000000\n", " Number of simulation = 8.\n"},
      // A line that holds a NUL byte is no KEY=value line.
      {"SIMCOUNT=6\nSIMCOUNT=7\0\nSIMCOUNT=8\0SIMCOUNT=1000000\n"s, " Number of simulation = 6.\n"},
      {"CASE=a.txt\nCASE=b\0.txt\n"s, " Case file [a.txt].\n"},
      {"CASE=c\r.txt\n", " Case file [c.txt].\n"},
      // A 300-character line is read as two lines: the second starts a key.
      {piece1 + "SIMCOUNT=12" + repeat(' ', 34) + "\n", " Number of simulation = 12.\n"},
      // A 255-character line and its newline: the newline is read as a line of its own.
      {piece1 + "\nSIMCOUNT=13\n", " Number of simulation = 13.\n"},
      {"\n\n   \nno key here\nSIMCOUNT=14\n", " Number of simulation = 14.\n"},
      {"THREADS=3\n", "!THREADS"},
      {"MAXPOPSHARE=0.5\n", " Maximum area length = 15.\n Maximum population share = 0.5.\n"},
      {"maxpopshare= \t.25 \n", " Maximum population share = 0.25.\n"},
      {"MAXPOPSHARE=1e-3\n", " Maximum population share = 0.001.\n"},
      {"MAXPOPSHARE=0.3\nMAXPOPSHARE=0.125\n", " Maximum population share = 0.125.\n"},
      {"SIMCOUNT=5\n", "!Maximum population share"},
      {"POWERFILE= my rr.txt\nPOWERSETS= \t1000000 \n",
       " Matrix file [(null)].\n Relative risk file [ my rr.txt].\n"},
      {"POWERFILE=rr.txt\nPOWERSETS=1\n", " Number of simulation = 999.\n Number of power data sets = 1.\n"},
      {"powersets=7\nPOWERSETS=30\npowerfile=a\n", " Number of power data sets = 30.\n"},
      {"SIMCOUNT=5\n", "!Relative risk file"},
      {"SIMCOUNT=5\n", "!power data sets"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.params);
    Sandbox box;
    box.put("params.txt", row.params);
    Outcome r = box.run();
    // Code 3 confirms that the settings were accepted and the run got as far as the case file; a
    // refused setting would give 1 and no echo to search.
    EXPECT_EQ(r.code, 3);
    // The mark is cut off before the search. Lines that must appear start with a blank, so they
    // cannot be mistaken for marked ones.
    if (row.line[0] == '!')
      EXPECT_EQ(r.out.find(row.line.substr(1)), std::string::npos) << r.out;
    else
      EXPECT_NE(r.out.find(row.line), std::string::npos) << r.out;
  }
}

// Runs that get through the load step and stop when an output file cannot be
// opened; no output file is left, not even those opened before.
TEST(RunFailures, OutputFiles) {
  // Follows kEcho when the load has succeeded and the calculation has been announced, so a match
  // shows that the inputs were fine and only the output stopped the run.
  const std::string loaded =
      "\nsimulation data generating...done\n\n--  CALCULATING  --\n<ctrl-C> to terminate\n";
  {
    Sandbox box;
    // Without RESULTS there is no results file to open, which ends with code 7. The empty name,
    // the 0 and the empty output are not used by prepare.
    prepare(box, {"", {{"params.txt", replaced(kParams, "RESULTS=out.txt\n", "")}}, 0, ""});
    Outcome r = box.run();
    EXPECT_EQ(r.code, 7);
    EXPECT_EQ(r.out, replaced(kEcho, "[out.txt]", "[(null)]") + loaded);
    // Four entries are the four inputs, so nothing was left behind.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(box.dir), {}), 4);
  }
  {
    Sandbox box;
    // A folder already holds the name out.txt.clt, so the file of that name beside the results
    // file cannot be opened. RESULTS itself is valid here, which is why the code is 21 and not 7.
    prepare(box, {"", {{"out.txt.clt", kFolder}}, 0, ""});
    Outcome r = box.run();
    EXPECT_EQ(r.code, 21);
    EXPECT_EQ(r.out, kEcho + loaded);
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(box.dir), {}), 5);  // inputs and the folder
  }
  {
    Sandbox box;
    // RESULTS is set and no folder is in the way, so the missing EDGEFILE is what ends this run,
    // with a code of its own.
    prepare(box, {"", {{"params.txt", replaced(kParams, "EDGEFILE=edge.txt\n", "")}}, 0, ""});
    Outcome r = box.run();
    EXPECT_EQ(r.code, 22);
    EXPECT_EQ(r.out, kEcho + loaded);
    // The count is again just the inputs: neither out.txt nor out.txt.clt may remain when the run
    // stops at a later output.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(box.dir), {}), 4);
  }
}

}  // namespace
