// A second process facing a log file that the test's process is writing:
// reports whether it can open the file for writing (through the writer and
// through the file layer) and what it reads from it.
//   logfile_writer_child <path>
// Prints "writer-open=<0|1>", "writer-create=<0|1>", "open-error=<code>"
// and "read=<hex of the file's bytes>", one per line.
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

#include "LogFile/KXLogFile.h"
#include "platform/LastError.h"
#include "platform/LogFileIo.h"
#include "platform/Text.h"

int main(int argc, char** argv) {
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
