// Configuration values: the time texts of KXLogEx.ini, its DiscardCrc list,
// and a whole KXLogEx.ini read by the configuration object, as a monitor
// reads a file any user may have edited.
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <set>
#include <string>

#include "FuzzInput.h"
#include "LogConfig/LogConfig.h"
#include "platform/Text.h"

namespace {

std::string g_dir;    // this fuzzer's own folder for KXLogEx.ini
std::u16string g_wdir;

void ValueParsers(const std::u16string& text) {
    const int64_t t = KXLOGEX::ParseConfigTime(text.c_str());
    if (t != KXLOGEX::CONFIG_TIME_NONE) {
        char16_t buf[KXLOGEX::kConfigTimeChars];
        KXLOGEX::FormatConfigTime(t, buf);
    }
    std::set<uint32_t> crcs{7u};
    KXLOGEX::ParseDiscardCrcList(text.c_str(), crcs);
    kxfuzz::Expect(crcs.count(0) == 0);  // zeros never enter the list
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    const char* tmp = ::getenv("TMPDIR");
    std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/kx_fuzz_config.XXXXXX";
    if (!::mkdtemp(tmpl.data())) return 0;
    g_dir = tmpl;
    g_wdir = plat::Utf8ToUtf16(g_dir + "/");
    ::atexit([] {
        ::unlink((g_dir + "/KXLogEx.ini").c_str());
        ::rmdir(g_dir.c_str());
    });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    // The first byte chooses: a value text (as bytes or as UTF-16 units) or a file.
    const uint8_t mode = data[0] % 3;
    ++data;
    --size;
    if (mode == 0) {
        ValueParsers(kxfuzz::WidenBytes(data, size));
    } else if (mode == 1) {
        ValueParsers(kxfuzz::Utf16Pairs(data, size));
    } else if (!g_dir.empty()) {
        FILE* f = std::fopen((g_dir + "/KXLogEx.ini").c_str(), "wb");
        if (!f) return 0;
        std::fwrite(data, 1, size, f);
        std::fclose(f);
        KXLOGEX::CKXLogConfig config;
        if (config.SetPathFromDir(g_wdir.c_str()) && config.Load()) config.CheckActiveConfig();
        std::set<uint32_t> crcs;
        KXLOGEX::ReadDiscardCrcList(g_wdir.c_str(), crcs);
        char16_t path[KXLOGEX::kConfigPathChars];
        KXLOGEX::ReadSavePath(g_wdir.c_str(), path);
    }
    return 0;
}
