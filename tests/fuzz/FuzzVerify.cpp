// kxverify's reading of a /safe/check answer: the script call, the response
// JSON, Base64, the RSA blocks and the report. The first input byte chooses
// what the rest is:
//   even: a whole answer, checked with a fixed public key (the seeds hold
//         answers that key verifies);
//   odd:  a report text, signed here in 117-byte chunks with a key made at
//         start, so the report reader sees any recovered text.
#include <openssl/encoder.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "FuzzInput.h"
#include "Verify.h"

namespace {

const char kSeedPublicKey[] =
    "-----BEGIN PUBLIC KEY-----\n"
    "MIGfMA0GCSqGSIb3DQEBAQUAA4GNADCBiQKBgQC1JdLdt4TqOofVM6OkKWw5JVJ5\n"
    "a+G+cpncv+C981CjTQrKxNqAeLkwe1hOmxtEzDOSRSlUA21zd1OTzZtntt6Xnc4R\n"
    "64xFSiB3yqVQmeYkCOJ9+2WkQ2z+7HDY1HeGWlzjDT5dsuJSjVKAfnJeGnS41eIu\n"
    "zdy2oSm9/zEFhY5KPQIDAQAB\n"
    "-----END PUBLIC KEY-----\n";

EVP_PKEY* g_key = nullptr;  // the signing key of odd inputs
std::string g_publicPem;

const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

std::string Base64(const std::string& in) {
    std::string out;
    for (size_t i = 0; i < in.size(); i += 3) {
        uint32_t v = uint8_t(in[i]) << 16;
        if (i + 1 < in.size()) v |= uint8_t(in[i + 1]) << 8;
        if (i + 2 < in.size()) v |= uint8_t(in[i + 2]);
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += i + 1 < in.size() ? kAlphabet[(v >> 6) & 63] : '=';
        out += i + 2 < in.size() ? kAlphabet[v & 63] : '=';
    }
    return out;
}

// PKCS#1 v1.5 type 1 over each chunk, no digest: the blocks the plug-in makes.
bool Sign(const std::string& text, std::string& cipher) {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(g_key, nullptr);
    bool ok = ctx && EVP_PKEY_sign_init(ctx) > 0 && EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) > 0;
    for (size_t at = 0; ok && at < text.size(); at += 117) {
        const std::string chunk = text.substr(at, 117);
        unsigned char block[128];
        size_t len = sizeof block;
        ok = EVP_PKEY_sign(ctx, block, &len, reinterpret_cast<const unsigned char*>(chunk.data()), chunk.size()) > 0;
        if (ok) cipher.append(reinterpret_cast<char*>(block), len);
    }
    EVP_PKEY_CTX_free(ctx);
    return ok;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    g_key = EVP_RSA_gen(1024);
    OSSL_ENCODER_CTX* ctx =
        OSSL_ENCODER_CTX_new_for_pkey(g_key, EVP_PKEY_PUBLIC_KEY, "PEM", "SubjectPublicKeyInfo", nullptr);
    unsigned char* pem = nullptr;
    size_t len = 0;
    if (!g_key || !ctx || !OSSL_ENCODER_to_data(ctx, &pem, &len)) std::abort();
    g_publicPem.assign(reinterpret_cast<char*>(pem), len);
    OPENSSL_free(pem);
    OSSL_ENCODER_CTX_free(ctx);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const bool signHere = data[0] & 1;
    const std::string rest(reinterpret_cast<const char*>(data + 1), size - 1);
    if (!signHere) {
        const kxverify::Outcome o = kxverify::Check(rest, kSeedPublicKey, 12345u);
        kxfuzz::Expect(o.message.find('\n') == std::string::npos);  // one line, as printed
        kxverify::UnwrapCall(rest);
        kxverify::Base64Decode(rest);
        return 0;
    }
    std::string cipher;
    if (rest.empty() || !Sign(rest, cipher)) return 0;
    const std::string answer = "check({\"data\":\"" + Base64(cipher) + "\",\"error\":0}\n)";
    const kxverify::Outcome o = kxverify::Check(answer, g_publicPem, 12345u);
    // A text signed with the key comes back as it was whenever it is read.
    kxfuzz::Expect(o.report.empty() || o.report == rest);
    kxfuzz::Expect(o.message.find('\n') == std::string::npos);
    return 0;
}
