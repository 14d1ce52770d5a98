// kxlog: what an operator of the product uses to run a monitor, write and
// inspect the shared log, and reload the logging configuration.
#include <cstdio>
#include <string>

#include "Commands.h"
#include "DiagCommand.h"
#include "Options.h"
#include "ShowCommand.h"
#include "StatusFacts.h"
#include "kx/Version.h"

int main(int argc, char** argv) {
    kxlog::Options options;
    std::string error;
    // Exit status 2 stands for a command line that cannot be used. The usage goes to stderr, so a
    // script that captures stdout does not take it for output.
    if (!kxlog::ParseOptions(argc, argv, options, error)) {
        std::fprintf(stderr, "kxlog: %s\n%s", error.c_str(), kxlog::UsageText(options.command).c_str());
        return 2;
    }
    // Asked-for help is a success and goes to stdout. It is tested before version, so it wins when
    // both are given.
    if (options.help) {
        std::fputs(kxlog::UsageText(options.command).c_str(), stdout);
        return 0;
    }
    if (options.version) {
        std::printf("kxlog %s\n", KX_VERSION);
        return 0;
    }
    const std::string& c = options.command;
    // The chosen command's result becomes the exit status of the process.
    if (c == "monitor") return kxlog::RunMonitor(options);
    if (c == "write") return kxlog::RunWrite(options);
    if (c == "key") return kxlog::RunKey(options);
    if (c == "status") return options.json ? kxlog::RunStatusJson(options) : kxlog::RunStatus(options);
    if (c == "reload") return kxlog::RunReload(options);
    if (c == "tail") return kxlog::RunTail(options);
    if (c == "show") return kxlog::RunShow(options);
    if (c == "diag") return kxlog::RunDiag(options);
    // Reached when the command matches none of the names above.
    return 2;
}
