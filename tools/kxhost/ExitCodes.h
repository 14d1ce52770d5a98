// The process exit codes of kxhost; --help lists them, scripts rely on them.
#ifndef KXHOST_EXITCODES_H
#define KXHOST_EXITCODES_H

namespace kxhost {

enum ExitCode : int {
    kExitOk = 0,           // stopped by SIGINT/SIGTERM after serving, or --help
    kExitUsage = 2,        // bad command line
    kExitPluginLoad = 3,   // a plug-in file could not be loaded or gave no plug-in object
    kExitPluginInit = 4,   // a plug-in's Initialize failed
    kExitBind = 5,         // the listen address could not be bound
    kExitServer = 6,       // the HTTP server failed while serving
};

}  // namespace kxhost

#endif
