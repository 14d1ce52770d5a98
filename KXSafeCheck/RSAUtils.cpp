// The private key is an RSA object of the legacy interface: only with it can
// the plug-in say where the key's private values live (the DER reader puts
// them in secure BIGNUMs) and keep OpenSSL from caching copies of the primes
// in ordinary memory (the Montgomery set-up of the private key cache).
#define OPENSSL_SUPPRESS_DEPRECATED 1

#include "KXSafeCheck/RSAUtils.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstring>
#include <string_view>
#include <vector>

#include "KXSafeCheck/KeyMemory.h"
#include "KXSafeCheck/KeySigner.h"
#include "ShareLogger/ShareLogClient.h"

namespace {

// The statements of this file keep the line numbers the product's log
// readers know them by.
constexpr int kLinePrivateBio = 41;
constexpr int kLinePrivateRsa = 49;
constexpr int kLinePublicBio = 69;
constexpr int kLinePublicRsa = 77;

// Never prompt for a password: an encrypted key simply fails to load.
int NoPassword(char*, int, int, void*) { return 0; }

// Accepts only RSA keys, as the RSA-specific readers do.
EVP_PKEY* KeepIfRsa(EVP_PKEY* key) {
    if (key && !EVP_PKEY_is_a(key, "RSA")) {
        EVP_PKEY_free(key);
        return nullptr;
    }
    return key;
}

// Bytes in key memory, wiped when freed.
class KeyBytes {
public:
    explicit KeyBytes(size_t capacity)
        : m_data(static_cast<unsigned char*>(OPENSSL_secure_zalloc(capacity ? capacity : 1))), m_capacity(capacity) {}
    ~KeyBytes() {
        if (m_data) OPENSSL_secure_clear_free(m_data, m_capacity ? m_capacity : 1);
    }
    KeyBytes(const KeyBytes&) = delete;
    KeyBytes& operator=(const KeyBytes&) = delete;

    unsigned char* data() { return m_data; }
    size_t capacity() const { return m_capacity; }
    size_t size = 0;

private:
    unsigned char* m_data;
    size_t m_capacity;
};

enum DecodeResult { kDecoded, kNoKeyMemory, kNotAKey };

// Both forms a deployed key comes in; the PEM reader's buffers would be
// ordinary heap, so the armour is taken off here, in key memory.
constexpr std::string_view kPkcs1Label = "RSA PRIVATE KEY";
constexpr std::string_view kPkcs8Label = "PRIVATE KEY";

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
bool IsBase64(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/' ||
           c == '=';
}

// The DER bytes of the first private key block of a PEM text into der
// (capacity at least the text's length). kNotAKey for anything else, an
// encrypted key (its headers) included.
DecodeResult PemToDer(std::string_view text, bool& pkcs8, KeyBytes& der) {
    size_t begin = std::string_view::npos;
    std::string_view label;
    constexpr std::string_view kBegin = "-----BEGIN ";
    constexpr std::string_view kDashes = "-----";
    for (size_t at = text.find(kBegin); at != std::string_view::npos; at = text.find(kBegin, at + 1)) {
        if (at != 0 && text[at - 1] != '\n') continue;
        const std::string_view rest = text.substr(at + kBegin.size());
        for (std::string_view l : {kPkcs1Label, kPkcs8Label}) {
            if (rest.size() >= l.size() + kDashes.size() && rest.substr(0, l.size()) == l &&
                rest.substr(l.size(), kDashes.size()) == kDashes) {
                label = l;
                begin = at + kBegin.size() + l.size() + kDashes.size();
                break;
            }
        }
        if (begin != std::string_view::npos) break;
    }
    if (begin == std::string_view::npos) return kNotAKey;
    pkcs8 = label == kPkcs8Label;
    const size_t endAt = text.find("-----END ", begin);
    if (endAt == std::string_view::npos) return kNotAKey;
    const std::string_view after = text.substr(endAt + 9);
    if (after.size() < label.size() + 5 || after.substr(0, label.size()) != label ||
        after.substr(label.size(), 5) != "-----")
        return kNotAKey;

    // The body without its line breaks, in key memory, then decoded: the
    // block decoder keeps no state (and no copy) of its own.
    const std::string_view body = text.substr(begin, endAt - begin);
    KeyBytes base64(body.size() + 1);
    if (!base64.data() || der.capacity() < body.size()) return kNoKeyMemory;
    size_t n = 0;
    for (char c : body) {
        if (IsSpace(c)) continue;
        if (!IsBase64(c)) return kNotAKey;  // a header such as Proc-Type
        base64.data()[n++] = static_cast<unsigned char>(c);
    }
    if (n == 0 || n % 4 != 0) return kNotAKey;
    const int decoded = EVP_DecodeBlock(der.data(), base64.data(), static_cast<int>(n));
    if (decoded < 0) return kNotAKey;
    size_t size = static_cast<size_t>(decoded);
    if (base64.data()[n - 1] == '=') --size;
    if (base64.data()[n - 2] == '=') --size;
    der.size = size;
    return kDecoded;
}

// The RSA private key of a DER RSAPrivateKey; its private values are read
// straight from the bytes into secure BIGNUMs.
RSA* ReadRsaPrivateKey(const unsigned char* der, long size) {
    const unsigned char* p = der;
    RSA* rsa = d2i_RSAPrivateKey(nullptr, &p, size);
    if (rsa && p != der + size) {
        RSA_free(rsa);
        return nullptr;
    }
    return rsa;
}

DecodeResult DecodePrivateKey(const PrivateKeyText& text, RSA** out) {
    *out = nullptr;
    const std::string_view pem(text.c_str(), std::strlen(text.c_str()));
    KeyBytes der(pem.size() + 1);
    if (!der.data()) return kNoKeyMemory;
    bool pkcs8 = false;
    const DecodeResult armour = PemToDer(pem, pkcs8, der);
    if (armour != kDecoded) return armour;
    RSA* rsa = nullptr;
    if (!pkcs8) {
        rsa = ReadRsaPrivateKey(der.data(), static_cast<long>(der.size));
    } else {
        // The key info's octet string is an ordinary heap copy for the
        // moment it is read; the info wipes it when freed.
        const unsigned char* p = der.data();
        PKCS8_PRIV_KEY_INFO* info = d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(der.size));
        const unsigned char* inner = nullptr;
        int innerLen = 0;
        const X509_ALGOR* alg = nullptr;
        const ASN1_OBJECT* algorithm = nullptr;
        if (info && p == der.data() + der.size && PKCS8_pkey_get0(nullptr, &inner, &innerLen, &alg, info) && alg) {
            X509_ALGOR_get0(&algorithm, nullptr, nullptr, alg);
            if (OBJ_obj2nid(algorithm) == NID_rsaEncryption) rsa = ReadRsaPrivateKey(inner, innerLen);
        }
        PKCS8_PRIV_KEY_INFO_free(info);
    }
    if (!rsa) return kNotAKey;
    // In a host, no Montgomery set-up of the primes is kept with the key: it
    // would hold copies of them in ordinary memory. Each signature sets it up
    // afresh and wipes it. A signer process cannot be dumped and holds
    // nothing else: there the set-up is kept.
    if (!InKeySigner()) RSA_clear_flags(rsa, RSA_FLAG_CACHE_PRIVATE);
    *out = rsa;
    return kDecoded;
}

// Decoding a key text costs more than a signature, so while key memory is
// secure each thread keeps the key of the last text it decoded: a text of
// the same id yields the same key. Without secure key memory nothing is kept
// and each report decodes the key again.
class ThreadKeyCache {
public:
    ThreadKeyCache() = default;
    ~ThreadKeyCache() { Forget(); }
    ThreadKeyCache(const ThreadKeyCache&) = delete;
    ThreadKeyCache& operator=(const ThreadKeyCache&) = delete;

    // A new reference to the key of text id, or null.
    RSA* Find(uint64_t id) {
        if (!m_key || id == 0 || id != m_id) return nullptr;
        return RSA_up_ref(m_key) ? m_key : nullptr;
    }
    void Keep(uint64_t id, RSA* key) {
        Forget();
        if (id != 0 && RSA_up_ref(key)) {
            m_key = key;
            m_id = id;
        }
    }
    void Forget() {
        RSA_free(m_key);
        m_key = nullptr;
        m_id = 0;
    }

private:
    RSA* m_key = nullptr;
    uint64_t m_id = 0;
};

ThreadKeyCache& ThreadCache() {
    thread_local ThreadKeyCache cache;
    return cache;
}

}  // namespace

RSACrypto::RSACrypto(const std::string& publicKeyText, const PrivateKeyText& privateKeyText)
    : m_publicKeyText(publicKeyText), m_privateKeyText(privateKeyText), m_publicKey(nullptr), m_privateKey(nullptr) {}

RSACrypto::~RSACrypto() {
    if (m_publicKey) EVP_PKEY_free(m_publicKey);
    if (m_privateKey) RSA_free(m_privateKey);
}

bool RSACrypto::InitPrivateRSA() {
    // A signer process cannot be dumped: it keeps its key in any case.
    const bool keep = IsKeyMemorySecure() || InKeySigner();
    if (keep) {
        m_privateKey = ThreadCache().Find(m_privateKeyText.Id());
        if (m_privateKey) return true;
    } else {
        ThreadCache().Forget();
    }
    // The reader over the key text: key memory for its decoded form here, a
    // memory BIO on Windows; its failure keeps that message.
    RSA* key = nullptr;
    const DecodeResult result = DecodePrivateKey(m_privateKeyText, &key);
    if (result == kNoKeyMemory) {
        ReportKeyCause(kKeyNoMemory);
        LogRsaKeyStatement(kLinePrivateBio);
        return false;
    }
    if (result != kDecoded) {
        ReportKeyCause(kKeyNotAKey);
        LogRsaKeyStatement(kLinePrivateRsa);
        return false;
    }
    m_privateKey = key;
    if (keep) ThreadCache().Keep(m_privateKeyText.Id(), key);
    return true;
}

bool RSACrypto::InitPublicRSA() {
    BIO* bio = BIO_new_mem_buf(m_publicKeyText.c_str(), -1);
    if (!bio) {
        KXLOG_STATEMENT(nullptr, KXLOGEX::LOG_LEVEL_TRACE, 0, kLinePublicBio, u"RSACrypto::InitPublicRSA",
                        "Failed to create public key BIO");
        return false;
    }
    m_publicKey = KeepIfRsa(PEM_read_bio_PUBKEY(bio, nullptr, NoPassword, nullptr));
    if (!m_publicKey) {
        KXLOG_STATEMENT(nullptr, KXLOGEX::LOG_LEVEL_TRACE, 0, kLinePublicRsa, u"RSACrypto::InitPublicRSA",
                        "Failed to create public RSA");
        BIO_free(bio);
        return false;
    }
    BIO_free(bio);
    return true;
}

bool RSACrypto::PrivateEncrypt(const std::string& text, std::string& output) {
    if (!m_privateKey) return false;
    const int k = RSA_size(m_privateKey);
    if (k <= RSA_PKCS1_PADDING_SIZE) return false;
    const size_t chunkLimit = static_cast<size_t>(k) - RSA_PKCS1_PADDING_SIZE;

    // PKCS#1 v1.5 type 1 padding of the raw chunk, then the private key.
    std::vector<unsigned char> buffer(static_cast<size_t>(k));
    for (size_t offset = 0; offset < text.size(); offset += chunkLimit) {
        const size_t len = std::min(chunkLimit, text.size() - offset);
        std::fill(buffer.begin(), buffer.end(), 0);
        const int n = RSA_private_encrypt(static_cast<int>(len),
                                          reinterpret_cast<const unsigned char*>(text.data()) + offset,
                                          buffer.data(), m_privateKey, RSA_PKCS1_PADDING);
        if (n == -1) {
            ReportKeyCause(kKeySignFailed);
            return false;
        }
        output.append(reinterpret_cast<const char*>(buffer.data()), static_cast<size_t>(n));
    }
    ReportKeyCause(kKeyOk);
    return true;
}

int RSACrypto::PrivateModulus(unsigned char* out, size_t capacity) const {
    if (!m_privateKey) return 0;
    const BIGNUM* n = RSA_get0_n(m_privateKey);
    if (!n || static_cast<size_t>(BN_num_bytes(n)) > capacity) return 0;
    return BN_bn2bin(n, out);
}

void LogRsaKeyStatement(uint32_t line) {
    if (InKeySigner()) {
        NoteKeyLogLine(line);  // the host makes the statement
        return;
    }
    if (line == static_cast<uint32_t>(kLinePrivateBio))
        KXLOG_STATEMENT(nullptr, KXLOGEX::LOG_LEVEL_TRACE, 0, kLinePrivateBio, u"RSACrypto::InitPrivateRSA",
                        "Failed to create private key BIO");
    else if (line == static_cast<uint32_t>(kLinePrivateRsa))
        KXLOG_STATEMENT(nullptr, KXLOGEX::LOG_LEVEL_TRACE, 0, kLinePrivateRsa, u"RSACrypto::InitPrivateRSA",
                        "Failed to create private RSA");
}

std::string Base64Encode(const unsigned char* data, uint32_t count) {
    // OpenSSL's block encoder writes exactly the standard alphabet with "="
    // padding and no line breaks.
    std::string out((static_cast<size_t>(count) + 2) / 3 * 4, '\0');
    if (count == 0) return out;
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, static_cast<int>(count));
    out.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return out;
}
