// Test entry: runs the units with an embedded interpreter in which `_velmora` and the companion
// package of this source tree are importable, so bridge tests talk to the real thing.
#include <gtest/gtest.h>

#include <signal.h>

#include <string>

#include "bridge/py.h"

extern "C" PyObject* PyInit__velmora(void);

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    signal(SIGPIPE, SIG_IGN);  // as in a Python process: a closed pipe is an error, not a death
    PyImport_AppendInittab("_velmora", PyInit__velmora);
    Py_InitializeEx(0);
    std::string setup = std::string("import sys\nsys.path.insert(0, r'") + VELMORA_SOURCE_DIR + "/python')\n";
    PyRun_SimpleString(setup.c_str());
    int result = RUN_ALL_TESTS();
    Py_FinalizeEx();
    return result;
}
