// One host test's private world: a temporary folder as the common
// application data folder (with the status-check plug-in's data folder),
// the plug-in's private key file, the object root, TMPDIR and registry
// file, kxhost's stderr file, and the host process started in it.
#ifndef TESTS_HOST_HOSTWORLD_H
#define TESTS_HOST_HOSTWORLD_H

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "HostProcess.h"
#include "support/Files.h"
#include "tests/plugin/TestCrypto.h"

namespace hosttest {

class HostWorld : public ::testing::Test {
protected:
    void SetUp() override {
        m_root = testcrypto::MakeTempDir();
        ASSERT_FALSE(m_root.empty());
        m_dataDir = m_root + "/Halvarn/ReduDiriro/";
        std::filesystem::create_directories(m_dataDir);
        std::filesystem::create_directories(m_root + "/tmp");
        m_keyFile = m_root + "/key.pem";
        m_stderr = m_root + "/stderr.txt";
        m_env = {{"KX_COMMON_APPDATA", m_root},
                 {"KXSAFECHECK_PRIVATE_KEY_FILE", m_keyFile},
                 {"KXLOG_OBJECT_ROOT", m_root + "/objects"},
                 {"TMPDIR", m_root + "/tmp"},
                 {"KX_REGISTRY_FILE", m_root + "/registry.ini"}};
        // For a ThreadSanitizer build of the host; other builds ignore it.
        const char* tsan = std::getenv("TSAN_OPTIONS");
        m_env["TSAN_OPTIONS"] = std::string(tsan ? tsan : "") + (tsan && *tsan ? ":" : "") + "suppressions=" HOST_TSAN_SUPP;
        // For an AddressSanitizer build: a small quarantine, so that the
        // memory bounds measure the host, not the freed blocks kept aside.
        const char* asan = std::getenv("ASAN_OPTIONS");
        m_env["ASAN_OPTIONS"] = std::string(asan ? asan : "") + (asan && *asan ? ":" : "") +
                                "quarantine_size_mb=16:thread_local_quarantine_size_kb=256";
    }
    void TearDown() override {
        m_host.reset();
        testcrypto::RemoveTree(m_root);
    }

    static const testcrypto::KeyPair& Keys() {
        static testcrypto::KeyPair keys = testcrypto::MakeKeyPair(1024);
        return keys;
    }

    // Starts kxhost with the arguments (argv[0] is its path); the port it
    // listens on, or 0.
    int StartHost(const std::vector<std::string>& args) {
        m_host = std::make_unique<HostProcess>(args, m_env, m_stderr);
        m_port = m_host->WaitForPort();
        EXPECT_GT(m_port, 0) << "stdout: " << m_host->Stdout() << "\nstderr: " << kxtest::ReadFile(m_stderr);
        return m_port;
    }

    std::string m_root, m_dataDir, m_keyFile, m_stderr;
    std::map<std::string, std::string> m_env;
    std::unique_ptr<HostProcess> m_host;
    int m_port = 0;
};

}  // namespace hosttest

#endif
