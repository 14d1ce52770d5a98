/*
 * Writes an ELF core file of the running process while that process goes on. WriteCoreDump
 * collects ids and registers in the calling thread, opens a temporary file and forks; the child, a
 * frozen copy of the memory, runs WriteCore and reports back over a pipe. WriteCore parses
 * /proc/self/smaps into a Work block, chooses the ranges to save, builds the notes and then writes
 * headers, notes and memory. The order matters: file offsets depend on the final number of
 * segments and the size of the notes. The parent renames the finished file to its target, or
 * removes it on failure.
 */
#include "platform/CoreDump.h"

#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/procfs.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/user.h>
#include <sys/wait.h>
#include <unistd.h>
#if defined(__x86_64__)
#include <asm/prctl.h>
#endif

#include <cerrno>
#include <cstring>
#include <string>

#include "platform/LastError.h"
#include "platform/MappedView.h"
#include "platform/UniqueFd.h"

namespace plat {

#if defined(__x86_64__)

namespace {

// What the parent knows and the child cannot find out for itself.
struct DumpFacts {
    // Taken before the fork: in the child, getpid and gettid would name the child, and getppid
    // would name the dumped process.
    pid_t pid, tid, ppid, pgrp, sid;
    uid_t uid;
    gid_t gid;
    uint64_t pageSize;
    CoreDumpContents contents;
    user_regs_struct regs;
};

// One entry of the process's memory map. The name is an offset into Work::names. dumpStart equals
// start except for the calling thread's stack in a small dump, where the unused part below it is
// left out.
struct Mapping {
    uint64_t start, end, offset;
    uint64_t dumpStart;  // first address written to the file
    uint64_t anonKb;
    uint32_t nameOff, nameLen;
    bool read, write, exec, dontDump, dumped;
};

// The child's working memory, mapped by the child itself (no malloc there).
constexpr size_t kMaxMappings = 16384;
constexpr size_t kNameArena = 2u << 20;
constexpr size_t kNoteArena = 4u << 20;
constexpr size_t kAuxvMax = 8192;

// Matches AddModuleListPages: at most 1024 modules with 4 pages each make 4096.
constexpr size_t kMaxExtraPages = 4096;

// The NT_FILE note: its head (count, page size) and one entry per file
// (start, end, offset in pages), each of 64-bit words.
constexpr size_t kFileNoteHead = 2 * sizeof(uint64_t);
constexpr size_t kFileNoteEntry = 3 * sizeof(uint64_t);

// Names tried for the temporary file before giving up.
constexpr int kTempNameAttempts = 16;

// One PT_LOAD: a mapping, or a piece of one, written to the file or not.
struct Segment {
    // A segment that is not dumped still gets a program header, with a file size of 0, so a reader
    // learns that the range existed.
    uint64_t start, end;
    uint32_t flags;
    bool dumped;
};

// One fixed block for the whole dump; each array has its own count and a hard limit. The segs
// bound covers the worst case: a mapping with k extra pages splits into at most 2k + 1 pieces, so
// one mapping with one page inside gives three.
struct Work {
    Mapping maps[kMaxMappings];
    size_t count;
    uint64_t extraPages[kMaxExtraPages];  // single pages written although their mapping is not
    size_t extraCount;
    Segment segs[kMaxMappings + 2 * kMaxExtraPages];
    size_t segCount;
    char names[kNameArena];
    size_t namesUsed;
    unsigned char notes[kNoteArena];
    size_t notesUsed;
    unsigned char auxv[kAuxvMax];
    size_t auxvLen;
    char lineBuf[65536];
};

// ---- raw helpers, all async-signal-safe ----

bool WriteAllAt(int fd, const void* data, size_t n, uint64_t off) {
    // Writes at explicit offsets, so the file position plays no part and headers, notes and memory
    // can go out in any order. Short writes are continued; a write of 0 bytes counts as failure,
    // which keeps the loop from spinning.
    const char* p = static_cast<const char*>(data);
    while (n) {
        ssize_t r = ::pwrite(fd, p, n, static_cast<off_t>(off));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        p += r;
        off += static_cast<uint64_t>(r);
        n -= static_cast<size_t>(r);
    }
    return true;
}

// Returns the number of bytes read, 0 if the file cannot be opened. Content beyond cap is cut off
// silently and no terminator is added; callers that need a string pass one byte less than a zeroed
// buffer holds.
size_t ReadWhole(const char* path, void* buf, size_t cap) {
    const UniqueFd fd(::open(path, O_RDONLY | O_CLOEXEC));
    if (!fd) return 0;
    size_t n = 0;
    while (n < cap) {
        ssize_t r = ::read(fd.get(), static_cast<char*>(buf) + n, cap - n);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        n += static_cast<size_t>(r);
    }
    return n;
}

int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Returns the position behind the last hex digit, or null when there is none, so callers can tell
// a missing number from a zero. There is no overflow check; a 64-bit address has at most 16 digits
// and fits.
const char* ParseHex(const char* p, const char* end, uint64_t* out) {
    uint64_t v = 0;
    const char* start = p;
    for (; p < end && HexDigit(*p) >= 0; ++p) v = (v << 4) | static_cast<uint64_t>(HexDigit(*p));
    *out = v;
    return p == start ? nullptr : p;
}

const char* SkipSpaces(const char* p, const char* end) {
    while (p < end && (*p == ' ' || *p == '\t')) ++p;
    return p;
}

bool StartsWith(const char* p, const char* end, const char* word) {
    size_t n = std::strlen(word);
    return static_cast<size_t>(end - p) >= n && std::memcmp(p, word, n) == 0;
}

// One header line of /proc/self/smaps: "start-end perms offset dev inode path".
bool ParseMapLine(Work* w, const char* p, const char* end) {
    // Running out of table or name space fails the dump rather than leaving mappings out of it.
    if (w->count >= kMaxMappings) return false;
    Mapping m = {};
    p = ParseHex(p, end, &m.start);
    if (!p || p >= end || *p != '-') return false;
    p = ParseHex(p + 1, end, &m.end);
    // At least a space, the four permission characters and another space must follow, so the fixed
    // accesses p[0] to p[2] and the step of 4 stay inside the line.
    if (!p || end - p < 6) return false;
    p = SkipSpaces(p, end);
    m.read = p[0] == 'r';
    m.write = p[1] == 'w';
    m.exec = p[2] == 'x';
    p = SkipSpaces(p + 4, end);
    p = ParseHex(p, end, &m.offset);
    if (!p) return false;
    // device and inode
    for (int field = 0; field < 2; ++field) {
        p = SkipSpaces(p, end);
        while (p < end && *p != ' ' && *p != '\t') ++p;
    }
    p = SkipSpaces(p, end);
    size_t len = static_cast<size_t>(end - p);
    // A nameless mapping also stores its NUL, so NameOf yields a valid string for every mapping.
    // For "/lib/a" len is 6 and 7 bytes are used.
    if (w->namesUsed + len + 1 > kNameArena) return false;
    std::memcpy(w->names + w->namesUsed, p, len);
    w->names[w->namesUsed + len] = 0;
    m.nameOff = static_cast<uint32_t>(w->namesUsed);
    m.nameLen = static_cast<uint32_t>(len);
    w->namesUsed += len + 1;
    w->maps[w->count++] = m;
    return true;
}

// Detail lines follow their header line in smaps, so they belong to the mapping added last. Two of
// them matter: the amount of anonymous memory, which reveals privately modified pages of a file
// mapping, and the "dd" flag, set by MADV_DONTDUMP.
void ParseDetailLine(Work* w, const char* p, const char* end) {
    if (w->count == 0) return;
    Mapping& m = w->maps[w->count - 1];
    if (StartsWith(p, end, "Anonymous:")) {
        p = SkipSpaces(p + 10, end);
        uint64_t v = 0;
        for (; p < end && *p >= '0' && *p <= '9'; ++p) v = v * 10 + static_cast<uint64_t>(*p - '0');
        m.anonKb = v;
    } else if (StartsWith(p, end, "VmFlags:")) {
        // The flags are two-letter words; the check for a space before and a space or the line's
        // end after keeps "dd" from matching across two words.
        for (p += 8; p + 1 < end; ++p)
            if (p[0] == 'd' && p[1] == 'd' && p[-1] == ' ' && (p + 2 == end || p[2] == ' ')) m.dontDump = true;
    }
}

// Reads smaps through the fixed line buffer and hands over complete lines; an unfinished line
// moves to the front and is completed by the next read. Fails on a read error, a malformed header
// line, a full table or an empty map.
bool ReadMappings(Work* w) {
    const UniqueFd fd(::open("/proc/self/smaps", O_RDONLY | O_CLOEXEC));
    if (!fd) return false;
    size_t have = 0;
    bool ok = true, eof = false;
    while (ok && !eof) {
        ssize_t r = ::read(fd.get(), w->lineBuf + have, sizeof(w->lineBuf) - have);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) ok = false;
        if (r <= 0) eof = true;
        else have += static_cast<size_t>(r);
        size_t pos = 0;
        for (;;) {
            const char* lineStart = w->lineBuf + pos;
            const char* nl = static_cast<const char*>(std::memchr(lineStart, '\n', have - pos));
            if (!nl) {
                if (eof && pos < have) nl = w->lineBuf + have;  // last line without LF
                else break;
            }
            if (nl > lineStart) {
                // Header lines begin with an address in lower-case hex. Detail lines begin with a
                // capital, and some, such as "Anonymous:", with one that is also a hex digit, so A
                // to F must be excluded here.
                if (HexDigit(*lineStart) >= 0 && !(*lineStart >= 'A' && *lineStart <= 'F')) {
                    if (!ParseMapLine(w, lineStart, nl)) ok = false;
                } else {
                    ParseDetailLine(w, lineStart, nl);
                }
            }
            // Steps over the line feed if there is one. With "ab\ncd" at the end of the file, pos
            // goes from 0 to 3 and then to 5, where nothing is left to skip.
            pos = static_cast<size_t>(nl - w->lineBuf) + (nl < w->lineBuf + have ? 1 : 0);
            if (pos >= have) break;
        }
        if (pos == 0 && have == sizeof(w->lineBuf)) ok = false;  // a line longer than the buffer
        std::memmove(w->lineBuf, w->lineBuf + pos, have - pos);
        have -= pos;
    }
    return ok && w->count > 0;
}

const char* NameOf(const Work* w, const Mapping& m) { return w->names + m.nameOff; }
bool IsFileBacked(const Work* w, const Mapping& m) { return m.nameLen > 0 && NameOf(w, m)[0] == '/'; }
bool NameIs(const Work* w, const Mapping& m, const char* name) { return std::strcmp(NameOf(w, m), name) == 0; }

// Decides for each mapping whether its content goes into the file. A full dump takes each readable
// mapping that is not excluded first; a small one takes the live stack, module data and the vdso,
// and so leaves out the heap and other threads' stacks.
void ChooseSegments(Work* w, const DumpFacts& f) {
    uint64_t sp = f.regs.rsp;
    for (size_t i = 0; i < w->count; ++i) {
        Mapping& m = w->maps[i];
        m.dumpStart = m.start;
        m.dumped = false;
        if (!m.read || m.dontDump) continue;
        // These are kernel-provided pages rather than the process's own data, and reading them can
        // fail, so even a full dump skips them.
        if (StartsWith(NameOf(w, m), NameOf(w, m) + m.nameLen, "[vvar") || NameIs(w, m, "[vsyscall]")) continue;
        if (f.contents == kCoreDumpAllMemory) {
            m.dumped = true;
            continue;
        }
        if (sp >= m.start && sp < m.end) {
            // The live part of the calling thread's stack, with the red zone.
            uint64_t low = sp >= 128 ? sp - 128 : 0;
            // Rounds down to a whole page. With 4096-byte pages and rsp ending in 0x1040,
            // subtracting 128 gives 0xfc0 and the mask gives 0x0, so the page below is saved too
            // because the red zone reaches into it.
            low &= ~(f.pageSize - 1);
            m.dumpStart = low > m.start ? low : m.start;
            m.dumped = true;
        } else if (IsFileBacked(w, m)) {
            // Data, relocated read-only data and GOT: written or modified pages.
            m.dumped = m.write || m.anonKb > 0;
        } else if (NameIs(w, m, "[vdso]")) {
            // The vdso has no file on disk from which a debugger could take its code.
            m.dumped = true;
        } else if (m.nameLen == 0 && m.write && i > 0) {
            // The zero-filled tail (bss) right behind a module's data.
            const Mapping& prev = w->maps[i - 1];
            m.dumped = prev.end == m.start && prev.write && IsFileBacked(w, prev);
        }
    }
}

// Records the page that holds addr: with 4096-byte pages, 0x12345 becomes 0x12000. When the table
// is full the page is dropped and the dump goes on without it.
void AddExtraPage(Work* w, const void* addr, uint64_t pageSize) {
    if (w->extraCount >= kMaxExtraPages) return;
    w->extraPages[w->extraCount++] = reinterpret_cast<uint64_t>(addr) & ~(pageSize - 1);
}

// The dynamic linker's list of loaded modules, which a debugger walks to find
// the shared libraries: its nodes and names may lie in memory a small dump
// leaves out, so their pages are written on their own.
void AddModuleListPages(Work* w, uint64_t pageSize) {
    int guard = 0;
    for (const link_map* l = _r_debug.r_map; l && guard < 1024; l = l->l_next, ++guard) {
        AddExtraPage(w, l, pageSize);
        // A node or a name may cross a page boundary, so the pages of both its first and its last
        // byte are recorded.
        AddExtraPage(w, reinterpret_cast<const char*>(l + 1) - 1, pageSize);
        if (l->l_name) {
            AddExtraPage(w, l->l_name, pageSize);
            AddExtraPage(w, l->l_name + std::strlen(l->l_name), pageSize);
        }
    }
    // Sorted, without repeats.
    for (size_t i = 1; i < w->extraCount; ++i)
        for (size_t j = i; j > 0 && w->extraPages[j - 1] > w->extraPages[j]; --j) {
            // An insertion sort in place, which needs no allocation in the forked child.
            // BuildSegments passes over the pages just once and relies on ascending order without
            // repeats.
            uint64_t t = w->extraPages[j];
            w->extraPages[j] = w->extraPages[j - 1];
            w->extraPages[j - 1] = t;
        }
    size_t n = 0;
    for (size_t i = 0; i < w->extraCount; ++i)
        if (n == 0 || w->extraPages[n - 1] != w->extraPages[i]) w->extraPages[n++] = w->extraPages[i];
    w->extraCount = n;
}

bool AddSegment(Work* w, uint64_t start, uint64_t end, uint32_t flags, bool dumped) {
    // Empty ranges are accepted and ignored, so BuildSegments need not check whether an extra page
    // lies right at the start or end of its mapping.
    if (start >= end) return true;
    if (w->segCount > 0) {
        Segment& last = w->segs[w->segCount - 1];
        // Only dumped neighbours with equal flags are joined. That is sound because dumped ranges
        // also lie back to back in the file.
        if (last.end == start && last.flags == flags && last.dumped == dumped && dumped) {
            last.end = end;
            return true;
        }
    }
    if (w->segCount >= kMaxMappings + 2 * kMaxExtraPages) return false;
    w->segs[w->segCount++] = Segment{start, end, flags, dumped};
    return true;
}

// Turns the mappings into segments in address order, cutting saved single pages out of mappings
// that are otherwise left out. The index e only moves forward, in step with the mappings.
bool BuildSegments(Work* w, const DumpFacts& f) {
    if (f.contents != kCoreDumpAllMemory) AddModuleListPages(w, f.pageSize);
    size_t e = 0;
    for (size_t i = 0; i < w->count; ++i) {
        const Mapping& m = w->maps[i];
        uint32_t flags = (m.read ? PF_R : 0) | (m.write ? PF_W : 0) | (m.exec ? PF_X : 0);
        while (e < w->extraCount && w->extraPages[e] < m.start) ++e;
        // Such a mapping stays in one piece: either its content is dumped already, or its pages
        // must not or cannot be read.
        if (m.dumped || !m.read || m.dontDump) {
            if (!AddSegment(w, m.dumpStart, m.end, flags, m.dumped)) return false;
            continue;
        }
        // For a mapping 0x1000-0x5000 with the extra page 0x3000 this gives 0x1000-0x3000 empty,
        // 0x3000-0x4000 dumped and 0x4000-0x5000 empty.
        uint64_t at = m.start;
        for (; e < w->extraCount && w->extraPages[e] < m.end; ++e) {
            uint64_t page = w->extraPages[e];
            if (!AddSegment(w, at, page, flags, false) || !AddSegment(w, page, page + f.pageSize, flags, true))
                return false;
            at = page + f.pageSize;
        }
        if (!AddSegment(w, at, m.end, flags, false)) return false;
    }
    return true;
}

// Appends one note: a 12-byte header, the name with its NUL and the content, the last two each
// padded to 4 bytes. "CORE" takes 5 bytes and is padded to 8. The header holds the unpadded
// lengths.
bool AddNote(Work* w, uint32_t type, const char* name, const void* desc, size_t descLen) {
    size_t nameLen = std::strlen(name) + 1;
    size_t need = 12 + ((nameLen + 3) & ~size_t(3)) + ((descLen + 3) & ~size_t(3));
    if (w->notesUsed + need > kNoteArena) return false;
    unsigned char* p = w->notes + w->notesUsed;
    std::memset(p, 0, need);
    Elf64_Nhdr hdr;
    hdr.n_namesz = static_cast<Elf64_Word>(nameLen);
    hdr.n_descsz = static_cast<Elf64_Word>(descLen);
    hdr.n_type = type;
    std::memcpy(p, &hdr, 12);
    std::memcpy(p + 12, name, nameLen);
    std::memcpy(p + 12 + ((nameLen + 3) & ~size_t(3)), desc, descLen);
    w->notesUsed += need;
    return true;
}

// Adds the notes a debugger reads for threads, process, auxiliary vector and mapped files. There
// is a single NT_PRSTATUS, so the dump shows the registers of the calling thread alone.
bool BuildNotes(Work* w, const DumpFacts& f) {
    elf_prstatus status;
    std::memset(&status, 0, sizeof(status));
    // No signal ended the process; SIGTRAP is what a debugger will report as the reason for the
    // stop.
    status.pr_info.si_signo = SIGTRAP;
    status.pr_info.si_code = 0;
    status.pr_cursig = SIGTRAP;
    status.pr_pid = f.tid;
    status.pr_ppid = f.ppid;
    status.pr_pgrp = f.pgrp;
    status.pr_sid = f.sid;
    static_assert(sizeof(status.pr_reg) == sizeof(f.regs), "register set layout");
    std::memcpy(&status.pr_reg, &f.regs, sizeof(f.regs));
    if (!AddNote(w, NT_PRSTATUS, "CORE", &status, sizeof(status))) return false;

    elf_prpsinfo info;
    std::memset(&info, 0, sizeof(info));
    info.pr_state = 0;
    info.pr_sname = 'R';
    info.pr_uid = f.uid;
    info.pr_gid = f.gid;
    info.pr_pid = f.pid;
    info.pr_ppid = f.ppid;
    info.pr_pgrp = f.pgrp;
    info.pr_sid = f.sid;
    size_t n = ReadWhole("/proc/self/comm", info.pr_fname, sizeof(info.pr_fname) - 1);
    while (n > 0 && (info.pr_fname[n - 1] == '\n' || info.pr_fname[n - 1] == 0)) info.pr_fname[--n] = 0;
    n = ReadWhole("/proc/self/cmdline", info.pr_psargs, sizeof(info.pr_psargs) - 1);
    while (n > 0 && info.pr_psargs[n - 1] == 0) --n;
    // The arguments are separated by NULs; with spaces instead, the whole command line reads as
    // one string.
    for (size_t i = 0; i < n; ++i)
        if (info.pr_psargs[i] == 0) info.pr_psargs[i] = ' ';
    if (!AddNote(w, NT_PRPSINFO, "CORE", &info, sizeof(info))) return false;

    w->auxvLen = ReadWhole("/proc/self/auxv", w->auxv, sizeof(w->auxv));
    // An unreadable auxiliary vector merely leaves the note out; a note that does not fit fails
    // the dump.
    if (w->auxvLen && !AddNote(w, NT_AUXV, "CORE", w->auxv, w->auxvLen)) return false;

    // NT_FILE: count, page size, (start, end, offset in pages) per file, then the names.
    uint64_t files = 0;
    size_t namesLen = 0;
    for (size_t i = 0; i < w->count; ++i)
        if (IsFileBacked(w, w->maps[i])) {
            ++files;
            namesLen += w->maps[i].nameLen + 1;
        }
    // Two files with names of 10 and 15 characters need 16 + 2 * 24 + 11 + 16 = 91 bytes, padded
    // to 92, and 112 with header and name. The loop below must select mappings by the same test as
    // the count above, or it would run past this size.
    size_t descLen = kFileNoteHead + files * kFileNoteEntry + namesLen;
    size_t nameLenPadded = 8;  // "CORE" + NUL, padded
    size_t need = sizeof(Elf64_Nhdr) + nameLenPadded + ((descLen + 3) & ~size_t(3));
    if (w->notesUsed + need > kNoteArena) return false;
    unsigned char* p = w->notes + w->notesUsed;
    std::memset(p, 0, need);
    Elf64_Nhdr hdr;
    hdr.n_namesz = 5;
    hdr.n_descsz = static_cast<Elf64_Word>(descLen);
    hdr.n_type = NT_FILE;
    std::memcpy(p, &hdr, sizeof(hdr));
    std::memcpy(p + sizeof(hdr), "CORE", 5);
    unsigned char* d = p + sizeof(hdr) + nameLenPadded;
    uint64_t head[2] = {files, f.pageSize};
    static_assert(sizeof(head) == kFileNoteHead);
    std::memcpy(d, head, kFileNoteHead);
    unsigned char* entry = d + kFileNoteHead;
    char* names = reinterpret_cast<char*>(d + kFileNoteHead + files * kFileNoteEntry);
    for (size_t i = 0; i < w->count; ++i) {
        const Mapping& m = w->maps[i];
        if (!IsFileBacked(w, m)) continue;
        uint64_t e[3] = {m.start, m.end, m.offset / f.pageSize};
        static_assert(sizeof(e) == kFileNoteEntry);
        std::memcpy(entry, e, kFileNoteEntry);
        entry += kFileNoteEntry;
        std::memcpy(names, NameOf(w, m), m.nameLen + 1);
        names += m.nameLen + 1;
    }
    w->notesUsed += need;
    return true;
}

// The system call itself: a checking run-time's wrapper would treat reads of
// its own poisoned areas (guard zones around blocks) as errors.
ssize_t RawPwrite(int fd, uint64_t addr, uint64_t n, uint64_t off) {
    // The address is passed as a number and read by the kernel, so an unreadable page gives EFAULT
    // or a short count instead of a signal.
    return static_cast<ssize_t>(::syscall(SYS_pwrite64, fd, addr, n, off));
}

// Writes one memory range; pages that cannot be read stay holes (zeros).
bool WriteMemory(int fd, uint64_t addr, uint64_t len, uint64_t off, uint64_t pageSize) {
    const uint64_t kChunk = 1u << 20;
    while (len) {
        uint64_t n = len < kChunk ? len : kChunk;
        ssize_t r = RawPwrite(fd, addr, n, off);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0 && errno == EFAULT) {
            // Something in the chunk cannot be read: page by page.
            for (uint64_t done = 0; done < n; done += pageSize) {
                for (;;) {
                    ssize_t pr = RawPwrite(fd, addr + done, pageSize, off + done);
                    if (pr < 0 && errno == EINTR) continue;
                    // EFAULT leaves this page as a hole and moves on; any other error, such as a
                    // full disk, ends the dump. Pages already written keep their place because
                    // each has its own offset.
                    if (pr < 0 && errno != EFAULT) return false;
                    if (pr >= 0 && static_cast<uint64_t>(pr) != pageSize) return false;
                    break;
                }
            }
            // The chunk counts as done, holes included, so address and file offset stay in step.
            r = static_cast<ssize_t>(n);
        }
        if (r <= 0) return false;
        addr += static_cast<uint64_t>(r);
        off += static_cast<uint64_t>(r);
        len -= static_cast<uint64_t>(r);
    }
    return true;
}

// Runs in the forked child, where another thread may have held the allocator's lock at the moment
// of the fork. Working memory therefore comes from mmap, and the helpers use system calls and
// fixed buffers.
bool WriteCore(int fd, const DumpFacts& f) {
    const MappedView mem =
        MappedView::Map(sizeof(Work), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (!mem) return false;
    Work* w = static_cast<Work*>(mem.data());  // zero-filled by the system
    if (!ReadMappings(w)) return false;
    ChooseSegments(w, f);
    if (!BuildSegments(w, f) || !BuildNotes(w, f)) return false;

    size_t phnum = 1 + w->segCount;
    // e_phnum has 16 bits and PN_XNUM is reserved as a marker. The present limits allow at most 1
    // + 16384 + 8192 = 24577 headers.
    if (phnum >= PN_XNUM) return false;
    uint64_t notesOff = sizeof(Elf64_Ehdr) + phnum * sizeof(Elf64_Phdr);
    // Memory starts on a page boundary, because offset and address of a PT_LOAD must agree modulo
    // its alignment. With 3 headers the notes start at 64 + 3 * 56 = 232; 5000 bytes of notes end
    // at 5232, and the data begins at 8192.
    uint64_t dataOff = (notesOff + w->notesUsed + f.pageSize - 1) & ~(f.pageSize - 1);

    Elf64_Ehdr eh;
    std::memset(&eh, 0, sizeof(eh));
    std::memcpy(eh.e_ident, ELFMAG, SELFMAG);
    eh.e_ident[EI_CLASS] = ELFCLASS64;
    eh.e_ident[EI_DATA] = ELFDATA2LSB;
    eh.e_ident[EI_VERSION] = EV_CURRENT;
    eh.e_ident[EI_OSABI] = ELFOSABI_NONE;
    eh.e_type = ET_CORE;
    eh.e_machine = EM_X86_64;
    eh.e_version = EV_CURRENT;
    eh.e_phoff = sizeof(Elf64_Ehdr);
    eh.e_ehsize = sizeof(Elf64_Ehdr);
    eh.e_phentsize = sizeof(Elf64_Phdr);
    eh.e_phnum = static_cast<Elf64_Half>(phnum);
    if (!WriteAllAt(fd, &eh, sizeof(eh), 0)) return false;

    Elf64_Phdr ph;
    std::memset(&ph, 0, sizeof(ph));
    ph.p_type = PT_NOTE;
    ph.p_offset = notesOff;
    ph.p_filesz = w->notesUsed;
    ph.p_align = 4;
    if (!WriteAllAt(fd, &ph, sizeof(ph), sizeof(Elf64_Ehdr))) return false;

    uint64_t off = dataOff;
    for (size_t i = 0; i < w->segCount; ++i) {
        const Segment& sg = w->segs[i];
        std::memset(&ph, 0, sizeof(ph));
        ph.p_type = PT_LOAD;
        ph.p_vaddr = sg.start;
        ph.p_memsz = sg.end - sg.start;
        // Only dumped segments advance the offset. From 8192, a dumped 0x3000 bytes moves it to
        // 20480, and an empty segment leaves it there for the next one.
        ph.p_filesz = sg.dumped ? ph.p_memsz : 0;
        ph.p_offset = off;
        ph.p_flags = sg.flags;
        ph.p_align = f.pageSize;
        if (!WriteAllAt(fd, &ph, sizeof(ph), sizeof(Elf64_Ehdr) + (1 + i) * sizeof(Elf64_Phdr))) return false;
        off += ph.p_filesz;
    }
    if (!WriteAllAt(fd, w->notes, w->notesUsed, notesOff)) return false;

    off = dataOff;
    // Must visit the segments in the same order and with the same rule as the header loop, since
    // the offsets are added up anew.
    for (size_t i = 0; i < w->segCount; ++i) {
        const Segment& sg = w->segs[i];
        if (!sg.dumped) continue;
        if (!WriteMemory(fd, sg.start, sg.end - sg.start, off, f.pageSize)) return false;
        off += sg.end - sg.start;
    }
    // Trailing holes still count towards the file's length.
    while (::ftruncate(fd, static_cast<off_t>(off)) != 0)
        if (errno != EINTR) return false;
    return true;
}

// Runs in the calling thread before the fork. General registers come from the captured context;
// selectors and segment bases are read live and so belong to the thread that runs this.
void FillRegisters(const ThreadContext* context, user_regs_struct* r) {
    std::memset(r, 0, sizeof(*r));
    const greg_t* g = context->uc.uc_mcontext.gregs;
    r->r15 = g[REG_R15];
    r->r14 = g[REG_R14];
    r->r13 = g[REG_R13];
    r->r12 = g[REG_R12];
    r->rbp = g[REG_RBP];
    r->rbx = g[REG_RBX];
    r->r11 = g[REG_R11];
    r->r10 = g[REG_R10];
    r->r9 = g[REG_R9];
    r->r8 = g[REG_R8];
    r->rax = g[REG_RAX];
    r->rcx = g[REG_RCX];
    r->rdx = g[REG_RDX];
    r->rsi = g[REG_RSI];
    r->rdi = g[REG_RDI];
    // Tells a debugger that the thread was not inside a system call, so it will not try to restart
    // one.
    r->orig_rax = static_cast<unsigned long long>(-1);
    r->rip = g[REG_RIP];
    r->rsp = g[REG_RSP];
    r->eflags = g[REG_EFL];
    // The capture leaves out the flags and the segment state: they are read
    // here, unchanged since the caller's capture.
    if (r->eflags == 0) {
        unsigned long long flags;
        __asm__ volatile("pushfq; popq %0" : "=r"(flags));
        r->eflags = flags;
    }
    unsigned short sel;
    __asm__ volatile("mov %%cs, %0" : "=r"(sel));
    r->cs = sel;
    __asm__ volatile("mov %%ss, %0" : "=r"(sel));
    r->ss = sel;
    __asm__ volatile("mov %%ds, %0" : "=r"(sel));
    r->ds = sel;
    __asm__ volatile("mov %%es, %0" : "=r"(sel));
    r->es = sel;
    __asm__ volatile("mov %%fs, %0" : "=r"(sel));
    r->fs = sel;
    __asm__ volatile("mov %%gs, %0" : "=r"(sel));
    r->gs = sel;
    unsigned long base = 0;
    // The FS base locates the thread's local storage. If the call fails, the base stays 0 from the
    // memset.
    if (::syscall(SYS_arch_prctl, ARCH_GET_FS, &base) == 0) r->fs_base = base;
    base = 0;
    if (::syscall(SYS_arch_prctl, ARCH_GET_GS, &base) == 0) r->gs_base = base;
}

}  // namespace

// Blocks until the child has finished. On failure it returns false with the last error set, and an
// existing file at path stays as it was, since only the final rename touches it.
bool WriteCoreDump(WStringView path, CoreDumpContents contents, const ThreadContext* context) {
    if (path.empty() || !context || (contents != kCoreDumpThreadAndData && contents != kCoreDumpAllMemory)) {
        SetLastError(KX_ERROR_INVALID_PARAMETER);
        return false;
    }
    std::string target = Utf16ToUtf8(path);
    DumpFacts facts;
    std::memset(&facts, 0, sizeof(facts));
    facts.pid = ::getpid();
    facts.tid = static_cast<pid_t>(::syscall(SYS_gettid));
    facts.ppid = ::getppid();
    facts.pgrp = ::getpgrp();
    facts.sid = ::getsid(0);
    facts.uid = ::getuid();
    facts.gid = ::getgid();
    facts.pageSize = static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
    facts.contents = contents;
    FillRegisters(context, &facts.regs);

    // The temporary file: exclusive, never through a link, private to the user.
    std::string temp;
    UniqueFd fd;
    for (int attempt = 0; attempt < kTempNameAttempts && !fd; ++attempt) {
        // Lies beside the target, so the rename stays within one directory. For process 1234 the
        // first try ends in ".1234-0.tmp"; a name already taken leads to the next number, any
        // other error ends the search.
        temp = target + "." + std::to_string(facts.pid) + "-" + std::to_string(attempt) + ".tmp";
        fd.reset(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!fd && errno != EEXIST) break;
    }
    if (!fd) {
        SetLastErrorFromErrno();
        return false;
    }

    // The child reports success with one byte on the pipe, so that a host
    // that ignores SIGCHLD or reaps every child does not hide the outcome.
    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) {
        SetLastErrorFromErrno();
        fd.reset();
        ::unlink(temp.c_str());
        return false;
    }
    UniqueFd reportRead(pipeFds[0]), reportWrite(pipeFds[1]);
    // The child gets a copy-on-write picture of the memory as of this moment, while other threads
    // of the parent run on. _Fork skips the fork handlers, which might take locks.
    pid_t child = ::_Fork();
    if (child == 0) {
        reportRead.reset();
        bool ok = WriteCore(fd.get(), facts);
        if (ok) {
            char one = '1';
            ok = ::write(reportWrite.get(), &one, 1) == 1;
        }
        ::_exit(ok ? 0 : 1);
    }
    // Saved at once, because closing the pipe end below may change errno.
    int forkErr = errno;
    // The parent must close its own write end before reading; otherwise a child that dies without
    // reporting would leave the read waiting forever instead of returning 0.
    reportWrite.reset();
    bool ok = false;
    if (child > 0) {
        char byte = 0;
        for (;;) {
            ssize_t r = ::read(reportRead.get(), &byte, 1);
            if (r < 0 && errno == EINTR) continue;
            ok = r == 1 && byte == '1';
            break;
        }
        int status = 0;
        // Collects the child so that no zombie remains. The status is not used, and an error other
        // than EINTR, as when the host has already reaped the child, just ends the loop.
        while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
        }
    }
    reportRead.reset();
    // Some file systems report write errors only on close, so a failed close counts as a failed
    // dump and prevents the rename.
    if (!fd.Close()) ok = false;
    if (ok && ::rename(temp.c_str(), target.c_str()) != 0) {
        SetLastErrorFromErrno();
        ::unlink(temp.c_str());
        return false;
    }
    if (!ok) {
        if (child < 0) {
            errno = forkErr;
            SetLastErrorFromErrno();
        } else {
            SetLastError(KX_ERROR_GEN_FAILURE);
        }
        ::unlink(temp.c_str());
        return false;
    }
    return true;
}

#else  // other architectures: no register layout for the notes yet

// Fails at once and creates no file.
bool WriteCoreDump(WStringView, CoreDumpContents, const ThreadContext*) {
    SetLastError(KX_ERROR_NOT_SUPPORTED);
    return false;
}

#endif

}  // namespace plat
