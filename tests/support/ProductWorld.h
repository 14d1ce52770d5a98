// One test's private product world, for tests that run the product's own
// processes (kxlog monitor, writers): a temporary folder holding the object
// root, TMPDIR, the registry file, the product folder (where KXLogEx.ini
// lives) and the log folder the configuration names. The settings are in
// the environment from SetUp() to TearDown(): every child inherits them,
// and no two tests (and no running system) share a named object or a file.
#ifndef KX_TESTS_SUPPORT_PRODUCTWORLD_H
#define KX_TESTS_SUPPORT_PRODUCTWORLD_H

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/TempDir.h"

namespace kxtest {

class ProductWorld : public ::testing::Test {
protected:
    // The folder is "<prefix>XXXXXX", for example "/tmp/kxmon-test-".
    explicit ProductWorld(std::string prefix) : m_prefix(std::move(prefix)) {}

    void SetUp() override;
    void TearDown() override;

    // "KXLogEx.ini": SavePath into this test's log folder and the given
    // [Local] lines.
    void WriteConfig(const std::string& localLines);
    std::string Config() const;

    // The log folder's files and text (see support/LogFolder.h).
    std::vector<std::filesystem::path> LogFiles(const std::string& ext = ".log") const;
    std::string AllLogText() const;

    // Where the machine-wide objects live under the object root.
    std::filesystem::path GlobalDir() const { return m_root / "objects" / "global"; }

    std::filesystem::path m_root;      // the temporary folder, removed afterwards
    std::filesystem::path m_product;   // holds KXLogEx.ini
    std::filesystem::path m_logs;      // SavePath of WriteConfig(); not made beforehand
    std::filesystem::path m_registry;  // KX_REGISTRY_FILE: InstallDir is m_product

private:
    std::string m_prefix;
    TempDir m_temp;
};

}  // namespace kxtest

#endif
