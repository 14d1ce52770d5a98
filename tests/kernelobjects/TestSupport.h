// The named-object tests' fixture (a private object root per test) and
// their helper process, driven line by line.
#ifndef TESTS_KERNELOBJECTS_TESTSUPPORT_H
#define TESTS_KERNELOBJECTS_TESTSUPPORT_H

#include "support/HelperProcess.h"
#include "support/ObjectRootTest.h"

namespace kotest {

class ObjectRootTest : public kxtest::ObjectRootTest {
protected:
    ObjectRootTest() : kxtest::ObjectRootTest("/tmp/kxko-test-") {}
};

// kernelobjects_child, fed commands on stdin; every command answers one line.
class Child : public kxtest::HelperProcess {
public:
    Child() : kxtest::HelperProcess(KXKO_CHILD) {}
};

}  // namespace kotest

#endif
