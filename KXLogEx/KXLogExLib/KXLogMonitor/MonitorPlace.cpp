/*
 * Keeps a folder and a file name at a fixed offset in the shared control block, guarded by a
 * sequence word. Publishing reduces its input to two bounded texts and writes them only when the
 * block differs, with dwSeq odd during the write and even after it. Reading copies the texts into
 * local buffers, accepts the copy only if dwSeq was even and did not change, and checks the
 * content before building the full path.
 */
#include "KXLogMonitor/MonitorPlace.h"
#include "KXLogMonitor/FactsWord.h"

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
    // The cast matters where char is signed: UTF-8 bytes from 0x80 up would be negative and fail
    // the test as control characters.
    for (uint32_t i = 0; i < n; ++i)
        if (static_cast<unsigned char>(p[i]) < 0x20 || p[i] == 0x7F) return false;
    return true;
}

bool SameAsPublished(const ShareLogMonitorPlace* p, const std::string& dir, const std::string& file) {
    // An odd dwSeq counts as different, so a write that was cut short is done again in full.
    return FactsWord::Load(&p->dwMagic) == kMonitorPlaceMagic &&
           (FactsWord::Load(&p->dwSeq) & 1u) == 0 &&
           FactsWord::Load(&p->cbDir) == dir.size() &&
           FactsWord::Load(&p->cbFile) == file.size() &&
           std::memcmp(p->szDir, dir.data(), dir.size()) == 0 && std::memcmp(p->szFile, file.data(), file.size()) == 0;
}

void Write(ShareLogMonitorPlace* p, uint32_t magic, const std::string& dir, const std::string& file) {
    // An even 6 becomes 7, and a 7 left by an interrupted write stays 7; both end at 8.
    const uint32_t seq = FactsWord::Load(&p->dwSeq) | 1u;
    FactsWord::Store(&p->dwSeq, seq);
    FactsWord::PublishFence();
    FactsWord::Store(&p->cbDir, dir.size());
    FactsWord::Store(&p->cbFile, file.size());
    std::memcpy(p->szDir, dir.data(), dir.size());
    std::memcpy(p->szFile, file.data(), file.size());
    FactsWord::Store(&p->dwMagic, magic);
    FactsWord::Publish(&p->dwSeq, seq + 1);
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
    // The empty test must come before dir[0] and dir.back(), which need at least one character.
    if (dir.size() > kMonitorPlaceDirBytes || dir.empty() || dir[0] != '/' || dir.back() != '/') dir.clear();
    // A file name is meaningless without its folder, so both go together.
    if (dir.empty() || file.size() > kMonitorPlaceFileBytes) file.clear();
    ShareLogMonitorPlace* p = PlaceOf(pBlock);
    if (SameAsPublished(p, dir, file)) return;
    Write(p, kMonitorPlaceMagic, dir, file);
}

void ClearMonitorPlace(LogParamBlock* pBlock) {
    if (!pBlock) return;
    // The magic stays valid; the zero folder length is what makes readers report no place.
    Write(PlaceOf(pBlock), kMonitorPlaceMagic, std::string(), std::string());
}

bool ReadMonitorPlace(const LogParamBlock* pBlock, MonitorPlace* pPlace) {
    if (!pBlock || !pPlace) return false;
    const ShareLogMonitorPlace* p = PlaceOf(pBlock);
    // A monitor rewrites the texts only when its folder or file changes: a
    // few tries see a complete copy.
    for (int attempt = 0; attempt < 4; ++attempt) {
        const uint32_t seq = FactsWord::LoadPublished(&p->dwSeq);
        if (seq & 1u) continue;
        if (FactsWord::Load(&p->dwMagic) != kMonitorPlaceMagic) return false;
        const uint32_t cbDir = FactsWord::Load(&p->cbDir);
        const uint32_t cbFile = FactsWord::Load(&p->cbFile);
        // The lengths come from shared memory, so they are bounded before they size the copies
        // into the stack buffers.
        if (cbDir > kMonitorPlaceDirBytes || cbFile > kMonitorPlaceFileBytes) return false;
        char dir[kMonitorPlaceDirBytes];
        char file[kMonitorPlaceFileBytes];
        std::memcpy(dir, p->szDir, cbDir);
        std::memcpy(file, p->szFile, cbFile);
        FactsWord::ReadFence();
        // A changed number means the copy may mix old and new text, so it is dropped and tried
        // again.
        if (FactsWord::Load(&p->dwSeq) != seq) continue;
        // Testing cbDir for 0 first keeps dir[cbDir - 1] inside the buffer.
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
