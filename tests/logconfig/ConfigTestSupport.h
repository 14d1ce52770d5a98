// A private logger directory per test, and plain file access to what the
// configuration reads and writes.
#ifndef TESTS_LOGCONFIG_CONFIGTESTSUPPORT_H
#define TESTS_LOGCONFIG_CONFIGTESTSUPPORT_H

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "platform/Text.h"

namespace cfgtest {

class ConfigDirTest : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/kxcfg-test-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        m_dir = tmpl;
        m_wdir = plat::Utf8ToUtf16(m_dir);
        m_wini = plat::Utf8ToUtf16(IniPath());
    }
    void TearDown() override {
        std::error_code ec;
        std::filesystem::remove_all(m_dir, ec);
    }
    std::string IniPath() const { return m_dir + "/KXLogEx.ini"; }
    // Writes the file as given (lines joined with CR LF).
    void WriteIni(const std::string& text) const {
        std::ofstream out(IniPath(), std::ios::binary | std::ios::trunc);
        out << text;
    }
    std::string ReadIni() const {
        std::ifstream in(IniPath(), std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    bool IniExists() const { return std::filesystem::exists(IniPath()); }

    std::string m_dir;
    plat::WString m_wdir;
    plat::WString m_wini;
};

}  // namespace cfgtest

#endif
