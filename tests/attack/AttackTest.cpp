// Another user (uid 65534) attacks every named object of the logger while
// root's monitor and a writer of root's run: truncating, growing,
// overwriting, replacing and unlinking the names, and writing bytes of its
// choice into the memory it may write. Both keep running, and afterwards
// honest lines reach the log file again, from the running writer and from
// new processes, without restarting the monitor.
#include <chrono>
#include <iostream>
#include <cstdlib>

#include "AttackWorld.h"
#include "platform/ObjectNamespace.h"
#include "platform/Text.h"

namespace attacktest {
namespace {

const char16_t kPrefix[] = u"Global\\Ondrevel{A70D9820-8CAC-4a7d-BE89-93C635017BBC}_";

std::string RecordName(const char16_t* suffix) {
    plat::ObjectPlace place;
    const plat::WString name = plat::WString(kPrefix) + suffix;
    EXPECT_TRUE(plat::MapObjectName(name.c_str(), &place));
    return place.fileName;
}

// The newest "pace N" in the text (the lines come in order).
int LastPace(const std::string& text) {
    const size_t at = text.rfind("]: pace ");
    return at == std::string::npos ? 0 : std::atoi(text.c_str() + at + 8);
}

class AttackTest : public AttackWorld {};

TEST_F(AttackTest, NoOtherUserBreaksTheMonitorOrTheWriters) {
    auto monitor = StartMonitor();
    kxtest::HelperProcess writer(ATTACK_WRITER, {"pace", "1"});
    ASSERT_TRUE(WaitFor([&] { return LastPace(AllLogText()) > 0; })) << "the writer's lines reach the file";
    ASSERT_TRUE(Write("first new process"));

    const std::string g = GlobalDir().string();
    const std::string scribble = std::string(ATTACK_SCRIBBLER) + " \"$G/";
    const std::string session = RecordName(u"LogSession");
    struct Attack {
        const char* what;
        std::string shell;  // run by uid 65534 with G set to the machine-wide namespace
        bool mustSucceed;   // the attacker could do it (the memory others may write)
    } attacks[] = {
        {"nothing (how long honest lines take anyway)", "true", true},
        {"truncate every name to 0", R"(for i in $(seq 10); do for f in "$G"/*; do truncate -s 0 "$f"; done; done 2>/dev/null)", false},
        {"grow every name to 10 GiB", R"(for i in $(seq 10); do for f in "$G"/*; do truncate -s 10G "$f"; done; done)", false},
        {"overwrite every name",
         R"(for i in $(seq 10); do for f in "$G"/*; do dd if=/dev/urandom of="$f" bs=64 count=1 conv=notrunc; done; done)", false},
        {"replace every name", R"(for f in "$G"/*; do t="$G/.t$$"; : > "$t"; mv -f "$t" "$f"; rm -f "$t"; done)", false},
        {"unlink every name", R"(rm -f "$G"/*)", false},
        {"move the namespace away", R"(mv "$G" "$G.moved"; mkdir "$G.moved")", false},
        {"plant alternate names",
         R"(for f in "$G"/*; do : > "$f#1"; ln -s /etc/passwd "$f#2"; mkdir "$f#3"; done)", false},
        {"scribble the control block", scribble + RecordName(u"LogParam") + "\" 0 1024 1000", true},
        {"scribble the events' words",
         scribble + RecordName(u"LogChange") + "\" 0 64 500 && " + scribble + RecordName(u"LogMessage") +
             "\" 0 64 500 && " + scribble + RecordName(u"LogConfigUpdate") + "\" 0 64 500 && " + scribble +
             RecordName(u"LogOpenFail") + "\" 0 64 500",
         true},
        {"scribble the message area", scribble + session + "\" 0x200100 0x400 1000", true},
        {"scribble the ring", scribble + session + "\" 0x100 0x200000 1000", true},
    };
    int round = 0;
    for (const Attack& a : attacks) {
        SCOPED_TRACE(a.what);
        ++round;
        const int paceBefore = LastPace(AllLogText());
        const kxtest::ChildResult attack = kxtest::RunChild(
            {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "/bin/sh", "-c", "exec 2>/dev/null; " + a.shell},
            kxtest::RunOptions::Plain({"G=" + g}));
        ASSERT_TRUE(WIFEXITED(attack.status)) << attack.status;
        if (a.mustSucceed) {
            EXPECT_TRUE(attack.Exited(0)) << "the attack did not get at the memory";
        }
        const auto stopped = std::chrono::steady_clock::now();

        int code = 0;
        EXPECT_FALSE(monitor->Exited(&code)) << "monitor ended: " << code;
        EXPECT_FALSE(writer.Exited(&code)) << "writer ended: " << code;
        // The running writer's lines go on reaching the file, and so do a
        // new process's.
        const std::string marker = "after attack " + std::to_string(round);
        // (While a writer is busy the monitor holds back the newest eighth of
        // the ring, so lines arrive in steps of about 256 KiB.)
        auto last = std::chrono::steady_clock::now() - std::chrono::seconds(1);
        bool reached = WaitFor([&] {
            if (std::chrono::steady_clock::now() - last > std::chrono::milliseconds(500)) {
                Write(marker);
                last = std::chrono::steady_clock::now();
            }
            const std::string text = AllLogText();
            return LastPace(text) > paceBefore + 5 && text.find(" " + marker + "\r\n") != std::string::npos;
        });
        const auto ms =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - stopped).count();
        EXPECT_TRUE(reached) << "honest lines did not come back";
        std::cout << "[ attack   ] " << a.what << ": honest lines back after " << ms << " ms\n";
    }
    int code = 0;
    EXPECT_FALSE(monitor->Exited(&code)) << code;
    EXPECT_FALSE(writer.Exited(&code)) << code;
    writer.Kill();
}

}  // namespace
}  // namespace attacktest
