// Named sections, rights, names and access, with real helper processes.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "TestSupport.h"
#include "platform/KernelObjects.h"
#include "platform/LastError.h"
#include "platform/ObjectNamespace.h"
#include "platform/Text.h"

namespace {

using namespace plat;
namespace fs = std::filesystem;

// Checks named and unnamed sections, exclusive rights, the mapping of names to files, and access
// modes. A test usually makes an object here, has helper processes open, use or abandon it through
// text commands, and then looks at the contents, the last error or the files under the object
// root. Objects live as long as some process holds a handle or view, so the order in which handles
// are closed and children finished or killed is part of what is tested. In the children's replies
// a first number is the slot for later commands and the next one is the last error.
class SectionTest : public kotest::ObjectRootTest {};
class RightTest : public kotest::ObjectRootTest {};
class NameTest : public kotest::ObjectRootTest {};
class AccessTest : public kotest::ObjectRootTest {};

bool AllZero(const void* p, size_t n) {
    const unsigned char* c = static_cast<const unsigned char*>(p);
    for (size_t i = 0; i < n; ++i)
        if (c[i]) return false;
    return true;
}

// Uses the non-throwing iterator calls. A directory that cannot be opened counts as 0, so 0 alone
// does not tell an empty directory from a missing one.
size_t CountEntries(const std::string& dir) {
    std::error_code ec;
    size_t n = 0;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) ++n;
    return n;
}

// Checks with EXPECT because ASSERT needs a function returning void; after a failed mapping the
// test goes on, marked as failed, with whatever name the place holds.
std::string FileOf(const char16_t* name) {
    ObjectPlace place;
    EXPECT_TRUE(MapObjectName(name, &place));
    return place.fileName;
}

TEST_F(SectionTest, CreateReportsExistingAndProcessesShareContents) {
    EXPECT_EQ(OpenFileMapping(u"Global\\S"), nullptr);
    EXPECT_EQ(GetLastError(), KX_ERROR_FILE_NOT_FOUND);

    HANDLE h = CreateFileMapping(nullptr, 4096, u"Global\\S");
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(GetLastError(), KX_ERROR_SUCCESS);
    char* view = static_cast<char*>(MapViewOfFile(h));
    ASSERT_NE(view, nullptr);
    EXPECT_EQ(GetViewSize(view), 4096u);
    EXPECT_TRUE(AllZero(view, 4096));
    std::memcpy(view, "hello", 5);

    kotest::Child child;
    ASSERT_TRUE(child.Started());
    EXPECT_EQ(child.Cmd("osec Global\\S"), "sec 0 0");
    // The arguments are slot, offset and length.
    EXPECT_EQ(child.Cmd("read 0 0 5"), "data hello");
    EXPECT_EQ(child.Cmd("write 0 100 world"), "ok");
    EXPECT_EQ(std::string(view + 100, 5), "world");
    // A second create anywhere opens the same section, at its own size.
    EXPECT_EQ(child.Cmd("csec Global\\S 8192"), "sec 1 183");
    // The bytes were written through slot 0 and are read through slot 1, so the second create
    // reached the same memory.
    EXPECT_EQ(child.Cmd("read 1 100 5"), "data world");
    HANDLE again = CreateFileMapping(nullptr, 8192, u"Global\\S");
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(GetLastError(), KX_ERROR_ALREADY_EXISTS);
    void* view2 = MapViewOfFile(again);
    ASSERT_NE(view2, nullptr);
    // The size asked for, 8192, is ignored for an existing section; the view covers the 4096 bytes
    // of the first create.
    EXPECT_EQ(GetViewSize(view2), 4096u);
    EXPECT_EQ(std::memcmp(view2, "hello", 5), 0);
    // The child holds the section through two slots and must be gone before the check that no name
    // file is left.
    EXPECT_EQ(child.Finish(), 0);

    EXPECT_TRUE(UnmapViewOfFile(view2));
    EXPECT_TRUE(CloseHandle(again));
    EXPECT_TRUE(UnmapViewOfFile(view));
    // The first unmap makes the library forget the address, so the second is an error and not a
    // silent success.
    EXPECT_FALSE(UnmapViewOfFile(view));
    EXPECT_EQ(GetLastError(), KX_ERROR_INVALID_ADDRESS);
    EXPECT_TRUE(CloseHandle(h));
    // The last holder took the name with it.
    EXPECT_EQ(CountEntries(GlobalDir()), 0u);
}

TEST_F(SectionTest, ContentsDieWithTheLastHolderEvenWhenKilled) {
    kotest::Child creator;
    ASSERT_TRUE(creator.Started());
    ASSERT_EQ(creator.Cmd("csec Global\\Gone 65536"), "sec 0 0");
    ASSERT_EQ(creator.Cmd("write 0 60000 secret"), "ok");

    HANDLE h = OpenFileMapping(u"Global\\Gone");
    ASSERT_NE(h, nullptr);
    char* view = static_cast<char*>(MapViewOfFile(h));
    ASSERT_NE(view, nullptr);
    EXPECT_EQ(std::string(view + 60000, 6), "secret");
    EXPECT_TRUE(UnmapViewOfFile(view));
    // With this handle and view gone, the creator is the only holder, and killing it must end the
    // section.
    EXPECT_TRUE(CloseHandle(h));

    creator.Kill();  // its file stays behind, held by nobody
    EXPECT_EQ(OpenFileMapping(u"Global\\Gone"), nullptr);
    EXPECT_EQ(GetLastError(), KX_ERROR_FILE_NOT_FOUND);

    kotest::Child killedAgain;
    // The last error 0 says the section was made new and not found, although the killed creator
    // never cleaned up after itself.
    ASSERT_EQ(killedAgain.Cmd("csec Global\\Gone 65536"), "sec 0 0");
    ASSERT_EQ(killedAgain.Cmd("write 0 0 stale"), "ok");
    killedAgain.Kill();
    h = CreateFileMapping(nullptr, 65536, u"Global\\Gone");
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(GetLastError(), KX_ERROR_SUCCESS);
    view = static_cast<char*>(MapViewOfFile(h));
    ASSERT_NE(view, nullptr);
    // The name was used before with the same size, so old bytes such as "stale" would show up here
    // if memory were reused without clearing.
    EXPECT_TRUE(AllZero(view, 65536));
    UnmapViewOfFile(view);
    CloseHandle(h);
}

TEST_F(SectionTest, AViewKeepsTheSectionAfterItsHandleIsClosed) {
    HANDLE h = CreateFileMapping(nullptr, 4096, u"Kept");
    ASSERT_NE(h, nullptr);
    char* view = static_cast<char*>(MapViewOfFile(h));
    ASSERT_NE(view, nullptr);
    std::memcpy(view, "still", 5);
    // From here on the view alone keeps the section and its name alive.
    EXPECT_TRUE(CloseHandle(h));

    kotest::Child reader;
    EXPECT_EQ(reader.Cmd("osec Kept"), "sec 0 0");
    EXPECT_EQ(reader.Cmd("read 0 0 5"), "data still");
    // The reader is a holder too. Were it still running, the section would outlive the unmap below
    // and the late child would find it.
    EXPECT_EQ(reader.Finish(), 0);

    EXPECT_TRUE(UnmapViewOfFile(view));
    kotest::Child late;
    // 2 is the number of KX_ERROR_FILE_NOT_FOUND: the last view took the name with it.
    EXPECT_EQ(late.Cmd("osec Kept"), "fail 2");
}

TEST_F(SectionTest, AForkedChildClosingItsCopyLeavesTheParentsObject) {
    HANDLE h = CreateFileMapping(nullptr, 4096, u"Global\\Forked");
    ASSERT_NE(h, nullptr);
    pid_t pid = ::fork();
    // The forked child inherits the handle value and the library's memory. It leaves through
    // _exit, because returning would run the rest of the test program a second time.
    if (pid == 0) {
        CloseHandle(h);
        ::_exit(0);
    }
    ASSERT_GT(pid, 0);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    kotest::Child other;
    // The closing in the forked child must not have removed the name, since the parent still holds
    // the section.
    EXPECT_EQ(other.Cmd("osec Global\\Forked"), "sec 0 0");
    EXPECT_EQ(other.Finish(), 0);
    CloseHandle(h);
}

TEST_F(SectionTest, AStuckNamespaceLockCostsAtMostAShortWait) {
    HANDLE first = CreateFileMapping(nullptr, 64, u"Global\\First");
    ASSERT_NE(first, nullptr);
    // Close-on-exec keeps a program started later from inheriting the descriptor, and with it the
    // lock.
    int dir = ::open(GlobalDir().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(dir, 0);
    // A flock lock belongs to the open file description, so it also shuts out a separate open of
    // the directory in this same process.
    ASSERT_EQ(::flock(dir, LOCK_EX), 0);
    // Made and opened without the lock, and found by another process.
    HANDLE second = CreateFileMapping(nullptr, 64, u"Global\\Second");
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(GetLastError(), KX_ERROR_SUCCESS);
    // Opening, too, has to get past the held lock, not just creating.
    HANDLE again = OpenFileMapping(u"Global\\First");
    EXPECT_NE(again, nullptr);
    kotest::Child other;
    EXPECT_EQ(other.Cmd("osec Global\\Second"), "sec 0 0");
    EXPECT_EQ(other.Finish(), 0);
    ::close(dir);
    CloseHandle(again);
    CloseHandle(second);
    CloseHandle(first);
}

TEST_F(SectionTest, InterlockedOperationsHoldAcrossProcesses) {
    HANDLE h = CreateFileMapping(nullptr, 4096, u"Global\\Counter");
    ASSERT_NE(h, nullptr);
    auto* word = static_cast<volatile int32_t*>(MapViewOfFile(h));
    ASSERT_NE(word, nullptr);
    kotest::Child a, b;
    ASSERT_EQ(a.Cmd("osec Global\\Counter"), "sec 0 0");
    ASSERT_EQ(b.Cmd("osec Global\\Counter"), "sec 0 0");
    const int n = 200000;
    // Both children are started before the loop below, so that three processes add to the same
    // word at once. The arguments are slot, offset and number of additions.
    a.Send("add 0 0 " + std::to_string(n));
    b.Send("add 0 0 " + std::to_string(n));
    for (int i = 0; i < n; ++i) InterlockedExchangeAdd(word, 1);
    EXPECT_EQ(a.ReadLine(), "ok");
    EXPECT_EQ(b.ReadLine(), "ok");
    // Both replies are in, so no one is adding any more. Three times 200000 gives 600000, and an
    // addition that was not atomic would leave the sum short.
    EXPECT_EQ(*word, 3 * n);
    // Returns the value found before the exchange: the word is 600000, matches, and becomes 7. The
    // next call still expects 600000, finds 7 and writes nothing.
    EXPECT_EQ(InterlockedCompareExchange(word, 7, 3 * n), 3 * n);
    EXPECT_EQ(InterlockedCompareExchange(word, 9, 3 * n), 7);  // no match: unchanged
    EXPECT_EQ(InterlockedExchange(word, 1), 7);
    // Decrement returns the new value, 1 - 1 = 0, whereas the exchange calls return the old one.
    EXPECT_EQ(InterlockedDecrement(word), 0);
    UnmapViewOfFile(const_cast<int32_t*>(word));
    CloseHandle(h);
}

TEST_F(SectionTest, UnnamedSectionsArePrivateAndWhole) {
    // 10000 is no multiple of a 4096-byte page, yet the view must report exactly the size asked
    // for.
    HANDLE h = CreateFileMapping(nullptr, 10000, nullptr);
    ASSERT_NE(h, nullptr);
    char* a = static_cast<char*>(MapViewOfFile(h));
    char* b = static_cast<char*>(MapViewOfFile(h));
    ASSERT_TRUE(a && b);
    EXPECT_EQ(GetViewSize(a), 10000u);
    // The last valid byte, at 10000 - 1.
    a[9999] = 'x';
    EXPECT_EQ(b[9999], 'x');  // two views of one section
    UnmapViewOfFile(a);
    UnmapViewOfFile(b);
    CloseHandle(h);
    EXPECT_EQ(CountEntries(m_root), 0u);  // nothing named was made
}

TEST_F(SectionTest, ErrorsForBadArgumentsAndMissingPlaces) {
    struct Case {
        uint32_t size;
        const char16_t* name;
        uint32_t error;
    } cases[] = {
        {0, u"Zero", KX_ERROR_INVALID_PARAMETER},
        {64, u"Global\\", KX_ERROR_INVALID_NAME},
        {64, u"local\\", KX_ERROR_INVALID_NAME},
    };
    // A prefix with nothing after it is an empty name and is refused. The lower-case one shows
    // that case does not matter when the prefix is recognised.
    for (const Case& c : cases) {
        EXPECT_EQ(CreateFileMapping(nullptr, c.size, c.name), nullptr);
        EXPECT_EQ(GetLastError(), c.error) << Utf16ToUtf8(c.name);
    }
    // Opening needs a name, while a create without one makes an unnamed section.
    EXPECT_EQ(OpenFileMapping(nullptr), nullptr);
    EXPECT_EQ(GetLastError(), KX_ERROR_INVALID_PARAMETER);
    EXPECT_EQ(MapViewOfFile(nullptr), nullptr);
    EXPECT_EQ(GetLastError(), KX_ERROR_INVALID_HANDLE);
    EXPECT_FALSE(CloseHandle(nullptr));
    EXPECT_EQ(GetLastError(), KX_ERROR_INVALID_HANDLE);
    // The address of a local array is not a view, and the answer is 0.
    EXPECT_EQ(GetViewSize(&cases), 0u);

    // A root whose parent is missing: nothing to open, nowhere to create.
    ::setenv("KXLOG_OBJECT_ROOT", (m_dir + "/missing/objects").c_str(), 1);
    // These checks depend on the changed variable taking effect inside the running process. The
    // same missing directory gives two errors: an open finds no such object, a create finds no
    // place to put it.
    EXPECT_EQ(OpenFileMapping(u"Global\\X"), nullptr);
    EXPECT_EQ(GetLastError(), KX_ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(CreateFileMapping(nullptr, 64, u"Global\\X"), nullptr);
    EXPECT_EQ(GetLastError(), KX_ERROR_PATH_NOT_FOUND);
}

TEST_F(SectionTest, OneNameIsOneObjectWhateverItsKind) {
    HANDLE ev = CreateEvent(nullptr, false, false, u"Global\\Taken");
    ASSERT_NE(ev, nullptr);
    // A name held by another kind of object gives an invalid handle error, not the "already
    // exists" that a create of the same kind reports.
    EXPECT_EQ(CreateFileMapping(nullptr, 64, u"Global\\Taken"), nullptr);
    EXPECT_EQ(GetLastError(), KX_ERROR_INVALID_HANDLE);
    EXPECT_EQ(OpenFileMapping(u"Global\\Taken"), nullptr);
    EXPECT_EQ(GetLastError(), KX_ERROR_INVALID_HANDLE);
    EXPECT_EQ(AcquireRight(u"Global\\Taken"), nullptr);
    EXPECT_EQ(GetLastError(), KX_ERROR_INVALID_HANDLE);
    HANDLE sec = CreateFileMapping(nullptr, 64, u"Global\\Sec");
    ASSERT_NE(sec, nullptr);
    EXPECT_EQ(OpenEvent(u"Global\\Sec"), nullptr);
    EXPECT_EQ(GetLastError(), KX_ERROR_INVALID_HANDLE);
    CloseHandle(sec);
    CloseHandle(ev);
}

TEST_F(RightTest, OneHolderAtATimeLostWhenTheHolderDies) {
    kotest::Child holder;
    ASSERT_EQ(holder.Cmd("right Global\\MonitorRight"), "right 0");
    EXPECT_EQ(AcquireRight(u"Global\\MonitorRight"), nullptr);
    EXPECT_EQ(GetLastError(), KX_ERROR_ALREADY_EXISTS);
    kotest::Child other;
    EXPECT_EQ(other.Cmd("right Global\\MonitorRight"), "fail 183");
    // The per-user namespace is another place.
    HANDLE mine = AcquireRight(u"MonitorRight");
    // Without a prefix the name goes to the user's own namespace, so the holder of the Global name
    // is not in the way.
    EXPECT_NE(mine, nullptr);

    // Killed without releasing anything; the right must become free by the death of its holder
    // alone.
    holder.Kill();
    HANDLE r = AcquireRight(u"Global\\MonitorRight");
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(GetLastError(), KX_ERROR_SUCCESS);
    EXPECT_EQ(AcquireRight(u"Global\\MonitorRight"), nullptr);  // also against this process
    EXPECT_EQ(GetLastError(), KX_ERROR_ALREADY_EXISTS);
    EXPECT_EQ(other.Cmd("right Global\\MonitorRight"), "fail 183");
    EXPECT_TRUE(CloseHandle(r));
    // The same child that was refused twice gets the right as soon as it is closed here.
    EXPECT_EQ(other.Cmd("right Global\\MonitorRight"), "right 0");
    EXPECT_EQ(other.Finish(), 0);
    CloseHandle(mine);
}

TEST_F(NameTest, NamesMapToOneFileNameInTheirNamespace) {
    // Only one leading prefix is removed; a second one is part of the name, and its backslash
    // becomes +005c. Other characters outside the allowed set turn into a plus sign and four hex
    // digits, so "../x" gives +002e+002e+002fx. The plus sign itself is written as +002b, which
    // keeps a literal plus apart from an escape.
    struct Case {
        const char16_t* name;
        bool global;
        const char* file;
    } cases[] = {
        {u"Global\\Ondrevel{A70D}_LogParam", true, "Ondrevel{A70D}_LogParam"},
        {u"gLoBaL\\x", true, "x"},
        {u"Local\\x", false, "x"},
        {u"x", false, "x"},
        {u"Global\\Global\\x", true, "Global+005cx"},
        {u"../x", false, "+002e+002e+002fx"},
        {u"a b+", false, "a+0020b+002b"},
        {u"\u65e5", false, "+65e5"},
    };
    for (const Case& c : cases) {
        ObjectPlace place;
        ASSERT_TRUE(MapObjectName(c.name, &place)) << Utf16ToUtf8(c.name);
        EXPECT_EQ(place.global, c.global) << Utf16ToUtf8(c.name);
        EXPECT_EQ(place.fileName, c.file) << Utf16ToUtf8(c.name);
    }
    // Long names are cut and told apart by a hash of the whole name.
    std::u16string a(300, u'a'), b = a;
    // The two names differ only at index 299, past the 200 characters a file name may have, so
    // cutting alone would make them equal.
    b[299] = u'b';
    ObjectPlace pa, pb;
    ASSERT_TRUE(MapObjectName(a.c_str(), &pa));
    ASSERT_TRUE(MapObjectName(b.c_str(), &pb));
    EXPECT_LE(pa.fileName.size(), 200u);
    EXPECT_NE(pa.fileName, pb.fileName);
    // The start of a cut name stays readable.
    EXPECT_EQ(pa.fileName.substr(0, 150), std::string(150, 'a'));
}

TEST_F(NameTest, HostileNamesStayInsideTheNamespace) {
    const std::u16string names[] = {
        u"../x", u"..", u".", u"/", u"a/b", u"/etc/passwd", u"\\", u"Global\\..\\..\\x", u"Global\\../../x",
        u"Global\\/", std::u16string(300, u'a'), std::u16string(300, u'/'), std::u16string(u"Global\\") + std::u16string(300, u'.'),
        std::u16string(301, u'a'), u"x\x01y", u"\U0001F600", u"~tilde",
    };
    // The handles stay open until the end of the test. If each were closed at once its name would
    // vanish, and a later name mapping to the same file would look new.
    std::vector<HANDLE> handles;
    std::vector<void*> views;
    for (size_t i = 0; i < std::size(names); ++i) {
        HANDLE h = CreateFileMapping(nullptr, 64, names[i].c_str());
        ASSERT_NE(h, nullptr) << i;
        EXPECT_EQ(GetLastError(), KX_ERROR_SUCCESS) << "name " << i << " collided with an earlier one";
        void* v = MapViewOfFile(h);
        ASSERT_NE(v, nullptr);
        // Marks each section with its own value, 1 to 17, leaving out 0 because that is what a
        // fresh section holds.
        static_cast<unsigned char*>(v)[0] = static_cast<unsigned char>(i + 1);
        handles.push_back(h);
        views.push_back(v);
    }
    // Everything made lies directly in one of the two namespace directories.
    std::set<std::string> allowedDirs = {GlobalDir(), UserDir()};
    for (const auto& entry : fs::recursive_directory_iterator(m_dir)) {
        const std::string path = entry.path().string();
        if (entry.is_directory()) {
            // The walk starts at m_dir, so the object root itself turns up as an entry beside the
            // two namespace directories.
            EXPECT_TRUE(path == m_root || allowedDirs.count(path)) << path;
            continue;
        }
        EXPECT_TRUE(allowedDirs.count(entry.path().parent_path().string())) << path;
        const std::string file = entry.path().filename().string();
        EXPECT_LE(file.size(), 255u);
        // Neither dot nor slash is in the set, so no file name can climb out of its directory.
        EXPECT_EQ(file.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_-{}+~"),
                  std::string::npos)
            << file;
    }
    // The object root is the one entry; a name that had climbed above it would have left a second.
    EXPECT_EQ(CountEntries(m_dir), 1u);
    // Each name still finds its own object.
    for (size_t i = 0; i < std::size(names); ++i) {
        HANDLE h = OpenFileMapping(names[i].c_str());
        ASSERT_NE(h, nullptr) << i;
        void* v = MapViewOfFile(h);
        ASSERT_NE(v, nullptr);
        // Reading back i + 1 shows that the open found the section made for this very name and not
        // a neighbour's.
        EXPECT_EQ(static_cast<unsigned char*>(v)[0], i + 1) << i;
        UnmapViewOfFile(v);
        CloseHandle(h);
    }
    for (void* v : views) UnmapViewOfFile(v);
    for (HANDLE h : handles) CloseHandle(h);
}

TEST_F(AccessTest, ObjectsAreReadWriteForAllAndNeverExecutable) {
    // With 077 in force a plain create with mode 0666 would end up as 0600. The mask is
    // process-wide, so it is put back right after the creates.
    const mode_t oldMask = ::umask(077);  // the creator's umask must not narrow the access
    SecurityAttributes all;
    SecurityAttributes withExec;
    // Asks for execute bits, which the object must not get: 0777 is expected to come out as 0666
    // below.
    withExec.mode = 0777;
    HANDLE sec = CreateFileMapping(&withExec, 64, u"Global\\Sec");
    HANDLE ev = CreateEvent(&all, false, false, u"Global\\Ev");
    HANDLE plain = CreateEvent(nullptr, false, false, u"Global\\Plain");
    HANDLE local = CreateFileMapping(&all, 64, u"Mine");
    ::umask(oldMask);
    ASSERT_TRUE(sec && ev && plain && local);

    // The names' records are written by their creator only; the objects
    // themselves have the creator's access, never narrowed by its umask.
    struct Case {
        // 01777 lets anyone add files to a shared directory, while its sticky bit lets only an
        // entry's owner, the directory's owner or root remove it. The per-user directory is closed
        // to others with 0700.
        std::string path;
        mode_t mode;
    } cases[] = {
        {m_root, 01777},
        {GlobalDir(), 01777},
        {UserDir(), 0700},
        {GlobalDir() + "/" + FileOf(u"Global\\Sec"), 0644},
        {GlobalDir() + "/" + FileOf(u"Global\\Ev"), 0644},
        {GlobalDir() + "/" + FileOf(u"Global\\Plain"), 0644},
        {UserDir() + "/" + FileOf(u"Mine"), 0644},
    };
    for (const Case& c : cases) {
        struct stat st {};
        ASSERT_EQ(::lstat(c.path.c_str(), &st), 0) << c.path;
        // The mask keeps the permission and sticky bits and drops the file type.
        EXPECT_EQ(st.st_mode & 07777, c.mode) << c.path;
    }
    struct Access {
        HANDLE h;
        // Default attributes give 0666, a null pointer gives 0644, where only the creator may
        // write.
        uint32_t mode;
    } objects[] = {{sec, 0666}, {ev, 0666}, {plain, 0644}, {local, 0666}};
    for (const Access& a : objects) {
        uint32_t mode = 0;
        ASSERT_TRUE(GetObjectAccess(a.h, &mode));
        EXPECT_EQ(mode, a.mode);
    }
    for (HANDLE h : {sec, ev, plain, local}) CloseHandle(h);
}

TEST_F(AccessTest, WhatSitsInAnObjectsPlaceIsSkippedNotFollowed) {
    const std::string victim = m_dir + "/victim";
    {
        FILE* f = std::fopen(victim.c_str(), "w");
        ASSERT_NE(f, nullptr);
        std::fputs("keep", f);
        std::fclose(f);
    }
    HANDLE first = CreateFileMapping(nullptr, 64, u"Global\\Make");  // makes the directories
    ASSERT_NE(first, nullptr);
    const std::string place = GlobalDir() + "/" + FileOf(u"Global\\Planted");

    struct Case {
        const char* what;
        // Returns 0 on success, as the system calls do. The lambdas capture nothing, which lets
        // them convert to a plain function pointer.
        int (*plant)(const std::string& victim, const std::string& place);
    } cases[] = {
        {"symlink", [](const std::string& v, const std::string& p) { return ::symlink(v.c_str(), p.c_str()); }},
        {"hard link", [](const std::string& v, const std::string& p) { return ::link(v.c_str(), p.c_str()); }},
        {"directory", [](const std::string&, const std::string& p) { return ::mkdir(p.c_str(), 0777); }},
        {"fifo", [](const std::string&, const std::string& p) { return ::mkfifo(p.c_str(), 0666); }},
    };
    for (const Case& c : cases) {
        // Skipped: the objects are made under an alternate name, and found there.
        ASSERT_EQ(c.plant(victim, place), 0) << c.what;
        HANDLE sec = CreateFileMapping(nullptr, 64, u"Global\\Planted");
        EXPECT_NE(sec, nullptr) << c.what;
        HANDLE opened = OpenFileMapping(u"Global\\Planted");
        EXPECT_NE(opened, nullptr) << c.what;
        EXPECT_EQ(CreateEvent(nullptr, false, false, u"Global\\Planted"), nullptr) << c.what;
        EXPECT_EQ(GetLastError(), KX_ERROR_INVALID_HANDLE) << c.what;  // the name is a section's
        CloseHandle(opened);
        CloseHandle(sec);
        // Both section handles are closed by now, so the name is free again and can be taken as a
        // right, with the planted entry still in place.
        HANDLE right = AcquireRight(u"Global\\Planted");
        EXPECT_NE(right, nullptr) << c.what;
        CloseHandle(right);
        std::error_code ec;
        // Removes the link and not its target, leaving the place empty for the next case.
        fs::remove(place, ec);
    }
    struct stat st {};
    ASSERT_EQ(::stat(victim.c_str(), &st), 0);
    // Still the 4 bytes of "keep": nothing was written through the symbolic or the hard link. The
    // link count is back to 1 because the planted hard link was removed.
    EXPECT_EQ(st.st_size, 4);
    EXPECT_EQ(st.st_nlink, 1u);

    // A planted namespace directory of someone else's is refused too.
    if (::geteuid() == 0) {
        const std::string foreign = m_root + "/user-" + std::to_string(::geteuid());
        fs::remove_all(foreign);
        ASSERT_EQ(::mkdir(foreign.c_str(), 0777), 0);
        // mkdir is subject to the umask, so the mode is set again. The directory belongs to the
        // running user; its mode of 0777, where the library makes 0700, is what sets it apart.
        ASSERT_EQ(::chmod(foreign.c_str(), 0777), 0);
        EXPECT_EQ(CreateFileMapping(nullptr, 64, u"Local"), nullptr);
        EXPECT_EQ(GetLastError(), KX_ERROR_ACCESS_DENIED);
    }
    CloseHandle(first);
}

TEST_F(AccessTest, AnUnprivilegedUserOpensAndWritesWhatRootMade) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to switch to another user";
    ASSERT_EQ(::chmod(m_dir.c_str(), 0755), 0);  // let the other user reach the root
    SecurityAttributes all;
    HANDLE sec = CreateFileMapping(&all, 4096, u"Global\\Shared");
    HANDLE ev = CreateEvent(&all, false, false, u"Global\\Wake");
    HANDLE closed = CreateFileMapping(nullptr, 4096, u"Global\\RootOnly");
    HANDLE mine = CreateFileMapping(&all, 4096, u"PerUser");
    ASSERT_TRUE(sec && ev && closed && mine);
    char* view = static_cast<char*>(MapViewOfFile(sec));
    ASSERT_NE(view, nullptr);

    kotest::Child nobody;
    // The child changes user before it opens anything, so the checks that follow run with that
    // user's rights.
    ASSERT_EQ(nobody.Cmd("user 65534 65534"), "ok");
    EXPECT_EQ(nobody.Cmd("osec Global\\Shared"), "sec 0 0");
    EXPECT_EQ(nobody.Cmd("write 0 0 from-nobody"), "ok");
    // Slot 0 again, although a section already has slot 0: the child numbers events and sections
    // separately.
    EXPECT_EQ(nobody.Cmd("oev Global\\Wake"), "ev 0 0");
    EXPECT_EQ(nobody.Cmd("set 0"), "ok");
    // The set came from the other user's process, so this wait ends only if that user can write
    // the event.
    EXPECT_EQ(WaitForSingleObject(ev, 60000), WAIT_OBJECT_0);
    EXPECT_EQ(std::string(view, 11), "from-nobody");
    // Made without the library's attributes: others may not write it.
    EXPECT_EQ(nobody.Cmd("osec Global\\RootOnly"), "fail 5");
    // The other user's own names are its own, and what it makes in the
    // machine-wide namespace, root can use.
    EXPECT_EQ(nobody.Cmd("osec PerUser"), "fail 2");
    // The last argument is the octal mode; with 666 the section is open to others, as with the
    // default attributes. Slot 1, since Shared has slot 0.
    EXPECT_EQ(nobody.Cmd("csec Global\\ByNobody 4096 666"), "sec 1 0");
    EXPECT_EQ(nobody.Cmd("write 1 0 hi"), "ok");
    HANDLE theirs = OpenFileMapping(u"Global\\ByNobody");
    ASSERT_NE(theirs, nullptr);
    char* tv = static_cast<char*>(MapViewOfFile(theirs));
    ASSERT_NE(tv, nullptr);
    EXPECT_EQ(std::string(tv, 2), "hi");
    struct stat st {};
    ASSERT_EQ(::stat((GlobalDir() + "/" + FileOf(u"Global\\ByNobody")).c_str(), &st), 0);
    // The record belongs to the user the child switched to, which shows that the create really ran
    // under that id.
    EXPECT_EQ(st.st_uid, 65534u);
    EXPECT_EQ(nobody.Finish(), 0);

    // Left by the other user and held by nobody: root starts it from zero.
    UnmapViewOfFile(tv);
    CloseHandle(theirs);
    kotest::Child again;
    ASSERT_EQ(again.Cmd("user 65534 65534"), "ok");
    ASSERT_EQ(again.Cmd("csec Global\\Left 4096 666"), "sec 0 0");
    ASSERT_EQ(again.Cmd("write 0 0 old"), "ok");
    again.Kill();
    // Another unprivileged user cannot remove it, and still starts from zero.
    kotest::Child stranger;
    ASSERT_EQ(stranger.Cmd("user 12345 12345"), "ok");
    // A record left by user 65534 lies in the way, in a sticky directory where user 12345 may not
    // delete it. The create must still report a new section, with last error 0.
    EXPECT_EQ(stranger.Cmd("csec Global\\Left 4096 666"), "sec 0 0");
    // The three zero bytes are built by count, because a string literal would end at its first
    // zero.
    EXPECT_EQ(stranger.Cmd("read 0 0 3"), std::string("data ") + std::string(3, '\0'));
    EXPECT_EQ(stranger.Cmd("write 0 0 old"), "ok");
    // Now two dead users have left "old" behind under this name, and root must find neither.
    stranger.Kill();
    HANDLE fresh = CreateFileMapping(&all, 4096, u"Global\\Left");
    ASSERT_NE(fresh, nullptr);
    EXPECT_EQ(GetLastError(), KX_ERROR_SUCCESS);
    void* fv = MapViewOfFile(fresh);
    ASSERT_NE(fv, nullptr);
    EXPECT_TRUE(AllZero(fv, 4096));
    UnmapViewOfFile(fv);
    CloseHandle(fresh);

    UnmapViewOfFile(view);
    for (HANDLE h : {sec, ev, closed, mine}) CloseHandle(h);
}

}  // namespace
