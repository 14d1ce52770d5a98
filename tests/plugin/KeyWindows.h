// Every window of a few named byte strings (a key's private values, its
// modulus), in both byte orders, looked up at each offset of a memory image
// or a dump by its first 8 bytes, with a bit filter so most offsets need no
// lookup. Used by the tests that look for key bytes where none may be.
#ifndef TESTS_PLUGIN_KEYWINDOWS_H
#define TESTS_PLUGIN_KEYWINDOWS_H

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

namespace testcrypto {

class KeyWindows {
public:
    explicit KeyWindows(size_t window) : m_window(window) {}

    void Add(const std::string& name, const std::string& bigEndian) {
        const std::string little(bigEndian.rbegin(), bigEndian.rend());
        for (const auto& [order, bytes] : {std::pair{"big-endian", bigEndian}, std::pair{"little-endian", little}})
            for (size_t i = 0; i + m_window <= bytes.size(); ++i)
                if (const uint64_t p = Prefix(bytes.data() + i); p != 0) {  // zero runs are looked past (see Find)
                    m_windows[p].push_back(
                        {bytes.substr(i, m_window), name + " (" + order + ", at byte " + std::to_string(i) + ")"});
                    m_filter[Bit(p) / 64] |= uint64_t{1} << (Bit(p) % 64);
                }
    }

    // Adds what is found in [data, data + size) to found (at most 20 in all),
    // each named with where and the offset.
    void Find(const char* data, size_t size, const std::string& where, std::vector<std::string>& found) const {
        static const char kZeroPage[4096] = {};
        for (size_t at = 0; at + m_window <= size; ++at) {
            // Most of a process's memory is untouched zero pages.
            if (at % sizeof(kZeroPage) == 0 && size - at >= sizeof(kZeroPage) + m_window &&
                std::memcmp(data + at, kZeroPage, sizeof(kZeroPage)) == 0) {
                at += sizeof(kZeroPage) - m_window;  // the windows that end past the page are still seen
                continue;
            }
            const uint64_t prefix = Prefix(data + at);
            if (prefix == 0 || !(m_filter[Bit(prefix) / 64] & (uint64_t{1} << (Bit(prefix) % 64)))) continue;
            auto it = m_windows.find(prefix);
            if (it == m_windows.end()) continue;
            for (const Window& w : it->second)
                if (std::memcmp(data + at, w.bytes.data(), m_window) == 0 && found.size() < 20)
                    found.push_back(w.what + " in " + where + " at offset " + std::to_string(at));
        }
    }
    std::vector<std::string> Find(const std::string& text, const std::string& where = "the dump") const {
        std::vector<std::string> found;
        Find(text.data(), text.size(), where, found);
        return found;
    }

private:
    struct Window {
        std::string bytes;
        std::string what;
    };
    static uint64_t Prefix(const char* p) {
        uint64_t v;
        std::memcpy(&v, p, sizeof(v));
        return v;
    }
    // One bit of a 2^20-bit filter per prefix.
    static size_t Bit(uint64_t prefix) { return static_cast<size_t>((prefix * 0x9E3779B97F4A7C15ull) >> 44); }
    size_t m_window;
    std::unordered_map<uint64_t, std::vector<Window>> m_windows;
    std::vector<uint64_t> m_filter = std::vector<uint64_t>((size_t{1} << 20) / 64);
};

}  // namespace testcrypto

#endif
