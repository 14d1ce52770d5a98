#include "KXSafeCheck/PrivateKeySetting.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/crypto.h>

#include "KXSafeCheck/DataPath.h"
#include "ShareLogger/ShareLogClient.h"
#include "platform/Path.h"
#include "platform/System.h"

namespace {
constexpr off_t kMaxKeyFileBytes = 64 * 1024;  // a PEM RSA key is a few KiB
}

std::string GetPrivateKeyPath() {
    if (std::optional<std::string> path = plat::GetSetting("KXSAFECHECK_PRIVATE_KEY_FILE")) return *path;
    CDataPath* paths = GetDataPath();
    if (!paths) return std::string();
    return plat::ToSysPath(paths->GetModuleFolder()) + "KXSafeCheck.pem";
}

std::string LoadPrivateKeyText() {
    const std::string path = GetPrivateKeyPath();
    if (path.empty()) return std::string();
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) return std::string();
    struct stat st {};
    std::string text;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > kMaxKeyFileBytes) {
        ::close(fd);
        return text;
    }
    // A private key that other users may read is already given away; one they
    // may write could be swapped. Refuse both, as sshd does with host keys.
    if (st.st_mode & (S_IRWXG | S_IRWXO)) {
        ::close(fd);
        KXLOG_NOKEY(KXLOGEX::LOG_LEVEL_ERROR, u"LoadPrivateKeyText",
                    "private key file %s refused: group or others may read or write it (mode %03o); chmod 600 it",
                    path.c_str(), static_cast<unsigned>(st.st_mode & 0777));
        return text;
    }
    text.resize(static_cast<size_t>(st.st_size));
    size_t got = 0;
    while (got < text.size()) {
        ssize_t n = ::read(fd, text.data() + got, text.size() - got);
        if (n <= 0) break;
        got += static_cast<size_t>(n);
    }
    ::close(fd);
    if (got != text.size()) {
        WipeKeyText(text);
        text.clear();
    }
    return text;
}

void WipeKeyText(std::string& text) {
    if (!text.empty()) OPENSSL_cleanse(text.data(), text.size());
}
