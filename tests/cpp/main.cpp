// Test entry: runs the units with an embedded interpreter available to those that need one.
#include <gtest/gtest.h>

#include "bridge/py.h"

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    Py_InitializeEx(0);
    int result = RUN_ALL_TESTS();
    Py_FinalizeEx();
    return result;
}
