// The plug-in's signing key is a deployment setting: the PEM file that
// KXSAFECHECK_PRIVATE_KEY_FILE names, else "KXSafeCheck.pem" in the plug-in's
// own folder. Nothing of the key is ever logged, and its text is kept only
// in key memory (KeyMemory.h).
#ifndef KXSAFECHECK_PRIVATEKEYSETTING_H
#define KXSAFECHECK_PRIVATEKEYSETTING_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

// The key file's path as the setting gives it.
std::string GetPrivateKeyPath();

// A key text in key memory, shared and never changed; wiped when the last
// holder lets it go. Empty when there is none.
class PrivateKeyText {
public:
    PrivateKeyText() = default;

    // A copy of size bytes; empty when key memory for it cannot be had.
    static PrivateKeyText Copy(const char* data, size_t size);

    bool empty() const { return !m_block; }
    // NUL-terminated; "" when empty.
    const char* c_str() const;
    size_t size() const;
    // Texts with the same non-zero id are the same bytes; 0 when empty.
    uint64_t Id() const;

    void Release() { m_block.reset(); }

private:
    struct Block;
    explicit PrivateKeyText(std::shared_ptr<const Block> block) : m_block(std::move(block)) {}
    friend PrivateKeyText LoadPrivateKeyTextAt(const std::string& path);
    static std::shared_ptr<Block> NewBlock(size_t size);

    std::shared_ptr<const Block> m_block;
};

// The key text, or an empty text when the file is missing, unreadable, a
// symbolic link, not a regular file, too large, readable or writable by group
// or others, owned by a user other than this process's or root, or in a
// folder that a user other than this process's or root owns or that group or
// others may write (sticky or not). While key memory is secure (or in a
// signer process), the text is read again only when the file's identity,
// size or times changed (one lstat of the file and one stat of its folder
// per call); otherwise it is read each time. Each failure is reported with
// ReportKeyCause.
PrivateKeyText LoadPrivateKeyText();
// The same for the key file at path.
PrivateKeyText LoadPrivateKeyTextAt(const std::string& path);

// Lets go of a key text.
void WipeKeyText(PrivateKeyText& text);

// Why no report could be signed with the key; kKeyOk when the last report was.
enum KeyCause : uint32_t {
    kKeyOk = 0,
    kKeyNoPath,       // no file name: the plug-in's folder is unknown
    kKeyMissing,      // stat or open failed (detail: errno)
    kKeyNotRegular,   // not a regular file
    kKeyTooLarge,     // larger than a key file can be
    kKeyOpenToOthers, // group or others may read or write it (detail: mode)
    kKeyReadFailed,   // read failed or came up short (detail: errno)
    kKeyNoMemory,     // no key memory for its text or its decoded form
    kKeyNotAKey,      // not an unencrypted RSA private key in PEM form
    kKeySignFailed,   // the key did not sign
    kKeyIsLink,       // a symbolic link
    kKeyWrongOwner,   // owned by another user (detail: uid)
    kKeyFolderOpen,   // its folder may be written by group or others (detail: mode)
    kKeyFolderOwner,  // its folder is owned by another user (detail: uid)
};

// Notes the outcome of a key step: each change to a failure is logged once at
// ERROR with the key file's name and the reason (never any key bytes), and
// said once on stderr. In a signer process the outcome goes back to the host
// with the answer instead.
void ReportKeyCause(KeyCause cause, uint32_t detail = 0);

#endif
