// A process that runs a monitor with a test extension: every finished file
// the monitor reports is appended to a report file as one line
// "kind key param mode path". Runs until SIGTERM or SIGINT, then stops the
// monitor with its token.
//   monitor_ext_helper NAME DIR REPORT_FILE [TOKEN]
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "FileReadyExtend.h"
#include "ShareLogger/ShareLogger.h"
#include "platform/Text.h"

namespace {

class ReportExtend : public montest::FileReadyExtend {
public:
    explicit ReportExtend(const char* path) : m_path(path) {}
    int32_t OnFileReady(int32_t kind, const char16_t* path, uint32_t key, uint32_t param, uint32_t mode) override {
        const std::string line = std::to_string(kind) + " " + std::to_string(key) + " " + std::to_string(param) + " " +
                                 std::to_string(mode) + " " + plat::Utf16ToUtf8(path ? path : u"") + "\n";
        const int fd = ::open(m_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        if (fd >= 0) {
            ssize_t n = ::write(fd, line.data(), line.size());
            (void)n;
            ::close(fd);
        }
        return 0;
    }

private:
    std::string m_path;
};

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: monitor_ext_helper NAME DIR REPORT_FILE [TOKEN]\n");
        return 2;
    }
    const uint32_t token = argc > 4 ? static_cast<uint32_t>(std::strtoul(argv[4], nullptr, 0)) : 1;
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);

    KXLOGEX::CShareLogger* logger = KXLOGEX::CShareLogger::Instance();
    const plat::WString name = plat::Utf8ToUtf16(argv[1]);
    const plat::WString dir = plat::Utf8ToUtf16(argv[2]);
    logger->Init(name.c_str(), dir.c_str());
    static ReportExtend extend(argv[3]);
    logger->AddExtend(&extend);
    if (!logger->ShareFile().TryCreate()) {
        std::fprintf(stderr, "monitor_ext_helper: no shared log buffer\n");
        return 1;
    }
    logger->StartMonitor(token);
    if (!logger->Monitor().IsThreadRunning()) {
        std::fprintf(stderr, "monitor_ext_helper: monitor not started\n");
        return 1;
    }
    std::printf("monitor started\n");
    std::fflush(stdout);
    int sig = 0;
    while (sigwait(&set, &sig) != 0) {
    }
    logger->StopMonitor(token);
    logger->RemoveExtend(&extend);
    return 0;
}
