// The files of a series with real processes: "kxlog monitor" drains the
// numbered lines of writer processes, and each row changes what the files
// meet: rolls faster than a second with lines crossing the size, the log
// folder deleted, a full disk. Each row: every line whole, none twice, in
// creation order, and nothing lost that the row does not allow.
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <regex>

#include "monitor/MonitorTestSupport.h"
#include "support/SequenceChecker.h"

namespace rolltest {
namespace {

namespace fs = std::filesystem;
using kxtest::WaitFor;
using montest::MonitorWorld;

const std::regex kWriterLine(R"(^\[ INFO\]\[\d{2}:\d{2}:\d{2}\.\d{3}\]\[[^\]]+\]\[[^\]]+\]: +writer (\d+) line (\d+)$)");

// The writers' lines of a text, each whole or counted as malformed.
kxtest::SequenceChecker Count(const std::string& text, std::map<int, std::vector<long>>* order = nullptr) {
    kxtest::SequenceChecker seen;
    for (const std::string& line : kxtest::SplitLines(text)) {
        if (line.find("writer ") == std::string::npos || line.find(" line ") == std::string::npos) continue;
        std::smatch m;
        if (!std::regex_match(line, m, kWriterLine)) {
            seen.AddMalformed(line);
            continue;
        }
        seen.Add(std::stoi(m[1]), 0, std::stol(m[2]));
        if (order) (*order)[std::stoi(m[1])].push_back(std::stol(m[2]));
    }
    return seen;
}

class RollWorld : public MonitorWorld {
protected:
    // The text of every log file, in name order.
    std::string SeriesText() const {
        std::string text;
        for (const fs::path& f : LogFiles()) text += kxtest::LogBody(kxtest::ReadFile(f));
        return text;
    }
    void RunWriter(int id, int lines) {
        ASSERT_TRUE(kxtest::ExitedWith(montest::RunPlain({MONITOR_WRITER, std::to_string(id), std::to_string(lines)}).status, 0));
    }
};

// Many 1 KiB files a second: names never ahead of the clock, distinct, in
// creation order; every file ends at a line end and holds whole lines; the
// ten files kept hold the newest lines, each writer's numbers without a gap
// and in order across the files (retention took the oldest first).
TEST_F(RollWorld, RollsFasterThanASecondKeepLinesWholeAndInOrder) {
    WriteConfig("FileSize=1\n");
    auto monitor = StartMonitor();
    ASSERT_TRUE(WaitFor([&] {
        Write("before the writers");
        return LogFiles().size() == 1;
    }));
    constexpr int kWriters = 3, kLines = 400;
    std::vector<std::unique_ptr<kxtest::HelperProcess>> writers;
    for (int w = 1; w <= kWriters; ++w)
        writers.push_back(kxtest::Spawn({MONITOR_WRITER, std::to_string(w), std::to_string(kLines)}));
    for (auto& w : writers) ASSERT_TRUE(kxtest::ExitedWith(w->Wait(), 0));
    // Everything reached a file once a line logged after the writers did.
    ASSERT_TRUE(WaitFor([&] {
        Write("after the writers");
        return SeriesText().find("after the writers") != std::string::npos;
    }));
    EXPECT_TRUE(StopMonitor(*monitor));

    const std::vector<fs::path> files = LogFiles();
    ASSERT_GE(files.size(), 5u);
    EXPECT_LE(files.size(), 11u) << "ten kept, and the one the stop handed on";
    std::map<int, std::vector<long>> order;
    std::string series;
    for (const fs::path& f : files) {
        const std::string body = kxtest::LogBody(kxtest::ReadFile(f));
        EXPECT_LE(body.size(), 1024u) << f;
        if (f != files.back()) {
            EXPECT_TRUE(!body.empty() && body.back() == '\n') << "ends at a line end: " << f;
        }
        EXPECT_EQ(Count(body).Malformed(), 0) << "a line cut in " << f << ": " << Count(body).FirstMalformed();
        // The name's second is never after the file was last written.
        struct stat st {};
        ASSERT_EQ(::stat(f.c_str(), &st), 0);
        tm written{};
        localtime_r(&st.st_mtime, &written);
        const std::string name = f.filename().string();  // WendrixEnterprise_MMDD_hh-mm-ss[_NNNN].log
        const int hh = std::stoi(name.substr(23, 2)), mm = std::stoi(name.substr(26, 2)), ss = std::stoi(name.substr(29, 2));
        EXPECT_LE(hh * 3600 + mm * 60 + ss, written.tm_hour * 3600 + written.tm_min * 60 + written.tm_sec) << name;
        series += body;
    }
    const kxtest::SequenceChecker seen = Count(series, &order);
    EXPECT_EQ(seen.Malformed(), 0) << seen.FirstMalformed();
    EXPECT_EQ(seen.Repeated(), 0) << seen.FirstRepeated();
    for (const auto& [writer, numbers] : order) {
        EXPECT_TRUE(std::is_sorted(numbers.begin(), numbers.end())) << "writer " << writer << " out of order";
        ASSERT_FALSE(numbers.empty());
        EXPECT_EQ(numbers.back() - numbers.front() + 1, static_cast<long>(numbers.size()))
            << "writer " << writer << ": a gap in the newest lines kept";
        // Of a writer, only older lines can have gone: its last one is kept.
        EXPECT_EQ(numbers.back(), kLines) << "writer " << writer;
    }
    // kxlog show reads the series in creation order: the same lines.
    const kxtest::ChildResult shown = montest::RunPlain(Kxlog({"show", "--logdir", m_logs.string()}));
    ASSERT_TRUE(kxtest::ExitedWith(shown.status, 0)) << shown.out;
    std::map<int, std::vector<long>> shownOrder;
    std::string shownText;  // show ends its lines with LF alone
    for (char c : shown.out) shownText += c == '\n' ? std::string("\r\n") : std::string(1, c);
    Count(shownText, &shownOrder);
    EXPECT_EQ(shownOrder, order) << shown.out.substr(0, 300);
}

// The log folder deleted while the monitor writes into it: the folder is
// made again and the lines logged afterwards reach a new file in it, whole
// and once.
TEST_F(RollWorld, DeletedFolderIsMadeAgainAndLoggingGoesOn) {
    WriteConfig("FileSize=16384\n");
    auto monitor = StartMonitor();
    RunWriter(1, 200);
    ASSERT_TRUE(WaitFor([&] { return Count(SeriesText()).Highest(1, 0) == 200; }));
    std::error_code ec;
    fs::remove_all(m_logs, ec);
    ASSERT_FALSE(ec) << ec.message();
    // Lines logged before the monitor notices go with the deleted file.
    ASSERT_TRUE(WaitFor([&] {
        Write("poke");
        return !LogFiles().empty();
    })) << "no new file in a new folder";
    RunWriter(2, 300);
    kxtest::SequenceChecker seen;
    EXPECT_TRUE(WaitFor([&] { return (seen = Count(SeriesText())).Missing(2, 0, 300) == 0; }))
        << "first missing: " << seen.FirstMissing();
    EXPECT_EQ(seen.Malformed(), 0) << seen.FirstMalformed();
    EXPECT_EQ(seen.Repeated(), 0) << seen.FirstRepeated();
    EXPECT_TRUE(fs::is_directory(m_logs));
    EXPECT_TRUE(StopMonitor(*monitor));
}

// The disk fills (a tmpfs of 8 MiB, most of it taken): no NUL byte, no hole,
// and once space comes back every line is written, whole, once, in order.
TEST_F(RollWorld, FullDiskLeavesNoHoleAndLoggingResumesWhenSpaceReturns) {
    std::error_code ec;
    fs::create_directories(m_logs, ec);
    // This test process (and the processes it starts) get a mount namespace
    // of their own, with the log folder on a small tmpfs.
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("tmpfs", m_logs.c_str(), "tmpfs", 0, "size=8m,mode=0755") != 0)
        GTEST_SKIP() << "no mount namespace for a small tmpfs here: " << std::strerror(errno);
    struct Unmount {
        fs::path dir;
        ~Unmount() { ::umount2(dir.c_str(), MNT_DETACH); }
    } unmount{m_logs};
    const fs::path filler = m_logs / "filler";
    kxtest::WriteFile(filler, std::string(8 * 1024 * 1024 - 256 * 1024, 'f'));
    WriteConfig("FileSize=16384\n");
    auto monitor = StartMonitor();
    constexpr int kLines = 5000;  // about 450 KB: more than the disk has left
    RunWriter(1, kLines);
    // The file stops growing at the full disk.
    uintmax_t last = 0;
    ASSERT_TRUE(WaitFor([&] {
        const std::vector<fs::path> files = LogFiles();
        if (files.empty()) return false;
        const uintmax_t size = fs::file_size(files.back());
        const bool still = size == last && size > 0;
        last = size;
        return still;
    }));
    {
        const std::string text = SeriesText();
        EXPECT_EQ(text.find('\0'), std::string::npos) << "a hole in the file";
        EXPECT_LT(Count(text).Highest(1, 0), kLines) << "the disk was not full";
    }
    fs::remove(filler);
    Write("space is back");
    kxtest::SequenceChecker seen;
    EXPECT_TRUE(WaitFor([&] {
        Write("poke");
        return (seen = Count(SeriesText())).Missing(1, 0, kLines) == 0;
    })) << "first missing: " << seen.FirstMissing();
    const std::string text = SeriesText();
    EXPECT_EQ(text.find('\0'), std::string::npos) << "a hole in the file";
    EXPECT_EQ(seen.Malformed(), 0) << seen.FirstMalformed();
    EXPECT_EQ(seen.Repeated(), 0) << seen.FirstRepeated();
    std::map<int, std::vector<long>> order;
    Count(text, &order);
    EXPECT_TRUE(std::is_sorted(order[1].begin(), order[1].end()));
    EXPECT_TRUE(StopMonitor(*monitor));
}

}  // namespace
}  // namespace rolltest
