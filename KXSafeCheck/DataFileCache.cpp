#include "KXSafeCheck/DataFileCache.h"

#include <algorithm>

#include "platform/FileSystem.h"

namespace {

// File times tick coarsely (a few milliseconds, a second or two on some file
// systems): a file changed twice within one tick, keeping its size, keeps its
// stamp. A version whose modification time was this close to the moment it
// was read is therefore not kept, so such a change is never missed.
constexpr int64_t kSettledNs = 2'000'000'000;

int64_t NowNs() {
    // 100-nanosecond units since 1601 to nanoseconds since 1970.
    constexpr uint64_t kEpochDiff = 116444736000000000ull;
    constexpr int64_t kNsPerTick = 100;
    return static_cast<int64_t>(plat::GetSystemTimeAsFileTime() - kEpochDiff) * kNsPerTick;
}

const std::shared_ptr<const plat::IniDocument>& EmptyDocument() {
    static const std::shared_ptr<const plat::IniDocument> empty = std::make_shared<const plat::IniDocument>();
    return empty;
}

}  // namespace

CDataFileCache::Snapshot CDataFileCache::Get(const std::string& sysPath) {
    plat::IniFileStamp stamp;
    const plat::IniFileStatus seen = plat::StatIniFile(sysPath, stamp);
    if (seen != plat::IniFileStatus::kOk) return Snapshot{seen, EmptyDocument()};
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_doc && m_stamp == stamp && m_path == sysPath) return Snapshot{plat::IniFileStatus::kOk, m_doc};
    }
    const int64_t readAt = NowNs();
    std::string bytes;
    plat::IniFileStamp readStamp;
    const plat::IniFileStatus read = plat::ReadIniFileBytes(sysPath, bytes, &readStamp);
    if (read != plat::IniFileStatus::kOk) return Snapshot{read, EmptyDocument()};
    auto doc = std::make_shared<plat::IniDocument>();
    doc->Parse(bytes);
    std::shared_ptr<const plat::IniDocument> result = std::move(doc);
    if (readAt - std::max(readStamp.mtimeNs, readStamp.ctimeNs) >= kSettledNs) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_path = sysPath;
        m_stamp = readStamp;
        m_doc = result;
    }
    return Snapshot{plat::IniFileStatus::kOk, result};
}
