// fleet_stats: reads the central rsyslog's JSON lines and reports how many
// numbered lines of fleet_writer arrived and how long each took from the
// statement (the time in the line) to the central rsyslog ("received").
//   fleet_stats [--expect N] [--idle SECONDS] FOLDER
// With --expect it waits until N distinct lines have arrived, or until no
// new line came for --idle seconds (default 10). Prints name=value lines;
// exit 1 when fewer than N arrived.
#include <json/json.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Measures delivery by rereading a whole folder of JSON lines on each pass rather than tailing it.
// Collect turns each usable line into an Arrival, keyed by the two numbers after "fleet ", and
// main repeats it every half second until enough distinct keys exist or the count stops growing.
// Only the last pass feeds the figures: delays are sorted before Percentile reads them, and the
// rate spans the earliest statement to the latest arrival.
struct Arrival {
    unsigned long long loggedNs;
    long long receivedNs;
};

// "2026-12-24T11:01:20.123456+00:00" -> nanoseconds since the epoch.
bool ParseRfc3339(const std::string& text, long long& ns) {
    tm t{};
    char frac[16] = {0};
    char sign = '+';
    int offH = 0, offM = 0;
    // All ten fields must convert, so a time without a fraction or ending in "Z" is refused.
    if (std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d.%15[0-9]%c%2d:%2d", &t.tm_year, &t.tm_mon, &t.tm_mday,
                    &t.tm_hour, &t.tm_min, &t.tm_sec, frac, &sign, &offH, &offM) != 10)
        return false;
    t.tm_year -= 1900;
    t.tm_mon -= 1;
    // timegm reads the fields as UTC whatever the local zone; the offset is then taken off, so
    // 11:01:20+02:00 becomes 09:01:20 UTC.
    long long secs = static_cast<long long>(timegm(&t));
    secs -= (sign == '-' ? -1 : 1) * (offH * 3600LL + offM * 60LL);
    std::string f(frac);
    // Padding on the right makes the digits nanoseconds: "123456" becomes "123456000". Digits past
    // the ninth are cut.
    f.resize(9, '0');
    ns = secs * 1000000000LL + std::atoll(f.c_str());
    return true;
}

// The "fleet ID N T" part of a parsed message or of a raw syslog line.
bool ParseNumbered(const std::string& text, int& id, int& n, unsigned long long& loggedNs) {
    // The search runs from the end, so an earlier "fleet " in a raw line's header is passed over.
    const size_t at = text.rfind("fleet ");
    if (at == std::string::npos) return false;
    return std::sscanf(text.c_str() + at, "fleet %d %d %llu", &id, &n, &loggedNs) == 3;
}

void Collect(const fs::path& folder, std::map<std::pair<int, int>, Arrival>& seen, size_t& duplicates) {
    // Every pass starts from nothing; keeping the old entries would count each reread line as a
    // duplicate.
    seen.clear();
    duplicates = 0;
    Json::CharReaderBuilder builder;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    std::error_code ec;
    for (const auto& e : fs::recursive_directory_iterator(folder, ec)) {
        if (!e.is_regular_file()) continue;
        std::ifstream in(e.path());
        for (std::string line; std::getline(in, line);) {
            Json::Value v;
            std::string error;
            // A line still being written fails to parse and is skipped; a later pass picks it up
            // once complete.
            if (!reader->parse(line.data(), line.data() + line.size(), &v, &error) || !v.isObject()) continue;
            const std::string text = v.isMember("msg") ? v["msg"].asString() : v["raw"].asString();
            int id = 0, n = 0;
            Arrival a{};
            if (!ParseNumbered(text, id, n, a.loggedNs) || !ParseRfc3339(v["received"].asString(), a.receivedNs))
                continue;
            // emplace keeps the first arrival met for a key, so repeats add to the count but not
            // to the delays.
            if (!seen.emplace(std::make_pair(id, n), a).second) ++duplicates;
        }
    }
}

double Percentile(std::vector<double>& sorted, double p) {
    if (sorted.empty()) return 0;
    // With four values, p = 0.50 gives index 2, the third; the min keeps p = 1 on the last
    // element.
    const size_t i = std::min(sorted.size() - 1, static_cast<size_t>(p * static_cast<double>(sorted.size())));
    return sorted[i];
}

}  // namespace

int main(int argc, char** argv) {
    size_t expect = 0;
    int idleSeconds = 10;
    std::string folder;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--help") {
            std::puts("usage: fleet_stats [--expect N] [--idle SECONDS] FOLDER");
            return 0;
        }
        if (a == "--expect" && i + 1 < argc) expect = std::strtoul(argv[++i], nullptr, 10);
        else if (a == "--idle" && i + 1 < argc) idleSeconds = std::atoi(argv[++i]);
        else folder = a;
    }
    if (folder.empty()) {
        std::fputs("usage: fleet_stats [--expect N] [--idle SECONDS] FOLDER\n", stderr);
        return 2;
    }
    std::map<std::pair<int, int>, Arrival> seen;
    size_t duplicates = 0;
    size_t last = 0;
    for (int idle = 0;;) {
        Collect(folder, seen, duplicates);
        // Without --expect this holds at once, so a single pass is reported.
        if (seen.size() >= expect) break;
        idle = seen.size() == last ? idle + 1 : 0;
        last = seen.size();
        // Passes are half a second apart, so the default 10 seconds means 20 passes in a row
        // without growth.
        if (idle >= idleSeconds * 2) break;
        ::usleep(500000);
    }
    std::vector<double> delaysMs;
    unsigned long long firstLogged = ~0ull;
    long long lastReceived = 0;
    for (const auto& [key, a] : seen) {
        // The cast keeps the subtraction signed: if the clocks disagree, a negative delay stays
        // negative instead of wrapping to a huge number.
        delaysMs.push_back(static_cast<double>(a.receivedNs - static_cast<long long>(a.loggedNs)) / 1e6);
        firstLogged = std::min(firstLogged, a.loggedNs);
        lastReceived = std::max(lastReceived, a.receivedNs);
    }
    std::sort(delaysMs.begin(), delaysMs.end());
    const double span = seen.empty() ? 0 : static_cast<double>(lastReceived - static_cast<long long>(firstLogged)) / 1e9;
    std::printf("expected=%zu\nlines=%zu\nduplicates=%zu\nspan_s=%.3f\nlines_per_s=%.0f\ndelay_p50_ms=%.1f\ndelay_p99_ms=%.1f\n"
                "delay_max_ms=%.1f\n",
                expect, seen.size(), duplicates, span, span > 0 ? static_cast<double>(seen.size()) / span : 0.0,
                Percentile(delaysMs, 0.50), Percentile(delaysMs, 0.99), delaysMs.empty() ? 0.0 : delaysMs.back());
    return seen.size() >= expect ? 0 : 1;
}
