// main() of test programs that must run in private namespaces (see qlbtest/privatens.h).
#include <gtest/gtest.h>

#include <cstdio>

#include "qlbtest/privatens.h"

int main(int argc, char** argv)
{
    std::string error;
    if (!QlbTest::EnterPrivateNamespaces(&error))
        std::fprintf(stderr, "warning: no private namespaces (%s)\n", error.c_str());
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
