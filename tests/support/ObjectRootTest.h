// A fixture giving every test its own temporary folder and, inside it, its
// own KXLOG_OBJECT_ROOT: no two tests (and no running system) share a named
// object. Helper processes started by the test inherit the root.
#ifndef KX_TESTS_SUPPORT_OBJECTROOTTEST_H
#define KX_TESTS_SUPPORT_OBJECTROOTTEST_H

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include "support/TempDir.h"

namespace kxtest {

class ObjectRootTest : public ::testing::Test {
protected:
    // The folder is "<prefix>XXXXXX"; the fallback prefix is tried when the
    // first cannot be used (say, a memory-backed folder that is missing).
    explicit ObjectRootTest(std::string prefix, std::string fallbackPrefix = std::string())
        : m_prefix(std::move(prefix)), m_fallbackPrefix(std::move(fallbackPrefix)) {}

    void SetUp() override {
        ASSERT_TRUE(m_temp.Make(m_prefix, m_fallbackPrefix)) << "cannot make " << m_prefix << "XXXXXX";
        m_dir = m_temp.path();
        m_root = m_dir + "/objects";
        ::setenv("KXLOG_OBJECT_ROOT", m_root.c_str(), 1);
    }
    void TearDown() override {
        ::unsetenv("KXLOG_OBJECT_ROOT");
        m_temp.Remove();
    }

    // Where the machine-wide and this user's objects live under the root.
    std::string GlobalDir() const { return m_root + "/global"; }
    std::string UserDir() const { return m_root + "/user-" + std::to_string(::geteuid()); }

    std::string m_dir;   // the temporary folder, removed afterwards
    std::string m_root;  // the object root inside it

private:
    std::string m_prefix;
    std::string m_fallbackPrefix;
    TempDir m_temp;
};

}  // namespace kxtest

#endif
