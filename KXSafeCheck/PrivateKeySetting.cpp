#include "KXSafeCheck/PrivateKeySetting.h"

#include <sys/stat.h>
#include <unistd.h>

#include <openssl/crypto.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "KXSafeCheck/DataPath.h"
#include "KXSafeCheck/KeyMemory.h"
#include "KXSafeCheck/KeySigner.h"
#include "ShareLogger/ShareLogClient.h"
#include "platform/File.h"
#include "platform/FileSystem.h"
#include "platform/Path.h"
#include "platform/System.h"

namespace {

constexpr off_t kMaxKeyFileBytes = 64 * 1024;  // a PEM RSA key is a few KiB
constexpr uint32_t kModeBits = 0777;

std::atomic<uint64_t> g_nextTextId{1};

// What a key text was read from; equal facts mean the same file content.
struct FileFacts {
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    struct timespec mtime {};
    struct timespec ctime {};

    static FileFacts Of(const struct stat& st) {
        FileFacts f;
        f.dev = st.st_dev;
        f.ino = st.st_ino;
        f.size = st.st_size;
        f.mtime = st.st_mtim;
        f.ctime = st.st_ctim;
        return f;
    }
    bool operator==(const FileFacts& o) const {
        return dev == o.dev && ino == o.ino && size == o.size && mtime.tv_sec == o.mtime.tv_sec &&
               mtime.tv_nsec == o.mtime.tv_nsec && ctime.tv_sec == o.ctime.tv_sec && ctime.tv_nsec == o.ctime.tv_nsec;
    }
};

// The last key text read, shared by all threads while key memory is secure.
struct TextCache {
    std::mutex lock;
    std::string path;
    FileFacts facts;
    PrivateKeyText text;
};

TextCache& Cache() {
    static TextCache* cache = new TextCache;  // lives as long as the process
    return *cache;
}

void DropCache() {
    TextCache& c = Cache();
    PrivateKeyText old;
    {
        std::lock_guard<std::mutex> guard(c.lock);
        old = c.text;
        c.text.Release();
        c.path.clear();
    }
}

// Who else may own the key and its folder: root.
bool TrustedOwner(uid_t uid) { return uid == 0 || uid == ::geteuid(); }

// The facts of a key file that may be read, or the cause that it may not.
KeyCause CheckFile(const struct stat& st, uint32_t& detail) {
    if (S_ISLNK(st.st_mode)) return kKeyIsLink;
    if (!S_ISREG(st.st_mode)) return kKeyNotRegular;
    if (st.st_size > kMaxKeyFileBytes) return kKeyTooLarge;
    // A private key that other users may read is already given away; one they
    // may write could be swapped. Refuse both, as sshd does with host keys.
    if (st.st_mode & (S_IRWXG | S_IRWXO)) {
        detail = static_cast<uint32_t>(st.st_mode & kModeBits);
        return kKeyOpenToOthers;
    }
    // Another user's file is that user's key, not this host's.
    if (!TrustedOwner(st.st_uid)) {
        detail = static_cast<uint32_t>(st.st_uid);
        return kKeyWrongOwner;
    }
    return kKeyOk;
}

// The key's folder: a folder others may write lets them put a key of theirs
// in its place (a sticky one too: the name may be theirs first).
KeyCause CheckFolder(const std::string& path, uint32_t& detail) {
    const size_t slash = path.rfind('/');
    const std::string folder = slash == std::string::npos ? std::string(".") : slash == 0 ? std::string("/") : path.substr(0, slash);
    struct stat st {};
    if (::stat(folder.c_str(), &st) != 0) {
        detail = static_cast<uint32_t>(errno);
        return kKeyMissing;
    }
    if (st.st_mode & (S_IWGRP | S_IWOTH)) {
        detail = static_cast<uint32_t>(st.st_mode & (kModeBits | S_ISVTX));
        return kKeyFolderOpen;
    }
    if (!TrustedOwner(st.st_uid)) {
        detail = static_cast<uint32_t>(st.st_uid);
        return kKeyFolderOwner;
    }
    return kKeyOk;
}

// "2 No such file or directory": the form the key reasons have always shown
// (the log lines and the check page's reasons quote it).
std::string KeyErrnoText(uint32_t err) {
    return std::to_string(err) + " " + (strerrordesc_np(static_cast<int>(err)) ? strerrordesc_np(static_cast<int>(err)) : "");
}

std::string ReasonText(KeyCause cause, uint32_t detail) {
    char mode[16];
    switch (cause) {
        case kKeyOk: return std::string();
        case kKeyNoPath: return "no file name: the plug-in's folder is unknown";
        case kKeyMissing: return "cannot be opened (errno " + KeyErrnoText(detail) + ")";
        case kKeyNotRegular: return "refused: not a regular file";
        case kKeyTooLarge: return "refused: larger than " + std::to_string(kMaxKeyFileBytes) + " bytes";
        case kKeyOpenToOthers:
            std::snprintf(mode, sizeof(mode), "%03o", detail & kModeBits);
            return std::string("refused: group or others may read or write it (mode ") + mode + "); chmod 600 it";
        case kKeyReadFailed: return "could not be read whole (errno " + KeyErrnoText(detail) + ")";
        case kKeyNoMemory: return "no key memory for its text or its decoded form";
        case kKeyNotAKey: return "not an unencrypted RSA private key in PEM form";
        case kKeySignFailed: return "the key did not sign the report";
        case kKeyIsLink: return "refused: a symbolic link; name the file itself";
        case kKeyWrongOwner:
            return "refused: owned by uid " + std::to_string(detail) + ", not by this process's user or root";
        case kKeyFolderOpen:
            std::snprintf(mode, sizeof(mode), "%04o", detail & (kModeBits | S_ISVTX));
            return std::string("refused: its folder may be written by group or others (mode ") + mode +
                   "); keep the key in a folder only its owner may write";
        case kKeyFolderOwner:
            return "refused: its folder is owned by uid " + std::to_string(detail) +
                   ", not by this process's user or root";
    }
    return "unknown cause";
}

std::atomic<uint64_t> g_lastCause{0};

// No text for this call: says why (first, so that the text in use until now
// is still there should the statement trigger a dump) and forgets the text.
PrivateKeyText Refuse(KeyCause cause, uint32_t detail = 0) {
    ReportKeyCause(cause, detail);
    DropCache();
    return PrivateKeyText();
}

}  // namespace

struct PrivateKeyText::Block {
    char* data = nullptr;
    size_t size = 0;
    uint64_t id = 0;
    ~Block() {
        if (data) OPENSSL_secure_clear_free(data, size + 1);
    }
};

std::shared_ptr<PrivateKeyText::Block> PrivateKeyText::NewBlock(size_t size) {
    IsKeyMemorySecure();  // the arena is set up before the first key byte arrives
    std::shared_ptr<Block> block = std::make_shared<Block>();
    block->data = static_cast<char*>(OPENSSL_secure_zalloc(size + 1));
    if (!block->data) return nullptr;
    block->size = size;
    block->id = g_nextTextId.fetch_add(1);
    return block;
}

PrivateKeyText PrivateKeyText::Copy(const char* data, size_t size) {
    std::shared_ptr<Block> block = NewBlock(size);
    if (!block) return PrivateKeyText();
    if (size) std::memcpy(block->data, data, size);
    return PrivateKeyText(std::move(block));
}

const char* PrivateKeyText::c_str() const { return m_block ? m_block->data : ""; }
size_t PrivateKeyText::size() const { return m_block ? m_block->size : 0; }
uint64_t PrivateKeyText::Id() const { return m_block ? m_block->id : 0; }

std::string GetPrivateKeyPath() {
    if (std::optional<std::string> path = plat::GetSetting("KXSAFECHECK_PRIVATE_KEY_FILE")) return *path;
    CDataPath* paths = GetDataPath();
    if (!paths) return std::string();
    return plat::ToSysPath(paths->GetModuleFolder()) + "KXSafeCheck.pem";
}

PrivateKeyText LoadPrivateKeyText() { return LoadPrivateKeyTextAt(GetPrivateKeyPath()); }

PrivateKeyText LoadPrivateKeyTextAt(const std::string& path) {
    if (path.empty()) return Refuse(kKeyNoPath);
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return Refuse(kKeyMissing, static_cast<uint32_t>(errno));
    uint32_t detail = 0;
    KeyCause cause = CheckFile(st, detail);
    if (cause != kKeyOk) return Refuse(cause, detail);
    if ((cause = CheckFolder(path, detail)) != kKeyOk) return Refuse(cause, detail);
    const bool secure = IsKeyMemorySecure() || InKeySigner();
    if (secure) {
        TextCache& c = Cache();
        std::lock_guard<std::mutex> guard(c.lock);
        if (!c.text.empty() && c.path == path && c.facts == FileFacts::Of(st)) return c.text;
    }

    // What is read is what the descriptor shows: the file may have been
    // replaced since the stat.
    std::shared_ptr<PrivateKeyText::Block> block;
    const plat::SmallFileRead read = plat::ReadSmallFile(
        path, static_cast<size_t>(kMaxKeyFileBytes), [&](const struct stat& facts) -> char* {
            if ((cause = CheckFile(facts, detail)) != kKeyOk) return nullptr;
            block = PrivateKeyText::NewBlock(static_cast<size_t>(facts.st_size));
            if (!block) {
                cause = kKeyNoMemory;
                return nullptr;
            }
            return block->data;
        },
        plat::kSmallFileNoFollow);
    switch (read.status) {
        case plat::SmallFileStatus::kRead: break;
        case plat::SmallFileStatus::kOpenFailed:
            return read.err == ELOOP ? Refuse(kKeyIsLink) : Refuse(kKeyMissing, static_cast<uint32_t>(read.err));
        case plat::SmallFileStatus::kStatFailed: return Refuse(kKeyReadFailed, static_cast<uint32_t>(read.err));
        case plat::SmallFileStatus::kNotRegular: return Refuse(kKeyNotRegular);
        case plat::SmallFileStatus::kTooLarge: return Refuse(kKeyTooLarge);
        case plat::SmallFileStatus::kRefused: return Refuse(cause, detail);
        case plat::SmallFileStatus::kReadFailed:
        case plat::SmallFileStatus::kChanged:
            block->data[block->size] = 0;
            return Refuse(kKeyReadFailed, static_cast<uint32_t>(read.err));
    }
    st = read.facts;
    block->data[block->size] = 0;
    PrivateKeyText text(std::move(block));
    if (secure) {
        TextCache& c = Cache();
        PrivateKeyText old;
        std::lock_guard<std::mutex> guard(c.lock);
        old = c.text;
        c.text = text;
        c.path = path;
        c.facts = FileFacts::Of(st);
    }
    return text;
}

void WipeKeyText(PrivateKeyText& text) { text.Release(); }

void ReportKeyCause(KeyCause cause, uint32_t detail) {
    if (InKeySigner()) {
        NoteKeyCause(cause, detail);
        return;
    }
    const uint64_t code = (static_cast<uint64_t>(cause) << 32) | detail;
    // Most calls change nothing; they only read the shared word.
    if (g_lastCause.load(std::memory_order_relaxed) == code) return;
    const uint64_t previous = g_lastCause.exchange(code);
    if (previous == code || cause == kKeyOk) return;
    const std::string path = GetPrivateKeyPath();
    const std::string reason = ReasonText(cause, detail);
    KXLOG(KXLOGEX::LOG_LEVEL_ERROR, u"ReportKeyCause", "private key file %s: %s; reports are answered with error -1",
          path.empty() ? "(none)" : path.c_str(), reason.c_str());
    // The operator starting the host sees it too, whatever the log level.
    std::fprintf(stderr, "KXSafeCheck: private key file %s: %s; reports are answered with error -1\n",
                 path.empty() ? "(none)" : path.c_str(), reason.c_str());
}
