// The crash guard in real host processes: whenever the host installs its own
// fault handler, and whatever signal mask a logging thread has, a statement
// with an unreadable "%s" argument leaves the crash text in the ring and the
// host lives.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/ProductWorld.h"
#include "support/RunChild.h"

namespace {

class HostTable : public kxtest::ProductWorld {
protected:
    HostTable() : ProductWorld("/tmp/kxguard-host-") {}
};

size_t Count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

TEST_F(HostTable, UnreadableStringArgumentsNeverEndTheHost) {
    WriteConfig("LogLevel=4");
    const std::vector<std::vector<std::string>> hosts = {
        {"handler-before"},
        {"handler-after", "0"},
        {"handler-after", "1"},
        {"handler-after", "16"},
        {"handler-after-pause"},
        {"block-before"},
        {"block-after"},
    };
    for (const auto& host : hosts) {
        std::vector<std::string> args = {CRASHGUARD_HOST};
        args.insert(args.end(), host.begin(), host.end());
        const std::string name = host.size() > 1 ? host[0] + " " + host[1] : host[0];
        const kxtest::ChildResult r = kxtest::RunChild(args);
        EXPECT_TRUE(r.Exited(0)) << name << ": status " << r.status << "\n" << r.out.substr(0, 400);
        EXPECT_EQ(r.out.rfind("alive\n", 0), 0u) << name;
        // Each bad statement: a FATAL line with the crash text.
        EXPECT_EQ(Count(r.out, "@Bad]: LOG error: crash!!! format: "), 3u) << name << "\n" << r.out;
        for (const char* format : {"unmapped %s\r\n", "prot-none %s\r\n", "non-canonical %s\r\n"})
            EXPECT_EQ(Count(r.out, std::string("LOG error: crash!!! format: ") + format), 1u) << name << ": " << format;
        EXPECT_EQ(Count(r.out, "[FATAL"), 3u) << name;
    }
}

}  // namespace
