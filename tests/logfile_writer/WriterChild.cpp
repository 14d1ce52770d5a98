// A second process beside the test's own.
//   logfile_writer_child <path>
//     faces a log file the test's process is writing: reports whether it can
//     open it for writing (through the writer and through the file layer) and
//     what it reads from it: "writer-open=<0|1>", "writer-create=<0|1>",
//     "open-error=<code>" and "read=<hex of the file's bytes>", one per line.
//   logfile_writer_child ring <prefix> <bytes> <seed>
//     appends MakeText(bytes, seed) to that prefix's shared log buffer, as a
//     logger does, and prints "wrote=<bytes>".
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include "LogFile/KXLogFile.h"
#include "ShareLogFile/ShareLogFile.h"
#include "TestText.h"
#include "platform/LastError.h"
#include "platform/LogFileIo.h"
#include "platform/Text.h"

namespace {

int AppendToRing(const char* prefix, size_t bytes, unsigned seed) {
    KXLOGEX::CShareLogFile ring;
    const plat::WString wprefix = plat::Utf8ToUtf16(prefix);
    if (ring.Init(wprefix.c_str()) != 1 || !ring.TryCreate()) return 3;
    const std::string text = lfwtest::MakeText(bytes, seed);
    size_t done = 0;
    for (size_t at = 0; at < text.size();) {
        const size_t n = std::min<size_t>(text.size() - at, 1000 + at % 9000);
        done += ring.Write(text.data() + at, static_cast<uint32_t>(n));
        at += n;
    }
    std::printf("wrote=%zu\n", done);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 5 && std::string(argv[1]) == "ring")
        return AppendToRing(argv[2], std::strtoul(argv[3], nullptr, 10), static_cast<unsigned>(std::atoi(argv[4])));
    if (argc != 2) return 2;
    const plat::WString path = plat::Utf8ToUtf16(argv[1]);
    {
        KXLOGEX::CKXLogFile f;
        std::printf("writer-open=%d\n", f.Open(path.c_str()));
    }
    {
        KXLOGEX::CKXLogFile f;
        std::printf("writer-create=%d\n", f.CreateFile(path.c_str()));
    }
    const plat::FileHandle h = plat::OpenLogFileForWrite(path, plat::LogFileOpenMode::kOpenExisting);
    std::printf("open-error=%u\n", h == plat::INVALID_FILE_HANDLE ? plat::GetLastError() : 0u);
    if (h != plat::INVALID_FILE_HANDLE) plat::CloseLogFile(h);

    std::ifstream in(argv[1], std::ios::binary);
    if (!in) {
        std::printf("read=unreadable\n");
        return 0;
    }
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::printf("read=");
    for (unsigned char c : bytes) std::printf("%02x", c);
    std::printf("\n");
    return 0;
}
