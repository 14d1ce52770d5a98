// A host process for the key dump tests:
//   key_dump_child LIB KEYFILE [memlock]
//   key_dump_child LIB KEYFILE causes GOOD DAMAGED
// Loads the plug-in, answers one /safe/check request with the key file as it
// is, then makes the key file readable by others and answers a second one:
// the key is refused, and the plug-in's statement about it is what a
// configured trigger catches. With "memlock" the process may lock no memory
// (a 4 KiB limit, and root's exemption from it given up). Prints
// "BODY1 <body>", "BODY2 <body>", "SECURE <0|1>" (whether the process has a
// secure heap) and then the shared ring's text. With "causes" it answers one
// request for each state of the key file in turn (missing, missing, open to
// others, open to others, damaged, damaged, good, good, missing), the good and
// damaged texts copied from the files given, and prints each body
// ("BODY <n> <body>") and then the ring.
#include <dlfcn.h>
#include <linux/capability.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <openssl/crypto.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>

#include "KXSafeCheck/KXPluginInterface.h"
#include "LoggerTestSupport.h"
#include "ShareLogger/ShareLogClient.h"
#include "tests/plugin/CheckRequest.h"

namespace {

bool ForbidLockedMemory() {
    struct rlimit lim = {4096, 4096};
    if (::setrlimit(RLIMIT_MEMLOCK, &lim) != 0) return false;
    // Root may lock memory beyond the limit: give that right up.
    __user_cap_header_struct header = {_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct caps[2] = {};
    if (::syscall(SYS_capget, &header, caps) != 0) return false;
    const unsigned bit = 1u << (CAP_IPC_LOCK % 32);
    caps[CAP_IPC_LOCK / 32].effective &= ~bit;
    caps[CAP_IPC_LOCK / 32].permitted &= ~bit;
    caps[CAP_IPC_LOCK / 32].inheritable &= ~bit;
    return ::syscall(SYS_capset, &header, caps) == 0;
}

// Named in the test's expected backtrace.
__attribute__((noinline)) std::string Answer(IKXHTTPHandler* handler) {
    plugintest::CheckRequest request(std::map<std::string, std::string>{{"rand", "12345"}});
    handler->HandleRequest(&request);
    __asm__ volatile("" ::: "memory");  // keep this frame
    return request.body;
}

bool CopyKey(const char* from, const char* to, mode_t mode) {
    FILE* in = std::fopen(from, "rb");
    if (!in) return false;
    std::string bytes;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof(buf), in)) > 0) bytes.append(buf, n);
    std::fclose(in);
    const std::string temp = std::string(to) + ".new";
    FILE* out = std::fopen(temp.c_str(), "wb");
    if (!out) return false;
    const bool ok = std::fwrite(bytes.data(), 1, bytes.size(), out) == bytes.size();
    std::fclose(out);
    return ok && ::chmod(temp.c_str(), mode) == 0 && ::rename(temp.c_str(), to) == 0;
}

int RunCauses(IKXHTTPHandler* h, const char* key, const char* good, const char* damaged) {
    ::unlink(key);
    const struct {
        const char* from;
        mode_t mode;
    } steps[] = {{nullptr, 0}, {nullptr, 0}, {good, 0644}, {good, 0644}, {damaged, 0600},
                 {damaged, 0600}, {good, 0600}, {good, 0600}, {nullptr, 0}};
    int n = 0;
    for (const auto& step : steps) {
        if (!step.from) ::unlink(key);
        else if (!CopyKey(step.from, key, step.mode)) return 8;
        std::printf("BODY %d %s\n", ++n, Answer(h).c_str());
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) return 2;
    if (argc > 3 && std::strcmp(argv[3], "memlock") == 0 && !ForbidLockedMemory()) return 3;
    void* lib = ::dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    if (!lib) {
        std::fprintf(stderr, "dlopen: %s\n", ::dlerror());
        return 4;
    }
    auto get = reinterpret_cast<PFN_KXGetInterface>(::dlsym(lib, "KXGetInterface"));
    void* out = nullptr;
    if (!get || get(IID_IKXPlugin, &out) != S_OK) return 5;
    auto* plugin = static_cast<IKXPlugin*>(out);
    void* handler = nullptr;
    if (plugin->QueryInterface(IID_IKXHTTPHandler, &handler) != S_OK) return 6;
    auto* h = static_cast<IKXHTTPHandler*>(handler);

    if (argc > 5 && std::strcmp(argv[3], "causes") == 0) {
        const int r = RunCauses(h, argv[2], argv[4], argv[5]);
        h->Release();
        plugin->Release();
        std::printf("%s", loggertest::RingText(KXLOGEX::kGlobalLoggerName).c_str());
        return r;
    }
    std::printf("BODY1 %s\n", Answer(h).c_str());
    if (::chmod(argv[2], 0644) != 0) return 7;
    std::printf("BODY2 %s\n", Answer(h).c_str());
    std::printf("SECURE %d\n", CRYPTO_secure_malloc_initialized());
    h->Release();
    plugin->Release();
    std::printf("%s", loggertest::RingText(KXLOGEX::kGlobalLoggerName).c_str());
    return 0;
}
