// Reports process facts as this separate process sees them:
//   process_helper cmdline [args...]   the command line
//   process_helper debugger            whether a debugger is attached
#include <cstdio>
#include <string>

#include "platform/Process.h"
#include "platform/Text.h"

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    std::string mode = argv[1];
    if (mode == "cmdline") {
        std::printf("%s\n", plat::Utf16ToUtf8(plat::GetCommandLine()).c_str());
        return 0;
    }
    if (mode == "debugger") {
        std::printf("debugger=%d\n", plat::IsDebuggerPresent() ? 1 : 0);
        return 0;
    }
    return 2;
}
