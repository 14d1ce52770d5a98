// A temporary folder of the test's own, removed with everything in it.
#ifndef KX_TESTS_SUPPORT_TEMPDIR_H
#define KX_TESTS_SUPPORT_TEMPDIR_H

#include <set>
#include <string>

#include "platform/Text.h"

namespace kxtest {

class TempDir {
public:
    TempDir() = default;
    // Made at once from the prefix (for example "/tmp/kxguard-test-"); a
    // failure is reported to the running test and leaves path() empty.
    explicit TempDir(const std::string& prefix);
    ~TempDir() { Remove(); }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    // Makes a fresh folder "<prefix>XXXXXX", trying the fallback prefix when
    // the first cannot be used. False when neither could.
    bool Make(const std::string& prefix, const std::string& fallbackPrefix = std::string());
    void Remove();

    const std::string& path() const { return m_path; }
    std::string file(const std::string& name) const { return m_path + "/" + name; }
    plat::WString wide() const { return plat::Utf8ToUtf16(m_path); }
    // The names in the folder (not recursive).
    std::set<std::string> Entries() const;

private:
    std::string m_path;
};

}  // namespace kxtest

#endif
