// A study held for one run after another.
#include "engine/session.h"

#include <new>

namespace qv {

Scan::Scan(const StudyInput& input) {
  try {
    readinput(input, study_);
  } catch (const std::bad_alloc&) {
    failmemory("ErrMemory -- input");
  }
  // The study's metric and radius are copied aside because config is public: a caller may change
  // it between runs, and run() puts these two back while fixedmetric_ is set.
  metric_ = input.metric;
  radius_ = input.radius;
  fixedmetric_ = true;
  config.metric = metric_;
  config.radius = radius_;
  used_ = config;
}

Scan::Scan(const RunSettings& settings, const TextSource& source) {
  try {
    if (source) {
      readareas(settings, study_, source);
    } else {
      readareas(settings, study_);
    }
  } catch (const std::bad_alloc&) {
    failmemory("ErrMemory -- input");
  }
  // fixedmetric_ stays false on this path, so later edits to config.metric and config.radius do
  // reach the next run.
  config = makeconfig(settings);
  used_ = config;
}

RunResult Scan::run(const RunObserver& observer, const std::atomic<bool>* stop) {
  Config given = config;
  if (fixedmetric_) {
    given.metric = metric_;
    given.radius = radius_;
  }
  tables_ = EvalTables{};  // nothing of the last run's evaluation carries over
  // used_ is set before runscan starts, so observer calls made during the scan read the validated
  // settings through runconfig().
  used_ = preparerun(given, study_, tables_, observer, load);
  return runscan(used_, study_, tables_, observer, stop);
}

}  // namespace qv
