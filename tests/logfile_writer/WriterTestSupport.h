// Shared pieces of the log writer tests: a private directory and object root
// per test, a capture of the diagnostic log, file helpers and text that
// shows where each byte came from.
#ifndef TESTS_LOGFILE_WRITER_WRITERTESTSUPPORT_H
#define TESTS_LOGFILE_WRITER_WRITERTESTSUPPORT_H

#include <filesystem>
#include <string>

#include "TestText.h"
#include "platform/Text.h"
#include "support/DiagCapture.h"
#include "support/Files.h"

namespace lfwtest {

using kxtest::DiagCapture;
using kxtest::ReadFile;
using kxtest::WriteFile;

// Every test gets its own directory and KXLOG_OBJECT_ROOT, and a fresh
// diagnostic capture at the highest level.
class WriterTest : public kxtest::DiagObjectRootTest {
protected:
    WriterTest() : kxtest::DiagObjectRootTest((std::filesystem::temp_directory_path() / "kxlfw-").string()) {}

    std::string Path(const std::string& name) const { return m_dir + "/" + name; }
    plat::WString WPath(const std::string& name) const { return plat::Utf8ToUtf16(Path(name)); }
};

const std::string kBom = "\xEF\xBB\xBF";

}  // namespace lfwtest

#endif
