/*
 * Makes RSA keys with OpenSSL, converts and takes them apart, and undoes private-key blocks with
 * the public key. Keys pass between the functions as PEM text, so each one parses the text again.
 * Failed OpenSSL calls come back as an empty result or false. IsolateLogging takes a folder from
 * MakeTempDir, points environment variables into it and leaves it to RemoveTree at exit.
 */
#include "tests/plugin/TestCrypto.h"

#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/encoder.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/core_names.h>
#include <openssl/rsa.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <vector>

namespace testcrypto {

KeyPair MakeKeyPair(int bits) {
    KeyPair pair;
    EVP_PKEY* key = EVP_RSA_gen(static_cast<unsigned>(bits));
    if (!key) return pair;
    OSSL_ENCODER_CTX* enc =
        OSSL_ENCODER_CTX_new_for_pkey(key, OSSL_KEYMGMT_SELECT_KEYPAIR, "PEM", "type-specific", nullptr);
    unsigned char* data = nullptr;
    size_t len = 0;
    // With data null on entry the encoder allocates the buffer itself, so it must be freed here
    // after the copy.
    if (enc && OSSL_ENCODER_to_data(enc, &data, &len)) {
        pair.privatePem.assign(reinterpret_cast<char*>(data), len);
        OPENSSL_free(data);
    }
    OSSL_ENCODER_CTX_free(enc);
    BIO* bio = BIO_new(BIO_s_mem());
    if (bio && PEM_write_bio_PUBKEY(bio, key)) {
        char* p = nullptr;
        // The pointer leads into the BIO's own memory, so the text has to be copied before
        // BIO_free.
        long n = BIO_get_mem_data(bio, &p);
        pair.publicPem.assign(p, static_cast<size_t>(n));
    }
    BIO_free(bio);
    EVP_PKEY_free(key);
    return pair;
}

// Text is appended, not replaced, and blocks recovered before a failing one stay in it. An empty
// cipher gives true and adds nothing, provided the key loads.
bool RecoverBlocks(const std::string& publicPem, const std::string& cipher, std::string& text) {
    BIO* bio = BIO_new_mem_buf(publicPem.data(), static_cast<int>(publicPem.size()));
    EVP_PKEY* key = bio ? PEM_read_bio_PUBKEY(bio, nullptr, nullptr, nullptr) : nullptr;
    BIO_free(bio);
    if (!key) return false;
    const size_t k = static_cast<size_t>(EVP_PKEY_get_size(key));
    // A 1024-bit key gives k = 128: 256 bytes are two blocks, 200 are refused. Testing k first
    // keeps the remainder from dividing by zero.
    bool ok = k > 0 && cipher.size() % k == 0;
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
    ok = ok && ctx && EVP_PKEY_verify_recover_init(ctx) > 0 && EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) > 0;
    std::vector<unsigned char> out(k);
    for (size_t off = 0; ok && off < cipher.size(); off += k) {
        // outLen is the room on entry and the recovered length afterwards, so it is set again for
        // each block.
        size_t outLen = out.size();
        ok = EVP_PKEY_verify_recover(ctx, out.data(), &outLen,
                                     reinterpret_cast<const unsigned char*>(cipher.data()) + off, k) > 0;
        if (ok) text.append(reinterpret_cast<char*>(out.data()), outLen);
    }
    EVP_PKEY_CTX_free(ctx);
    EVP_PKEY_free(key);
    return ok;
}

std::string Base64Decode(const std::string& text) {
    std::string out(text.size() / 4 * 3 + 3, '\0');
    const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
    if (n < 0) return std::string();
    // EVP_DecodeBlock writes three bytes for each four characters and counts the padding as data.
    // "TQ==" gives n = 3, and its two '=' bring the length down to 1.
    size_t len = static_cast<size_t>(n);
    if (text.size() >= 1 && text[text.size() - 1] == '=') --len;
    if (text.size() >= 2 && text[text.size() - 2] == '=') --len;
    out.resize(len);
    return out;
}

namespace {

EVP_PKEY* ReadPrivate(const std::string& pem) {
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    EVP_PKEY* key = bio ? PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr) : nullptr;
    BIO_free(bio);
    return key;
}

std::string BioText(BIO* bio) {
    char* data = nullptr;
    const long n = BIO_get_mem_data(bio, &data);
    return n > 0 ? std::string(data, static_cast<size_t>(n)) : std::string();
}

std::string WritePkcs8(const std::string& privatePem, const EVP_CIPHER* cipher, const std::string& password) {
    EVP_PKEY* key = ReadPrivate(privatePem);
    BIO* bio = BIO_new(BIO_s_mem());
    std::string out;
    // A null cipher writes the key unencrypted. With a cipher the password is handed over
    // directly, so OpenSSL has no need to ask for one through a callback.
    if (key && bio &&
        PEM_write_bio_PKCS8PrivateKey(bio, key, cipher, cipher ? const_cast<char*>(password.c_str()) : nullptr,
                                      static_cast<int>(password.size()), nullptr, nullptr))
        out = BioText(bio);
    BIO_free(bio);
    EVP_PKEY_free(key);
    return out;
}

}  // namespace

std::string ToPkcs8(const std::string& privatePem) { return WritePkcs8(privatePem, nullptr, std::string()); }

std::string ToEncryptedPem(const std::string& privatePem, const std::string& password) {
    return WritePkcs8(privatePem, EVP_aes_128_cbc(), password);
}

std::vector<std::pair<std::string, std::string>> PrivateValues(const std::string& privatePem) {
    std::vector<std::pair<std::string, std::string>> values;
    EVP_PKEY* key = ReadPrivate(privatePem);
    if (!key) return values;
    const std::pair<const char*, const char*> names[] = {
        {"d", OSSL_PKEY_PARAM_RSA_D},           {"p", OSSL_PKEY_PARAM_RSA_FACTOR1},
        {"q", OSSL_PKEY_PARAM_RSA_FACTOR2},     {"dP", OSSL_PKEY_PARAM_RSA_EXPONENT1},
        {"dQ", OSSL_PKEY_PARAM_RSA_EXPONENT2}, {"qInv", OSSL_PKEY_PARAM_RSA_COEFFICIENT1},
    };
    for (const auto& [name, param] : names) {
        BIGNUM* bn = nullptr;
        if (!EVP_PKEY_get_bn_param(key, param, &bn)) {
            // All six values or none: a partial list is dropped, and break rather than return
            // still reaches the freeing of the key.
            values.clear();
            break;
        }
        std::string bytes(static_cast<size_t>(BN_num_bytes(bn)), '\0');
        BN_bn2bin(bn, reinterpret_cast<unsigned char*>(bytes.data()));
        BN_clear_free(bn);
        values.emplace_back(name, bytes);
    }
    EVP_PKEY_free(key);
    return values;
}

std::string PublicModulus(const std::string& publicPem) {
    BIO* bio = BIO_new_mem_buf(publicPem.data(), static_cast<int>(publicPem.size()));
    EVP_PKEY* key = bio ? PEM_read_bio_PUBKEY(bio, nullptr, nullptr, nullptr) : nullptr;
    BIO_free(bio);
    BIGNUM* n = nullptr;
    std::string bytes;
    if (key && EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_N, &n)) {
        bytes.assign(static_cast<size_t>(BN_num_bytes(n)), '\0');
        BN_bn2bin(n, reinterpret_cast<unsigned char*>(bytes.data()));
    }
    BN_free(n);
    EVP_PKEY_free(key);
    return bytes;
}

bool WriteFile(const std::string& path, const std::string& bytes, unsigned mode) {
    // Opened as 0600 and changed last: the umask cannot cut the requested mode, an existing file
    // gets it too, and a read-only mode does not hinder the write.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    const bool ok = ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size()) &&
                    ::fchmod(fd, static_cast<mode_t>(mode)) == 0;
    ::close(fd);
    return ok;
}

std::string MakeTempDir() {
    std::string templ = (std::filesystem::temp_directory_path() / "kxtest-XXXXXX").string();
    if (!::mkdtemp(templ.data())) return std::string();
    return templ;
}

void RemoveTree(const std::string& path) {
    std::error_code ec;
    if (!path.empty()) std::filesystem::remove_all(path, ec);
}

}  // namespace testcrypto

namespace testcrypto {

// Later calls return early once a folder exists, keeping the first one. Folders made by
// MakeTempDir afterwards lie inside it, because TMPDIR then names it.
void IsolateLogging() {
    static std::string root;
    if (!root.empty()) return;
    root = MakeTempDir();
    setenv("KXLOG_OBJECT_ROOT", (root + "/objects").c_str(), 1);
    setenv("TMPDIR", root.c_str(), 1);
    setenv("KX_REGISTRY_FILE", (root + "/registry.ini").c_str(), 1);
    // root is constructed before this handler is registered, so the handler runs before root is
    // destroyed.
    std::atexit([] { RemoveTree(root); });
}

}  // namespace testcrypto
