// Test helper: runs a test process in private mount and IPC namespaces with an empty tmpfs on
// /tmp, so tests that use fixed names under /tmp or System V keys cannot collide with anything
// else running on the machine (other tests, a real daemon).
//
// Link the target `QLB::testmain` (its main() enters the namespaces before any test or thread
// starts) and `QLB::testsupport`; tests that depend on the isolation begin with
// QLBTEST_REQUIRE_PRIVATE_NS().
#ifndef QLBTEST_PRIVATENS_H
#define QLBTEST_PRIVATENS_H

#include <string>

namespace QlbTest {

// Must run while the process has a single thread. True on success; otherwise *error says why.
bool EnterPrivateNamespaces(std::string* error);
bool InPrivateNamespaces();
const std::string& PrivateNamespaceError();
// Whether the process may change its user ids (real root in the initial user namespace).
bool CanSwitchUser();

}  // namespace QlbTest

#define QLBTEST_REQUIRE_PRIVATE_NS()                                                                 \
    do {                                                                                             \
        if (!::QlbTest::InPrivateNamespaces())                                                       \
            FAIL() << "private namespaces unavailable: " << ::QlbTest::PrivateNamespaceError();     \
    } while (0)

#endif  // QLBTEST_PRIVATENS_H
