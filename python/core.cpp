// quorvane._core: the engine's session API for Python. A study goes in as
// arrays, a run goes out as plain Python values and NumPy arrays.
//
// A run holds no Python lock: the engine runs on a thread of its own (and its
// scan threads), while the calling thread waits for it, calls the progress
// callback and looks for signals (Ctrl-C) every 50 ms. Whatever ends the wait
// (the end of the run, an exception in the callback, a signal) stops the run
// and joins its thread before the call returns.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "app/reported.h"
#include "core/config.h"
#include "core/error.h"
#include "core/textio.h"
#include "engine/engine.h"
#include "engine/power.h"
#include "engine/session.h"
#include "engine/simd.h"
#include "study/input.h"

#ifdef QUORVANE_LAYERS
#include "geo.h"
#include "scan_output.h"
#include "scan_pipeline.h"
#endif

namespace py = pybind11;

namespace {

PyObject* engineerror = nullptr;  // quorvane._core.EngineError(kind, code, message)

const char* kindname(qv::ErrorKind kind) {
  switch (kind) {
    case qv::ErrorKind::Setting:
      return "setting";
    case qv::ErrorKind::Input:
      return "input";
    case qv::ErrorKind::Memory:
      return "memory";
    case qv::ErrorKind::Write:
      return "write";
    case qv::ErrorKind::Cancelled:
      return "cancelled";
    case qv::ErrorKind::Generator:
      return "generator";
    case qv::ErrorKind::Internal:
      break;
  }
  return "internal";
}

template <class T>
std::vector<T> tovector(const py::array_t<T, py::array::c_style | py::array::forcecast>& a) {
  if (a.ndim() != 1) throw py::value_error("expected a one-dimensional array");
  return std::vector<T>(a.data(), a.data() + a.size());
}

py::dict resultof(const qv::RunResult& r) {
  py::list clusters;
  for (const qv::ClusterResult& c : r.clusters) {
    py::dict d;
    d["number"] = c.number;
    d["areas"] = std::vector<int32_t>(c.areas.begin(), c.areas.end());
    d["cases"] = c.cases;
    d["value"] = c.value;
    d["expected"] = c.expectedcases;
    d["obs_exp"] = c.oe;
    d["relative_risk"] = c.relativerisk;
    d["statistic"] = c.statistic;
    d["rank"] = c.rank;
    d["p_value"] = c.pvalue;
    d["p_gumbel"] = c.pgumbel;
    d["max_distance"] = c.maxdistance;
    clusters.append(d);
  }
  const size_t n = r.areas.size();
  py::array_t<int64_t> cases(static_cast<py::ssize_t>(n));
  py::array_t<double> expected(static_cast<py::ssize_t>(n));
  py::array_t<bool> excluded(static_cast<py::ssize_t>(n));
  py::array_t<int32_t> cluster(static_cast<py::ssize_t>(n));
  py::array_t<double> pvalue(static_cast<py::ssize_t>(n));
  for (size_t i = 0; i < n; ++i) {
    const qv::AreaResult& a = r.areas[i];
    cases.mutable_at(i) = a.cases;
    expected.mutable_at(i) = a.expected;
    excluded.mutable_at(i) = a.excluded;
    cluster.mutable_at(i) = a.cluster;
    pvalue.mutable_at(i) = a.pvalue;
  }
  py::dict areas;
  areas["cases"] = cases;
  areas["expected"] = expected;
  areas["excluded"] = excluded;
  areas["cluster"] = cluster;
  areas["p_value"] = pvalue;
  py::dict out;
  out["clusters"] = clusters;
  out["areas"] = areas;
  out["maxima"] = py::array_t<double>(static_cast<py::ssize_t>(r.maxima.size()), r.maxima.data());
  out["critical01"] = r.critical01;
  out["critical05"] = r.critical05;
  out["strategy"] = std::string(r.strategy);
  out["simd"] = std::string(qv::simdname(r.simd));
  out["threads"] = r.threads;
  out["windows"] = r.windows;
  out["evaluations"] = r.evaluations;
  return out;
}

[[noreturn]] void raiseengine(const qv::Error& e) {
  std::string message = e.message;
  while (!message.empty() && (message.back() == '\n' || message.back() == ' ')) message.pop_back();
  PyErr_SetObject(engineerror, py::make_tuple(kindname(e.kind), e.code, message).ptr());
  throw py::error_already_set();
}

using RunCall = std::function<qv::RunResult(const qv::RunObserver&, const std::atomic<bool>*)>;

// Runs `call` on a thread of its own without the Python lock, while the
// calling thread waits, calls `progress(pass, centres begun, centres in all)`
// and looks for signals every 50 ms. Whatever ends the wait stops the run and
// joins its thread before this returns or raises.
qv::RunResult runwaiting(const RunCall& call, const py::object& progress) {
  std::atomic<bool> stop{false};
  std::atomic<int32_t> pass{-1}, done{0}, total{0};
  qv::RunObserver observer;
  observer.onpassstart = [&](int32_t p, int32_t) {
    done = 0;
    pass = p;
  };
  observer.oncentre = [&](int32_t, int32_t, int32_t begun, int32_t all) {
    total = all;
    done = begun + 1;
  };
  qv::RunResult result;
  std::exception_ptr failure;
  std::mutex lock;
  std::condition_variable ended;
  bool finished = false;
  {
    py::gil_scoped_release unlocked;
    std::thread worker([&] {
      try {
        result = call(observer, &stop);
      } catch (...) {
        failure = std::current_exception();
      }
      {
        std::lock_guard<std::mutex> hold(lock);
        finished = true;
      }
      ended.notify_all();
    });
    // Stops and joins the run on every way out of this block.
    struct Join {
      std::thread& worker;
      std::atomic<bool>& stop;
      ~Join() {
        stop = true;
        worker.join();
      }
    } join{worker, stop};
    for (;;) {
      {
        std::unique_lock<std::mutex> hold(lock);
        if (ended.wait_for(hold, std::chrono::milliseconds(50), [&] { return finished; })) break;
      }
      py::gil_scoped_acquire locked;
      if (PyErr_CheckSignals() != 0) throw py::error_already_set();
      if (!progress.is_none() && pass.load() >= 0) progress(pass.load(), done.load(), total.load());
    }
  }
  if (failure) {
    try {
      std::rethrow_exception(failure);
    } catch (const qv::Error& e) {
      raiseengine(e);
    }
  }
  if (!progress.is_none()) progress(pass.load(), total.load(), total.load());
  return result;
}

// A study held for runs.
struct PyScan {
  std::unique_ptr<qv::Scan> scan;
  qv::RunResult last;  // of the last run that completed

  // One run with the settings of a parameter text (as qorvex reads its
  // parameter file) and an options dict (simd: the widest SIMD path). The
  // report files that the settings name are written in `folder`.
  py::dict run(const std::string& params, const std::string& folder, const py::object& progress,
               const std::string& simd) {
    qv::RunSettings settings;
    try {
      settings = qv::quietparams(params);
    } catch (const qv::Error& e) {
      raiseengine(e);
    }
    scan->config = qv::makeconfig(settings);
    if (!simd.empty()) scan->config.simd = qv::simdwanted(simd.c_str());
    scan->load.deferreplicates = true;
    const std::time_t start = std::time(nullptr);
    const RunCall call = [&](const qv::RunObserver& o, const std::atomic<bool>* stop) {
      return qv::runreported(*scan, settings, std::filesystem::path(folder), start, o, stop);
    };
    last = runwaiting(call, progress);
    return resultof(last);
  }

  // Power evaluation (engine/power.h) with the settings of a parameter text:
  // `sets` data sets under the relative risks, against the null run's critical values.
  py::dict power(const std::string& params, const py::array_t<double>& relativerisk, int32_t sets,
                 const std::string& simd) {
    qv::PowerResult p;
    try {
      const qv::RunSettings settings = qv::quietparams(params);
      scan->config = qv::makeconfig(settings);
      if (!simd.empty()) scan->config.simd = qv::simdwanted(simd.c_str());
      const std::vector<double> rr = tovector<double>(relativerisk);
      py::gil_scoped_release unlocked;
      p = qv::powerscan(*scan, rr, sets);
    } catch (const qv::Error& e) {
      raiseengine(e);
    }
    py::dict d;
    d["power_0.05"] = p.power05;
    d["power_0.01"] = p.power01;
    d["sensitivity"] = p.sensitivity;
    d["ppv"] = p.ppv;
    d["power_0.05_se"] = p.power05se;
    d["power_0.01_se"] = p.power01se;
    d["sensitivity_se"] = p.sensitivityse;
    d["ppv_se"] = p.ppvse;
    d["sets"] = p.sets;
    d["critical_0.05"] = p.critical05;
    d["critical_0.01"] = p.critical01;
    d["maxima"] = p.maxima;
    return d;
  }
};

PyScan makescan(const std::vector<std::string>& names, const py::array_t<int32_t>& observed,
                const py::array_t<double>& population, const py::array_t<double>& first,
                const py::array_t<double>& second, bool planar, double radius,
                const py::array_t<int64_t>& offsets, const py::array_t<int32_t>& neighbours) {
  qv::StudyInput in;
  in.names = names;
  in.observed = tovector<int32_t>(observed);
  in.population = tovector<double>(population);
  in.first = tovector<double>(first);
  in.second = tovector<double>(second);
  in.metric = planar ? qv::Metric::Planar : qv::Metric::Spherical;
  in.radius = radius;
  in.offsets = tovector<int64_t>(offsets);
  in.neighbours = tovector<int32_t>(neighbours);
  PyScan s;
  try {
    s.scan = std::make_unique<qv::Scan>(in);
  } catch (const qv::Error& e) {
    raiseengine(e);
  }
  return s;
}

#ifdef QUORVANE_LAYERS
PyObject* layererror = nullptr;  // quorvane._core.LayerError(code, message, detail)

[[noreturn]] void raiselayer(const qvtools::ToolError& e, const std::string& said = {}) {
  PyErr_SetObject(layererror, py::make_tuple(e.code, e.message, e.detail, said).ptr());
  throw py::error_already_set();
}

// While alive, what the process writes to its standard error goes to a file
// of its own: the layer reader's warnings and notes, handed to Python instead
// of a terminal that a notebook does not show.
struct StderrCapture {
  std::FILE* file = std::tmpfile();
  int saved = -1;
  StderrCapture() {
    std::fflush(stderr);
    if (!file) return;
    saved = dup(2);
    if (saved >= 0) dup2(fileno(file), 2);
  }
  // What was written, with standard error given back.
  std::string release() {
    std::string text;
    if (saved < 0) return text;
    std::fflush(stderr);
    dup2(saved, 2);
    close(saved);
    saved = -1;
    std::rewind(file);
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, file)) > 0) text.append(buf, n);
    return text;
  }
  ~StderrCapture() {
    release();
    if (file) std::fclose(file);
  }
  StderrCapture(const StderrCapture&) = delete;
  StderrCapture& operator=(const StderrCapture&) = delete;
};

// A polygon layer read and checked as qorvex-scan reads it, with the inputs
// it would write for the engine (in `stage`/inputs) and, after a run, the
// outputs it would write.
struct PyLayer {
  qvtools::ScanOptions o;
  qvtools::ScanData d;
  qvtools::RunNames names;
  qvtools::WrittenInputs w;
  std::string stage;
  std::string said;  // what the reader wrote to standard error

  // The study as arrays and the parameter text of the run.
  py::dict study() const {
    py::dict out;
    out["names"] = w.study.names;
    std::vector<std::string> labels;
    for (const qvtools::ScanArea& a : d.areas) labels.push_back(a.label.empty() ? a.id : a.label);
    out["labels"] = labels;
    out["observed"] =
        py::array_t<int32_t>(static_cast<py::ssize_t>(w.study.observed.size()), w.study.observed.data());
    out["population"] =
        py::array_t<double>(static_cast<py::ssize_t>(w.study.population.size()), w.study.population.data());
    out["first"] = py::array_t<double>(static_cast<py::ssize_t>(w.study.first.size()), w.study.first.data());
    out["second"] =
        py::array_t<double>(static_cast<py::ssize_t>(w.study.second.size()), w.study.second.data());
    out["planar"] = w.study.metric == qv::Metric::Planar;
    out["radius"] = w.study.radius;
    out["offsets"] =
        py::array_t<int64_t>(static_cast<py::ssize_t>(w.study.offsets.size()), w.study.offsets.data());
    out["neighbours"] =
        py::array_t<int32_t>(static_cast<py::ssize_t>(w.study.neighbours.size()), w.study.neighbours.data());
    out["params"] = w.params;
    out["max_areas"] = o.maxareas;
    out["layer"] = d.layername;
    out["said"] = said;
    return out;
  }
};

// qorvex-scan's outputs of `scan`'s last run of the layer, written in a
// staging folder inside `folder` from the run's files in `stage` and moved
// into `folder` together.
void commitlayer(const PyLayer& l, const PyScan& scan, const std::string& stage, const std::string& folder) {
  namespace fs = std::filesystem;
  try {
    std::error_code ec;
    const fs::path dir = fs::absolute(folder);
    fs::create_directories(dir, ec);
    if (ec)
      qvtools::toolfail(qvtools::SCAN_EXIT_WRITE, "cannot create the folder %s: %s", dir.c_str(),
                        ec.message().c_str());
    qvtools::checkoutputfolder(dir);
    // Named as qorvex-scan names its staging folders, so that its next run in
    // the folder removes one that a killed process left.
    std::string pattern = (dir / (".qorvex-scan-" + qv::processmarker() + "-XXXXXX")).string();
    if (!mkdtemp(pattern.data()))
      qvtools::toolfail(qvtools::SCAN_EXIT_WRITE, "cannot create a staging folder in %s", dir.c_str());
    const fs::path work(pattern);
    struct Unstage {
      const fs::path& work;
      bool done = false;
      ~Unstage() {
        std::error_code e;
        if (!done) fs::remove_all(work, e);
      }
    } unstage{work};
    fs::copy(fs::path(stage) / "inputs", work / "inputs", fs::copy_options::recursive, ec);
    for (const char* name : {qvtools::RunNames::report, "report.txt.clt", qvtools::RunNames::lambda,
                             qvtools::RunNames::node, qvtools::RunNames::edge}) {
      if (!ec && fs::exists(fs::path(stage) / name)) fs::copy_file(fs::path(stage) / name, work / name, ec);
    }
    if (ec)
      qvtools::toolfail(qvtools::SCAN_EXIT_WRITE, "cannot copy the run's files to %s: %s", work.c_str(),
                        ec.message().c_str());
    qvtools::writeoutputs(l.o, l.d, l.names, l.w, scan.last, work);
    qvtools::commitoutputs(work, dir);
    unstage.done = true;
  } catch (const qvtools::ToolError& e) {
    raiselayer(e);
  } catch (const fs::filesystem_error& e) {
    raiselayer(qvtools::ToolError{qvtools::SCAN_EXIT_WRITE, e.what()});
  }
}

template <class T>
T option(const py::dict& s, const char* key, T fallback) {
  if (!s.contains(key) || s[key].is_none()) return fallback;
  return s[key].cast<T>();
}

std::unique_ptr<PyLayer> makelayer(const py::dict& s, const std::string& stage) {
  auto held = std::make_unique<PyLayer>();
  PyLayer& l = *held;
  qvtools::ScanOptions& o = l.o;
  o.layerpath = option<std::string>(s, "path", "");
  o.layername = option<std::string>(s, "layer", "");
  o.idfield = option<std::string>(s, "id", "");
  o.casesfield = option<std::string>(s, "cases", "");
  o.popfield = option<std::string>(s, "population", "");
  o.expfield = option<std::string>(s, "expected", "");
  o.labelfield = option<std::string>(s, "label", "");
  o.encoding = option<std::string>(s, "encoding", "");
  o.model = option<std::string>(s, "model", "poisson");
  o.window = option<std::string>(s, "window", "flexible");
  o.restricted = option<bool>(s, "restricted", false);
  o.alpha = option<double>(s, "alpha", 0.2);
  o.tail = option<std::string>(s, "tail", "high");
  o.maxareas = option<int>(s, "max_areas", 0);
  o.maxpopshare = option<double>(s, "max_population", 0.0);
  o.replicates = option<int>(s, "replicates", 999);
  o.seed = option<int>(s, "seed", 5489);
  o.threads = option<int>(s, "threads", 0);
  o.round = option<bool>(s, "round", false);
  o.linkislands = option<bool>(s, "link_islands", false);
  o.planar = option<bool>(s, "planar", false);
  o.snap = option<double>(s, "snap", 0.0);
  o.contiguity = option<std::string>(s, "contiguity", "queen");
  o.neighboursfile = option<std::string>(s, "neighbours_file", "");
  o.program = "quorvane";
  o.source = option<std::string>(s, "source", "");
  o.command = option<std::vector<std::string>>(s, "command", {});
  l.stage = stage;
  StderrCapture capture;
  try {
    qvtools::preparescan(o, l.d);
    l.w = qvtools::writeinputs(o, l.d, stage, l.names);
  } catch (const qvtools::ToolError& e) {
    raiselayer(e, capture.release());
  }
  l.said = capture.release();
  return held;
}
#endif

}  // namespace

PYBIND11_MODULE(_core, m) {
  m.doc() = "The Quorvane engine's session API";
  engineerror = PyErr_NewException("quorvane._core.EngineError", PyExc_RuntimeError, nullptr);
  m.attr("EngineError") = py::handle(engineerror);
  py::class_<PyScan>(m, "Scan")
      .def(py::init(&makescan), py::arg("names"), py::arg("observed"), py::arg("population"),
           py::arg("first"), py::arg("second"), py::arg("planar"), py::arg("radius"), py::arg("offsets"),
           py::arg("neighbours"))
      .def("power", &PyScan::power, py::arg("params"), py::arg("relative_risk"), py::arg("sets"),
           py::arg("simd") = "")
      .def("run", &PyScan::run, py::arg("params"), py::arg("folder"), py::arg("progress") = py::none(),
           py::arg("simd") = "");
#ifdef QUORVANE_LAYERS
  layererror = PyErr_NewException("quorvane._core.LayerError", PyExc_RuntimeError, nullptr);
  m.attr("LayerError") = py::handle(layererror);
  py::class_<PyLayer>(m, "Layer")
      .def(py::init(&makelayer), py::arg("options"), py::arg("stage"))
      .def("study", &PyLayer::study)
      .def("scan", [](const PyLayer& l) {
        PyScan s;
        try {
          s.scan = std::make_unique<qv::Scan>(l.w.study);
        } catch (const qv::Error& e) {
          raiseengine(e);
        }
        return s;
      });
  m.def("commit_outputs", &commitlayer, py::arg("layer"), py::arg("scan"), py::arg("stage"),
        py::arg("folder"));
  m.attr("layers") = true;
#else
  m.attr("layers") = false;
#endif
}
