// Helper process for the logger tests. Modes:
//   clientdir            print the log client's product directory
//   plugin LIB           load the plug-in, answer one /safe/check request, print the ring
//   statement N          log one keyed statement N times through the client, print the ring
//   hold                 map the control block and the ring, keep them until stdin closes
#include <dlfcn.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>

#include "KXSafeCheck/KXPluginInterface.h"
#include "tests/plugin/CheckRequest.h"
#include "ShareLogFile/ShareLogFile.h"
#include "ShareLogger/ShareLogClient.h"
#include "platform/Text.h"
#include "tests/logger/LoggerTestSupport.h"

namespace {

int RunPlugin(const char* lib) {
    void* handle = dlopen(lib, RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        std::fprintf(stderr, "dlopen: %s\n", dlerror());
        return 2;
    }
    auto get = reinterpret_cast<PFN_KXGetInterface>(dlsym(handle, "KXGetInterface"));
    void* out = nullptr;
    if (!get || get(IID_IKXPlugin, &out) != S_OK) return 3;
    auto* plugin = static_cast<IKXPlugin*>(out);
    void* handler = nullptr;
    plugin->QueryInterface(IID_IKXHTTPHandler, &handler);
    plugintest::CheckRequest request;
    static_cast<IKXHTTPHandler*>(handler)->HandleRequest(&request);
    static_cast<IKXHTTPHandler*>(handler)->Release();
    plugin->Release();
    std::printf("BODY %s\n", request.body.c_str());
    std::printf("%s", loggertest::RingText(KXLOGEX::kGlobalLoggerName).c_str());
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 2 && std::strcmp(argv[1], "clientdir") == 0) {
        std::printf("%s\n", plat::Utf16ToUtf8(KXLOGEX::GetShareLogClient()->GetDir()).c_str());
        return 0;
    }
    if (argc >= 3 && std::strcmp(argv[1], "plugin") == 0) return RunPlugin(argv[2]);
    if (argc >= 3 && std::strcmp(argv[1], "statement") == 0) {
        const int n = std::atoi(argv[2]);
        for (int i = 0; i < n; ++i) KXLOG(KXLOGEX::LOG_LEVEL_INFO, u"main", "keyed statement %d", i);
        std::printf("%s", loggertest::RingText(KXLOGEX::kGlobalLoggerName).c_str());
        return 0;
    }
    if (argc >= 2 && std::strcmp(argv[1], "hold") == 0) {
        KXLOGEX::GetShareLogClient()->IsNeedDispose(KXLOGEX::LOG_LEVEL_INFO);
        KXLOGEX::CShareLogFile ring;
        ring.Init(KXLOGEX::kGlobalLoggerName);
        if (!ring.TryCreate()) return 4;
        std::printf("holding\n");
        std::fflush(stdout);
        char c;
        while (std::fread(&c, 1, 1, stdin) == 1) {
        }
        return 0;
    }
    std::fprintf(stderr, "usage: logger_child clientdir | plugin LIB | statement N | hold\n");
    return 1;
}
