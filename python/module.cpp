// SPDX-License-Identifier: Apache-2.0
// The relay as a Python 3 extension module: `import quonserver; quonserver.main()`. Importing
// extends sys.path, imports QUONSender from quonpush2 and binds the state; nothing runs until
// main() or start(parms). Under this host the worker drives the Python sender and every record
// goes through Python's logging; the relay itself is the same one the executable runs.
#include <pybind11/eval.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <vector>

#include "python/interpreter_gate.h"
#include "python/json_to_python.h"
#include "python/python_errors.h"
#include "python/python_log_handler.h"
#include "python/python_sender.h"
#include "python/start_up_interrupt.h"
#include "quonserver/app/failure_report.h"
#include "quonserver/app/relay.h"
#include "quonserver/python27/command_line.h"
#include "quonserver/reactor/shutdown.h"

namespace py = pybind11;

namespace {

using quonserver::python::InterpreterGate;

// The module's one relay and what the Python host adds to it. Owned by the module object
// (a capsule in its namespace): made when the module is imported, destroyed when the
// interpreter clears the module as it finalizes, with the GIL held, unless the relay still
// runs then (see stillInUse).
struct Host {
  InterpreterGate gate;
  // Made by the first call that needs it: its reactor opens descriptors, which importing the
  // module must not do. Guarded by relayMutex until made.
  std::mutex relayMutex;
  std::unique_ptr<quonserver::Relay> ownedRelay;
  std::atomic<quonserver::Relay*> relay{nullptr};
  // The module-wide values as they are before the relay exists.
  quonserver::ModuleState initial;
  // QUONSender as imported.
  py::object senderClass;
  std::atomic<bool> configLoaded{false};
  std::atomic<bool> ran{false};
  // start() or main() is running the relay now.
  std::atomic<bool> running{false};

  // True while a thread of the relay may still use the host: a run that has not ended (on a
  // daemon thread of the launcher), or a worker that was inside the sender or a request when
  // the relay stopped and was left to the process's end (see exitWithoutTeardown).
  bool stillInUse() const {
    return running.load() || (ownedRelay && ownedRelay->workerLeftRunning.load());
  }
};

// The module's host while the module exists; set at import, cleared when the module goes.
Host* theHost = nullptr;

Host& host() {
  return *theHost;
}

std::unique_ptr<quonserver::Sender> makeSender(const nlohmann::json& port);
void configureLogging(const nlohmann::json& section);

quonserver::Relay& relay() {
  Host& h = host();
  if (quonserver::Relay* made = h.relay.load()) return *made;
  std::lock_guard lock(h.relayMutex);
  if (quonserver::Relay* made = h.relay.load()) return *made;
  h.ownedRelay = std::make_unique<quonserver::Relay>();
  h.ownedRelay->makeSender = makeSender;
  h.ownedRelay->configureLogging = configureLogging;
  h.relay.store(h.ownedRelay.get());
  return *h.ownedRelay;
}

// The relay's state once it exists, the initial values before.
const quonserver::ModuleState& currentState() {
  quonserver::Relay* made = host().relay.load();
  return made != nullptr ? made->state : host().initial;
}

// Once Python has finalized, the process ends here, as the executable ends: without running
// library clean-up under a worker that may still be inside a download.
void exitWithoutTeardown(int status, void*) {
  std::fflush(nullptr);
  std::_Exit(status);
}

std::unique_ptr<quonserver::Sender> makeSender(const nlohmann::json& port) {
  // Registered now, after the relay's libraries have registered their own exit handlers, so
  // that it runs before them.
  static std::once_flag registered;
  std::call_once(registered, [] { ::on_exit(exitWithoutTeardown, nullptr); });
  Host& h = host();
  return std::make_unique<quonserver::python::PythonSender>(h.gate, h.senderClass, port);
}

void configureLogging(const nlohmann::json& section) {
  Host& h = host();
  h.configLoaded = true;
  // dictConfig's own exception reaches the caller of start() as it is: this runs on that
  // caller's thread, which takes the GIL back before anything handles the exception.
  std::exception_ptr failure;
  bool entered = h.gate.enter([&] {
    try {
      py::module_ pyLogging = py::module_::import("logging");
      py::module_::import("logging.config")
          .attr("dictConfig")(quonserver::python::toPython(section));
      pyLogging.attr("getLogger")().attr("setLevel")(pyLogging.attr("DEBUG"));
    } catch (py::error_already_set&) {
      failure = std::current_exception();
    }
  });
  if (failure) std::rethrow_exception(failure);
  if (!entered) throw std::runtime_error("the interpreter is shutting down");
  // The relay's root logger has one handler from now on: Python's root logger.
  quonserver::logging::Logger& root = quonserver::logging::getLogger();
  for (const auto& handler : root.handlers()) root.removeHandler(handler);
  root.addHandler(std::make_shared<quonserver::python::PythonLogHandler>(h.gate));
}

[[noreturn]] void raiseSystemExit(int status) {
  PyErr_SetObject(PyExc_SystemExit, py::int_(status).ptr());
  throw py::error_already_set();
}

// A path as the file system takes it: str (surrogate escapes included), bytes or os.PathLike,
// as open() accepts them; TypeError for anything else.
std::string fileSystemPath(const py::handle& path) {
  return py::module_::import("os").attr("fsencode")(path).cast<std::string>();
}

// Text the relay wrote (it may hold the bytes of a command-line argument) as a Python str.
py::object fileSystemText(const std::string& text) {
  PyObject* decoded =
      PyUnicode_DecodeFSDefaultAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
  if (decoded == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(decoded);
}

// Signal routing belongs to the relay while it runs (SIGHUP included, which the relay ignores
// or routes); afterwards the launcher's handlers (Python's own SIGINT handler at least) are put
// back.
class PythonSignalsBack {
 public:
  PythonSignalsBack() : signal_(py::module_::import("signal")) {
    for (int signum : kRouted) saved_.append(signal_.attr("getsignal")(signum));
  }
  ~PythonSignalsBack() {
    int i = 0;
    for (int signum : kRouted) {
      py::object handler = saved_[i++];
      if (handler.is_none()) continue;
      try {
        signal_.attr("signal")(signum, handler);
      } catch (py::error_already_set& e) {
        e.discard_as_unraisable("quonserver: restoring a signal handler");
      }
    }
  }
  PythonSignalsBack(const PythonSignalsBack&) = delete;
  PythonSignalsBack& operator=(const PythonSignalsBack&) = delete;

 private:
  static constexpr int kRouted[] = {SIGINT, SIGTERM, SIGABRT, SIGHUP};
  py::module_ signal_;
  py::list saved_;
};

// A start-up that failed before the worker ran leaves nothing running: what it opened (the
// journal and its lock, the service client) is let go, and start() may be called again.
void forgetFailedStart(Host& h, quonserver::Relay& r) {
  if (r.worker) return;
  r.requester.reset();
  r.journal.reset();
  r.journalLock.reset();
  r.startUpInterrupt = std::stop_source();
  h.ran = false;
}

// Ctrl-C ended start-up: the caller gets the launcher's own reaction to it (Python's
// KeyboardInterrupt unless the launcher chose another handler), or KeyboardInterrupt when the
// launcher's handler already ran inside a log record.
[[noreturn]] void raiseInterrupt() {
  if (PyErr_CheckSignals() != 0) throw py::error_already_set();
  PyErr_SetNone(PyExc_KeyboardInterrupt);
  throw py::error_already_set();
}

// Runs the relay on the calling thread without the GIL. Returns the exit status; start-up
// failures are thrown, and a Ctrl-C during start-up ends it as KeyboardInterrupt.
int runRelay(const quonserver::Parms& parms) {
  Host& h = host();
  if (h.ran.exchange(true)) throw std::runtime_error("the relay has already run in this process");
  PythonSignalsBack signalsBack;
  int status = 0;
  h.running = true;
  struct RunEnds {
    Host& h;
    ~RunEnds() { h.running = false; }
  } runEnds{h};
  quonserver::Relay& r = relay();
  quonserver::python::StartUpInterrupt interrupt(r.startUpInterrupt);
  try {
    h.gate.released([&] {
      quonserver::start(r, parms);
      status = r.exitStatus.load();
    });
  } catch (...) {
    forgetFailedStart(h, r);
    if (interrupt.fired()) raiseInterrupt();
    throw;
  }
  // A Ctrl-C just before the relay routed the signals stopped it at once (WebsocketThread).
  if (interrupt.fired()) raiseInterrupt();
  return status;
}

void pythonStart(const py::object& parms) {
  quonserver::Parms given{fileSystemPath(py::getattr(parms, "config"))};
  int status = 0;
  try {
    status = runRelay(given);
  } catch (...) {
    quonserver::python::raiseStartFailure(std::current_exception());
  }
  if (status != 0) {
    throw std::runtime_error("the relay stopped on a fatal error (exit status " +
                             std::to_string(status) + "); its CRITICAL record says why");
  }
}

void pythonMain() {
  py::module_ sys = py::module_::import("sys");
  std::vector<std::string> argv;
  for (const auto& arg : py::list(sys.attr("argv"))) argv.push_back(fileSystemPath(arg));
  std::string argv0 = argv.empty() ? std::string() : argv.front();
  auto outcome = quonserver::parseCommandLine(argv, std::getenv("COLUMNS"));
  py::object out = sys.attr("stdout");
  py::object err = sys.attr("stderr");
  if (!outcome.out.empty()) out.attr("write")(fileSystemText(outcome.out));
  if (!outcome.err.empty()) err.attr("write")(fileSystemText(outcome.err));
  out.attr("flush")();
  err.attr("flush")();
  if (!outcome.parms) raiseSystemExit(outcome.status);
  int status = 0;
  try {
    status = runRelay(*outcome.parms);
  } catch (py::error_already_set& e) {
    // KeyboardInterrupt and the like go on as they are; an error (dictConfig's) is reported
    // like any other failed start-up, by the last line of its traceback.
    if (!e.matches(PyExc_Exception)) throw;
    status = quonserver::reportFailure(
        argv0.c_str(),
        std::make_exception_ptr(std::runtime_error(quonserver::python::describe(e))));
  } catch (...) {
    // One line naming what failed, as the executable writes it.
    status = quonserver::reportFailure(argv0.c_str(), std::current_exception());
  }
  if (status != 0) raiseSystemExit(status);
}

py::object moduleAttribute(const std::string& name) {
  Host& h = host();
  const quonserver::ModuleState& state = currentState();
  if (name == "config") {
    if (!h.configLoaded.load()) return py::none();
    // Loaded once, before configLoaded was set, and never changed afterwards.
    return quonserver::python::toPython(state.config.json());
  }
  if (name == "topic") {
    // Written once under the relay's lock, before the push channel starts.
    std::string topic;
    h.gate.released([&] {
      quonserver::Relay* made = h.relay.load();
      if (made == nullptr) {
        topic = state.topic;
        return;
      }
      std::lock_guard lock(made->topicMutex);
      topic = state.topic;
    });
    return quonserver::python::pythonText(topic);
  }
  if (name == "retryDelay") {
    return quonserver::python::toPython(state.retryDelay.load());
  }
  if (name == "cacertPath") return py::str(state.cacertPath);
  throw py::attribute_error("module 'quonserver' has no attribute '" + name + "'");
}

}  // namespace

namespace {

void defineModule(py::module_& m) {
  py::module_::import("logging.config");
  py::module_ sys = py::module_::import("sys");
  py::module_ os = py::module_::import("os");
  // The sender's usual places beside the installation, joined with a separator.
  py::object join = os.attr("path").attr("join");
  sys.attr("path").attr("append")(join(os.attr("getcwd")(), "../../src"));
  sys.attr("path").attr("append")(join(os.attr("getcwd")(), "../../standalone"));
  // Python's own ImportError when the module or the name is missing.
  py::dict scope;
  py::exec("from quonpush2 import QUONSender", scope);
  py::object senderClass = scope["QUONSender"];
  m.attr("QUONSender") = senderClass;

  auto made = std::make_unique<Host>();
  made->senderClass = senderClass;
  // The module's namespace holds the host: it goes when the interpreter clears the module,
  // unless the relay still uses it; the process then ends under it, as the executable does.
  py::capsule owner(made.get(), [](void* p) {
    auto* gone = static_cast<Host*>(p);
    if (gone->stillInUse()) return;
    theHost = nullptr;
    delete gone;
  });
  theHost = made.release();
  m.attr("_host") = owner;
  // Before Python finalizes (and before logging's own shutdown, registered earlier), no thread
  // may enter the interpreter through the relay any more: neither a relay thread nor a Python
  // thread coming back from a quonserver call.
  py::module_::import("atexit").attr("register")(py::cpp_function([] { host().gate.close(); }));

  py::register_exception<quonserver::ReactorNotRunning>(m, "ReactorNotRunning", PyExc_RuntimeError);
  m.def("main", &pythonMain,
        "Runs the relay with the command line in sys.argv until a signal or stop().");
  m.def("start", &pythonStart, py::arg("parms"),
        "Runs the relay with the configuration file parms.config.");
  m.def(
      "stop",
      [] {
        // Python code never runs on the reactor thread, so the stop is handed over to it.
        host().gate.released([] {
          quonserver::Relay* made = host().relay.load();
          if (made == nullptr || !made->reactor.running()) throw quonserver::ReactorNotRunning();
          quonserver::stopSoon(made->reactor);
        });
      },
      "Stops the running relay; raises ReactorNotRunning when it does not run.");
  m.def(
      "abortHandler",
      [](int signum, const py::object&) {
        host().gate.released([signum] { quonserver::abortHandler(relay().reactor, signum); });
      },
      py::arg("signum"), py::arg("frame"),
      "Hands a stop to the relay; usable as a signal handler.");
  m.def("__getattr__", &moduleAttribute);
}

}  // namespace

// The interpreter's entry point. Unlike PYBIND11_MODULE it lets the import's own exception
// through, so a missing quonpush2 is Python's ImportError naming it.
extern "C" PYBIND11_EXPORT PyObject* PyInit_quonserver() {
  PYBIND11_CHECK_PYTHON_VERSION
  PYBIND11_ENSURE_INTERNALS_READY
  static PyModuleDef definition{};
  auto m = py::module_::create_extension_module("quonserver", nullptr, &definition);
  try {
    defineModule(m);
    return m.release().ptr();
  } catch (py::error_already_set& e) {
    e.restore();
  } catch (const std::exception& e) {
    PyErr_SetString(PyExc_ImportError, e.what());
  }
  return nullptr;
}
