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

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "core/config.h"
#include "core/error.h"
#include "engine/engine.h"
#include "engine/session.h"
#include "engine/simd.h"
#include "study/input.h"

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

// The settings of a run from a dict of the Python names.
qv::Config configof(const py::dict& s) {
  qv::Config c;
  auto get = [&](const char* key) -> py::object {
    if (s.contains(key)) return s[key];
    return py::none();
  };
  if (!get("model").is_none()) {
    const std::string model = get("model").cast<std::string>();
    if (model == "binomial") {
      c.model = qv::Model::Binomial;
    } else if (model != "poisson") {
      throw py::value_error("model must be \"poisson\" or \"binomial\", not \"" + model + "\"");
    }
  }
  if (!get("window").is_none()) {
    const std::string window = get("window").cast<std::string>();
    if (window == "circular") {
      c.window = qv::Window::Circular;
    } else if (window != "flexible") {
      throw py::value_error("window must be \"flexible\" or \"circular\", not \"" + window + "\"");
    }
  }
  if (!get("ralpha").is_none()) {
    c.statistic = qv::Statistic::Restricted;
    c.ralpha = get("ralpha").cast<float>();
  }
  if (!get("max_areas").is_none()) c.clustersize = get("max_areas").cast<int32_t>();
  if (!get("replicates").is_none()) c.simcount = get("replicates").cast<int32_t>();
  if (!get("seed").is_none()) c.seed = get("seed").cast<int32_t>();
  if (!get("threads").is_none()) c.threads = get("threads").cast<int32_t>();
  if (!get("simd").is_none()) c.simd = qv::simdwanted(get("simd").cast<std::string>().c_str());
  return c;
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

// A study held for runs.
struct PyScan {
  std::unique_ptr<qv::Scan> scan;

  // The progress callback gets (pass, centres begun, centres in all).
  py::dict run(const py::dict& settings, const py::object& progress) {
    const qv::Config config = configof(settings);
    scan->config = config;
    scan->load.deferreplicates = true;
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
          result = scan->run(observer, &stop);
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
    return resultof(result);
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

}  // namespace

PYBIND11_MODULE(_core, m) {
  m.doc() = "The Quorvane engine's session API";
  engineerror = PyErr_NewException("quorvane._core.EngineError", PyExc_RuntimeError, nullptr);
  m.attr("EngineError") = py::handle(engineerror);
  py::class_<PyScan>(m, "Scan")
      .def(py::init(&makescan), py::arg("names"), py::arg("observed"), py::arg("population"),
           py::arg("first"), py::arg("second"), py::arg("planar"), py::arg("radius"), py::arg("offsets"),
           py::arg("neighbours"))
      .def("run", &PyScan::run, py::arg("settings"), py::arg("progress") = py::none());
}
