// kxhost: loads plug-ins and serves the paths they register over HTTP.
#include <sys/resource.h>

#include <cstdio>
#include <memory>
#include <string>

#include "ExitCodes.h"
#include "HttpListener.h"
#include "HttpServerService.h"
#include "Options.h"
#include "PluginLoader.h"
#include "ShutdownSignals.h"

using namespace kxhost;

namespace {

// Descriptors the host needs besides its connections: libraries, the
// listeners, the plug-ins' own files.
constexpr rlim_t kOwnFiles = 256;

// Room for every connection the cap allows, plus the host's own files.
void RaiseOpenFileLimit(unsigned connections) {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
    const rlim_t wanted = static_cast<rlim_t>(connections) + kOwnFiles;
    if (limit.rlim_cur >= wanted) return;
    // Only the soft limit moves, and no higher than the hard one. With 1000 connections wanted is
    // 1256: a hard limit of 4096 gives 1256, while one of 1100 gives 1100 and the warning below.
    limit.rlim_cur = limit.rlim_max == RLIM_INFINITY || limit.rlim_max >= wanted ? wanted : limit.rlim_max;
    if (setrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur < wanted)
        std::fprintf(stderr, "kxhost: warning: only %llu open files allowed; fewer connections can be served\n",
                     static_cast<unsigned long long>(limit.rlim_cur));
}

// Runs the host from plug-in loading to teardown and returns the exit code. The nested scopes fix
// the teardown order: the signal thread is joined first, as its callback refers to the listener,
// then the plug-ins are unloaded, the listener is destroyed, and the service both of them use is
// released last.
int Serve(const Options& options) {
    HttpServerService* service = HttpServerService::Create();
    if (!service) {
        std::fprintf(stderr, "kxhost: out of memory\n");
        return kExitServer;
    }
    int code = kExitOk;
    {
        ListenerSettings settings{options.host,           options.port,           options.threads,
                                  options.idleTimeoutSec, options.maxConnections, options.accessLog};
        RaiseOpenFileLimit(options.maxConnections);
        HttpListener listener(*service, settings);
        PluginLoader plugins(*service);
        {
            // Started before the plug-ins load, so a signal during loading still stops the host.
            ShutdownSignals signals([&listener] { listener.Stop(); });
            for (const std::string& path : options.plugins) {
                std::string error;
                // The first plug-in that fails ends the loading, and its code becomes the exit
                // code. Nothing is bound then, but UnloadAll() below still runs.
                code = plugins.Load(path, error);
                if (code != 0) {
                    std::fprintf(stderr, "kxhost: %s\n", error.c_str());
                    break;
                }
            }
            if (code == kExitOk) {
                // Comes after the last Load() and before Bind(), so the service is sealed before
                // the listener is bound.
                service->Seal();
                if (!IsLoopbackHost(options.host))
                    std::fprintf(stderr,
                                 "kxhost: warning: listening on %s, which is not a loopback address; the endpoint "
                                 "is meant for pages on this machine only\n",
                                 options.host.c_str());
                int port = 0;
                std::string error;
                if (!listener.Bind(port, error)) {
                    std::fprintf(stderr, "kxhost: cannot bind %s: %s\n",
                                 UrlAuthority(options.host, options.port).c_str(), error.c_str());
                    code = kExitBind;
                } else {
                    std::printf("listening on http://%s\n", UrlAuthority(options.host, port).c_str());
                    // Into a pipe or file stdout is fully buffered, so without the flush a program
                    // waiting for this line would not see it while the host serves.
                    std::fflush(stdout);
                    // Holds this thread while the host serves; the signal thread ends it through
                    // listener.Stop().
                    if (!listener.Run()) {
                        std::fprintf(stderr, "kxhost: the HTTP server stopped on an error\n");
                        code = kExitServer;
                    }
                }
            }
        }
        // The signal thread is gone and no request runs any more.
        plugins.UnloadAll();
    }
    // A non-zero result means references remain; that is only reported, and the exit code stays as
    // it was.
    if (service->Release() != 0)
        std::fprintf(stderr, "kxhost: warning: a plug-in kept references to the HTTP server service\n");
    return code;
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    std::string error;
    if (!ParseOptions(argc, argv, options, error)) {
        std::fprintf(stderr, "kxhost: %s\nTry 'kxhost --help'.\n", error.c_str());
        return kExitUsage;
    }
    if (options.help) {
        std::fputs(HelpText(), stdout);
        return kExitOk;
    }
    if (options.version) {
        std::fputs(VersionText().c_str(), stdout);
        return kExitOk;
    }
    // Must precede Serve(), which starts the signal thread: new threads inherit the mask, and one
    // with SIGTERM unblocked could take it with the default action, ending the process without any
    // teardown.
    if (!ShutdownSignals::BlockInThisProcess()) {
        std::fprintf(stderr, "kxhost: cannot set up signal handling\n");
        return kExitServer;
    }
    return Serve(options);
}
