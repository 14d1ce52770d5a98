// The shared log buffer in one process: creation and its results, the
// header check against hostile sections, the ring's wrap rules, the
// hold-back read and the message area.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "KernelObjects/KernelObjectName.h"
#include "KernelObjects/NamedEvent.h"
#include "ShareLogTestSupport.h"
#include "platform/KernelObjects.h"
#include "platform/LastError.h"
#include "platform/ObjectNamespace.h"

using namespace KXLOGEX;
using sltest::kPrefix;

namespace {

class ShareLogFileTest : public sltest::ShareLogTest {
protected:
    void TearDown() override {
        for (void* v : m_views) plat::UnmapViewOfFile(v);
        for (plat::HANDLE h : m_handles) plat::CloseHandle(h);
        sltest::ShareLogTest::TearDown();
    }

    static std::u16string SectionName() {
        char16_t name[kObjectNameChars];
        BuildObjectName(name, kPrefix, u"LogSession");
        return name;
    }

    // A section of the buffer's name made before any logger, as another
    // program (or a creator that has not written its header yet) would.
    ShareLogHeader* PreCreate(uint32_t size, const ShareLogHeader* header, size_t headerBytes = sizeof(ShareLogHeader)) {
        plat::HANDLE h = plat::CreateFileMapping(nullptr, size, SectionName().c_str());
        EXPECT_NE(h, nullptr);
        if (!h) return nullptr;
        m_handles.push_back(h);
        void* v = plat::MapViewOfFile(h);
        EXPECT_NE(v, nullptr);
        if (!v) return nullptr;
        m_views.push_back(v);
        if (header) std::memcpy(v, header, headerBytes < size ? headerBytes : size);
        return static_cast<ShareLogHeader*>(v);
    }

    static ShareLogHeader Geometry(uint32_t total, uint32_t logOffset, uint32_t logSize, uint32_t msgOffset,
                                   uint32_t msgSize) {
        ShareLogHeader h{};
        h.dwHeaderSize = 80;
        h.dwTotalSize = total;
        h.dwLogOffset = logOffset;
        h.dwLogSize = logSize;
        h.dwMsgOffset = msgOffset;
        h.dwMsgSize = msgSize;
        return h;
    }

    // Reads once the end has stood still long enough for the whole
    // available text to be released; 0 bytes when there is nothing.
    static uint32_t ReadWhenQuiet(CShareLogFile& log, uint32_t* pos, char* buf, uint32_t* got) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        for (;;) {
            uint32_t left = log.Read(pos, buf, got);
            if (*got != 0 || left == 0 || std::chrono::steady_clock::now() > deadline) return left;
            plat::Sleep(5);
        }
    }

    std::vector<plat::HANDLE> m_handles;
    std::vector<void*> m_views;
};

std::string Pattern(size_t n, char seed) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(seed + i % 61);
    return s;
}

TEST_F(ShareLogFileTest, CreatesOpensAndReportsEachOutcome) {
    CShareLogFile first;
    EXPECT_EQ(first.CreateImp(), -7);  // no prefix yet
    EXPECT_FALSE(first.TryCreate());

    EXPECT_EQ(first.Init(kPrefix), 1);
    EXPECT_EQ(Diag().Count(4, std::string("CShareLogFile::Init ") + sltest::kPrefixUtf8), 1);
    EXPECT_EQ(first.Init(u"Global\\Other"), 1);  // the first prefix stays
    EXPECT_EQ(Diag().CountPrefix("CShareLogFile::Init Global\\Other"), 0);

    EXPECT_EQ(first.CreateImp(), 1);
    EXPECT_EQ(Diag().Count(4, "CShareLogFile::CreateImp success"), 1);
    ASSERT_TRUE(first.IsMapped());
    const ShareLogHeader* h = first.GetHeader();
    EXPECT_EQ(h->dwHeaderSize, 80u);
    EXPECT_EQ(h->dwTotalSize, 0x200500u);
    EXPECT_EQ(h->dwLogSize, 0x200000u);
    EXPECT_EQ(h->dwLogOffset, 0x100u);
    EXPECT_EQ(h->dwLogEnd, 0u);
    EXPECT_EQ(h->dwMsgSize, 0x400u);
    EXPECT_EQ(h->dwMsgOffset, 0x200100u);
    EXPECT_EQ(h->dwMsgCount, 0u);
    EXPECT_EQ(h->lMsgLock, 0);
    EXPECT_EQ(std::memcmp(&first.GetHeaderCopy(), h, 80), 0);
    EXPECT_EQ(plat::GetViewSize(h), 0x200500u);

    ASSERT_EQ(first.Write("hello\r\n", 7), 7u);

    // A second object (as in another module) opens the same buffer.
    CShareLogFile second;
    ASSERT_EQ(second.Init(kPrefix), 1);
    EXPECT_TRUE(second.TryCreate());
    EXPECT_EQ(second.GetLogEnd(), 7u);
    // Mapped already: Init does nothing more.
    EXPECT_EQ(second.Init(u"Global\\Other"), 1);

    CShareLogFile third;
    third.Init(kPrefix);
    EXPECT_EQ(third.CreateImp(), 2);

    first.Close();
    EXPECT_FALSE(first.IsMapped());
    EXPECT_EQ(first.Write("x", 1), 0u);
    EXPECT_EQ(second.GetLogEnd(), 7u);  // the others keep the section alive
}

TEST_F(ShareLogFileTest, LongPrefixIsCutTo127Characters) {
    std::u16string longPrefix = u"Global\\";
    while (longPrefix.size() < 140) longPrefix += u"p";
    CShareLogFile log;
    ASSERT_EQ(log.Init(longPrefix.c_str()), 1);
    EXPECT_EQ(Diag().Count(4, "CShareLogFile::Init " + plat::Utf16ToUtf8(longPrefix.substr(0, 127))), 1);
}

TEST_F(ShareLogFileTest, CreationFailureTurnsLaterAttemptsIntoOpensThatAskForHelp) {
    // Another kind of object under the section's name: neither open nor create works.
    plat::HANDLE squatter = plat::CreateEvent(nullptr, false, false, SectionName().c_str());
    ASSERT_NE(squatter, nullptr);
    m_handles.push_back(squatter);
    plat::HANDLE openFail = GetNamedEvent(u"LogOpenFail", kPrefix);
    ASSERT_NE(openFail, nullptr);
    m_handles.push_back(openFail);

    CShareLogFile log;
    log.Init(kPrefix);
    EXPECT_EQ(log.CreateImp(), -1);
    const std::string name = plat::Utf16ToUtf8(SectionName());
    EXPECT_EQ(Diag().CountPrefix("CShareLogFile::CreateImp CreateFileMapping " + name + " Error : "), 1);
    EXPECT_EQ(plat::WaitForSingleObject(openFail, 0), plat::WAIT_TIMEOUT);

    EXPECT_EQ(log.CreateImp(), -2);
    EXPECT_EQ(Diag().CountPrefix("CShareLogFile::CreateImp OpenFileMapping " + name + " Error : "), 1);
    EXPECT_EQ(plat::WaitForSingleObject(openFail, 0), plat::WAIT_OBJECT_0);
    EXPECT_FALSE(log.TryCreate());
    EXPECT_EQ(plat::WaitForSingleObject(openFail, 0), plat::WAIT_OBJECT_0);

    // Once someone else has created the buffer, the next attempt opens it.
    plat::CloseHandle(squatter);
    m_handles.erase(m_handles.begin());
    CShareLogFile monitor;
    monitor.Init(kPrefix);
    ASSERT_EQ(monitor.CreateImp(), 1);
    EXPECT_EQ(log.CreateImp(), 2);
}

TEST_F(ShareLogFileTest, FailureLinesNameTheCauseAfterTheCode) {
    // A link planted where the section's record would be: creating and
    // opening fail with ELOOP behind "access denied", and both lines say so
    // after the code, the open's even though "LogOpenFail" is signalled
    // in between.
    plat::HANDLE openFail = GetNamedEvent(u"LogOpenFail", kPrefix);
    ASSERT_NE(openFail, nullptr);
    m_handles.push_back(openFail);
    plat::ObjectPlace place;
    ASSERT_TRUE(plat::MapObjectName(SectionName().c_str(), &place));
    ASSERT_TRUE(place.global);
    // (At the name and at each alternate name: one planted thing only costs that name.)
    for (const char* alt : {"", "#1", "#2", "#3", "#4", "#5", "#6", "#7"})
        ASSERT_EQ(::symlink((m_dir + "/elsewhere").c_str(), (GlobalDir() + "/" + place.fileName + alt).c_str()), 0);

    CShareLogFile log;
    log.Init(kPrefix);
    const std::string name = plat::Utf16ToUtf8(SectionName());
    const std::string cause = " (Too many levels of symbolic links, errno 40)";
    EXPECT_EQ(log.CreateImp(), -1);
    EXPECT_EQ(Diag().Count(2, "CShareLogFile::CreateImp CreateFileMapping " + name + " Error : 5" + cause), 1);
    EXPECT_EQ(log.CreateImp(), -2);
    EXPECT_EQ(Diag().Count(3, "CShareLogFile::CreateImp OpenFileMapping " + name + " Error : 5" + cause), 1);
    EXPECT_EQ(plat::WaitForSingleObject(openFail, 0), plat::WAIT_OBJECT_0);
}

struct HostileCase {
    const char* what;
    uint32_t sectionSize;
    ShareLogHeader header;
    size_t headerBytes;
};

TEST_F(ShareLogFileTest, RefusesHostileHeaders) {
    const uint32_t T = 0x200500;
    auto G = Geometry;
    ShareLogHeader zero{};
    ShareLogHeader size79 = G(T, 0x100, 0x200000, 0x200100, 0x400);
    size79.dwHeaderSize = 79;
    ShareLogHeader size81 = size79;
    size81.dwHeaderSize = 81;
    const HostileCase cases[] = {
        {"header not written yet", T, zero, 80},
        {"header size 79", T, size79, 80},
        {"header size 81", T, size81, 80},
        {"section shorter than a header", 64, G(T, 0x100, 0x200000, 0x200100, 0x400), 64},
        {"total not a multiple of 256", T, G(0x200480, 0x100, 0x200000, 0x200100, 0x300), 80},
        {"ring offset inside the header", T, G(T, 0x80, 0x200000, 0x200100, 0x400), 80},
        {"ring offset zero", T, G(T, 0, 0x200000, 0x200100, 0x400), 80},
        {"ring smaller than 0x80000", T, G(T, 0x100, 0x7FF00, 0x200100, 0x400), 80},
        {"message area smaller than 0x200", T, G(T, 0x100, 0x200000, 0x200100, 0x100), 80},
        {"message area inside the ring", T, G(T, 0x100, 0x200000, 0x200000, 0x400), 80},
        {"message area past the total", T, G(T, 0x100, 0x200000, 0x200100, 0x500), 80},
        {"total larger than the section", 0x100000, G(T, 0x100, 0x200000, 0x200100, 0x400), 80},
        // Offsets that only fit when their sums wrap at 32 bits.
        {"ring offset wrapping", T, G(T, 0xFFFFFF00, 0x80000, 0x80000, 0x400), 80},
        {"message offset wrapping", T, G(T, 0x100, 0x80000, 0xFFFFFF00, 0x200), 80},
    };
    for (const HostileCase& c : cases) {
        SCOPED_TRACE(c.what);
        Diag().Clear();
        ShareLogHeader* shared = PreCreate(c.sectionSize, &c.header, c.headerBytes);
        ASSERT_NE(shared, nullptr);
        {
            CShareLogFile log;
            log.Init(kPrefix);
            EXPECT_EQ(log.CreateImp(), -10);
            EXPECT_EQ(Diag().Count(1, "CShareLogFile::CreateImp CheckSecurity fail, total log disabled"), 1);
            EXPECT_FALSE(log.IsMapped());
            EXPECT_FALSE(log.TryCreate());
            EXPECT_EQ(log.Write("x", 1), 0u);
            ShareLogMessage m{1000, 1, 2, 3};
            EXPECT_EQ(log.PostMessage(&m), 0);
        }
        // Nothing was written into the foreign section.
        if (c.sectionSize >= 80) {
            EXPECT_EQ(std::memcmp(shared, &c.header, 80), 0);
        }
        for (void* v : m_views) plat::UnmapViewOfFile(v);
        for (plat::HANDLE h : m_handles) plat::CloseHandle(h);
        m_views.clear();
        m_handles.clear();
    }
}

TEST_F(ShareLogFileTest, AcceptsOtherGeometryAndAHeaderWrittenLater) {
    ShareLogHeader* shared = PreCreate(0x100000, nullptr);
    ASSERT_NE(shared, nullptr);
    CShareLogFile log;
    log.Init(kPrefix);
    EXPECT_EQ(log.CreateImp(), -10);  // its creator has not written the header yet

    // A smaller buffer, with the message area before a gap.
    ShareLogHeader g = Geometry(0x100000, 0x200, 0x80000, 0x90000, 0x200);
    std::memcpy(shared, &g, sizeof(g));
    ASSERT_EQ(log.CreateImp(), 2);
    EXPECT_EQ(log.GetLogSize(), 0x80000u);

    const std::string text = Pattern(300, 'A');
    ASSERT_EQ(log.Write(text.data(), 300), 300u);
    EXPECT_EQ(std::memcmp(reinterpret_cast<char*>(shared) + 0x200, text.data(), 300), 0);
    for (ShareLogMessage m : {ShareLogMessage{1000, 1, 2, 3}, ShareLogMessage{1002, 4, 5, 0}}) log.PostMessage(&m);
    const ShareLogMessage* slots = reinterpret_cast<const ShareLogMessage*>(reinterpret_cast<char*>(shared) + 0x90000);
    EXPECT_EQ(slots[0].dwType, 1000u);
    EXPECT_EQ(slots[1].dwType, 1002u);
    EXPECT_EQ(shared->dwMsgCount, 2u);

    // The geometry is the copy taken when checked: a later change of the
    // shared header moves nothing.
    shared->dwLogOffset = 0x1000;
    shared->dwLogSize = 0x80000000u;
    ASSERT_EQ(log.Write(text.data(), 300), 300u);
    EXPECT_EQ(std::memcmp(reinterpret_cast<char*>(shared) + 0x200 + 300, text.data(), 300), 0);
}

TEST_F(ShareLogFileTest, WriteAcceptsRunsOfOneToMaxBytes) {
    CShareLogFile log;
    std::vector<char> big(0x8001, 'z');
    EXPECT_EQ(log.Write(big.data(), 10), 0u);  // not mapped
    log.Init(kPrefix);
    ASSERT_EQ(log.CreateImp(), 1);
    EXPECT_EQ(log.Write(big.data(), 0), 0u);
    EXPECT_EQ(log.Write(big.data(), 0x8001), 0u);
    EXPECT_EQ(log.GetLogEnd(), 0u);
    EXPECT_EQ(log.Write(big.data(), 0x8000), 0x8000u);
    EXPECT_EQ(log.Write(big.data(), 1), 1u);
    EXPECT_EQ(log.GetLogEnd(), 0x8001u);
}

// A ring size that does not divide 2^32, which a section's header may give
// (the check asks only for a multiple of 256): 256 * 3 * 5 * 257.
// 0xFFFF0000 is a multiple of it.
constexpr uint32_t kOddRing = 0xF0F00;
static_assert(0xFFFF0000u % kOddRing == 0, "fixture");

struct WrapCase {
    const char* what;
    bool oddRing;
    uint32_t start;     // dwLogEnd before the write, and the reader's position
    uint32_t length;
    uint32_t end;       // dwLogEnd after the write
    uint32_t readable;  // bytes the reader then gets: the tail of the write
    int restarts;       // "ReadStart > dwLogEnd" messages
};

TEST_F(ShareLogFileTest, WrapRulesKeepRingOffsetsContinuous) {
    const uint32_t R = 0x200000;
    const WrapCase cases[] = {
        {"10 bytes before the ring end", false, R - 10, 30, R + 20, 30, 0},
        {"ends exactly at the ring end", false, 3 * R - 30, 30, 3 * R, 30, 0},
        {"counter overflows through 0", false, 0xFFFFFFF6u, 30, 20, 20, 2},
        {"counter overflows to exactly 0", false, 0xFFFFFFF6u, 10, 0, 0, 2},
        {"odd ring: small counter crosses plainly", true, kOddRing - 10, 30, kOddRing + 20, 30, 0},
        {"odd ring: re-based when crossing near the top", true, 0xFFFF0000u - 10, 30, kOddRing + 20, 30, 1},
        {"odd ring: re-based when reaching the end exactly", true, 0xFFFF0000u - 30, 30, kOddRing, 30, 1},
        {"odd ring: near the top but not reaching the end", true, 0xFFFF0000u, 30, 0xFFFF001Eu, 30, 0},
    };
    for (const WrapCase& c : cases) {
        SCOPED_TRACE(c.what);
        Diag().Clear();
        const uint32_t ring = c.oddRing ? kOddRing : R;
        if (c.oddRing) {
            ShareLogHeader g = Geometry(kOddRing + 0x500, 0x100, kOddRing, kOddRing + 0x100, 0x400);
            ASSERT_NE(PreCreate(kOddRing + 0x500, &g), nullptr);
        }
        {
            CShareLogFile log;
            log.Init(kPrefix);
            ASSERT_EQ(log.CreateImp(), c.oddRing ? 2 : 1);
            ASSERT_EQ(log.GetLogSize(), ring);
            ShareLogHeader* h = log.GetHeader();
            unsigned char* ringBytes = reinterpret_cast<unsigned char*>(h) + 0x100;
            std::memset(ringBytes, '.', ring);

            h->dwLogEnd = c.start;
            const std::string text = Pattern(c.length, 'a');
            ASSERT_EQ(log.Write(text.data(), c.length), c.length);
            EXPECT_EQ(log.GetLogEnd(), c.end);

            // Placed at start mod ring, continuing at offset 0.
            for (uint32_t i = 0; i < c.length; ++i) {
                uint32_t off = static_cast<uint32_t>((uint64_t(c.start % ring) + i) % ring);
                ASSERT_EQ(ringBytes[off], static_cast<unsigned char>(text[i])) << "byte " << i;
            }

            std::vector<char> buf(0x8000);
            uint32_t pos = c.start, got = 0;
            EXPECT_EQ(ReadWhenQuiet(log, &pos, buf.data(), &got), 0u);
            ASSERT_EQ(got, c.readable);
            EXPECT_EQ(std::string(buf.data(), got), text.substr(c.length - c.readable));
            EXPECT_EQ(pos, c.end);
            EXPECT_EQ(Diag().CountPrefix("CShareLogFile::Read ReadStart > dwLogEnd"), c.restarts);
            // Appends go on from there and the reader follows.
            ASSERT_EQ(log.Write("next\r\n", 6), 6u);
            EXPECT_EQ(ReadWhenQuiet(log, &pos, buf.data(), &got), 0u);
            EXPECT_EQ(std::string(buf.data(), got), "next\r\n");
        }
        for (void* v : m_views) plat::UnmapViewOfFile(v);
        for (plat::HANDLE h : m_handles) plat::CloseHandle(h);
        m_views.clear();
        m_handles.clear();
    }
}

TEST_F(ShareLogFileTest, ReaderAheadOfTheEndRestartsAsTheMessagesSay) {
    CShareLogFile log;
    log.Init(kPrefix);
    ASSERT_EQ(log.CreateImp(), 1);
    ShareLogHeader* h = log.GetHeader();
    h->dwLogEnd = 0xFFFFFFF6u;
    const std::string text = Pattern(30, 'k');
    ASSERT_EQ(log.Write(text.data(), 30), 30u);

    std::vector<char> buf(0x8000);
    uint32_t pos = 0xFFFFFFF6u, got = 0;
    ReadWhenQuiet(log, &pos, buf.data(), &got);
    EXPECT_EQ(Diag().Count(3, "CShareLogFile::Read ReadStart > dwLogEnd, 4294967286 > 20"), 1);
    EXPECT_EQ(Diag().Count(3, "CShareLogFile::Read ReadStart > dwLogEnd, change start to 0"), 1);

    // A stale position above an end beyond one ring: continues at its ring
    // offset, with no restart at 0.
    Diag().Clear();
    h->dwLogEnd = 0x300000;
    pos = 0x580000;
    uint32_t left = log.Read(&pos, buf.data(), &got);
    EXPECT_EQ(Diag().Count(3, "CShareLogFile::Read ReadStart > dwLogEnd, 5767168 > 3145728"), 1);
    EXPECT_EQ(Diag().CountPrefix("CShareLogFile::Read ReadStart > dwLogEnd, change"), 0);
    EXPECT_EQ(got + left, 0x300000u - 0x180000u);
    EXPECT_EQ(pos, 0x180000u + got);
}

TEST_F(ShareLogFileTest, ReaderTooFarBehindSkipsToTheWindow) {
    CShareLogFile log;
    log.Init(kPrefix);
    ASSERT_EQ(log.CreateImp(), 1);
    ShareLogHeader* h = log.GetHeader();
    const uint32_t window = 0x200000 - 0x200000 / 32;
    ASSERT_EQ(window, 2031616u);
    std::vector<char> buf(0x8000);

    struct {
        uint32_t start, end;
        bool skips;
    } rows[] = {{0, window, false}, {0, window + 1, true}, {100, 5000000, true}, 
               // Near the top of the counter: start + window would wrap.
               {0xFFF00000u, 0xFFFFFF00u, false}};
    for (auto& r : rows) {
        SCOPED_TRACE(r.end);
        Diag().Clear();
        h->dwLogEnd = r.end;
        uint32_t pos = r.start, got = 0;
        uint32_t left = log.Read(&pos, buf.data(), &got);
        const uint32_t from = r.skips ? r.end - window : r.start;
        EXPECT_EQ(Diag().Count(3, "CShareLogFile::Read dwReadStart too small, change it form " + std::to_string(r.start) +
                                      " to " + std::to_string(r.end - window)),
                  r.skips ? 1 : 0);
        EXPECT_EQ(pos, from + got);
        EXPECT_EQ(got + left, r.end - from);
    }
}

TEST_F(ShareLogFileTest, HandsOutFinishedWritesAtOnceInChunksOfAtMostMaxIo) {
    CShareLogFile log;
    log.Init(kPrefix);
    ASSERT_EQ(log.CreateImp(), 1);
    std::vector<char> buf(0x8000);
    uint32_t pos = 0, got = 0;
    EXPECT_EQ(log.Read(&pos, buf.data(), &got), 0u);  // empty
    EXPECT_EQ(got, 0u);

    // No waiting for quiet: a finished write is read right after it.
    const std::string text = Pattern(100, '0');
    ASSERT_EQ(log.Write(text.data(), 100), 100u);
    EXPECT_EQ(log.Read(&pos, buf.data(), &got), 0u);
    EXPECT_EQ(std::string(buf.data(), got), text);
    EXPECT_EQ(pos, 100u);

    std::vector<char> chunk(30000, 'q');
    for (int i = 0; i < 10; ++i) ASSERT_EQ(log.Write(chunk.data(), 30000), 30000u);
    uint32_t total = 0;
    while (total < 300000u) {
        const uint32_t left = log.Read(&pos, buf.data(), &got);
        ASSERT_NE(got, 0u);
        ASSERT_LE(got, 0x8000u);
        total += got;
        EXPECT_EQ(left, 300000u - total);
    }
    EXPECT_EQ(pos, log.GetLogEnd());
}

struct UnfinishedCase {
    const char* what;
    std::string prefix;  // what the unfinished writer copied before it stopped
    bool finishes;       // whether it finishes after the first read
    bool last;           // whether it is the newest write (nothing after it)
};

TEST_F(ShareLogFileTest, UnfinishedWriteHoldsBackItsLineUntilDoneOrGivenUp) {
    const std::string a = "writer 1 line 1\r\n", b = "writer 2 line 1\r\n", c = "writer 3 line 1\r\n";
    const UnfinishedCase cases[] = {
        {"killed right after reserving", "", false, false},
        {"killed in the middle of its copy", "writer 2 li", false, false},
        {"preempted, then finishes", "writer 2 li", true, false},
        {"killed, the newest write", "writer 2", false, true},
    };
    for (const UnfinishedCase& t : cases) {
        SCOPED_TRACE(t.what);
        CShareLogFile log;
        log.Init(kPrefix);
        ASSERT_EQ(log.CreateImp(), 1);
        ShareLogHeader* h = log.GetHeader();
        unsigned char* ring = reinterpret_cast<unsigned char*>(h) + 0x100;
        ASSERT_EQ(log.Write(a.data(), static_cast<uint32_t>(a.size())), a.size());
        // The unfinished writer's range: reserved, partly copied.
        const uint32_t at = log.GetLogEnd();
        h->dwLogEnd = at + static_cast<uint32_t>(b.size());
        std::memcpy(ring + at, t.prefix.data(), t.prefix.size());
        if (!t.last) {
            ASSERT_EQ(log.Write(c.data(), static_cast<uint32_t>(c.size())), c.size());
        }

        std::vector<char> buf(0x8000);
        uint32_t pos = 0, got = 0;
        ShareLogReadNote note{};
        log.ReadEx(&pos, buf.data(), 0x8000, &got, &note);
        EXPECT_EQ(std::string(buf.data(), got), a) << "only whole lines before the unfinished one";
        std::string rest;
        if (t.finishes) std::memcpy(ring + at, b.data(), b.size());
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        uint32_t abandoned = 0;
        while (pos != log.GetLogEnd() && std::chrono::steady_clock::now() < deadline) {
            log.ReadEx(&pos, buf.data(), 0x8000, &got, &note);
            rest.append(buf.data(), got);
            abandoned += note.cbAbandoned;
            plat::Sleep(5);
        }
        EXPECT_EQ(pos, log.GetLogEnd());
        EXPECT_EQ(rest, (t.finishes ? b : std::string()) + (t.last ? std::string() : c));
        EXPECT_EQ(abandoned, t.finishes ? 0u : static_cast<uint32_t>(b.size()));
        EXPECT_EQ(Diag().CountPrefix("CShareLogFile::Read unfinished write at"), t.finishes ? 0 : 1);
        Diag().Clear();
        log.Close();
    }
}

TEST_F(ShareLogFileTest, ConsumedBytesAreClearedASixteenthOfARingBehind) {
    CShareLogFile log;
    log.Init(kPrefix);
    ASSERT_EQ(log.CreateImp(), 1);
    const uint32_t R = log.GetLogSize();
    unsigned char* ring = reinterpret_cast<unsigned char*>(log.GetHeader()) + 0x100;
    std::vector<char> line(1000, 'x');
    line[998] = '\r';
    line[999] = '\n';
    std::vector<char> buf(0x8000);
    uint32_t pos = 0, got = 0;
    // Half a ring written and consumed: what lies more than a sixteenth of a
    // ring behind is zero again, the part just behind the reader still
    // readable; a reader that stops clears all it consumed.
    for (uint32_t n = 0; n < R / 2; n += 1000) {
        ASSERT_EQ(log.Write(line.data(), 1000), 1000u);
        log.Read(&pos, buf.data(), &got);
        log.ReleaseUpTo(pos, pos);
    }
    const uint32_t done = pos;
    EXPECT_EQ(ring[0], 0);
    EXPECT_EQ(ring[done - R / 16 - 10], 0);
    EXPECT_EQ(ring[done - R / 16 + 10], 'x');
    EXPECT_EQ(ring[done - 10], 'x');
    log.ReleaseUpTo(done, done, true);
    EXPECT_EQ(ring[done - 10], 0);
}

// A reader that fell a ring behind its clearing: the writers reserve bytes
// that still hold consumed text. A write there that is not finished must
// not be read as that old text (a repeated line); it is skipped as text
// lost, and the lines after it are read whole, each once.
TEST_F(ShareLogFileTest, WriteOnBytesNotClearedYetIsNeverReadAsOldText) {
    CShareLogFile log;
    log.Init(kPrefix);
    ASSERT_EQ(log.CreateImp(), 1);
    const uint32_t R = log.GetLogSize();
    ShareLogHeader* h = log.GetHeader();
    unsigned char* ring = reinterpret_cast<unsigned char*>(h) + 0x100;
    std::vector<char> buf(0x8000);
    std::string out;
    uint32_t pos = 0, got = 0, skipped = 0;
    ShareLogReadNote note{};
    auto readAll = [&] {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (pos != log.GetLogEnd() && std::chrono::steady_clock::now() < deadline) {
            log.ReadEx(&pos, buf.data(), 0x8000, &got, &note);
            out.append(buf.data(), got);
            skipped += note.cbSkipped;
            if (got == 0) plat::Sleep(5);
        }
    };
    char line[32];
    uint32_t n = 0;
    auto writeLine = [&] {
        const int len = std::snprintf(line, sizeof(line), "old %08u\r\n", n++);
        ASSERT_EQ(log.Write(line, static_cast<uint32_t>(len)), static_cast<uint32_t>(len));
    };
    // The reader reads along but releases nothing after its first line, so
    // nothing behind it is cleared while the writers come round again.
    writeLine();
    readAll();
    log.ReleaseUpTo(pos, pos);
    while (log.GetLogEnd() < R + 4096) {
        for (int i = 0; i < 1000; ++i) writeLine();
        readAll();
    }
    // An unfinished write on old bytes (reserved, a few bytes copied), then
    // a finished one; the reader releases and reads on.
    const uint32_t at = log.GetLogEnd();
    h->dwLogEnd = at + 200;
    std::memcpy(ring + at % R, "unfinished", 10);
    const std::string after = "after the unfinished one\r\n";
    ASSERT_EQ(log.Write(after.data(), static_cast<uint32_t>(after.size())), after.size());
    log.ReleaseUpTo(pos, pos);
    readAll();
    const std::string more = "and one more\r\n";
    ASSERT_EQ(log.Write(more.data(), static_cast<uint32_t>(more.size())), more.size());
    readAll();
    EXPECT_EQ(pos, log.GetLogEnd());
    EXPECT_GT(skipped, 0u) << "the untrusted bytes are counted as lost";
    // Every line handed out is whole and comes once.
    std::map<std::string, int> seen;
    size_t from = 0;
    for (size_t e; (e = out.find("\r\n", from)) != std::string::npos; from = e + 2) ++seen[out.substr(from, e - from)];
    EXPECT_EQ(from, out.size()) << "ends with a whole line";
    for (const auto& [text, times] : seen) {
        EXPECT_EQ(times, 1) << text;
        EXPECT_TRUE(text.rfind("old ", 0) == 0 || text == "and one more" || text == "after the unfinished one") << text;
    }
    EXPECT_EQ(seen.count("and one more"), 1u);
    EXPECT_EQ(seen.count("unfinished"), 0u);
    log.Close();
}

// Another user may set the end to any value, again and again. Whatever the
// positions went through, once they are left alone the reader (releasing a
// round late, as the monitor does for text still in its file cache) hands
// out every line written afterwards.
TEST_F(ShareLogFileTest, EndsMovedFarLeaveTheReaderReadingWhatComesAfter) {
    CShareLogFile log;
    log.Init(kPrefix);
    ASSERT_EQ(log.CreateImp(), 1);
    ShareLogHeader* h = log.GetHeader();
    std::vector<char> buf(0x8000);
    uint32_t pos = 0, done = 0, got = 0;
    std::string out;
    // The done position (what is on disk) catches up only now and then.
    auto round = [&](bool catchUp) {
        ShareLogReadNote note{};
        log.ReadEx(&pos, buf.data(), 0x8000, &got, &note);
        out.append(buf.data(), got);
        if (catchUp) done = pos;
        log.ReleaseUpTo(done, pos);
    };
    auto readUntil = [&](const std::string& text, int ms) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (out.find(text) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
            round(true);
            if (got == 0) plat::Sleep(2);
        }
    };
    auto writeLine = [&](const std::string& text) {
        const std::string line = text + "\r\n";
        ASSERT_EQ(log.Write(line.data(), static_cast<uint32_t>(line.size())), line.size());
    };
    std::mt19937 random(7);
    int rounds = 0;
    for (int trial = 0; trial < 40; ++trial) {
        SCOPED_TRACE(trial);
        for (int jump = 0; jump < 12; ++jump) {
            const uint32_t r = static_cast<uint32_t>(random());
            h->dwLogEnd = r % 3 == 0 ? 0 : r;
            writeLine("between " + std::to_string(jump));
            for (int i = 0; i < 3; ++i, ++rounds) round(rounds % 16 == 0);
        }
        // The first line after a jump may be taken for the rest of a cut one
        // (skipped, with a loss note); the ones after it are what counts.
        writeLine("first after the jumps");
        out.clear();
        for (int i = 0; i < 30; ++i) writeLine("after " + std::to_string(trial) + " " + std::to_string(i));
        readUntil("after " + std::to_string(trial) + " 29\r\n", 5000);
        int missing = 0;
        for (int i = 0; i < 30; ++i)
            missing += out.find("after " + std::to_string(trial) + " " + std::to_string(i) + "\r\n") == std::string::npos;
        EXPECT_EQ(missing, 0);
    }
    log.Close();
}

TEST_F(ShareLogFileTest, IdleOnlyAfterTheEndStoodStill) {
    CShareLogFile log;
    EXPECT_FALSE(log.IsLogIdle(0));  // no tick stored yet
    EXPECT_FALSE(log.IsLogIdle(500));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!log.IsLogIdle(500) && std::chrono::steady_clock::now() < deadline) plat::Sleep(2);
    EXPECT_TRUE(log.IsLogIdle(500));
    EXPECT_FALSE(log.IsLogIdle(501));  // moved again
}

TEST_F(ShareLogFileTest, MessageAreaKeepsTheNewestAndSkipsALaggingReader) {
    CShareLogFile log;
    ShareLogMessage m{};
    uint32_t cursor = 0;
    EXPECT_EQ(log.PostMessage(&m), 0);  // not mapped
    EXPECT_EQ(log.GetMessage(&m, &cursor), 0);
    EXPECT_EQ(log.PeekMessage(&m), 0);

    log.Init(kPrefix);
    ASSERT_EQ(log.CreateImp(), 1);
    plat::HANDLE msgEvent = GetNamedEvent(u"LogMessage", kPrefix);
    ASSERT_NE(msgEvent, nullptr);
    m_handles.push_back(msgEvent);

    for (uint32_t i = 0; i < 70; ++i) {
        ShareLogMessage post{1000 + i % 2, i, i * 2, i * 3};
        ASSERT_EQ(log.PostMessage(&post), 1);
    }
    EXPECT_EQ(plat::WaitForSingleObject(msgEvent, 0), plat::WAIT_OBJECT_0);
    EXPECT_EQ(log.GetHeader()->dwMsgCount, 70u);

    // Seventy posted into 64 slots: the reader skips to 7 and gets 63.
    std::vector<uint32_t> seen;
    while (log.GetMessage(&m, &cursor) == 1) {
        EXPECT_EQ(m.dwType, 1000 + m.dwParam1 % 2);
        EXPECT_EQ(m.dwParam2, m.dwParam1 * 2);
        EXPECT_EQ(m.dwParam3, m.dwParam1 * 3);
        seen.push_back(m.dwParam1);
    }
    ASSERT_EQ(seen.size(), 63u);
    for (size_t i = 0; i < seen.size(); ++i) EXPECT_EQ(seen[i], 7 + i);
    EXPECT_EQ(cursor, 70u);
    // Taken slots are marked empty.
    const ShareLogMessage* slots =
        reinterpret_cast<const ShareLogMessage*>(reinterpret_cast<const char*>(log.GetHeader()) + 0x200100);
    EXPECT_EQ(slots[7].dwType, 0u);
    EXPECT_EQ(slots[5].dwType, 0u);
    EXPECT_EQ(slots[6].dwType, 1000u);  // message 6, skipped

    // A cursor ahead of the count (a monitor of an older buffer) is pulled back.
    cursor = 500;
    EXPECT_EQ(log.GetMessage(&m, &cursor), 0);
    EXPECT_EQ(cursor, 70u);
    ShareLogMessage one{1001, 9, 8, 7};
    ASSERT_EQ(log.PostMessage(&one), 1);
    ASSERT_EQ(log.GetMessage(&m, &cursor), 1);
    EXPECT_EQ(m.dwParam1, 9u);
    EXPECT_EQ(cursor, 71u);
}

TEST_F(ShareLogFileTest, PeekTakesTheResumeRequestInTheLowestSlot) {
    CShareLogFile log;
    log.Init(kPrefix);
    ASSERT_EQ(log.CreateImp(), 1);
    ShareLogMessage m{};
    EXPECT_EQ(log.PeekMessage(&m), 0);

    // Slots 0..5; ResumeLog requests in 2 and 5. Then the ring of slots wraps
    // and slot 0.. is overwritten, so the request in 5 is written first.
    for (uint32_t i = 0; i < 64; ++i) {
        ShareLogMessage post{i == 5 ? SHARELOG_MSG_RESUME_LOG : SHARELOG_MSG_DISPOSE_LOG, i, 0, 0};
        ASSERT_EQ(log.PostMessage(&post), 1);
    }
    ShareLogMessage later{SHARELOG_MSG_DISPOSE_DUMP, 64, 0, 0};
    ShareLogMessage resume{SHARELOG_MSG_RESUME_LOG, 0xABCD, 4096, 0};
    log.PostMessage(&later);   // slot 0
    log.PostMessage(&later);   // slot 1
    log.PostMessage(&resume);  // slot 2

    ASSERT_EQ(log.PeekMessage(&m), 1);
    EXPECT_EQ(m.dwType, SHARELOG_MSG_RESUME_LOG);
    EXPECT_EQ(m.dwParam1, 0xABCDu);
    EXPECT_EQ(m.dwParam2, 4096u);
    ASSERT_EQ(log.PeekMessage(&m), 1);
    EXPECT_EQ(m.dwParam1, 5u);
    EXPECT_EQ(log.PeekMessage(&m), 0);
    EXPECT_EQ(log.GetHeader()->dwMsgCount, 67u);
}

}  // namespace
