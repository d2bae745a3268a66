// The load step as one entry point, and the chaining of observers.
#include "engine/engine.h"

#include <utility>

#include "random/replicates.h"

namespace qv {

namespace {

// Calls a then b, each when set.
template <class... Args>
std::function<void(Args...)> both(std::function<void(Args...)> a, std::function<void(Args...)> b) {
  if (!a) return b;
  if (!b) return a;
  return [a = std::move(a), b = std::move(b)](Args... args) {
    a(args...);
    b(args...);
  };
}

Config loadrest(RunSettings& settings, Study& study, EvalTables& tables, const RunObserver& observer,
                const LoadOptions& options) {
  const Config config = makeconfig(settings);
  if (observer.onreplicates) observer.onreplicates(false);
  if (options.deferreplicates && totalsknown(config) && config.simcount > 0) {
    study.drawpending = true;
  } else {
    makereplicates(config, study);
  }
  if (observer.onreplicates) observer.onreplicates(true);
  prepareeval(config, study, tables);
  return config;
}

}  // namespace

RunObserver chain(RunObserver first, RunObserver second) {
  RunObserver o;
  o.onexcluded = both(std::move(first.onexcluded), std::move(second.onexcluded));
  o.onreplicates = both(std::move(first.onreplicates), std::move(second.onreplicates));
  o.onpassstart = both(std::move(first.onpassstart), std::move(second.onpassstart));
  o.oncentre = both(std::move(first.oncentre), std::move(second.oncentre));
  o.onmaxima = both(std::move(first.onmaxima), std::move(second.onmaxima));
  o.oncluster = both(std::move(first.oncluster), std::move(second.oncluster));
  o.onnocluster = both(std::move(first.onnocluster), std::move(second.onnocluster));
  o.onpassend = both(std::move(first.onpassend), std::move(second.onpassend));
  o.onfinish = both(std::move(first.onfinish), std::move(second.onfinish));
  return o;
}

Config loadstudy(RunSettings& settings, Study& study, EvalTables& tables, const RunObserver& observer,
                 const LoadOptions& options) {
  readstudy(settings, study, observer.onexcluded);
  return loadrest(settings, study, tables, observer, options);
}

Config loadstudy(RunSettings& settings, const TextSource& source, Study& study, EvalTables& tables,
                 const RunObserver& observer, const LoadOptions& options) {
  readstudy(settings, study, source, observer.onexcluded);
  return loadrest(settings, study, tables, observer, options);
}

}  // namespace qv
