// The first statement of a process: its wall time and its system calls,
// with the shared objects already held by another process (warm, as in a
// product where other modules log) and with nothing there yet (cold: this
// process creates the control block and the ring).
//
//   bench_first_statement [--runs=N]
//
// Each run is a process of its own (fork + exec, so nothing of the logger
// is inherited) in a private world (object root, TMPDIR, registry file,
// product folder with "KXLogEx.ini"). The system calls are counted with
// strace -f (when installed) between two marker calls around the statement.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "ShareLogger/ShareLogClient.h"

namespace {

namespace fs = std::filesystem;

constexpr int kMarkBefore = -1001;  // close() of these descriptors marks the statement in a trace
constexpr int kMarkAfter = -1002;

double Micros(const timespec& a, const timespec& b) {
    return (static_cast<double>(b.tv_sec - a.tv_sec) * 1e9 + static_cast<double>(b.tv_nsec - a.tv_nsec)) / 1e3;
}

// The measured process: one statement between the markers; prints its time.
int Measure() {
    ::close(kMarkBefore);
    timespec a{}, b{};
    ::clock_gettime(CLOCK_MONOTONIC, &a);
    KXLOG(4, u"CFirst::Run", "first statement %d %s", 1, "payload");
    ::clock_gettime(CLOCK_MONOTONIC, &b);
    ::close(kMarkAfter);
    timespec c{};
    KXLOG(4, u"CFirst::Run", "second statement %d %s", 2, "payload");
    ::clock_gettime(CLOCK_MONOTONIC, &c);
    std::printf("%.1f %.1f\n", Micros(a, b), Micros(b, c));
    return 0;
}

// The other process of the warm world: logs once, then holds the objects
// until its stdin closes.
int Hold() {
    KXLOG(4, u"CFirst::Hold", "holder %d", 1);
    std::printf("holding\n");
    std::fflush(stdout);
    char ch;
    while (::read(0, &ch, 1) > 0) {
    }
    return 0;
}

struct World {
    World() {
        std::string templ = (fs::temp_directory_path() / "kxfirst-bench-XXXXXX").string();
        if (!::mkdtemp(templ.data())) std::abort();
        root = templ;
        fs::create_directories(root + "/tmp");
        fs::create_directories(root + "/product");
        std::ofstream(root + "/registry.ini")
            << "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Halvarn\\Wendrix]\nInstallDir=" << root << "/product\n";
        std::ofstream(root + "/product/KXLogEx.ini") << "[Local]\nLogLevel=4\n";
    }
    ~World() {
        std::error_code ec;
        fs::remove_all(root, ec);
    }
    void Enter(int run) const {
        ::setenv("KXLOG_OBJECT_ROOT", (root + "/objects" + std::to_string(run)).c_str(), 1);
        ::setenv("TMPDIR", (root + "/tmp").c_str(), 1);
        ::setenv("KX_REGISTRY_FILE", (root + "/registry.ini").c_str(), 1);
    }
    std::string root;
};

// Runs this program with args (optionally under strace -f -o trace); its
// output. stdinFd: the child's stdin, or -1.
std::string RunSelf(const std::vector<std::string>& args, const std::string& trace, int stdinFd, pid_t* pidOut) {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return {};
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(out[1], 1);
        ::close(out[0]);
        ::close(out[1]);
        if (stdinFd >= 0) ::dup2(stdinFd, 0);
        std::vector<std::string> all;
        if (!trace.empty()) all = {"strace", "-f", "-qq", "-o", trace};
        all.push_back("/proc/self/exe");
        if (!trace.empty()) all.back() = fs::read_symlink("/proc/self/exe").string();
        all.insert(all.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (auto& s : all) argv.push_back(s.data());
        argv.push_back(nullptr);
        ::execvp(argv[0], argv.data());
        ::_exit(127);
    }
    ::close(out[1]);
    if (pidOut) {
        *pidOut = pid;
        // Back once the holder says it holds the objects.
        char line[64];
        ssize_t n = ::read(out[0], line, sizeof line);
        (void)n;
        ::close(out[0]);
        return {};
    }
    std::string text;
    char buf[256];
    ssize_t n;
    while ((n = ::read(out[0], buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
    ::close(out[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return text;
}

// System calls between the markers in an strace -f log.
int CountCalls(const std::string& trace) {
    std::ifstream in(trace);
    std::string line;
    bool inside = false;
    int count = 0;
    while (std::getline(in, line)) {
        if (line.find("close(" + std::to_string(kMarkBefore) + ")") != std::string::npos) {
            inside = true;
            continue;
        }
        if (line.find("close(" + std::to_string(kMarkAfter) + ")") != std::string::npos) break;
        if (inside && line.find(" resumed>") == std::string::npos && line.find("+++") == std::string::npos &&
            line.find("---") == std::string::npos)
            ++count;
    }
    return count;
}

bool HaveStrace() { return std::system("strace -V > /dev/null 2>&1") == 0; }

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 2 && std::strcmp(argv[1], "--measure") == 0) return Measure();
    if (argc >= 2 && std::strcmp(argv[1], "--hold") == 0) return Hold();
    int runs = 11;
    for (int i = 1; i < argc; ++i)
        if (std::strncmp(argv[i], "--runs=", 7) == 0) runs = std::max(1, std::atoi(argv[i] + 7));
    World world;
    const bool strace = HaveStrace();
    int run = 0;
    for (const bool warm : {true, false}) {
        std::vector<double> firsts, seconds;
        int calls = -1;
        for (int r = 0; r <= runs; ++r) {  // the last one under strace
            world.Enter(++run);
            int holdIn[2] = {-1, -1};
            pid_t holder = -1;
            if (warm) {
                if (::pipe2(holdIn, O_CLOEXEC) != 0) return 1;
                RunSelf({"--hold"}, "", holdIn[0], &holder);  // back once it holds
                ::close(holdIn[0]);
            }
            const bool traced = r == runs;
            if (traced && !strace) break;
            const std::string trace = world.root + "/trace" + std::to_string(run);
            const std::string out = RunSelf({"--measure"}, traced ? trace : "", -1, nullptr);
            if (traced) {
                calls = CountCalls(trace);
            } else {
                double f = 0, s = 0;
                if (std::sscanf(out.c_str(), "%lf %lf", &f, &s) == 2) {
                    firsts.push_back(f);
                    seconds.push_back(s);
                }
            }
            if (warm) {
                ::close(holdIn[1]);
                ::waitpid(holder, nullptr, 0);
            }
        }
        auto median = [](std::vector<double> v) {
            if (v.empty()) return -1.0;
            std::sort(v.begin(), v.end());
            return v[v.size() / 2];
        };
        std::printf("BM_FirstStatement_%s  first %.1f us  second %.1f us  calls %d  (median of %zu runs)\n",
                    warm ? "Warm" : "Cold", median(firsts), median(seconds), calls, firsts.size());
    }
    return 0;
}
