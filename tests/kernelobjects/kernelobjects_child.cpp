// Helper process for the named-object tests: reads one command per line on
// stdin, answers one line on stdout. Objects stay open until the process
// ends (end of input, "exit" or a kill), which is what the lifetime tests need.
//
//   user <uid> <gid>              switch to that user for good
//   csec <name> <size> [mode]     create a section (mode in octal) and map it
//   osec <name>                   open a section and map it
//   write <sec> <offset> <text>   copy text into a mapped section
//   read <sec> <offset> <len>     answer "data <text>"
//   add <sec> <offset> <count>    InterlockedIncrement on that word, count times
//   cev <name> <manual> <initial> create an event
//   oev <name>                    open an event
//   set <ev> | reset <ev>
//   wait <timeout> <ev>...        answer "wait <result>"
//   pingpong <rounds> <in> <out>  each round: wait for <in>, set <out>
//   right <name>                  take a right
//   exit
// Created objects answer "<kind> <index> <last error>", failures "fail <last error>".
#include <grp.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/KernelObjects.h"
#include "platform/LastError.h"
#include "platform/Text.h"

using namespace plat;

namespace {

std::vector<void*> g_views;
std::vector<HANDLE> g_events;
std::vector<HANDLE> g_keep;  // sections and rights

void Answer(const std::string& line) {
    std::cout << line << std::endl;  // flushes: the parent waits for each line
}

void Fail() { Answer("fail " + std::to_string(GetLastError())); }

std::u16string Wide(const std::string& s) { return Utf8ToUtf16(s); }

void AddView(HANDLE section) {
    uint32_t err = GetLastError();
    void* view = MapViewOfFile(section);
    if (!view) return Fail();
    g_keep.push_back(section);
    g_views.push_back(view);
    Answer("sec " + std::to_string(g_views.size() - 1) + " " + std::to_string(err));
}

}  // namespace

int main() {
    std::string line;
    while (std::getline(std::cin, line)) {
        std::istringstream in(line);
        std::string cmd;
        in >> cmd;
        if (cmd == "user") {
            unsigned uid = 0, gid = 0;
            in >> uid >> gid;
            if (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0) {
                Answer("err " + std::to_string(errno));
                continue;
            }
            // A changed user makes the process undumpable, which the leak
            // checker of sanitizer builds needs to be.
            ::prctl(PR_SET_DUMPABLE, 1);
            Answer("ok");
        } else if (cmd == "csec") {
            std::string name, mode;
            uint32_t size = 0;
            in >> name >> size >> mode;
            SecurityAttributes sa;
            if (!mode.empty()) sa.mode = static_cast<uint32_t>(std::strtoul(mode.c_str(), nullptr, 8));
            HANDLE h = CreateFileMapping(&sa, size, Wide(name).c_str());
            if (!h) Fail();
            else AddView(h);
        } else if (cmd == "osec") {
            std::string name;
            in >> name;
            HANDLE h = OpenFileMapping(Wide(name).c_str());
            if (!h) Fail();
            else AddView(h);
        } else if (cmd == "write") {
            size_t sec = 0, offset = 0;
            in >> sec >> offset;
            std::string text;
            std::getline(in >> std::ws, text);
            std::memcpy(static_cast<char*>(g_views.at(sec)) + offset, text.data(), text.size());
            Answer("ok");
        } else if (cmd == "read") {
            size_t sec = 0, offset = 0, len = 0;
            in >> sec >> offset >> len;
            Answer("data " + std::string(static_cast<const char*>(g_views.at(sec)) + offset, len));
        } else if (cmd == "add") {
            size_t sec = 0, offset = 0, count = 0;
            in >> sec >> offset >> count;
            auto* word = reinterpret_cast<volatile int32_t*>(static_cast<char*>(g_views.at(sec)) + offset);
            for (size_t i = 0; i < count; ++i) InterlockedIncrement(word);
            Answer("ok");
        } else if (cmd == "cev" || cmd == "oev") {
            std::string name;
            int manual = 0, initial = 0;
            in >> name >> manual >> initial;
            SecurityAttributes sa;
            HANDLE h = cmd == "cev" ? CreateEvent(&sa, manual != 0, initial != 0, Wide(name).c_str())
                                    : OpenEvent(Wide(name).c_str());
            if (!h) {
                Fail();
                continue;
            }
            g_events.push_back(h);
            Answer("ev " + std::to_string(g_events.size() - 1) + " " + std::to_string(GetLastError()));
        } else if (cmd == "set" || cmd == "reset") {
            size_t ev = 0;
            in >> ev;
            bool ok = cmd == "set" ? SetEvent(g_events.at(ev)) : ResetEvent(g_events.at(ev));
            if (ok) Answer("ok");
            else Fail();
        } else if (cmd == "wait") {
            uint32_t timeout = 0;
            in >> timeout;
            std::vector<HANDLE> hs;
            size_t ev;
            while (in >> ev) hs.push_back(g_events.at(ev));
            Answer("wait " + std::to_string(WaitForMultipleObjects(static_cast<uint32_t>(hs.size()), hs.data(), timeout)));
        } else if (cmd == "pingpong") {
            size_t rounds = 0, evIn = 0, evOut = 0;
            in >> rounds >> evIn >> evOut;
            size_t done = 0;
            for (; done < rounds; ++done) {
                if (WaitForSingleObject(g_events.at(evIn), 60000) != WAIT_OBJECT_0) break;
                SetEvent(g_events.at(evOut));
            }
            Answer("done " + std::to_string(done));
        } else if (cmd == "right") {
            std::string name;
            in >> name;
            HANDLE h = AcquireRight(Wide(name).c_str());
            if (!h) {
                Fail();
                continue;
            }
            g_keep.push_back(h);
            Answer("right " + std::to_string(GetLastError()));
        } else if (cmd == "exit") {
            break;
        } else {
            Answer("unknown " + cmd);
        }
    }
    for (void* v : g_views) UnmapViewOfFile(v);
    for (HANDLE h : g_events) CloseHandle(h);
    for (HANDLE h : g_keep) CloseHandle(h);
    return 0;
}
