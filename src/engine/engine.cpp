// The load step as one entry point, and the chaining of observers.
#include "engine/engine.h"

#include <new>
#include <utility>

#include "random/replicates.h"

namespace qv {

namespace {

// Calls a then b, each when set.
template <class... Args>
std::function<void(Args...)> both(std::function<void(Args...)> a, std::function<void(Args...)> b) {
  // An unset side is dropped instead of wrapped, so two unset callbacks give an unset result.
  // Tests such as `if (observer.onreplicates)` in preparerun therefore still work on a chained
  // observer.
  if (!a) return b;
  if (!b) return a;
  return [a = std::move(a), b = std::move(b)](Args... args) {
    // The arguments go to a as lvalues and are not moved, because b still has to receive them. If
    // a throws, b is not called for that event.
    a(args...);
    b(args...);
  };
}

// The load step's failures as RunError: an allocation that fails is one of kind Memory.
template <class F>
auto guarded(F&& f) -> decltype(f()) {
  try {
    return f();
  } catch (const Error&) {
    throw;
  } catch (const std::bad_alloc&) {
    failmemory("ErrMemory -- load");
  }
}

}  // namespace

RunObserver chain(RunObserver first, RunObserver second) {
  RunObserver o;
  o.onexcluded = both(std::move(first.onexcluded), std::move(second.onexcluded));
  o.onreplicates = both(std::move(first.onreplicates), std::move(second.onreplicates));
  o.onpassstart = both(std::move(first.onpassstart), std::move(second.onpassstart));
  o.oncentre = both(std::move(first.oncentre), std::move(second.oncentre));
  o.onwork = both(std::move(first.onwork), std::move(second.onwork));
  o.onmaxima = both(std::move(first.onmaxima), std::move(second.onmaxima));
  o.oncluster = both(std::move(first.oncluster), std::move(second.oncluster));
  o.onnocluster = both(std::move(first.onnocluster), std::move(second.onnocluster));
  o.onpassend = both(std::move(first.onpassend), std::move(second.onpassend));
  o.onfinish = both(std::move(first.onfinish), std::move(second.onfinish));
  return o;
}

Config preparerun(const Config& given, Study& study, EvalTables& tables, const RunObserver& observer,
                  const LoadOptions& options) {
  return guarded([&] {
    // Works on a copy because validate may lower CLUSTERSIZE to study.N; the caller's
    // configuration stays as given. study.N must already be set, so the areas are read first.
    Config config = given;
    validate(config, study.N);
    preparestudy(config, study, observer.onexcluded);
    if (observer.onreplicates) observer.onreplicates(false);
    // Deferring takes all three conditions: with SIMCOUNT 0, for example, makereplicates runs here
    // even when deferral was asked for.
    if (options.deferreplicates && totalsknown(config) && config.simcount > 0) {
      study.drawpending = true;
    } else {
      makereplicates(config, study);
    }
    // Also called when the draw was deferred, so done = true does not prove that the replicates
    // exist yet.
    if (observer.onreplicates) observer.onreplicates(true);
    // Comes last because the tables depend on the replicate totals, which are known by now, either
    // from the draw or ahead of it through totalsknown.
    prepareeval(config, study, tables);
    return config;
  });
}

namespace {

// The configuration of the settings with the search the load options ask for.
Config loadconfig(const RunSettings& settings, const LoadOptions& options) {
  Config config = makeconfig(settings);
  // Set before preparerun, whose prepareeval sizes the tables for the chosen search.
  config.prune = options.prune;
  config.forceprune = options.forceprune;
  return config;
}

}  // namespace

Config loadstudy(const RunSettings& settings, Study& study, EvalTables& tables, const RunObserver& observer,
                 const LoadOptions& options) {
  // Guarded on its own, since preparerun's guard covers only the steps after reading.
  guarded([&] { readareas(settings, study); });
  return preparerun(loadconfig(settings, options), study, tables, observer, options);
}

Config loadstudy(const RunSettings& settings, const TextSource& source, Study& study, EvalTables& tables,
                 const RunObserver& observer, const LoadOptions& options) {
  guarded([&] { readareas(settings, study, source); });
  return preparerun(loadconfig(settings, options), study, tables, observer, options);
}

}  // namespace qv
