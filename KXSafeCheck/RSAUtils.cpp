#include "KXSafeCheck/RSAUtils.h"

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/decoder.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <algorithm>
#include <cstring>
#include <vector>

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

// The key text is read afresh for every report. Turning it into a key is
// costly with OpenSSL 3 (building the decoder chain, then the key's
// Montgomery and blinding set-up on its first use), so each thread keeps the
// decoder and the key of the last text it decoded: a text that is byte for
// byte the same yields the same key, and any change of the file is seen by
// the next report. No password callback is set, so an encrypted key fails
// instead of prompting.
class PrivateKeyDecoder {
public:
    PrivateKeyDecoder()
        : m_ctx(OSSL_DECODER_CTX_new_for_pkey(&m_slot, "PEM", nullptr, "RSA", OSSL_KEYMGMT_SELECT_KEYPAIR, nullptr,
                                              nullptr)) {}
    ~PrivateKeyDecoder() {
        Forget();
        OSSL_DECODER_CTX_free(m_ctx);
        EVP_PKEY_free(m_slot);
    }
    PrivateKeyDecoder(const PrivateKeyDecoder&) = delete;
    PrivateKeyDecoder& operator=(const PrivateKeyDecoder&) = delete;

    bool IsReady() const { return m_ctx != nullptr; }

    // A new reference to the key in a PEM text (length up to its NUL), or null.
    EVP_PKEY* Decode(const std::string& text) {
        const size_t length = std::strlen(text.c_str());
        if (m_key && length == m_text.size() && CRYPTO_memcmp(m_text.data(), text.data(), length) == 0)
            return EVP_PKEY_up_ref(m_key) ? m_key : nullptr;
        Forget();
        EVP_PKEY_free(m_slot);
        m_slot = nullptr;
        const unsigned char* data = reinterpret_cast<const unsigned char*>(text.c_str());
        size_t left = length;
        if (!OSSL_DECODER_from_data(m_ctx, &data, &left)) return nullptr;
        EVP_PKEY* key = KeepIfRsa(m_slot);
        m_slot = nullptr;
        if (!key) return nullptr;
        m_text.assign(text.c_str(), length);
        m_key = key;
        return EVP_PKEY_up_ref(m_key) ? m_key : nullptr;
    }

private:
    void Forget() {
        if (!m_text.empty()) OPENSSL_cleanse(m_text.data(), m_text.size());
        m_text.clear();
        EVP_PKEY_free(m_key);
        m_key = nullptr;
    }

    EVP_PKEY* m_slot = nullptr;  // where the decoder puts what it decoded
    EVP_PKEY* m_key = nullptr;   // the key of m_text
    std::string m_text;
    OSSL_DECODER_CTX* m_ctx;
};

// This thread's decoder; null when it cannot be set up.
PrivateKeyDecoder* ThreadDecoder() {
    thread_local PrivateKeyDecoder decoder;
    return decoder.IsReady() ? &decoder : nullptr;
}

}  // namespace

RSACrypto::RSACrypto(const std::string& publicKeyText, const std::string& privateKeyText)
    : m_publicKeyText(publicKeyText), m_privateKeyText(privateKeyText), m_publicKey(nullptr), m_privateKey(nullptr) {}

RSACrypto::~RSACrypto() {
    if (m_publicKey) EVP_PKEY_free(m_publicKey);
    if (m_privateKey) EVP_PKEY_free(m_privateKey);
}

bool RSACrypto::InitPrivateRSA() {
    // The reader over the key text: a decoder here, a memory BIO in the
    // original; its failure keeps the original's message.
    PrivateKeyDecoder* decoder = ThreadDecoder();
    if (!decoder) {
        KXLOG_STATEMENT(nullptr, KXLOGEX::LOG_LEVEL_TRACE, 0, kLinePrivateBio, u"RSACrypto::InitPrivateRSA",
                        "Failed to create private key BIO");
        return false;
    }
    m_privateKey = decoder->Decode(m_privateKeyText);
    if (!m_privateKey) {
        KXLOG_STATEMENT(nullptr, KXLOGEX::LOG_LEVEL_TRACE, 0, kLinePrivateRsa, u"RSACrypto::InitPrivateRSA",
                        "Failed to create private RSA");
        return false;
    }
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
    const int k = EVP_PKEY_get_size(m_privateKey);
    if (k <= 11) return false;
    const size_t chunkLimit = static_cast<size_t>(k) - 11;

    // A signature context without a digest and with PKCS#1 v1.5 padding pads
    // the raw chunk with type 1 and applies the private key: the same bytes as
    // the deprecated RSA_private_encrypt, no DigestInfo.
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(m_privateKey, nullptr);
    if (!ctx || EVP_PKEY_sign_init(ctx) <= 0 || EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) <= 0) {
        EVP_PKEY_CTX_free(ctx);
        return false;
    }
    std::vector<unsigned char> buffer(static_cast<size_t>(k));
    for (size_t offset = 0; offset < text.size(); offset += chunkLimit) {
        const size_t len = std::min(chunkLimit, text.size() - offset);
        std::fill(buffer.begin(), buffer.end(), 0);
        size_t sigLen = buffer.size();
        if (EVP_PKEY_sign(ctx, buffer.data(), &sigLen, reinterpret_cast<const unsigned char*>(text.data()) + offset,
                          len) <= 0) {
            EVP_PKEY_CTX_free(ctx);
            return false;
        }
        output.append(reinterpret_cast<const char*>(buffer.data()), sigLen);
    }
    EVP_PKEY_CTX_free(ctx);
    return true;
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
