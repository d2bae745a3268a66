// A study held for one run after another: the engine as a library for a
// caller that has its data as arrays (or has read the files once) and scans
// it with one set of settings, then perhaps with others.
//
//   StudyInput input;                    // names, counts, coordinates, neighbours
//   Scan scan(input);                    // checks the input (RunError of kind Input)
//   scan.config.simcount = 999;          // the settings of the next run
//   RunResult first = scan.run(observer, &stop);
//   scan.config.clustersize = 10;
//   RunResult second = scan.run();       // the study as given, not as the last run left it
//
// Each run starts from the study as given: the areas that a run reports are
// marked for that run only, and the replicates are drawn anew from the seed,
// so the same settings give the same result every time. The coordinates'
// metric and radius are the study's (StudyInput), whatever config says.
// Every failure is a RunError (qv::Error) and nothing else escapes a run.
#pragma once

#include <atomic>

#include "core/config.h"
#include "core/error.h"
#include "engine/engine.h"
#include "engine/evaluate.h"
#include "study/input.h"
#include "study/study.h"

namespace qv {

struct Scan {
  // The settings of the next run; `simd` and `hardwarethreads` are the options
  // of the session (no setting changes them between runs unless the caller does).
  Config config;
  // How the runs treat the replicates (LoadOptions::deferreplicates: drawn
  // during pass 0 by one of several scan threads).
  LoadOptions load;

  // The study of `input`, checked (readinput).
  explicit Scan(const StudyInput& input);
  // The study of the settings' files (readareas), with the settings'
  // configuration; `source`, when set, gives the files' texts.
  explicit Scan(const RunSettings& settings, const TextSource& source = {});

  // Runs every pass with `config` (validated first: the caller's config stays
  // as it is). The observer's onexcluded and onreplicates come from the
  // preparation of the run, the rest from runscan.
  RunResult run(const RunObserver& observer = {}, const std::atomic<bool>* stop = nullptr);

  // The study: its area table and adjacency, and, after a run, that run's
  // tables and marks.
  const Study& study() const { return study_; }
  // The configuration of the run in progress, or of the last run: config as
  // validated, with the study's metric and radius. A report written by an
  // observer of the run reads it.
  const Config& runconfig() const { return used_; }

 private:
  Study study_;
  EvalTables tables_;
  Config used_;
  Metric metric_ = Metric::Spherical;
  double radius_ = 6370.0;
  bool fixedmetric_ = false;  // the metric and radius are the study's (arrays), not config's
};

}  // namespace qv
