// Parameter-file parsing and the settings echo.
#include "app/params.h"

#include <cstdio>

#include "core/config.h"
#include "core/error.h"
#include "core/limits.h"

namespace qv {

namespace {

// Turns the text of a parameter file into run settings and prints them back for the user. Each
// line is read, stripped of its newline, matched against a table of key prefixes and stored by a
// switch on the matching key; the small helpers above the parser check or convert single values.
// Values that break a rule end the run at their own line, but rules that join two keys wait until
// all lines are in. The echo comes afterwards and derives a Config from the settings to choose its
// wording.
enum class Key {
  CASE,
  POPULATION,
  COORDINATES,
  MATRIX,
  RESULTS,
  LAMBDAFILE,
  SIMCOUNT,
  RANSEED,
  CLUSTERSIZE,
  CARTESIAN,
  RADIUS,
  COMMENT,
  MODEL,
  RANTYPE,
  SCANMETHOD,
  STATTYPE,
  RALPHA,
  NODEFILE,
  EDGEFILE,
  THREADS,
  NEIGHBOURS,
  TAIL,
  GUMBEL,
  MAXPOPSHARE,
  POWERFILE,
  POWERSETS
};

// Ties the text searched for in a line to the switch case that handles it. A new key needs an
// enumerator, a row in the table and a case in parseparamline.
struct KeyEntry {
  const char* text;  // the key with its "="
  Key key;
};

// The key table, in the order in which a line is compared with the keys.
constexpr KeyEntry kKeys[] = {
    {"CASE=", Key::CASE},           {"POPULATION=", Key::POPULATION}, {"COORDINATES=", Key::COORDINATES},
    {"MATRIX=", Key::MATRIX},       {"RESULTS=", Key::RESULTS},       {"LAMBDAFILE=", Key::LAMBDAFILE},
    {"SIMCOUNT=", Key::SIMCOUNT},   {"RANSEED=", Key::RANSEED},       {"CLUSTERSIZE=", Key::CLUSTERSIZE},
    {"CARTESIAN=", Key::CARTESIAN}, {"RADIUS=", Key::RADIUS},         {"COMMENT=", Key::COMMENT},
    {"MODEL=", Key::MODEL},         {"RANTYPE=", Key::RANTYPE},       {"SCANMETHOD=", Key::SCANMETHOD},
    {"STATTYPE=", Key::STATTYPE},   {"RALPHA=", Key::RALPHA},         {"NODEFILE=", Key::NODEFILE},
    {"EDGEFILE=", Key::EDGEFILE},   {"THREADS=", Key::THREADS},       {"NEIGHBOURS=", Key::NEIGHBOURS},
    {"TAIL=", Key::TAIL},           {"GUMBEL=", Key::GUMBEL},         {"MAXPOPSHARE=", Key::MAXPOPSHARE},
    {"POWERFILE=", Key::POWERFILE}, {"POWERSETS=", Key::POWERSETS},
};

// Changes only ASCII letters, so the result does not depend on the locale.
char upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

// True when `line` starts with `key`, letter case ignored.
bool startswithkey(const std::string& line, const char* key) {
  // The length test comes first, so a line shorter than the key fails without reading past its
  // end.
  size_t i = 0;
  for (; key[i] != '\0'; ++i) {
    if (i >= line.size() || upper(line[i]) != upper(key[i])) return false;
  }
  return true;
}

// True when `value` equals `word` (upper case) with letter case ignored.
bool equalsword(const std::string& value, const char* word) {
  size_t i = 0;
  for (; word[i] != '\0'; ++i) {
    if (i >= value.size() || upper(value[i]) != word[i]) return false;
  }
  // The whole value must be used up: "LOW" matches, but "LOWER" or "LOW" with a trailing space
  // does not.
  return i == value.size();
}

// A value with the spaces and tabs around it removed.
std::string_view trimmed(const std::string& value) {
  size_t from = 0, to = value.size();
  while (from < to && (value[from] == ' ' || value[from] == '\t')) ++from;
  while (to > from && (value[to - 1] == ' ' || value[to - 1] == '\t')) --to;
  // The result is a view into the caller's string, so it must not be kept after that string
  // changes or dies.
  return std::string_view(value).substr(from, to - from);
}

// The population share of a MAXPOPSHARE line: a decimal number (white space
// around it allowed) above 0 and at most 0.5; anything else ends the run.
double popshare(const std::string& value) {
  double share = 0.0;
  // The conversion runs first, because the range test needs the parsed share. With 0.5 the line
  // passes, with 0 or 0.6 the run ends.
  if (!tokendecimal(trimmed(value), share) || !validpopshare(share))
    fail(exitcode::Setting, kPopShareMessage);
  return share;
}

// The number of data sets of a POWERSETS line: a whole number from 1 to
// kMaxPowerSets (white space around it allowed); anything else ends the run.
int32_t powersets(const std::string& value) {
  int32_t sets = 0;
  // Zero is refused here, which lets readparams and the echo take a stored 0 to mean that no count
  // was given.
  if (!tokenint(trimmed(value), sets) || sets < 1 || sets > kMaxPowerSets)
    fail(exitcode::Setting, kPowerSetsMessage);
  return sets;
}

}  // namespace

// An empty line still returns true with an empty string, so blank lines do not stop the reading
// loop.
bool readparamline(LineReader& reader, std::string& line) {
  if (!reader.readline(line)) return false;
  if (!line.empty() && line.back() == '\n') line.pop_back();
  return true;
}

// Finds the key that starts the line and stores the rest as its value. A key given twice keeps the
// later value, since each call overwrites the field.
void parseparamline(const std::string& line, RunSettings& settings) {
  // A NUL byte is never part of text: such a line is no KEY=value line.
  if (hasnul(line)) return;
  // Every key ends with its only "=", so no key is a prefix of another and at most one row can
  // match.
  for (const KeyEntry& entry : kKeys) {
    if (!startswithkey(line, entry.text)) continue;
    // The value is everything after the "=", spaces included; only the share and power-set helpers
    // trim it.
    const std::string value = line.substr(std::char_traits<char>::length(entry.text));
    // Points into value, so it is good only until this iteration ends.
    const char* v = value.c_str();
    switch (entry.key) {
      case Key::CASE:
        settings.CASE = value;
        break;
      case Key::POPULATION:
        settings.POPULATION = value;
        break;
      case Key::COORDINATES:
        settings.COORDINATES = value;
        break;
      case Key::MATRIX:
        settings.MATRIX = value;
        break;
      case Key::RESULTS:
        settings.RESULTS = value;
        // The second output name follows from the first: RESULTS=out gives out.clt.
        settings.cltfile = value + ".clt";
        break;
      case Key::LAMBDAFILE:
        settings.LAMBDAFILE = value;
        break;
      case Key::SIMCOUNT:
        settings.SIMCOUNT = paramint(v);
        // The limit itself is refused too, so 999999 is the largest count that passes.
        if (settings.SIMCOUNT >= kSimcountLimit) fail(exitcode::Setting, "SIMCOUNT is too large!");
        if (settings.SIMCOUNT < 0) fail(exitcode::Setting, "SIMCOUNT is negative!");
        break;
      case Key::RANSEED:
        settings.RANSEED = paramint(v);
        break;
      case Key::CLUSTERSIZE:
        settings.CLUSTERSIZE = paramint(v);
        if (settings.CLUSTERSIZE < 0) fail(exitcode::Setting, "CLUSTERSIZE is negative!");
        break;
      case Key::CARTESIAN:
        settings.CARTESIAN = paramint(v) != 0 ? 1 : 0;
        break;
      case Key::RADIUS:
        settings.RADIUS = paramfloat(v);
        break;
      case Key::COMMENT:
        settings.COMMENT = value;
        break;
      case Key::MODEL:
        // Any word other than BINOMIAL selects 0, without a message.
        settings.MODEL = equalsword(value, "BINOMIAL") ? 1 : 0;
        break;
      case Key::RANTYPE:
        // Here the named word gives 0 and everything else 1, the reverse of MODEL.
        settings.RANTYPE = equalsword(value, "MULTINOMIAL") ? 0 : 1;
        break;
      case Key::SCANMETHOD:
        settings.SCANMETHOD = equalsword(value, "FLEXIBLE") ? 0 : 1;
        break;
      case Key::STATTYPE:
        // Only the number 1 selects 1; a value of 2, for example, is stored as 0.
        settings.STATTYPE = paramint(v) == 1 ? 1 : 0;
        break;
      case Key::RALPHA:
        settings.RALPHA = static_cast<float>(paramfloat(v));
        break;
      case Key::NODEFILE:
        settings.NODEFILE = value;
        std::fprintf(stderr, "NODEFILE: %s\n", v);
        break;
      case Key::EDGEFILE:
        settings.EDGEFILE = value;
        std::fprintf(stderr, "EDGEFILE: %s\n", v);
        break;
      case Key::THREADS:
        settings.THREADS = paramint(v);
        break;
      case Key::NEIGHBOURS:
        settings.NEIGHBOURS = value;
        break;
      case Key::TAIL:
        // Unlike MODEL or SCANMETHOD, an unknown word has no fallback and ends the run.
        if (equalsword(value, "HIGH")) {
          settings.TAIL = 0;
        } else if (equalsword(value, "LOW")) {
          settings.TAIL = 1;
        } else if (equalsword(value, "BOTH")) {
          settings.TAIL = 2;
        } else {
          fail(exitcode::Setting, "TAIL is not HIGH, LOW or BOTH!");
        }
        break;
      case Key::GUMBEL:
        settings.GUMBEL = paramint(v) != 0 ? 1 : 0;
        break;
      case Key::MAXPOPSHARE:
        settings.MAXPOPSHARE = popshare(value);
        break;
      case Key::POWERFILE:
        settings.POWERFILE = value;
        break;
      case Key::POWERSETS:
        settings.POWERSETS = powersets(value);
        break;
    }
    return;  // the first matching key decides
  }
}

void readparams(std::string_view text, RunSettings& settings) {
  LineReader reader(text);
  std::string line;
  while (readparamline(reader, line)) parseparamline(line, settings);
  // A power run needs both its keys.
  if (settings.POWERSETS != 0 && !settings.POWERFILE) fail(exitcode::Setting, "POWERSETS needs POWERFILE!");
  // Testing after the last line lets the two keys come in either order.
  if (settings.POWERFILE && settings.POWERSETS == 0) fail(exitcode::Setting, "POWERFILE needs POWERSETS!");
}

void echosettings(const RunSettings& s) {
  // Model, window, statistic, tail and metric are worded from the Config, whereas file names and
  // numbers come straight from the settings.
  const Config c = makeconfig(s);
  const bool binomial = c.model == Model::Binomial;
  const bool restricted = c.statistic == Statistic::Restricted;
  const bool spherical = c.metric == Metric::Spherical;
  std::printf("<STATISTICAL MODEL>\n");
  std::printf(" %s.\n", binomial ? "Binomial" : "Poisson");
  std::printf("<SCANING METHOD>\n");
  std::printf(" %s spatial scan by length.\n", c.window == Window::Circular ? "circular" : "flexible");
  std::printf("<STATISTICS>\n");
  // The line stays open here, and exactly one branch below ends it. With RALPHA=0.2 and the high
  // tail it continues as " (Pr{X>x}+0.5*Pr{X=x}<0.200000)".
  std::printf(" %s.", restricted ? "Log likelihood with restriction" : "Original log likelihood ratio");
  if (restricted && c.tail == Tail::High)
    std::printf(" (%s<%f)\n", "Pr{X>x}+0.5*Pr{X=x}", static_cast<double>(s.RALPHA));
  else if (restricted && c.tail == Tail::Low)
    std::printf(" (%s<%f)\n", "Pr{X<x}+0.5*Pr{X=x}", static_cast<double>(s.RALPHA));
  else if (restricted)
    std::printf(" (%s<%f or %s<%f)\n", "Pr{X>x}+0.5*Pr{X=x}", static_cast<double>(s.RALPHA),
                "Pr{X<x}+0.5*Pr{X=x}", static_cast<double>(s.RALPHA));
  else
    std::printf("\n");
  // The high tail adds no line of its own.
  if (c.tail == Tail::Low) std::printf(" Scan for areas with low rates.\n");
  if (c.tail == Tail::Both) std::printf(" Scan for areas with high or low rates.\n");
  std::printf("<INPUT FILES>\n");
  std::printf(" Case file [%s].\n", shown(s.CASE));
  std::printf(" Coodinates file [%s].\n", shown(s.COORDINATES));
  // A neighbour file takes the place of the matrix file in the echo, even if both keys were given.
  if (s.NEIGHBOURS)
    std::printf(" Neighbour file [%s].\n", s.NEIGHBOURS->c_str());
  else
    std::printf(" Matrix file [%s].\n", shown(s.MATRIX));
  if (s.POWERFILE) std::printf(" Relative risk file [%s].\n", s.POWERFILE->c_str());
  std::printf("<OUTPUT FILE>\n");
  std::printf(" Results file [%s].\n", shown(s.RESULTS));
  std::printf("<SETTINGS>\n");
  std::printf(" Maximum area length = %d.\n", s.CLUSTERSIZE);
  // Zero stands for no share limit given, as popshare accepts only values above 0.
  if (s.MAXPOPSHARE != 0.0) std::printf(" Maximum population share = %lg.\n", s.MAXPOPSHARE);
  std::printf(" Number of simulation = %d.\n", s.SIMCOUNT);
  if (s.POWERSETS != 0) std::printf(" Number of power data sets = %d.\n", s.POWERSETS);
  std::printf(" Seed of random number = %d.\n", s.RANSEED);
  // Multinomial replicates are named whatever the model; otherwise the name follows the model.
  std::printf(" Random number = %s.\n", c.replicates == ReplicateKind::Multinomial
                                            ? "Multinomial"
                                            : (binomial ? "Binomial" : "Poisson"));
  std::printf(" Coordinates = %s.\n", spherical ? "Latitude/Longitude" : "Cartesian");
  // The radius is shown only for spherical coordinates.
  if (spherical) std::printf(" Radius of Earth = %lg km.\n", s.RADIUS);
  std::printf("\nInitializing...\n");
}

}  // namespace qv
