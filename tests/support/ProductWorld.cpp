/*
 * Builds a temporary folder tree for each test and points the environment at it, then undoes both.
 * WriteConfig() names the log folder that LogFiles() and AllLogText() read, so they find nothing
 * until a process has created it and written there.
 */
#include "support/ProductWorld.h"

#include <stdlib.h>

#include "support/Files.h"
#include "support/LogFolder.h"

namespace kxtest {

namespace fs = std::filesystem;

void ProductWorld::SetUp() {
    ASSERT_TRUE(m_temp.Make(m_prefix)) << "cannot make " << m_prefix << "XXXXXX";
    m_root = m_temp.path();
    m_product = m_root / "product";
    m_logs = m_root / "logs";
    m_registry = m_root / "registry.ini";
    std::error_code ec;
    // create_directories returns false for a folder that already exists, so this also checks that
    // each one is new. The log folder is left out on purpose of the list.
    for (const fs::path& d : {m_product, m_root / "objects", m_root / "tmp"})
        ASSERT_TRUE(fs::create_directories(d, ec)) << d << ": " << ec.message();
    WriteFile(m_registry, "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Halvarn\\Wendrix]\nInstallDir=" + m_product.string() + "\n");
    ::setenv("KXLOG_OBJECT_ROOT", (m_root / "objects").c_str(), 1);
    ::setenv("TMPDIR", (m_root / "tmp").c_str(), 1);
    ::setenv("KX_REGISTRY_FILE", m_registry.c_str(), 1);
}

void ProductWorld::TearDown() {
    ::unsetenv("KXLOG_OBJECT_ROOT");
    ::unsetenv("TMPDIR");
    ::unsetenv("KX_REGISTRY_FILE");
    // Runs last, after the variables that name paths in the folder are gone.
    m_temp.Remove();
}

void ProductWorld::WriteConfig(const std::string& localLines) {
    WriteFile(m_product / "KXLogEx.ini", "[Default]\nSavePath=" + m_logs.string() + "\n[Local]\n" + localLines);
}

std::string ProductWorld::Config() const { return ReadFile(m_product / "KXLogEx.ini"); }

std::vector<fs::path> ProductWorld::LogFiles(const std::string& ext) const { return kxtest::LogFiles(m_logs, ext); }

std::string ProductWorld::AllLogText() const { return kxtest::AllLogText(m_logs); }

}  // namespace kxtest
