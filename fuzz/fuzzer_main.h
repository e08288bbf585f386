// Set-up shared by the fuzz programs: the interpreter some targets compare with, and the logging
// of the code under test kept quiet (a warning per malformed input would drown the fuzzer's own
// output).
#pragma once

#include <Python.h>

#include "support/log.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    Py_InitializeEx(0);
    PyEval_SaveThread();  // the targets take the interpreter lock when they need it
    if (auto quiet = velmora::support::log::Filter::parse("off")) velmora::support::log::set_filter(*quiet);
    return 0;
}
