// A fixture for tests that run kxlog and the monitor as an operator would:
// the private object root of ObjectRootTest, and in its folder a product
// folder with "KXLogEx.ini" (SavePath: the log folder), the log folder and a
// TMPDIR, with the environment every child of the test gets.
#ifndef KX_TESTS_SUPPORT_OPERATORWORLD_H
#define KX_TESTS_SUPPORT_OPERATORWORLD_H

#include <sys/stat.h>

#include <string>
#include <vector>

#include "support/Files.h"
#include "support/HelperProcess.h"
#include "support/ObjectRootTest.h"

namespace kxtest {

class OperatorWorld : public ObjectRootTest {
protected:
    explicit OperatorWorld(std::string prefix) : ObjectRootTest(std::move(prefix)) {}

    // Makes the folders and writes "KXLogEx.ini" with the given [Local] lines
    // (CR LF ends each line).
    void MakeWorld(const std::string& localLines) {
        m_product = m_dir + "/product";
        m_logs = m_dir + "/logs";
        ASSERT_EQ(::mkdir(m_product.c_str(), 0755), 0);
        ASSERT_EQ(::mkdir(m_logs.c_str(), 0755), 0);
        ASSERT_EQ(::mkdir((m_dir + "/tmp").c_str(), 0700), 0);
        m_env = {"TMPDIR=" + m_dir + "/tmp", "KX_REGISTRY_FILE=" + m_dir + "/registry.ini", "NO_COLOR=1"};
        WriteFile(m_product + "/KXLogEx.ini", "[Default]\r\nSavePath=" + m_logs + "\r\n[Local]\r\n" + localLines);
    }
    void TearDown() override {
        for (const std::string& e : m_env) ::unsetenv(e.substr(0, e.find('=')).c_str());
        ObjectRootTest::TearDown();
    }

    // For helpers started with HelperProcess: this test's environment.
    HelperOptions Helper() const {
        HelperOptions options;
        options.env = m_env;
        return options;
    }

    std::string m_product;
    std::string m_logs;
    std::vector<std::string> m_env;
};

}  // namespace kxtest

#endif
