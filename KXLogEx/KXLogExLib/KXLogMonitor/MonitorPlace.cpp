#include "KXLogMonitor/MonitorPlace.h"

#include <cstring>

namespace KXLOGEX {

namespace {

ShareLogMonitorPlace* PlaceOf(LogParamBlock* pBlock) {
    return reinterpret_cast<ShareLogMonitorPlace*>(reinterpret_cast<unsigned char*>(pBlock) + kMonitorPlaceOffset);
}
const ShareLogMonitorPlace* PlaceOf(const LogParamBlock* pBlock) {
    return reinterpret_cast<const ShareLogMonitorPlace*>(reinterpret_cast<const unsigned char*>(pBlock) +
                                                         kMonitorPlaceOffset);
}

// A text of the block: no NUL, no control character (a folder name that
// could move an operator's terminal is not shown as a place).
bool SaneText(const char* p, uint32_t n) {
    for (uint32_t i = 0; i < n; ++i)
        if (static_cast<unsigned char>(p[i]) < 0x20 || p[i] == 0x7F) return false;
    return true;
}

bool SameAsPublished(const ShareLogMonitorPlace* p, const std::string& dir, const std::string& file) {
    return __atomic_load_n(&p->dwMagic, __ATOMIC_RELAXED) == kMonitorPlaceMagic &&
           (__atomic_load_n(&p->dwSeq, __ATOMIC_RELAXED) & 1u) == 0 &&
           __atomic_load_n(&p->cbDir, __ATOMIC_RELAXED) == dir.size() &&
           __atomic_load_n(&p->cbFile, __ATOMIC_RELAXED) == file.size() &&
           std::memcmp(p->szDir, dir.data(), dir.size()) == 0 && std::memcmp(p->szFile, file.data(), file.size()) == 0;
}

void Write(ShareLogMonitorPlace* p, uint32_t magic, const std::string& dir, const std::string& file) {
    const uint32_t seq = __atomic_load_n(&p->dwSeq, __ATOMIC_RELAXED) | 1u;
    __atomic_store_n(&p->dwSeq, seq, __ATOMIC_RELAXED);
    __atomic_thread_fence(__ATOMIC_RELEASE);
    __atomic_store_n(&p->cbDir, static_cast<uint32_t>(dir.size()), __ATOMIC_RELAXED);
    __atomic_store_n(&p->cbFile, static_cast<uint32_t>(file.size()), __ATOMIC_RELAXED);
    std::memcpy(p->szDir, dir.data(), dir.size());
    std::memcpy(p->szFile, file.data(), file.size());
    __atomic_store_n(&p->dwMagic, magic, __ATOMIC_RELAXED);
    __atomic_store_n(&p->dwSeq, seq + 1, __ATOMIC_RELEASE);
}

}  // namespace

void PublishMonitorPlace(LogParamBlock* pBlock, const std::string& logDir, const std::string& currentFile) {
    if (!pBlock) return;
    std::string dir = logDir;
    std::string file;
    if (!currentFile.empty()) {
        const size_t cut = currentFile.find_last_of('/');
        file = cut == std::string::npos ? currentFile : currentFile.substr(cut + 1);
    }
    if (dir.size() > kMonitorPlaceDirBytes || dir.empty() || dir[0] != '/' || dir.back() != '/') dir.clear();
    if (dir.empty() || file.size() > kMonitorPlaceFileBytes) file.clear();
    ShareLogMonitorPlace* p = PlaceOf(pBlock);
    if (SameAsPublished(p, dir, file)) return;
    Write(p, kMonitorPlaceMagic, dir, file);
}

void ClearMonitorPlace(LogParamBlock* pBlock) {
    if (!pBlock) return;
    Write(PlaceOf(pBlock), kMonitorPlaceMagic, std::string(), std::string());
}

bool ReadMonitorPlace(const LogParamBlock* pBlock, MonitorPlace* pPlace) {
    if (!pBlock || !pPlace) return false;
    const ShareLogMonitorPlace* p = PlaceOf(pBlock);
    // A monitor rewrites the texts only when its folder or file changes: a
    // few tries see a complete copy.
    for (int attempt = 0; attempt < 4; ++attempt) {
        const uint32_t seq = __atomic_load_n(&p->dwSeq, __ATOMIC_ACQUIRE);
        if (seq & 1u) continue;
        if (__atomic_load_n(&p->dwMagic, __ATOMIC_RELAXED) != kMonitorPlaceMagic) return false;
        const uint32_t cbDir = __atomic_load_n(&p->cbDir, __ATOMIC_RELAXED);
        const uint32_t cbFile = __atomic_load_n(&p->cbFile, __ATOMIC_RELAXED);
        if (cbDir > kMonitorPlaceDirBytes || cbFile > kMonitorPlaceFileBytes) return false;
        char dir[kMonitorPlaceDirBytes];
        char file[kMonitorPlaceFileBytes];
        std::memcpy(dir, p->szDir, cbDir);
        std::memcpy(file, p->szFile, cbFile);
        __atomic_thread_fence(__ATOMIC_ACQUIRE);
        if (__atomic_load_n(&p->dwSeq, __ATOMIC_RELAXED) != seq) continue;
        if (cbDir == 0 || dir[0] != '/' || dir[cbDir - 1] != '/' || !SaneText(dir, cbDir) || !SaneText(file, cbFile) ||
            std::memchr(file, '/', cbFile) || (cbFile && file[0] == '.'))
            return false;
        pPlace->logDir.assign(dir, cbDir);
        pPlace->currentFile = cbFile ? pPlace->logDir + std::string(file, cbFile) : std::string();
        return true;
    }
    return false;
}

}  // namespace KXLOGEX
