// The files of a series with real processes: "kxlog monitor" drains the
// numbered lines of writer processes, and each row changes what the files
// meet: rolls faster than a second with lines crossing the size, the log
// folder deleted, a full disk, a read-only folder. Each row: every line whole, none twice, in
// creation order, and nothing lost that the row does not allow.
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <regex>

#include "monitor/MonitorTestSupport.h"
#include "support/LossLines.h"
#include "support/SequenceChecker.h"

namespace rolltest {
namespace {

namespace fs = std::filesystem;
using kxtest::WaitFor;
using montest::CountWriterLines;
using montest::MonitorWorld;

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
    // The command line run without the capabilities that let root pass over
    // mode bits: a folder's mode then binds it as it binds its owner.
    static std::vector<std::string> BoundByModes(std::vector<std::string> argv) {
        if (::geteuid() == 0)
            argv.insert(argv.begin(), {kSetpriv, "--bounding-set=-dac_override,-dac_read_search", "--inh-caps=-all", "--"});
        return argv;
    }
    static constexpr const char* kSetpriv = "/usr/bin/setpriv";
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
        EXPECT_EQ(CountWriterLines(body).Malformed(), 0) << "a line cut in " << f << ": " << CountWriterLines(body).FirstMalformed();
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
    const kxtest::SequenceChecker seen = CountWriterLines(series, &order);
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
    CountWriterLines(shownText, &shownOrder);
    EXPECT_EQ(shownOrder, order) << shown.out.substr(0, 300);
}

// The log folder deleted while the monitor writes into it: the folder is
// made again and the lines logged afterwards reach a new file in it, whole
// and once.
TEST_F(RollWorld, DeletedFolderIsMadeAgainAndLoggingGoesOn) {
    WriteConfig("FileSize=16384\n");
    auto monitor = StartMonitor();
    RunWriter(1, 200);
    ASSERT_TRUE(WaitFor([&] { return CountWriterLines(SeriesText()).Highest(1, 0) == 200; }));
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
    EXPECT_TRUE(WaitFor([&] { return (seen = CountWriterLines(SeriesText())).Missing(2, 0, 300) == 0; }))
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
        EXPECT_LT(CountWriterLines(text).Highest(1, 0), kLines) << "the disk was not full";
    }
    fs::remove(filler);
    Write("space is back");
    kxtest::SequenceChecker seen;
    EXPECT_TRUE(WaitFor([&] {
        Write("poke");
        return (seen = CountWriterLines(SeriesText())).Missing(1, 0, kLines) == 0;
    })) << "first missing: " << seen.FirstMissing();
    const std::string text = SeriesText();
    EXPECT_EQ(text.find('\0'), std::string::npos) << "a hole in the file";
    EXPECT_EQ(seen.Malformed(), 0) << seen.FirstMalformed();
    EXPECT_EQ(seen.Repeated(), 0) << seen.FirstRepeated();
    std::map<int, std::vector<long>> order;
    CountWriterLines(text, &order);
    EXPECT_TRUE(std::is_sorted(order[1].begin(), order[1].end()));
    EXPECT_TRUE(StopMonitor(*monitor));
}

// The log folder read-only for a while (mode 0555, the monitor bound by
// modes): the file open then fills up, the text that then finds no file is
// said lost with the folder's cause, and once the folder takes files again
// logging goes on in a new file. Every line whole, none twice, in order,
// nothing lost that no loss line says.
TEST_F(RollWorld, ReadOnlyFolderLosesOnlyNotedTextAndLoggingResumesInANewFile) {
    if (::geteuid() == 0 && ::access(kSetpriv, X_OK) != 0)
        GTEST_SKIP() << "no " << kSetpriv << " to run the monitor without CAP_DAC_OVERRIDE";
    // A ring of 512 KiB, less than the lines logged while read-only; files of
    // 128 KiB: the ring's text written once the folder takes files again
    // fills four or five, and the ten the folder keeps hold the whole row.
    kxtest::WriteFile(m_product / "KXLogEx.ini",
                      "[Default]\nSavePath=" + m_logs.string() + "\nShareLogSize=512\n[Local]\nFileSize=128\n");
    auto monitor = kxtest::StartMonitor(BoundByModes(Kxlog({"monitor", "--token", "1"})));
    ASSERT_EQ(monitor->ReadLine(), "log directory: " + m_logs.string() + "/");
    constexpr int kBefore = 300, kReadOnly = 10000, kAfter = 300;  // about 30 KB, 1 MB, 30 KB
    RunWriter(1, kBefore);
    ASSERT_TRUE(WaitFor([&] { return CountWriterLines(SeriesText()).Highest(1, 0) == kBefore; }));

    ASSERT_EQ(::chmod(m_logs.c_str(), 0555), 0) << std::strerror(errno);
    struct Writable {
        fs::path dir;
        ~Writable() { ::chmod(dir.c_str(), 0755); }
    } writable{m_logs};
    const fs::path probe = m_logs / "probe";
    if (kxtest::ExitedWith(montest::RunPlain(BoundByModes({"/usr/bin/touch", probe.string()})).status, 0)) {
        std::error_code ec;
        fs::remove(probe, ec);
        GTEST_SKIP() << "mode 0555 does not keep a process bound by modes from making files here";
    }
    RunWriter(2, kReadOnly);
    // The file open when the folder turned read-only is finished, and no
    // next one is there.
    ASSERT_TRUE(WaitFor([&] {
        const std::map<std::string, std::string> s = Status();
        return s.count("filesWritten") && s.at("filesWritten") == std::to_string(LogFiles().size());
    })) << "the open file was not finished";
    // The monitor tries the next file in the round that finished this one;
    // one more line (lost too) wakes it to try again before the folder is
    // writable again.
    Write("poke while read-only");
    kxtest::SleepMs(300);
    const size_t filesReadOnly = LogFiles().size();
    ASSERT_EQ(::chmod(m_logs.c_str(), 0755), 0) << std::strerror(errno);

    RunWriter(3, kAfter);
    kxtest::SequenceChecker seen;
    EXPECT_TRUE(WaitFor([&] {
        Write("poke");
        return (seen = CountWriterLines(SeriesText())).Missing(3, 0, kAfter) == 0;
    })) << "first missing: " << seen.FirstMissing();
    EXPECT_TRUE(StopMonitor(*monitor));

    const std::string text = SeriesText();
    std::map<int, std::vector<long>> order;
    seen = CountWriterLines(text, &order);
    std::map<std::string, long> notes;  // loss lines per cause
    uint64_t notedBytes = 0;            // what those of the folder's cause name
    size_t shortest = 0;                // the shortest writer line with its CR LF
    long other = 0;                     // lines that are neither writer lines, loss lines nor pokes
    std::string firstOther;
    for (const std::string& line : kxtest::SplitLines(text)) {
        kxtest::LossLine note;
        if (kxtest::ParseLossLine(line, &note)) {
            ++notes[note.cause];
            if (note.cause == "log folder read-only") notedBytes += note.bytes;
        } else if (std::regex_match(line, montest::kWriterLine)) {
            if (shortest == 0 || line.size() + 2 < shortest) shortest = line.size() + 2;
        } else if (line.find("poke") == std::string::npos && !line.empty() && other++ == 0) {
            firstOther = line;
        }
    }
    std::string causes;
    for (const auto& [cause, n] : notes) causes += " [" + cause + "] x" + std::to_string(n);
    const long lost = seen.Missing(2, 0, kReadOnly);
    std::printf("files %zu; read-only: %ld of %d lines lost, %llu bytes noted; loss lines:%s\n", LogFiles().size(),
                lost, kReadOnly, static_cast<unsigned long long>(notedBytes), causes.c_str());

    EXPECT_GT(LogFiles().size(), filesReadOnly) << "no new file once the folder took files again";
    EXPECT_EQ(seen.Missing(1, 0, kBefore), 0) << "before: " << seen.FirstMissing();
    EXPECT_EQ(seen.Missing(3, 0, kAfter), 0) << "after: " << seen.FirstMissing();
    EXPECT_EQ(seen.Malformed(), 0) << seen.FirstMalformed();
    EXPECT_EQ(other, 0) << "a line cut: " << firstOther;
    EXPECT_EQ(seen.Repeated(), 0) << seen.FirstRepeated();
    for (const auto& [writer, numbers] : order)
        EXPECT_TRUE(std::is_sorted(numbers.begin(), numbers.end())) << "writer " << writer << " out of order";
    // The spell lost text, all of it said with the folder's cause and no other.
    EXPECT_EQ(notes.size(), 1u) << causes;
    EXPECT_EQ(notes.count("log folder read-only"), 1u) << causes;
    EXPECT_GT(lost, 0) << "nothing lost: the folder took files all the time";
    EXPECT_LE(static_cast<uint64_t>(lost) * shortest, notedBytes) << "lost lines not noted, the first " << seen.FirstMissing();
}

}  // namespace
}  // namespace rolltest
