#include "bridge/stop_signals.h"

#include <csignal>

#include "bridge/read.h"

namespace velmora::bridge {

namespace {

int g_received = 0;  // set and read on the main thread, under the interpreter lock

// signal handler(signum, frame): remembers the signal and interrupts like Ctrl-C.
PyObject* on_stop_signal(PyObject*, PyObject* args) {
    if (PyTuple_Check(args) && PyTuple_GET_SIZE(args) >= 1) {
        long signum = PyLong_AsLong(PyTuple_GET_ITEM(args, 0));
        if (signum == -1 && PyErr_Occurred()) PyErr_Clear();
        g_received = static_cast<int>(signum);
    }
    PyErr_SetNone(PyExc_KeyboardInterrupt);
    return nullptr;
}

PyMethodDef kHandlerDef = {"velmora_stop_signal", on_stop_signal, METH_VARARGS, "Stops a velmora run as Ctrl-C does."};

// signal.signal(sig, handler); the previous handler, or nothing when it cannot be set (not the
// main thread, for one).
py::Ref set_handler(int sig, PyObject* handler) {
    // The C module: `signal` itself builds its enums on import, a few milliseconds of every run.
    auto signal_module = py::import("_signal");
    if (!signal_module) return {};
    auto number = py::checked(PyLong_FromLong(sig));
    if (!number) return {};
    auto previous = py::call_method(signal_module->get(), "signal", {number->get(), handler});
    if (!previous) return {};
    return std::move(*previous);
}

}  // namespace

StopSignals::StopSignals() {
    g_received = 0;
    auto handler = py::checked(PyCFunction_New(&kHandlerDef, nullptr));
    if (!handler) return;
    previous_term_ = set_handler(SIGTERM, handler->get());
    previous_hup_ = set_handler(SIGHUP, handler->get());
}

StopSignals::~StopSignals() {
    if (previous_term_) set_handler(SIGTERM, previous_term_.get());
    if (previous_hup_) set_handler(SIGHUP, previous_hup_.get());
}

int received_stop_signal() { return g_received; }

std::string stop_cause() {
    switch (g_received) {
        case SIGTERM: return "by SIGTERM";
        case SIGHUP: return "by SIGHUP";
        default: return "with Ctrl-C";
    }
}

ExitCode interrupted_exit_code(ExitCode interrupted_code) {
    return g_received == 0 ? interrupted_code : ended_by_signal(g_received);
}

}  // namespace velmora::bridge
