// Reads an INI file in a loop while another process rewrites it, and checks
// that every read sees a whole file: the first and last sections and every
// filler key, all of the same generation. Prints "ready" once, then runs until
// it reads the generation "stop". Exit 0: no partial file seen; 1: seen;
// 2: bad arguments. Prints the number of reads and of generations seen.
#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include "platform/IniFile.h"
#include "platform/Text.h"

int main(int argc, char** argv) {
    if (argc != 3) return 2;
    const plat::WString path = plat::Utf8ToUtf16(argv[1]);
    const int fillers = std::stoi(argv[2]);
    std::printf("ready\n");
    std::fflush(stdout);
    long reads = 0, partial = 0;
    std::set<plat::WString> generations;
    for (;;) {
        plat::IniDocument doc;
        if (!doc.Load(path)) {
            ++partial;  // the file must always exist
            continue;
        }
        ++reads;
        // Lines in file order: [First] begin=1 [Gen] g=N [Filler] key0.. [Last] end=1
        const std::vector<plat::WString>& lines = doc.lines();
        const std::optional<plat::WString> gen = doc.Get(u"Gen", u"g");
        bool whole = gen && lines.size() == static_cast<size_t>(fillers) + 7 && lines[0] == u"[First]" &&
                     lines[1] == u"begin=1" && lines[4] == u"[Filler]" && lines[lines.size() - 2] == u"[Last]" &&
                     lines.back() == u"end=1";
        for (int i = 0; whole && i < fillers; ++i) {
            const std::string expect = "key" + std::to_string(i) + "=value-of-some-length-" + std::to_string(i);
            whole = lines[5 + static_cast<size_t>(i)] == plat::Utf8ToUtf16(expect);
        }
        if (!whole) {
            ++partial;
            continue;
        }
        generations.insert(*gen);
        if (*gen == u"stop") break;
    }
    std::printf("reads %ld generations %zu partial %ld\n", reads, generations.size(), partial);
    return partial ? 1 : 0;
}
