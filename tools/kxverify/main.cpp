// kxverify: checks a /safe/check answer with the signer's public key.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>

#include "Verify.h"
#include "kx/Version.h"

namespace {

// 16777216 bytes. It bounds the memory used for the key file as well as for the answer, because
// both are read through ReadAll.
constexpr size_t kMaxInputBytes = 16u << 20;  // an answer is well under 1 KiB
constexpr size_t kReadChunk = 65536;
// Leading zeros count towards this limit.
constexpr size_t kMaxRandDigits = 10;  // 4294967295

struct FileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
};

const char kUsageText[] =
    "usage: kxverify --public-key PUB.pem [--rand N] [FILE]\n"
    "\n"
    "Reads a /safe/check answer (the script text NAME({...}\\n)) from FILE, or from\n"
    "standard input when FILE is absent or \"-\", takes the object out of the call,\n"
    "Base64-decodes \"data\", recovers each RSA block with the public key (PKCS#1 v1.5\n"
    "type 1), joins them and prints the recovered report on standard output.\n"
    "Verdicts and errors go to standard error.\n"
    "\n"
    "options:\n"
    "  --public-key PUB.pem  PEM RSA public key of the signer (SubjectPublicKeyInfo\n"
    "                        \"PUBLIC KEY\" or PKCS#1 \"RSA PUBLIC KEY\"); required\n"
    "  --rand N              also require the report's \"rand\" to be N (0..4294967295)\n"
    "  -h, --help            show this text and exit 0\n"
    "  --version             print the version and exit 0\n"
    "\n"
    "exit codes:\n"
    "  0  the report verifies (and answers N when --rand is given)\n"
    "  1  the report verifies but answers another rand\n"
    "  2  the answer is an error object (\"error\" is not 0)\n"
    "  3  the data does not verify with the key, or the answer or report is malformed\n"
    "  4  usage error: bad arguments, or FILE or the key cannot be read\n";

// Returns the exit code so that main can report and leave in one statement. The hint is short
// because the full usage text goes to stdout on request.
int UsageError(const std::string& message) {
    std::fprintf(stderr, "kxverify: %s\n%s", message.c_str(), "try 'kxverify --help'\n");
    return kxverify::kUsage;
}

// Reads a whole stream; false with errno-based text on failure or when it is
// larger than any answer could be.
bool ReadAll(std::FILE* f, std::string& out, std::string& error) {
    char buf[kReadChunk];
    for (;;) {
        const size_t n = std::fread(buf, 1, sizeof buf, f);
        out.append(buf, n);
        // Tested after each chunk, so out exceeds the limit by at most one chunk before reading
        // stops, even on an endless stream. Exactly kMaxInputBytes is still accepted.
        if (out.size() > kMaxInputBytes) {
            error = "larger than " + std::to_string(kMaxInputBytes) + " bytes";
            return false;
        }
        // A short read means end of input or an error, and ferror tells which. An input of exactly
        // 65536 bytes takes a second read that returns 0.
        if (n < sizeof buf) {
            if (std::ferror(f)) {
                error = std::strerror(errno);
                return false;
            }
            return true;
        }
    }
}

// A lone "-" has no special meaning here; main decides when to read standard input instead.
bool ReadFile(const std::string& path, std::string& out, std::string& error) {
    const std::unique_ptr<std::FILE, FileCloser> f(std::fopen(path.c_str(), "rb"));
    if (!f) {
        error = std::strerror(errno);
        return false;
    }
    return ReadAll(f.get(), out, error);
}

// Takes plain decimal digits, without sign or blanks. The length limit keeps v at 9999999999 or
// below, so the 64-bit sum cannot overflow, and the range test then refuses ten-digit values such
// as 4294967296.
std::optional<uint32_t> ParseRand(const std::string& text) {
    if (text.empty() || text.size() > kMaxRandDigits) return std::nullopt;
    uint64_t v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + static_cast<uint64_t>(c - '0');
    }
    if (v > 0xFFFFFFFFull) return std::nullopt;
    return static_cast<uint32_t>(v);
}

}  // namespace

int main(int argc, char** argv) {
    std::optional<std::string> keyPath;
    std::optional<uint32_t> rand;
    std::optional<std::string> inputPath;
    // Set by "--". Later arguments are then taken as file names even when they begin with a dash.
    bool optionsEnded = false;

    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // Acts as soon as it is reached, so arguments after it are not checked, while a mistake
        // before it has already ended the program.
        if (!optionsEnded && (arg == "-h" || arg == "--help")) {
            std::fputs(kUsageText, stdout);
            return kxverify::kValid;
        }
        if (!optionsEnded && arg == "--version") {
            std::printf("kxverify %s\n", KX_VERSION);
            return kxverify::kValid;
        }
        if (!optionsEnded && arg == "--") {
            optionsEnded = true;
            continue;
        }
        if (!optionsEnded && arg.rfind("--", 0) == 0) {
            const size_t eq = arg.find('=');
            // Without '=' eq is npos and the whole argument is the name. "--rand=5" splits into
            // "--rand" and "5".
            const std::string name = arg.substr(0, eq);
            std::string value;
            if (name != "--public-key" && name != "--rand") return UsageError("unknown option " + name);
            if (eq != std::string::npos) {
                value = arg.substr(eq + 1);
            } else if (i + 1 < argc) {
                // Takes the next argument whatever it looks like: "--rand --help" fails with a bad
                // number instead of showing the help. When an option is repeated, the last value
                // stands.
                value = argv[++i];
            } else {
                return UsageError("option " + name + " needs a value");
            }
            if (name == "--public-key") {
                // Catches "--public-key=" here, with a clearer message than a failed open would
                // give.
                if (value.empty()) return UsageError("--public-key needs a file name");
                keyPath = value;
            } else {
                rand = ParseRand(value);
                if (!rand) return UsageError("--rand needs a number from 0 to 4294967295, not '" + value + "'");
            }
            continue;
        }
        // The size test lets a lone "-" pass as the input name for standard input.
        if (!optionsEnded && arg.size() > 1 && arg[0] == '-') return UsageError("unknown option " + arg);
        if (inputPath) return UsageError("more than one input file");
        inputPath = arg;
    }
    if (!keyPath) return UsageError("--public-key is required");

    std::string key;
    std::string error;
    // Read before the answer, so a wrong key path is reported without waiting for standard input.
    if (!ReadFile(*keyPath, key, error)) return UsageError("cannot read public key " + *keyPath + ": " + error);

    std::string answer;
    if (!inputPath || *inputPath == "-") {
        if (!ReadAll(stdin, answer, error)) return UsageError("cannot read standard input: " + error);
    } else if (!ReadFile(*inputPath, answer, error)) {
        return UsageError("cannot read " + *inputPath + ": " + error);
    }

    const kxverify::Outcome outcome = kxverify::Check(answer, key, rand);
    // These are the two outcomes whose report passed the signature and shape checks. A malformed
    // report is also carried in the outcome but is not printed, so stdout stays empty for it.
    if (outcome.code == kxverify::kValid || outcome.code == kxverify::kRandMismatch) {
        std::fwrite(outcome.report.data(), 1, outcome.report.size(), stdout);
        std::fflush(stdout);
    }
    // The verdict goes to stderr, which leaves stdout with nothing but the report for a script to
    // read.
    std::fprintf(stderr, "kxverify: %s\n", outcome.message.c_str());
    // The ExitCode values are the process exit codes, so renumbering that enum changes what
    // scripts see.
    return outcome.code;
}
