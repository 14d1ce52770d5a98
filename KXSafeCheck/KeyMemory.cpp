#include "KXSafeCheck/KeyMemory.h"

#include <sys/resource.h>

#include <openssl/crypto.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>

#include "KXSafeCheck/KeySigner.h"
#include "ShareLogger/ShareLogClient.h"
#include "platform/System.h"

namespace {

constexpr size_t kMinSecureHeapBytes = 64 * 1024;
constexpr size_t kMaxSecureHeapBytes = 64u * 1024 * 1024;
constexpr size_t kMinBlockBytes = 32;  // the arena's smallest block

// What CRYPTO_secure_malloc_init answers besides 0 (failed).
constexpr int kSecureHeapReady = 1;        // mapped, locked, kept out of dumps
constexpr int kSecureHeapUnprotected = 2;  // mapped, but not locked or not kept out of dumps

std::once_flag g_once;
bool g_secure = false;
size_t g_bytes = 0;

// The arena size the setting asks for; an unusable value gives the default.
size_t WantedBytes() {
    const std::optional<std::string> text = plat::GetSetting("KXSAFECHECK_SECURE_HEAP");
    if (!text || text->empty()) return kDefaultSecureHeapBytes;
    char* end = nullptr;
    const unsigned long long v = std::strtoull(text->c_str(), &end, 10);
    if (*end != 0) return kDefaultSecureHeapBytes;
    if (v == 0) return 0;
    if (v < kMinSecureHeapBytes || v > kMaxSecureHeapBytes || (v & (v - 1)) != 0) return kDefaultSecureHeapBytes;
    return static_cast<size_t>(v);
}

std::string MemlockLimitText() {
    struct rlimit lim {};
    if (::getrlimit(RLIMIT_MEMLOCK, &lim) != 0) return "unknown";
    if (lim.rlim_cur == RLIM_INFINITY) return "unlimited";
    return std::to_string(static_cast<unsigned long long>(lim.rlim_cur)) + " bytes";
}

void SetUp() {
    if (CRYPTO_secure_malloc_initialized()) {  // the host's own arena
        g_secure = true;
        return;
    }
    const size_t bytes = WantedBytes();
    std::string why;
    if (bytes == 0) {
        why = "turned off by KXSAFECHECK_SECURE_HEAP=0";
    } else {
        const int r = CRYPTO_secure_malloc_init(bytes, kMinBlockBytes);
        if (r == kSecureHeapReady) {
            g_secure = true;
            g_bytes = bytes;
            return;
        }
        if (r == kSecureHeapUnprotected) {
            // Mapped, but not locked or not kept out of dumps: not what the
            // key needs. Nothing was allocated from it yet, so it goes again.
            CRYPTO_secure_malloc_done();
            why = "its " + std::to_string(bytes) + " bytes could not be locked and kept out of dumps (memlock limit " +
                  MemlockLimitText() + ")";
        } else {
            why = "its " + std::to_string(bytes) + " bytes could not be mapped";
        }
    }
    // A signer process logs nothing: its key stays out of any dump a
    // statement could trigger, and it cannot be dumped anyway.
    if (InKeySigner()) return;
    KXLOG(KXLOGEX::LOG_LEVEL_WARN, u"IsKeyMemorySecure",
          "no secure heap for the signing key: %s; the key is decoded for each report and kept only for it",
          why.c_str());
}

}  // namespace

bool IsKeyMemorySecure() {
    std::call_once(g_once, SetUp);
    return g_secure;
}

size_t SecureHeapBytes() {
    std::call_once(g_once, SetUp);
    return g_bytes;
}
