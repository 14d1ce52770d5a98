// The monitor's resume record, written in place through the held log folder:
// what a successor reads back, and what it does with whatever else lies at
// the record's name or when the folder is another one.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "LogFile/ResumeRecord.h"
#include "platform/UniqueFd.h"
#include "support/Files.h"
#include "support/TempDir.h"

namespace {

using KXLOGEX::CResumeRecordFile;
using KXLOGEX::LoadResumeRecord;
using KXLOGEX::ResumeRecord;

class ResumeRecordTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(m_temp.Make("/tmp/kx-resume-test."));
        m_dir = m_temp.path() + "/logs";
        ASSERT_EQ(::mkdir(m_dir.c_str(), 0755), 0);
        m_fd.reset(::open(m_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        ASSERT_TRUE(m_fd);
    }
    ResumeRecord Load() {
        ResumeRecord r;
        EXPECT_TRUE(LoadResumeRecord(m_fd.get(), &r));
        return r;
    }
    kxtest::TempDir m_temp;
    std::string m_dir;
    plat::UniqueFd m_fd;
};

ResumeRecord Record(uint32_t file, uint64_t drained) {
    ResumeRecord r;
    r.dwFileId = file;
    r.qwDrained = drained;
    r.qwSkipped = drained / 3;
    r.qwAbandoned = 7;
    r.dwFilesWritten = file;
    return r;
}

// Each save replaces the last one whole, a smaller number after a larger one too.
TEST_F(ResumeRecordTest, EachSaveReadsBackWhole) {
    CResumeRecordFile file;
    for (const ResumeRecord& r : {Record(4, 18446744073709551615ull), Record(5, 12), Record(0, 0)}) {
        ASSERT_TRUE(file.Save(m_fd.get(), r));
        EXPECT_EQ(Load(), r);
    }
}

// A link, a second name or a longer file at the record's name: replaced by a
// record of its own, and nothing written through it.
TEST_F(ResumeRecordTest, WhatElseLiesAtTheNameIsReplaced) {
    const std::string record = m_dir + "/KXLogMonitor.resume";
    const std::string outside = m_temp.path() + "/outside";
    struct Case {
        const char* name;
        void (*plant)(const std::string& record, const std::string& outside);
    };
    const Case cases[] = {
        {"symlink", [](const std::string& rec, const std::string& out) { ASSERT_EQ(::symlink(out.c_str(), rec.c_str()), 0); }},
        {"hard link", [](const std::string& rec, const std::string& out) { ASSERT_EQ(::link(out.c_str(), rec.c_str()), 0); }},
        {"longer text", [](const std::string& rec, const std::string&) { kxtest::WriteFile(rec, std::string(150, 'x')); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ::unlink(record.c_str());
        kxtest::WriteFile(outside, "not a record\n");
        c.plant(record, outside);
        CResumeRecordFile file;
        ASSERT_TRUE(file.Save(m_fd.get(), Record(9, 99)));
        EXPECT_EQ(Load(), Record(9, 99));
        EXPECT_EQ(kxtest::ReadFile(outside), "not a record\n");
        struct stat st {};
        ASSERT_EQ(::lstat(record.c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(st.st_nlink, 1u);
    }
}

// The record removed, or the folder made again: the next save makes it anew
// in the folder held now.
TEST_F(ResumeRecordTest, ARemovedRecordOrANewFolderGetsTheNextSave) {
    CResumeRecordFile file;
    ASSERT_TRUE(file.Save(m_fd.get(), Record(1, 10)));
    ASSERT_EQ(::unlink((m_dir + "/KXLogMonitor.resume").c_str()), 0);
    ASSERT_TRUE(file.Save(m_fd.get(), Record(2, 20)));
    EXPECT_EQ(Load(), Record(2, 20));

    ASSERT_EQ(::rename(m_dir.c_str(), (m_dir + ".old").c_str()), 0);
    ASSERT_EQ(::mkdir(m_dir.c_str(), 0755), 0);
    m_fd.reset(::open(m_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(file.Save(m_fd.get(), Record(3, 30)));
    EXPECT_EQ(Load(), Record(3, 30));
}

}  // namespace
