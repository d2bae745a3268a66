// The record of a run: run.json (through GDAL's JSON writer), summary.txt and
// the rows of the HTML report's "Run" table, all from the same figures.
#include "scan_record.h"

#include <cpl_json.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <filesystem>

#include "mapdraw.h"

namespace qvtools {

namespace {

// Formats one double, so `format` must hold exactly one floating-point conversion. The default
// keeps up to ten significant digits and drops trailing zeros: 0.05 gives "0.05", not
// "0.0500000000".
std::string fmt(double v, const char* format = "%.10g") {
  char b[64];
  std::snprintf(b, sizeof b, format, v);
  return b;
}

std::string modelname(const ScanOptions& o) { return o.binomial() ? "binomial" : "Poisson"; }

// Any value of o.window other than "circular" is described as flexible, so a new window type needs
// its own branch here; runjson writes the raw value instead.
std::string windowtext(const ScanOptions& o) {
  return o.window == "circular" ? "circular (each area and its nearest areas)"
                                : "flexible (connected sets of neighbouring areas)";
}

std::string restrictiontext(const ScanOptions& o) {
  return o.restricted ? "areas with a mid-p value below " + fmt(o.alpha, "%g") : "none";
}

// A neighbours file takes precedence over o.contiguity, and any contiguity other than "rook" reads
// as queen. The --snap and --link-islands notes are appended to either form, since both can add
// neighbours on top of that base.
std::string neighbourstext(const ScanOptions& o) {
  std::string s = !o.neighboursfile.empty() ? "from " + o.neighboursfile
                  : o.contiguity == "rook"  ? "rook contiguity (a shared edge)"
                                            : "queen contiguity (a shared boundary point)";
  if (o.snap > 0) s += "; areas within " + fmt(o.snap, "%g") + " m (or layer units) joined (--snap)";
  if (o.linkislands) s += "; areas without a neighbour linked to their nearest area (--link-islands)";
  return s;
}

// The flags are read in order: d.assumeddegrees counts only for unprojected data and d.metres only
// for planar data. runtable and runjson both take their wording from here, so the two records
// agree.
std::string coordinatestext(const ScanData& d) {
  if (!d.planar)
    return d.assumeddegrees ? "latitude/longitude (the layer has no reference system: read as degrees)"
                            : "latitude/longitude";
  return d.metres ? "planar, km on an equal-area plane" : "planar, in the layer's own units";
}

std::string threadstext(const ScanOptions& o) { return o.threads > 0 ? std::to_string(o.threads) : "all"; }

// Uses the error_code overload, so a path that cannot be made absolute is recorded as it was given
// instead of throwing. A relative path is resolved against the working directory at the time of
// the call, and the file need not exist.
std::string absolute(const std::string& path) {
  std::error_code ec;
  const auto p = std::filesystem::absolute(path, ec);
  return ec ? path : p.string();
}

// Joins the words of the command with spaces, quoted so that a POSIX shell splits the line back
// into the same words. For example, the words a, "b c" and an empty one give: a 'b c' ''.
std::string commandtext(const ScanOptions& o) {
  std::string s;
  for (const std::string& w : o.command) {
    // Only words made wholly of these characters go unquoted, as a shell takes them literally;
    // adding a character such as $, * or a space to the list would change what the pasted command
    // means. An empty word must be quoted, or it would vanish from the line.
    const bool plain = !w.empty() && w.find_first_not_of(
                                         "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                         "0123456789-_./=:,+@%") == std::string::npos;
    std::string q = plain ? w : "'";
    if (!plain) {
      // Nothing can be escaped inside single quotes, so a quote in the word closes the string,
      // adds an escaped quote and opens it again: it's becomes 'it'\''s'.
      for (char c : w) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
      q += "'";
    }
    s += (s.empty() ? "" : " ") + q;
  }
  return s;
}

struct Counts {
  int areas = 0, scanned = 0;
};

// The areas scanned are all areas less the entries in changes.excluded, so that list must name
// each excluded area once: 50 areas with 2 entries give 48.
Counts counts(const ScanData& d) {
  Counts c;
  c.areas = static_cast<int>(d.areas.size());
  c.scanned = c.areas - static_cast<int>(d.changes.excluded.size());
  return c;
}

}  // namespace

const char* toolversion() { return QORVEX_VERSION; }

std::string utcnow() {
  const std::time_t t = std::time(nullptr);
  std::tm tm{};
  // gmtime_r fills the local `tm` rather than a shared static buffer, so concurrent calls do not
  // overwrite each other. The Z in the format below is literal and is true only because the time
  // is broken down in UTC.
  gmtime_r(&t, &tm);
  char b[32];
  std::strftime(b, sizeof b, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return b;
}

// Members are indices into d.areas. Members A, B and C with 4, 9 and 9 cases give "B +2"; a single
// member gives its bare name, and a cluster without members an empty string.
std::string clustername(const ScanData& d, const ClusterRow& c) {
  if (c.members.empty()) return "";
  int best = c.members[0];
  for (int m : c.members)
    if (d.areas[m].cases > d.areas[best].cases) best = m;
  const ScanArea& a = d.areas[best];
  std::string name = a.label.empty() ? a.id : a.label;
  if (c.members.size() > 1) name += " +" + std::to_string(c.members.size() - 1);
  return name;
}

// Linked and excluded areas get a line each, while snapped pairs and unjoined table rows are
// gathered into one line per kind. runtable shows "none" when nothing is returned. Areas without
// neighbours (changes.islands) are not reported here, only in run.json.
std::vector<std::string> datachanges(const ScanOptions& o, const ScanData& d) {
  const DataChanges& ch = d.changes;
  std::vector<std::string> out;
  if (ch.roundedrows > 0)
    out.push_back("--round: " + std::to_string(ch.roundedrows) + " case count" +
                  (ch.roundedrows == 1 ? "" : "s") + " rounded; the total changes from " +
                  fmt(ch.roundedfrom, "%.15g") + " to " + std::to_string(ch.roundedto));
  for (const auto& l : ch.linked)
    out.push_back("--link-islands: " + l.from + " linked to " + l.to + ", " + fmt(l.distance, "%.6g") +
                  (d.metres ? " km" : " units") + " away");
  if (!ch.snapped.empty()) {
    std::string s = "--snap: " + std::to_string(ch.snapped.size()) + " neighbour pair" +
                    (ch.snapped.size() == 1 ? "" : "s") + " added:";
    for (const auto& [a, b] : ch.snapped) s += " " + a + "-" + b;
    out.push_back(s);
  }
  for (const auto& [id, why] : ch.excluded) out.push_back("left out of the scan: " + id + " (" + why + ")");
  // This line depends on the model and the field, not on the factor, so it also appears when the
  // factor is 1. runjson tests the same condition for "expected_scaled"; keep the two in step.
  if (!o.expfield.empty() && !o.binomial())
    out.push_back("expected counts scaled by " + fmt(ch.expectedfactor, "%.6g") + ": supplied total " +
                  fmt(ch.suppliedexpected, "%.10g") + ", scaled to the " + std::to_string(d.totalcases) +
                  " cases");
  if (!ch.unjoined.empty()) {
    std::string s = "table rows that join no area, left out: " + std::to_string(ch.unjoined.size()) + " (";
    for (std::size_t k = 0; k < ch.unjoined.size(); ++k) s += (k ? ", " : "") + ch.unjoined[k];
    out.push_back(s + ")");
  }
  return out;
}

// The rows are in display order and a key may repeat ("data change" has one row per change), so
// they must stay a list and not become a map. runsummary prints the same rows and skips "program"
// and "date" by name, so renaming either key means changing it there too.
std::vector<std::pair<std::string, std::string>> runtable(const ScanOptions& o, const ScanData& d,
                                                          const std::string& date) {
  const Counts n = counts(d);
  std::vector<std::pair<std::string, std::string>> t;
  t.emplace_back("program", o.program + " " + toolversion());
  t.emplace_back("date", date);
  t.emplace_back("data source",
                 o.source.empty() ? absolute(o.layerpath) + " (layer " + d.layername + ")" : o.source);
  if (!o.tablepath.empty())
    t.emplace_back("table of counts", absolute(o.tablepath) + " (joined by " +
                                          (o.tableid.empty() ? o.idfield : o.tableid) + ")");
  // A population field hides the expected-count field in this row; run.json records both
  // separately.
  std::string fields = "id " + o.idfield + ", cases " + o.casesfield + ", " +
                       (o.popfield.empty() ? "expected " + o.expfield : "population " + o.popfield);
  if (!o.labelfield.empty()) fields += ", label " + o.labelfield;
  t.emplace_back("fields", fields);
  t.emplace_back("areas", std::to_string(n.areas) + " (" + std::to_string(n.scanned) + " in the scan), " +
                              std::to_string(d.totalcases) + " cases");
  t.emplace_back("model", modelname(o));
  t.emplace_back("windows", windowtext(o));
  std::string limit = "at most " + std::to_string(o.maxareas) + " areas";
  // The share is a fraction and is shown as a percentage: 0.25 gives "and 25% of the population".
  // Zero or less means no such limit, and runjson then writes null.
  if (o.maxpopshare > 0) {
    char percent[32];
    std::snprintf(percent, sizeof percent, "%g", 100 * o.maxpopshare);
    limit +=
        std::string(" and ") + percent + "% of the " + (o.popfield.empty() ? "expected count" : "population");
  }
  t.emplace_back("size limit", limit);
  t.emplace_back("restriction", restrictiontext(o));
  t.emplace_back("rates", o.tail == "high" ? "high" : (o.tail == "low" ? "low" : "high or low"));
  t.emplace_back("replicates", std::to_string(o.replicates));
  t.emplace_back("seed", std::to_string(o.seed));
  if (!o.powerfield.empty())
    t.emplace_back("power",
                   std::to_string(o.powersets) + " data sets under the relative risks of " + o.powerfield);
  t.emplace_back("threads", threadstext(o));
  t.emplace_back("neighbours", neighbourstext(o));
  t.emplace_back("coordinates", coordinatestext(d));
  const auto changes = datachanges(o, d);
  if (changes.empty()) t.emplace_back("data changes", "none");
  for (const std::string& c : changes) t.emplace_back("data change", c);
  if (!o.command.empty()) t.emplace_back("command", commandtext(o));
  return t;
}

// Fills each nested object and adds it to its parent, then turns the whole tree into text. Most
// settings that do not apply are written as null rather than left out, so a reader can count on
// the key being there.
std::string runjson(const ScanOptions& o, const ScanData& d, const Results& r, const std::string& date) {
  CPLJSONDocument doc;
  CPLJSONObject root = doc.GetRoot();
  root.Add("program", o.program);
  root.Add("version", toolversion());
  root.Add("date", date);
  CPLJSONArray command;
  for (const std::string& w : o.command) command.Add(w);
  root.Add("command", command);

  CPLJSONObject layer;
  if (o.source.empty())
    layer.Add("path", absolute(o.layerpath));
  else
    layer.Add("source", o.source);
  layer.Add("layer", d.layername);
  layer.Add("areas", static_cast<int>(d.areas.size()));
  root.Add("layer", layer);
  if (o.tablepath.empty()) {
    root.AddNull("table");
  } else {
    CPLJSONObject table;
    table.Add("path", absolute(o.tablepath));
    table.Add("id_field", o.tableid.empty() ? o.idfield : o.tableid);
    root.Add("table", table);
  }
  CPLJSONObject fields;
  fields.Add("id", o.idfield);
  fields.Add("cases", o.casesfield);
  if (o.popfield.empty())
    fields.AddNull("population");
  else
    fields.Add("population", o.popfield);
  if (o.expfield.empty())
    fields.AddNull("expected");
  else
    fields.Add("expected", o.expfield);
  if (o.labelfield.empty())
    fields.AddNull("label");
  else
    fields.Add("label", o.labelfield);
  root.Add("fields", fields);
  root.Add("encoding", o.encoding.empty() ? std::string("UTF-8") : o.encoding);

  CPLJSONObject s;
  s.Add("model", o.binomial() ? "binomial" : "poisson");
  s.Add("window", o.window);
  s.Add("max_areas", o.maxareas);
  s.Add("tail", o.tail);
  if (o.maxpopshare > 0)
    s.Add("max_population", o.maxpopshare);
  else
    s.AddNull("max_population");
  s.Add("restricted", o.restricted);
  if (o.restricted)
    s.Add("restriction_alpha", o.alpha);
  else
    s.AddNull("restriction_alpha");
  s.Add("replicates", o.replicates);
  s.Add("seed", o.seed);
  if (o.powerfield.empty()) {
    s.AddNull("power");
  } else {
    CPLJSONObject power;
    power.Add("field", o.powerfield);
    power.Add("sets", o.powersets);
    s.Add("power", power);
  }
  // The type varies: a number when a thread count was set, otherwise the string "all", so readers
  // must accept both.
  if (o.threads > 0)
    s.Add("threads", o.threads);
  else
    s.Add("threads", "all");
  if (o.neighboursfile.empty()) {
    s.Add("contiguity", o.contiguity);
    s.AddNull("neighbours_file");
  } else {
    s.AddNull("contiguity");
    s.Add("neighbours_file", absolute(o.neighboursfile));
  }
  s.Add("snap", o.snap);
  s.Add("link_islands", o.linkislands);
  s.Add("round", o.round);
  s.Add("planar", d.planar);
  s.Add("coordinates", coordinatestext(d));
  root.Add("settings", s);

  const DataChanges& ch = d.changes;
  CPLJSONObject c;
  if (ch.roundedrows > 0) {
    CPLJSONObject rounded;
    // The casts select the 64-bit integer overload of Add, so the counts are written as integers.
    rounded.Add("rows", static_cast<GInt64>(ch.roundedrows));
    rounded.Add("total_before", ch.roundedfrom);
    rounded.Add("total_after", static_cast<GInt64>(ch.roundedto));
    c.Add("rounded", rounded);
  } else {
    c.AddNull("rounded");
  }
  CPLJSONArray linked;
  for (const auto& l : ch.linked) {
    CPLJSONObject e;
    e.Add("area", l.from);
    e.Add("to", l.to);
    // The key carries the unit: "distance_km" when d.metres is set, otherwise "distance" in the
    // layer's own units, matching the " km" and " units" of datachanges.
    e.Add(d.metres ? "distance_km" : "distance", l.distance);
    linked.Add(e);
  }
  c.Add("linked_pairs", linked);
  CPLJSONArray snapped;
  for (const auto& [a, b] : ch.snapped) {
    CPLJSONArray pair;
    pair.Add(a);
    pair.Add(b);
    snapped.Add(pair);
  }
  c.Add("snapped_pairs", snapped);
  CPLJSONArray excluded;
  for (const auto& [id, why] : ch.excluded) {
    CPLJSONObject e;
    e.Add("id", id);
    e.Add("reason", why);
    excluded.Add(e);
  }
  c.Add("excluded", excluded);
  if (!o.expfield.empty() && !o.binomial()) {
    CPLJSONObject scaled;
    scaled.Add("supplied_total", ch.suppliedexpected);
    scaled.Add("scaled_total", static_cast<GInt64>(d.totalcases));
    scaled.Add("factor", ch.expectedfactor);
    c.Add("expected_scaled", scaled);
  } else {
    c.AddNull("expected_scaled");
  }
  CPLJSONArray unjoined;
  for (const std::string& id : ch.unjoined) unjoined.Add(id);
  c.Add("table_rows_dropped", unjoined);
  CPLJSONArray islands;
  for (const std::string& id : ch.islands) islands.Add(id);
  c.Add("without_neighbours", islands);
  root.Add("data_changes", c);

  CPLJSONObject res;
  res.Add("areas", static_cast<int>(d.areas.size()));
  res.Add("areas_scanned", counts(d).scanned);
  res.Add("cases", static_cast<GInt64>(d.totalcases));
  // Counts the clusters with p at or below 0.05, the limit itself included. The threshold is
  // fixed, as the key name "clusters_p_le_0_05" says, and does not follow o.alpha.
  int sig = 0;
  for (const ClusterRow& k : r.clusters) sig += k.p <= 0.05;
  res.Add("clusters", static_cast<int>(r.clusters.size()));
  res.Add("clusters_p_le_0_05", sig);
  root.Add("results", res);
  // GDAL's writer escapes every slash ("\/"), which JSON allows but does not
  // need; paths read better without. (Left to right, a backslash followed by
  // a slash is always the escape: an escaped backslash is a pair before it.)
  std::string text = root.Format(CPLJSONObject::PrettyFormat::Pretty);
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 1 < text.size()) {
      if (text[i + 1] != '/') out += text[i];
      // Copies the second character of the escape and steps past it, so the second backslash of an
      // escaped pair is never taken for the start of a new escape. Thus a\/b becomes a/b, while
      // \\\/ becomes \\/.
      out += text[++i];
    } else {
      out += text[i];
    }
  }
  return out + "\n";
}

std::string runsummary(const ScanOptions& o, const ScanData& d, const Results& r, const std::string& date) {
  std::string s = o.program + " " + toolversion() + ", run " + date + "\n\n";
  for (const auto& [key, value] : runtable(o, d, date)) {
    // Both are already in the title line above.
    if (key == "program" || key == "date") continue;
    std::string k = key + ":";
    // Pads the key so that the values line up in column 18: "seed:" grows from 5 to 17 characters.
    // A key too long for that still gets one space before its value.
    k.resize(std::max<std::size_t>(k.size() + 1, 17), ' ');
    s += k + value + "\n";
  }
  // Names what c.value holds in the cluster lines: the population under the binomial model, the
  // expected cases under the Poisson model.
  const std::string v = o.binomial() ? "population" : "expected";
  s += "\nClusters (O/E: observed / expected cases; RR: relative risk, the rate inside the cluster\n"
       "over the rate outside it):\n";
  if (r.clusters.empty()) s += "  none\n";
  for (const ClusterRow& c : r.clusters) {
    char line[512];
    // The c_str() pointers come from temporaries that live until the end of this statement, so
    // they must not be stored beforehand without keeping the strings. A Gumbel p-value that is NaN
    // is shown as "n/a".
    std::snprintf(line, sizeof line,
                  "  %d. %s: p = %s (Gumbel %s), %zu area%s, %lld cases, %s %s, O/E %s, RR %s\n", c.number,
                  clustername(d, c).c_str(), pvaluetext(c.p).c_str(),
                  std::isnan(c.pgumbel) ? "n/a" : pvaluetext(c.pgumbel).c_str(), c.members.size(),
                  c.members.size() == 1 ? "" : "s", c.cases, fmt(c.value, "%.2f").c_str(), v.c_str(),
                  ratiotext(c.oe).c_str(), ratiotext(c.rr).c_str());
    s += line;
  }
  return s;
}

}  // namespace qvtools
