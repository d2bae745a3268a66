/*
 * Prints the results report to a TextWriter section by section, keeping no state between calls
 * except the static buffer of calendartext. The caller supplies the order: the opening, then a
 * cluster block or a no-cluster line for a pass, with the secondary heading before the later
 * passes, and the closing last. writeclosing does that ending in one go, while a power run calls
 * writecritical, writepower and writesettings in turn. Small helpers turn the configuration into
 * wording, so the opening and the settings name the model and the statistic alike.
 */
#include "report/results.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

namespace qv {

namespace {

// The shorter rule frames the title; the longer one separates the sections after it.
const char* const kRule55 = "-------------------------------------------------------\n";
const char* const kRule56 = "--------------------------------------------------------\n";

const char* modelname(const Config& c) { return c.model == Model::Binomial ? "Binomial" : "Poisson"; }

bool restricted(const Config& c) { return c.statistic == Statistic::Restricted; }

const char* statisticname(const Config& c) {
  return restricted(c) ? "Log likelihood ratio with restriction" : "Original log likelihood ratio";
}

bool spherical(const Config& c) { return c.metric == Metric::Spherical; }

// The restriction's condition on a joining area, for the rates scanned.
// On its own line (the opening) or after the statistic's name (the settings).
void printrestriction(TextWriter& out, const Config& c, bool ownline, double ralpha) {
  // The two-sided text is the longest: with ralpha 0.2 each half takes 20 characters plus
  // "0.200000", and " or " joins them, 60 in all. snprintf would cut a longer text at the buffer's
  // end.
  char condition[160];
  if (c.tail == Tail::High) {
    std::snprintf(condition, sizeof condition, "Pr{X>x}+0.5*Pr{X=x}<%f", ralpha);
  } else if (c.tail == Tail::Low) {
    std::snprintf(condition, sizeof condition, "Pr{X<x}+0.5*Pr{X=x}<%f", ralpha);
  } else {
    // Both tails are held against the same ralpha; it is not halved between them.
    std::snprintf(condition, sizeof condition, "Pr{X>x}+0.5*Pr{X=x}<%f or Pr{X<x}+0.5*Pr{X=x}<%f", ralpha,
                  ralpha);
  }
  // The caller has left its line open after the statistic's name and a full stop, so the own-line
  // form must begin with a newline. Both forms end with a blank line.
  if (ownline) {
    out.print("\n (%s)\n\n", condition);
  } else {
    out.print(" (%s)\n\n", condition);
  }
}

// The rates scanned, for "scanning for clusters with ... rates".
const char* ratesname(const Config& c) {
  return c.tail == Tail::High ? "high" : (c.tail == Tail::Low ? "low" : "high or low");
}

// Totals of the binomial model are printed truncated toward zero; 64 bits keep
// populations beyond the 32-bit range correct.
long long truncated(double value) { return static_cast<long long>(value); }

}  // namespace

// The result points into one static buffer, so the next call overwrites it: print or copy the text
// before calling again, and do not call from two threads at once. The text carries its own
// newline, which is why callers add none.
const char* calendartext(std::time_t t) {
  static char text[64];
  std::tm local{};
  if (localtime_r(&t, &local) == nullptr || asctime_r(&local, text) == nullptr) {
    // The fallback has the same 24 characters and newline as a real time, so the layout holds when
    // the conversion fails.
    std::strcpy(text, "??? ??? ?? ??:??:?? ????\n");
  }
  return text;
}

// Ends with the heading of the most likely cluster, so the first pass's block or no-cluster line
// must be the next thing written.
void writeopening(TextWriter& out, const RunSettings& s, const Config& c, const Study& study,
                  std::time_t starttime) {
  out.print("%s", kRule55);
  out.print("        Quorvane ver3.1.2 -- purely spatial      \n");
  out.print("%s", kRule55);
  out.print("\n");
  if (!s.COMMENT.empty()) out.print("Comment: %s\n\n", s.COMMENT.c_str());
  if (c.window == Window::Circular) {
    out.print("Scanning method: Circular spatial scan.\n\n");
  } else {
    out.print("Scanning method: Flexible spatial scan.\n\n");
  }
  out.print("<STATISTICS>\n");
  out.print(" %s.", statisticname(c));
  if (restricted(c)) {
    printrestriction(out, c, true, static_cast<double>(s.RALPHA));
  } else {
    out.print("\n\n");
  }
  out.print("Program run on: %s", calendartext(starttime));
  out.print("\n");
  out.print("Purely Spatial analysis\n");
  out.print("scanning for clusters with\n");
  out.print("%s rates using the %s model.\n", ratesname(c), modelname(c));
  out.print("\n");
  out.print("%s", kRule56);
  out.print("\n");
  out.print("SUMMARY OF DATA\n");
  out.print("\n");
  out.print("Limit length of cluster: %d\n", c.clustersize);
  // A share of exactly 0 leaves the line out.
  if (c.maxpopshare != 0.0) out.print("Limit population share : %lg\n", c.maxpopshare);
  // Excluded areas still count in study.N and have to be subtracted: 100 areas with 3 excluded
  // print 97.
  out.print("Number of census areas.: %d\n", study.N - study.nexcluded);
  if (study.nexcluded != 0) {
    out.print("  (Number of excluded area: %d : ", study.nexcluded);
    for (int32_t i = 0; i < study.N; ++i) {
      if (study.areastate[i] == AreaState::Excluded) out.print("%s ", study.area[i].name.c_str());
    }
    out.print("\n");
  }
  // Index 0 is the observed data; the higher indices belong to the replicates.
  out.print("Total cases ...........: %d\n", study.casetotals[0]);
  // The baseline total is a population under the binomial model alone, so the Poisson report does
  // not print it under this label.
  if (c.model == Model::Binomial)
    out.print("Total population ......: %lld\n", truncated(study.baselinetotal));
  if (c.model == Model::Poisson && study.expectedadjusted) {
    out.print(" (expected number is adjusted by Total cases as *Total expects* = *Total cases*)\n");
  }
  out.print("\n");
  out.print("%s", kRule56);
  out.print("\n");
  out.print("MOST LIKELY CLUSTER\n");
  out.print("\n");
}

void writesecondaryheading(TextWriter& out) {
  out.print("%s", kRule56);
  out.print("\n");
  out.print("SECONDARY CLUSTERS\n");
  out.print("\n");
}

void writenocluster(TextWriter& out, int pass) {
  // Pass 0 looks for the most likely cluster; a later pass can run out of secondary clusters.
  if (pass == 0) {
    out.print("*** There is no cluster ***\n\n");
  } else {
    out.print("*** There are no more secondary clusters ***\n\n");
  }
}

void writeclusterblock(TextWriter& out, const Config& c, const Study& study, const ClusterResult& cluster) {
  out.print("%d.Census areas included .: ", cluster.number);
  for (size_t t = 0; t < cluster.areas.size(); ++t) {
    // The separator goes before each name but the first, so three areas print as "A, B, C" with
    // nothing trailing.
    out.print(t == 0 ? "%s" : ", %s", study.area[cluster.areas[t]].name.c_str());
  }
  out.print("\n");
  const double distance = cluster.maxdistance;
  // The farthest pair holds positions in the study, not places in the cluster's own list.
  const char* from = study.area[cluster.farthest[0]].name.c_str();
  const char* to = study.area[cluster.farthest[1]].name.c_str();
  if (spherical(c)) {
    out.print("  Maximum distance.......: %lg km (areas: %s to %s)\n", distance, from, to);
  } else {
    // Four spaces stand in for " km ", which gives planar distances no unit and keeps the bracket
    // where it would be.
    out.print("  Maximum distance.......: %lg    (areas: %s to %s)\n", distance, from, to);
  }
  out.print("  Number of cases .......: %d\n", cluster.cases);
  if (c.model == Model::Poisson) {
    out.print("  (Expected number of cases: %lg)\n", cluster.expected);
    // The cluster's ratio of cases to expected is divided by the same ratio for the whole study.
    // With 30 cases against 10 expected, and totals of 200 against 400, that is 3 / 0.5 = 6. When
    // the expected total equals the case total, the divisor is 1.
    double risk = (static_cast<double>(cluster.cases) / cluster.expected) /
                  (static_cast<double>(study.casetotals[0]) / study.baselinetotal);
    out.print("  Overall relative risk .: %lg\n", risk);
  } else {
    // Under the binomial model the expected field carries the cluster's population.
    out.print("  Population ............: %lld\n", truncated(cluster.expected));
  }
  out.print("  Statistic value .......: %lg\n", cluster.statistic);
  // The observed value is ranked together with the replicates, hence the added one: 999 replicates
  // give a rank out of 1000.
  out.print("  Monte Carlo rank ......: %d/%d\n", cluster.rank, c.simcount + 1);
  out.print("  P-value ...............: %lg\n", cluster.pvalue);
  if (c.gumbel) {
    // NaN marks a Gumbel p-value that is not available; the line stays, so a reader can tell this
    // from a run without the option.
    if (std::isnan(cluster.pgumbel)) {
      out.print("  Gumbel P-value ........: n/a\n");
    } else {
      out.print("  Gumbel P-value ........: %lg\n", cluster.pgumbel);
    }
  }
  // The stop line belongs to this block because no further pass will report it; its leading
  // newline sets it apart from the figures.
  if (cluster.last) out.print("\n*** There are no more secondary clusters ***\n");
  out.print("\n");
}

// For runs without a power section; with one, the two halves are called separately.
std::time_t writeclosing(TextWriter& out, const RunSettings& s, const Config& c, double critical01,
                         double critical05, std::time_t starttime) {
  writecritical(out, critical01, critical05);
  return writesettings(out, s, c, starttime);
}

void writecritical(TextWriter& out, double critical01, double critical05) {
  out.print("%s", kRule56);
  out.print("The statistic value required for an observed\ncluster to be significant at level\n");
  out.print("... 0.01: %lg\n", critical01);
  out.print("... 0.05: %lg\n", critical05);
  out.print("\n");
}

void writepower(TextWriter& out, const RunSettings& s, const PowerResult& p) {
  // Labels padded with dots to the longest, "Mean positive predictive value".
  auto label = [&out](const char* text) {
    constexpr size_t kWidth = 30;
    std::string padded = text;
    // One space comes first, then dots up to the width: "Relative risk file" has 18 characters and
    // gets a space and 11 dots. The longest label already has 30 and gets neither.
    if (padded.size() < kWidth) padded += ' ';
    while (padded.size() < kWidth) padded += '.';
    out.print("%s: ", padded.c_str());
  };
  auto estimate = [&](const char* text, double value, double se) {
    label(text);
    // The standard error is dropped along with a missing estimate.
    if (std::isnan(value)) {
      out.print("n/a\n");
    } else {
      out.print("%lg (standard error %lg)\n", value, se);
    }
  };
  out.print("%s", kRule56);
  out.print("\n");
  out.print("POWER EVALUATION\n");
  out.print("\n");
  label("Relative risk file");
  out.print("%s\n", shown(s.POWERFILE));
  label("Alternative data sets");
  out.print("%d\n", p.sets);
  estimate("Power at level 0.01", p.power01, p.power01se);
  estimate("Power at level 0.05", p.power05, p.power05se);
  estimate("Mean sensitivity", p.sensitivity, p.sensitivityse);
  estimate("Mean positive predictive value", p.ppv, p.ppvse);
  out.print("\n");
}

std::time_t writesettings(TextWriter& out, const RunSettings& s, const Config& c, std::time_t starttime) {
  out.print("%s", kRule56);
  out.print("\n");
  out.print("PARAMETER SETTINGS\n");
  out.print("\n");
  out.print("Input Files\n");
  out.print("-----------\n");
  out.print("  Case File:        %s\n", shown(s.CASE));
  out.print("  Coordinates File: %s\n", shown(s.COORDINATES));
  // A neighbour file takes the place of the matrix file, so one of the two lines is printed, not
  // both.
  if (s.NEIGHBOURS)
    out.print("  Neighbour File:   %s\n", s.NEIGHBOURS->c_str());
  else
    out.print("  Matrix File:      %s\n", shown(s.MATRIX));
  out.print("\n");
  out.print("Analysis\n");
  out.print("--------\n");
  out.print("  Type of Analysis     : Purely Spatial\n");
  out.print("  Probability Model    : %s\n", modelname(c));
  out.print("  <STATISTICS>\n");
  out.print("   %s.", statisticname(c));
  if (restricted(c)) {
    printrestriction(out, c, false, static_cast<double>(s.RALPHA));
  } else {
    out.print("\n\n");
  }
  out.print("  Scan for Area with   : %s\n",
            c.tail == Tail::High ? "High Rates" : (c.tail == Tail::Low ? "Low Rates" : "High or Low Rates"));
  out.print("  Coordinates          : %s\n", spherical(c) ? "Latitude/Longitude" : "Cartesian");
  // Planar distances do not use the radius, so it is left out for them.
  if (spherical(c)) out.print("  Radius of Earth      : %lg km\n", s.RADIUS);
  out.print("\n");
  out.print("  Number of Replications : %d\n", s.SIMCOUNT);
  // Replicates that are not multinomial are drawn from the probability model itself and take its
  // name.
  out.print("  Type of Random number  : %s\n",
            c.replicates == ReplicateKind::Multinomial ? "Multinomial" : modelname(c));
  out.print("  Seed of Random number  : %d\n", s.RANSEED);
  out.print("\n");
  out.print("Scanning Method\n");
  out.print("---------------\n");
  out.print("  Scanning Method :  %s scan\n", c.window == Window::Circular ? "Circular" : "Flexible");
  out.print("  Maximum Spatial Cluster Size : %d areas\n", c.clustersize);
  out.print("\n");
  out.print("Output\n");
  out.print("------\n");
  out.print("  Results File : %s\n", shown(s.RESULTS));
  out.print("  Criteria for Reporting Secondary Clusters : No Geographical Overlap\n");
  out.print("\n");
  out.print("%s", kRule56);
  out.print("\n");
  // The clock is read once, after the settings are printed, so the completion line, the running
  // time and the returned value agree. The difference is in whole seconds.
  std::time_t endtime = std::time(nullptr);
  out.print("Program completed  : %s", calendartext(endtime));
  out.print("Total Running Time : %d seconds\n", static_cast<int>(endtime - starttime));
  return endtime;
}

}  // namespace qv
