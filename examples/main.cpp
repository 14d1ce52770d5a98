// Logs a few statements through the process-wide log client and exits. The
// lines go into the machine-wide shared log; a running monitor (for example
// the kxlog-monitor service) writes them into the log folder.
//
//   kxlogex_example [TAG]   TAG goes into every message (default "example")
#include <cstdio>
#include <cstring>

#include "ShareLogger/ShareLogClient.h"

int main(int argc, char** argv) {
    if (argc > 1 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
        std::puts("usage: kxlogex_example [TAG]\nLogs three statements that carry TAG and exits.");
        return 0;
    }
    const char* tag = argc > 1 ? argv[1] : "example";
    KXLOG(KXLOGEX::LOG_LEVEL_INFO, u"main", "%s: started, %d arguments", tag, argc);
    KXLOG(KXLOGEX::LOG_LEVEL_WARN, u"main", "%s: a warning with a number %u", tag, 42u);
    KXLOG_NOKEY(KXLOGEX::LOG_LEVEL_ERROR, u"main", "%s: an error without a key", tag);
    // DEBUG is below the default threshold (LogLevel 4): not written.
    KXLOG(KXLOGEX::LOG_LEVEL_DEBUG, u"main", "%s: not wanted", tag);
    std::printf("logged 3 statements tagged %s\n", tag);
    return 0;
}
