// Events: reset modes, the wait on several, and signals across threads and
// processes.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/shm.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "TestSupport.h"
#include "platform/KernelObjects.h"
#include "platform/LastError.h"
#include "platform/ObjectNamespace.h"

namespace {

using namespace plat;

// Drives the event calls from one thread, between two threads and between processes, and compares
// the results with fixed tables or exact counts. Handles opened on one name share one state, so a
// set or reset through one is looked for through another, here or in a helper child steered by
// text commands. Last error is read straight after the call it belongs to, because a successful
// create or open sets it as well. Long waits carry a time limit, so a lost signal ends in a failed
// check and not in a hang.
class EventTest : public kotest::ObjectRootTest {};

TEST_F(EventTest, CreateOpensAnExistingEventAsItIs) {
    EXPECT_EQ(OpenEvent(u"Global\\E"), nullptr);
    EXPECT_EQ(GetLastError(), KX_ERROR_FILE_NOT_FOUND);
    HANDLE manual = CreateEvent(nullptr, true, true, u"Global\\E");
    ASSERT_NE(manual, nullptr);
    EXPECT_EQ(GetLastError(), KX_ERROR_SUCCESS);
    // Asked for auto-reset and not signalled, it stays manual and signalled.
    HANDLE same = CreateEvent(nullptr, false, false, u"Global\\E");
    ASSERT_NE(same, nullptr);
    EXPECT_EQ(GetLastError(), KX_ERROR_ALREADY_EXISTS);
    HANDLE opened = OpenEvent(u"Global\\E");
    ASSERT_NE(opened, nullptr);
    EXPECT_EQ(GetLastError(), KX_ERROR_SUCCESS);
    // Three waits in a row succeed only on a manual-reset event; had the second create switched it
    // to auto-reset, the first wait would use up the signal and the next would time out.
    for (HANDLE h : {same, opened, manual}) EXPECT_EQ(WaitForSingleObject(h, 0), WAIT_OBJECT_0);
    EXPECT_TRUE(ResetEvent(opened));
    EXPECT_EQ(WaitForSingleObject(manual, 0), WAIT_TIMEOUT);
    // A time-out of 0 only polls, while 20 ms makes the wait really block and run out.
    EXPECT_EQ(WaitForSingleObject(manual, 20), WAIT_TIMEOUT);
    EXPECT_TRUE(SetEvent(same));
    EXPECT_TRUE(SetEvent(same));
    EXPECT_EQ(WaitForSingleObject(manual, 0), WAIT_OBJECT_0);
    for (HANDLE h : {same, opened, manual}) EXPECT_TRUE(CloseHandle(h));
    EXPECT_EQ(OpenEvent(u"Global\\E"), nullptr);
}

TEST_F(EventTest, WaitReturnsTheLowestSignalledIndexAndConsumesOnlyThat) {
    struct Case {
        const char* what;
        // Bit i of both masks describes the event at index i. With signalled 0b10100 and no manual
        // bits, the first wait takes index 2, the second index 4, and the third finds nothing and
        // times out.
        unsigned manualMask;
        unsigned signalled;
        std::vector<uint32_t> results;  // of successive waits with time-out 0
    } cases[] = {
        {"auto 2 and 4", 0, 0b10100, {2, 4, WAIT_TIMEOUT}},
        {"all five auto", 0, 0b11111, {0, 1, 2, 3, 4, WAIT_TIMEOUT}},
        {"manual 1 stays", 0b00010, 0b00011, {0, 1, 1, 1}},
        {"manual 0 hides auto 3", 0b00001, 0b01001, {0, 0, 0}},
        {"none", 0b11111, 0, {WAIT_TIMEOUT}},
    };
    for (const Case& c : cases) {
        HANDLE hs[5];
        for (int i = 0; i < 5; ++i) {
            // Unnamed and named events mix in one wait.
            std::u16string name = u"Global\\W" + std::u16string(1, static_cast<char16_t>(u'0' + i));
            hs[i] = CreateEvent(nullptr, (c.manualMask >> i) & 1, (c.signalled >> i) & 1,
                                i % 2 ? nullptr : name.c_str());
            ASSERT_NE(hs[i], nullptr);
        }
        // The table holds bare indexes, which match because WAIT_OBJECT_0 is 0. In the manual 0
        // case each wait answers 0 again, so the signal of event 3 is never reached.
        for (uint32_t expected : c.results) EXPECT_EQ(WaitForMultipleObjects(5, hs, 0), expected) << c.what;
        // The next case reuses the names W0, W2 and W4. An event still open would be opened again
        // with its old mode and state, and the masks would not apply.
        for (HANDLE h : hs) CloseHandle(h);
    }
}

TEST_F(EventTest, BadWaitsFail) {
    HANDLE ev = CreateEvent(nullptr, false, false, nullptr);
    HANDLE sec = CreateFileMapping(nullptr, 64, u"Sec");
    ASSERT_TRUE(ev && sec);
    // Each entry is a valid handle, so the count alone can make the six-handle wait fail; five is
    // accepted elsewhere in these tests.
    HANDLE six[6] = {ev, ev, ev, ev, ev, ev};
    HANDLE withSection[2] = {ev, sec};
    HANDLE withNull[2] = {ev, nullptr};
    struct Case {
        uint32_t count;
        const HANDLE* handles;
        uint32_t error;
    } cases[] = {
        {0, six, KX_ERROR_INVALID_PARAMETER},
        {6, six, KX_ERROR_INVALID_PARAMETER},
        {1, nullptr, KX_ERROR_INVALID_PARAMETER},
        {2, withSection, KX_ERROR_INVALID_HANDLE},
        {2, withNull, KX_ERROR_INVALID_HANDLE},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(WaitForMultipleObjects(c.count, c.handles, 0), WAIT_FAILED);
        EXPECT_EQ(GetLastError(), c.error);
    }
    // A section handle is valid but of the wrong kind, and is refused with the same error as a bad
    // handle.
    EXPECT_FALSE(SetEvent(sec));
    EXPECT_EQ(GetLastError(), KX_ERROR_INVALID_HANDLE);
    EXPECT_FALSE(ResetEvent(nullptr));
    CloseHandle(sec);
    CloseHandle(ev);
}

// A worker waits on an unnamed stop event and four named events; every
// signal must wake it (a lost wake-up hangs until the generous time-out).
TEST_F(EventTest, ThreadsWakeEachOtherThroughAMixedWait) {
    HANDLE stop = CreateEvent(nullptr, true, false, nullptr);
    // Auto-reset, so each acknowledgement is used up by one wait of the main thread and cannot
    // count for the next round.
    HANDLE ack = CreateEvent(nullptr, false, false, nullptr);
    HANDLE named[4];
    for (int i = 0; i < 4; ++i) {
        std::u16string name = u"Global\\T" + std::u16string(1, static_cast<char16_t>(u'0' + i));
        named[i] = CreateEvent(nullptr, false, false, name.c_str());
        ASSERT_NE(named[i], nullptr);
    }
    HANDLE all[5] = {stop, named[0], named[1], named[2], named[3]};
    int counts[5] = {};
    std::thread worker([&] {
        for (;;) {
            uint32_t r = WaitForMultipleObjects(5, all, 60000);
            // The upper test also catches WAIT_TIMEOUT and WAIT_FAILED, which would otherwise
            // index far outside counts.
            if (r == WAIT_OBJECT_0 || r >= 5) break;
            ++counts[r];
            SetEvent(ack);
        }
    });
    const int rounds = 2000;
    int acked = 0;
    for (int i = 0; i < rounds; ++i) {
        // The next event is set only after the last one is acknowledged. Two sets of an auto-reset
        // event with no wait between them would merge into one signal, and the totals of 2000 / 4
        // = 500 per event would fall short.
        SetEvent(named[i % 4]);
        if (WaitForSingleObject(ack, 60000) != WAIT_OBJECT_0) break;
        ++acked;
    }
    // Set even after a broken-off loop, since join would otherwise sit out the worker's own
    // time-out.
    SetEvent(stop);
    worker.join();
    EXPECT_EQ(acked, rounds);
    // The worker alone writes counts, and join comes before this read, so plain integers are
    // enough.
    for (int i = 1; i < 5; ++i) EXPECT_EQ(counts[i], rounds / 4) << i;
    for (HANDLE h : all) CloseHandle(h);
    CloseHandle(ack);
}

TEST_F(EventTest, ProcessesPingPongWithoutLosingASignal) {
    HANDLE ping = CreateEvent(nullptr, false, false, u"Global\\Ping");
    HANDLE pong = CreateEvent(nullptr, false, false, u"Global\\Pong");
    ASSERT_TRUE(ping && pong);
    kotest::Child child;
    // The first number in the reply is the slot by which later commands name the handle, the
    // second is the child's last error.
    ASSERT_EQ(child.Cmd("oev Global\\Ping"), "ev 0 0");
    ASSERT_EQ(child.Cmd("oev Global\\Pong"), "ev 1 0");
    const int rounds = 2000;
    // Send does not collect an answer, so both sides can run their loops at once; the closing line
    // is read after the parent's loop.
    child.Send("pingpong " + std::to_string(rounds) + " 0 1");
    int done = 0;
    for (; done < rounds; ++done) {
        SetEvent(ping);
        if (WaitForSingleObject(pong, 60000) != WAIT_OBJECT_0) break;
    }
    EXPECT_EQ(done, rounds);
    EXPECT_EQ(child.ReadLine(), "done " + std::to_string(rounds));
    EXPECT_EQ(child.Finish(), 0);
    CloseHandle(ping);
    CloseHandle(pong);
}

TEST_F(EventTest, AnotherProcessWakesAWaitOnFive) {
    HANDLE hs[5];
    kotest::Child child;
    for (int i = 0; i < 5; ++i) {
        std::string name = "Global\\F" + std::to_string(i);
        hs[i] = CreateEvent(nullptr, false, false, std::u16string(name.begin(), name.end()).c_str());
        ASSERT_NE(hs[i], nullptr);
        // Opening in order gives the child's slot i the same event as hs[i], so the index it
        // reports can be compared directly.
        ASSERT_EQ(child.Cmd("oev " + name), "ev " + std::to_string(i) + " 0");
    }
    // The child waits on all five; a set from here ends it with that index.
    child.Send("wait 60000 0 1 2 3 4");
    // It does not matter whether the child is already waiting: an auto-reset signal stays until a
    // wait takes it.
    EXPECT_TRUE(SetEvent(hs[3]));
    EXPECT_EQ(child.ReadLine(), "wait 3");
    // And the other way round, with two signals: the lower one wins.
    EXPECT_EQ(child.Cmd("set 4"), "ok");
    EXPECT_EQ(child.Cmd("set 1"), "ok");
    // Event 4 was set first, yet 1 is returned first: the index decides, not the order of the
    // sets. The second wait shows that 4 was left untouched.
    EXPECT_EQ(WaitForMultipleObjects(5, hs, 60000), WAIT_OBJECT_0 + 1);
    EXPECT_EQ(WaitForMultipleObjects(5, hs, 60000), WAIT_OBJECT_0 + 4);
    EXPECT_EQ(child.Finish(), 0);
    for (HANDLE h : hs) CloseHandle(h);
}

TEST_F(EventTest, OneSignalOfAnAutoResetEventWakesOneOfTwoWaiters) {
    HANDLE ev = CreateEvent(nullptr, false, false, u"Global\\One");
    ASSERT_NE(ev, nullptr);
    kotest::Child a, b;
    ASSERT_EQ(a.Cmd("oev Global\\One"), "ev 0 0");
    ASSERT_EQ(b.Cmd("oev Global\\One"), "ev 0 0");
    a.Send("wait 5000 0");
    b.Send("wait 5000 0");
    EXPECT_TRUE(SetEvent(ev));
    std::string ra = a.ReadLine(), rb = b.ReadLine();
    // 258 is WAIT_TIMEOUT as the child prints it. Either child may win, but exactly one must, and
    // the other runs out its 5000 ms.
    EXPECT_TRUE((ra == "wait 0" && rb == "wait 258") || (ra == "wait 258" && rb == "wait 0")) << ra << " / " << rb;
    EXPECT_EQ(WaitForSingleObject(ev, 0), WAIT_TIMEOUT);  // consumed
    EXPECT_EQ(a.Finish(), 0);
    EXPECT_EQ(b.Finish(), 0);
    CloseHandle(ev);
}

TEST_F(EventTest, AnEventDiesWithItsLastHolder) {
    kotest::Child creator;
    ASSERT_EQ(creator.Cmd("cev Global\\Dies 1 1"), "ev 0 0");
    HANDLE h = OpenEvent(u"Global\\Dies");
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(WaitForSingleObject(h, 0), WAIT_OBJECT_0);
    // This handle has to go first, so that the killed creator is the last holder.
    CloseHandle(h);
    creator.Kill();
    EXPECT_EQ(OpenEvent(u"Global\\Dies"), nullptr);
    EXPECT_EQ(GetLastError(), KX_ERROR_FILE_NOT_FOUND);
    h = CreateEvent(nullptr, false, false, u"Global\\Dies");
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(GetLastError(), KX_ERROR_SUCCESS);
    EXPECT_EQ(WaitForSingleObject(h, 0), WAIT_TIMEOUT);  // a new, auto-reset event
    SetEvent(h);
    EXPECT_EQ(WaitForSingleObject(h, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(h, 0), WAIT_TIMEOUT);
    CloseHandle(h);
}

// Anyone with write access may write an event's shared words, as another
// user could: attached here the way such a user would, through the segment
// id in the name's record (the word at offset 16).
uint32_t* AttachWords(const std::string& record) {
    const int fd = ::open(record.c_str(), O_RDONLY);
    int32_t shmid = -1;
    if (fd < 0 || ::pread(fd, &shmid, sizeof(shmid), 16) != static_cast<ssize_t>(sizeof(shmid))) return nullptr;
    ::close(fd);
    // Flags 0 attach the segment for reading and writing, although the record itself was opened
    // read-only.
    void* p = ::shmat(shmid, nullptr, 0);
    return p == reinterpret_cast<void*>(-1) ? nullptr : static_cast<uint32_t*>(p);
}

TEST_F(EventTest, ScribbledWordsNeitherLoseAWakeNorChangeTheResetMode) {
    HANDLE ev = CreateEvent(nullptr, false, false, u"Global\\Hostile");
    ASSERT_NE(ev, nullptr);
    ObjectPlace place;
    ASSERT_TRUE(MapObjectName(u"Global\\Hostile", &place));
    uint32_t* words = AttachWords(GlobalDir() + "/" + place.fileName);
    ASSERT_NE(words, nullptr);
    // state, sequence, waiter count: a count that one waiter brings to 0
    // makes a setter think nobody sleeps.
    words[2] = 0xFFFFFFFFu;
    std::thread waiter([&] { EXPECT_EQ(WaitForSingleObject(ev, 60000), WAIT_OBJECT_0); });
    // Gives the waiter time to fall asleep first. If it starts late it finds the signal already
    // set, and the test still passes without reaching the sleeping case.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_TRUE(SetEvent(ev));
    waiter.join();  // woken by its next look at the words, not by the time-out
    // The reset mode is the creator's: a state word forced on is one signal.
    for (uint32_t i = 0; i < 4; ++i) words[i] = 0xFFFFFFFFu;
    EXPECT_EQ(WaitForSingleObject(ev, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(ev, 0), WAIT_TIMEOUT);
    ::shmdt(words);
    CloseHandle(ev);
}

}  // namespace
