/*
 * Makes and removes a folder that one object owns. Make() first drops the folder held before, then
 * has mkdtemp fill in the six X's in a writable copy of the prefix. An empty m_path means no
 * folder, and Remove() then does nothing.
 */
#include "support/TempDir.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <vector>

namespace kxtest {

TempDir::TempDir(const std::string& prefix) {
    if (!Make(prefix)) ADD_FAILURE() << "cannot make a temporary folder " << prefix << "XXXXXX";
}

bool TempDir::Make(const std::string& prefix, const std::string& fallbackPrefix) {
    Remove();
    for (const std::string* p : {&prefix, &fallbackPrefix}) {
        if (p->empty()) continue;
        std::vector<char> templ(p->begin(), p->end());
        for (char c : std::string("XXXXXX")) templ.push_back(c);
        templ.push_back('\0');
        if (::mkdtemp(templ.data())) {
            m_path = templ.data();
            return true;
        }
    }
    return false;
}

void TempDir::Remove() {
    if (m_path.empty()) return;
    std::error_code ec;
    // Errors go to ec, so a file that cannot be deleted does not throw out of the destructor.
    std::filesystem::remove_all(m_path, ec);
    m_path.clear();
}

std::set<std::string> TempDir::Entries() const {
    std::set<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(m_path)) names.insert(e.path().filename().string());
    return names;
}

}  // namespace kxtest
