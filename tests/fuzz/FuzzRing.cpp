// The shared log buffer opened over a section another process made, with a
// header, ring contents and message slots all taken from the input: the
// header check, and the reader (Read, GetMessage, PeekMessage) and an append
// on whatever header passes it. Any process of any user can write that
// section, so nothing in it may make a reader fault or loop.
//
// Input: 4 bytes section size (bounded), 4 bytes read start, then the bytes
// laid over the section from offset 0; what lies beyond 0x100 is also laid
// over the message area the header names, so short inputs reach its slots.
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>

#include "KernelObjects/KernelObjectName.h"
#include "ShareLogFile/ShareLogFile.h"
#include "platform/KernelObjects.h"

using namespace KXLOGEX;

namespace {

constexpr const char16_t* kPrefix = u"Global\\KXFuzzShareLog";
constexpr uint32_t kMaxSection = 0x400000;
constexpr int kMaxReads = 8;
constexpr int kMaxMessages = 80;  // more than the slots: the cursor must stop

uint32_t Word(const uint8_t* p) { return p[0] | (p[1] << 8) | (p[2] << 16) | (uint32_t(p[3]) << 24); }

std::string g_root;

}  // namespace

// Named objects of this fuzzer live under an object root of its own.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
    std::string tmpl = "/dev/shm/kx_fuzz_ring.XXXXXX";
    if (!::mkdtemp(tmpl.data())) {
        const char* tmp = ::getenv("TMPDIR");
        tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/kx_fuzz_ring.XXXXXX";
        if (!::mkdtemp(tmpl.data())) std::abort();
    }
    g_root = tmpl;
    ::setenv("KXLOG_OBJECT_ROOT", (g_root + "/objects").c_str(), 1);
    ::atexit([] {
        std::error_code ec;
        std::filesystem::remove_all(g_root, ec);
    });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 8) return 0;
    uint32_t sectionSize = Word(data) % kMaxSection;
    if (sectionSize < 16) sectionSize = 16;
    uint32_t readStart = Word(data + 4);
    data += 8;
    size -= 8;

    char16_t name[kObjectNameChars];
    BuildObjectName(name, kPrefix, u"LogSession");
    plat::HANDLE section = plat::CreateFileMapping(nullptr, sectionSize, name);
    if (!section) return 0;
    uint8_t* view = static_cast<uint8_t*>(plat::MapViewOfFile(section));
    if (!view) {
        plat::CloseHandle(section);
        return 0;
    }
    const size_t viewSize = plat::GetViewSize(view);
    std::memcpy(view, data, size < viewSize ? size : viewSize);
    if (size > 0x100 && viewSize >= sizeof(ShareLogHeader)) {
        const uint32_t msgOffset = reinterpret_cast<const ShareLogHeader*>(view)->dwMsgOffset;
        if (msgOffset < viewSize) {
            const size_t n = size - 0x100 < viewSize - msgOffset ? size - 0x100 : viewSize - msgOffset;
            std::memmove(view + msgOffset, data + 0x100, n);
        }
    }

    {
        CShareLogFile log;
        log.Init(kPrefix);
        if (log.CreateImp() > 0) {
            static uint8_t dest[kShareLogMaxIo];
            for (int i = 0; i < kMaxReads; ++i) {
                uint32_t got = 0;
                const uint32_t left = log.Read(&readStart, dest, &got);
                if (got > kShareLogMaxIo) std::abort();
                if (left == 0 || got == 0) break;
            }
            ShareLogMessage m;
            uint32_t cursor = 0;
            for (int i = 0; i < kMaxMessages && log.GetMessage(&m, &cursor) == 1; ++i) {
            }
            // PeekMessage waits up to 100 ms for a held message lock (by
            // design); a held lock is left to GetMessage, which does not wait.
            if (log.GetHeader()->lMsgLock == 0) log.PeekMessage(&m);
            log.Write("fuzz line\r\n", 11);
        }
    }
    plat::UnmapViewOfFile(view);
    plat::CloseHandle(section);
    return 0;
}
