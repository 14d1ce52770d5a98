/*
 * Decides whether a script-call answer carries a report signed by the owner of an RSA public key.
 * Check drives the steps in order: load the key, UnwrapCall, parse the outer object, Base64Decode
 * its data, recover and join the RSA blocks, then parse the report and test its shape. The first
 * step that fails ends the check with an Outcome whose code says what kind of failure it was. The
 * rand is compared last, so a mismatch is reported just for a report that passed the other checks.
 */
#include "Verify.h"

#include <json/reader.h>
#include <json/value.h>
#include <openssl/decoder.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <memory>
#include <sstream>
#include <vector>

namespace kxverify {
namespace {

// Deleters for unique_ptr, so that the early returns in LoadPublicKey and Check release the
// OpenSSL objects.
struct PkeyFree {
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct PkeyCtxFree {
    void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};
struct DecoderCtxFree {
    void operator()(OSSL_DECODER_CTX* p) const { OSSL_DECODER_CTX_free(p); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;

// Maps a character to its 6-bit value: 'a' gives 26 and '9' gives 61. The padding sign gives -1 as
// well, so Base64Decode must handle it before calling this.
int Base64Index(unsigned char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

bool IsIdentifierChar(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '$' ||
           c == '.';
}

bool IsSpace(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Leaves report empty. Check fills it in afterwards for failures that happen once the text has
// been recovered.
Outcome Fail(ExitCode code, std::string message) {
    Outcome o;
    o.code = code;
    o.message = std::move(message);
    return o;
}

// JsonCpp reports syntax errors by result but throws when nesting exceeds its
// stack limit, so the throw is caught here.
bool ParseJson(const std::string& text, Json::Value& out, std::string& error) {
    Json::CharReaderBuilder builder;
    // Strict mode refuses comments, duplicate keys and text after the root value. A duplicate key
    // would otherwise leave open which of two values was meant.
    Json::CharReaderBuilder::strictMode(&builder.settings_);
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    try {
        if (reader->parse(text.data(), text.data() + text.size(), &out, &error)) return true;
    } catch (const std::exception& e) {
        error = e.what();
    }
    while (!error.empty() && IsSpace(static_cast<unsigned char>(error.back()))) error.pop_back();
    // Outcome::message must be one line, while JsonCpp's error text spans several. Trailing white
    // space is removed first, so the last line feed does not turn into a blank at the end.
    for (char& c : error) {
        if (c == '\n') c = ' ';
    }
    return false;
}

PkeyPtr LoadPublicKey(const std::string& pem) {
    EVP_PKEY* key = nullptr;
    // Accepts PEM input holding an RSA public key. The null structure argument leaves the encoding
    // open, which lets both SubjectPublicKeyInfo and PKCS#1 through. The context stores the
    // address of key and fills it during decoding, not here.
    std::unique_ptr<OSSL_DECODER_CTX, DecoderCtxFree> dctx(
        OSSL_DECODER_CTX_new_for_pkey(&key, "PEM", nullptr, "RSA", EVP_PKEY_PUBLIC_KEY, nullptr, nullptr));
    if (!dctx) return nullptr;
    const unsigned char* data = reinterpret_cast<const unsigned char*>(pem.data());
    size_t len = pem.size();
    if (!OSSL_DECODER_from_data(dctx.get(), &data, &len)) {
        // key may still be null at this point, which EVP_PKEY_free accepts.
        EVP_PKEY_free(key);
        return nullptr;
    }
    return PkeyPtr(key);
}

// Checks the shape of the recovered report; empty when it is well formed.
std::string ReportProblem(const Json::Value& report) {
    // JsonCpp lets a const value be indexed by name just when it is an object or null, so each
    // level is tested before its members are read. A missing member comes back as null and fails
    // its type test.
    if (!report.isObject()) return "the report is not a JSON object";
    const Json::Value& info = report["info"];
    if (!info.isObject()) return "the report has no \"info\" object";
    if (!info["problems"].isObject()) return "the report's \"info\" has no \"problems\" object";
    if (!info["score"].isInt()) return "the report's \"info\" has no integer \"score\"";
    // isInt also tests the range: 2147483648 would be refused here although it is a whole number.
    if (!info["timestamp"].isInt()) return "the report's \"info\" has no 32-bit \"timestamp\"";
    if (!report["mid"].isString()) return "the report has no string \"mid\"";
    if (!report["rand"].isUInt()) return "the report has no unsigned 32-bit \"rand\"";
    return std::string();
}

}  // namespace

std::optional<std::string> Base64Decode(const std::string& text) {
    // Also accepts the empty text, which decodes to no bytes; Check refuses that result itself.
    if (text.size() % 4 != 0) return std::nullopt;
    std::string out;
    out.reserve(text.size() / 4 * 3);
    for (size_t i = 0; i < text.size(); i += 4) {
        const bool last = i + 4 == text.size();
        int v[4];
        int pad = 0;
        for (int j = 0; j < 4; ++j) {
            const unsigned char c = static_cast<unsigned char>(text[i + j]);
            // Padding is allowed in the last group and there just in its third and fourth places.
            // The zero stored for it keeps the group's low bits clear.
            if (c == '=' && last && j >= 2) {
                v[j] = 0;
                ++pad;
                continue;
            }
            if (pad) return std::nullopt;  // a character after '='
            v[j] = Base64Index(c);
            if (v[j] < 0) return std::nullopt;
        }
        // Four 6-bit values make 24 bits. "TWE=" gives 19, 22, 4 and 0, which is 0x4D6100, so the
        // output is 4D 61. "TWF=" gives 0x4D6140, and its leftover 0x40 makes the test below
        // refuse it.
        const uint32_t group = (uint32_t(v[0]) << 18) | (uint32_t(v[1]) << 12) | (uint32_t(v[2]) << 6) | uint32_t(v[3]);
        // Bits below the last whole byte must be zero, or two texts would
        // decode to the same bytes and a changed character could go unseen.
        if ((pad == 1 && (group & 0xFF)) || (pad == 2 && (group & 0xFFFF))) return std::nullopt;
        out.push_back(static_cast<char>(group >> 16));
        if (pad < 2) out.push_back(static_cast<char>((group >> 8) & 0xFF));
        if (pad < 1) out.push_back(static_cast<char>(group & 0xFF));
    }
    return out;
}

// Works inwards from both ends and does not look at what lies between. For cb({"error":0}); the
// opening bracket is at 2 and end drops from 16 to 15 for the semicolon, so 11 characters from
// position 3 are returned.
std::optional<std::string> UnwrapCall(const std::string& script) {
    size_t begin = 0;
    while (begin < script.size() && IsSpace(static_cast<unsigned char>(script[begin]))) ++begin;
    size_t name = begin;
    while (name < script.size() && IsIdentifierChar(static_cast<unsigned char>(script[name]))) ++name;
    // Refuses an empty name and a name not directly followed by the bracket.
    if (name == begin || name >= script.size() || script[name] != '(') return std::nullopt;
    size_t end = script.size();
    while (end > name && IsSpace(static_cast<unsigned char>(script[end - 1]))) --end;
    if (end > name && script[end - 1] == ';') --end;
    // The first test keeps end beyond the opening bracket, so the length below cannot wrap around.
    // "f(" has name 1 and end 2 and is refused; "f()" passes with an empty inner text, which then
    // fails as JSON.
    if (end <= name + 1 || script[end - 1] != ')') return std::nullopt;
    return script.substr(name + 1, end - 1 - (name + 1));
}

Outcome Check(const std::string& answer, const std::string& publicKeyPem, std::optional<uint32_t> expectedRand) {
    // The key is tried before the answer is looked at, so an unusable key gives kUsage whatever
    // the answer holds.
    PkeyPtr key = LoadPublicKey(publicKeyPem);
    if (!key) return Fail(kUsage, "the public key is not a PEM RSA public key");
    const int blockSize = EVP_PKEY_get_size(key.get());
    // PKCS#1 v1.5 padding takes at least 11 bytes of a block. This test also catches a size of
    // zero or below, and so keeps the modulo and the chunkLimit subtraction below valid.
    if (blockSize <= RSA_PKCS1_PADDING_SIZE) return Fail(kUsage, "the public key is too small");

    std::optional<std::string> inner = UnwrapCall(answer);
    if (!inner) return Fail(kNotVerified, "malformed answer: not a script call NAME(...)");
    Json::Value response;
    std::string parseError;
    if (!ParseJson(*inner, response, parseError))
        return Fail(kNotVerified, "malformed answer: the object in the call is not JSON: " + parseError);
    if (!response.isObject()) return Fail(kNotVerified, "malformed answer: the call does not hold a JSON object");
    const Json::Value& error = response["error"];
    if (!error.isInt()) return Fail(kNotVerified, "malformed answer: no integer \"error\"");
    // An error answer ends here with its own code, and data is not examined.
    if (error.asInt() != 0) {
        return Fail(kErrorAnswer, "the answer reports error " + std::to_string(error.asInt()) +
                                      (error.asInt() == -1 ? " (no enterprise identifier, or signing failed)" : ""));
    }
    const Json::Value& data = response["data"];
    if (!data.isString()) return Fail(kNotVerified, "malformed answer: \"error\" is 0 but there is no string \"data\"");

    std::optional<std::string> cipher = Base64Decode(data.asString());
    if (!cipher) return Fail(kNotVerified, "malformed data: \"data\" is not Base64");
    // With a 2048-bit key a block has 256 bytes: 512 bytes are two blocks, while 500 leave a rest
    // of 244 and are refused.
    if (cipher->empty() || cipher->size() % static_cast<size_t>(blockSize) != 0) {
        return Fail(kNotVerified, "malformed data: " + std::to_string(cipher->size()) +
                                      " bytes are not whole RSA blocks of " + std::to_string(blockSize) + " bytes");
    }

    std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr));
    if (!ctx || EVP_PKEY_verify_recover_init(ctx.get()) <= 0 ||
        EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) <= 0) {
        return Fail(kUsage, "the public key cannot be used to recover RSA blocks");
    }
    const size_t blocks = cipher->size() / static_cast<size_t>(blockSize);
    // For 256-byte blocks this is 245, so a report of 600 bytes arrives as chunks of 245, 245 and
    // 110.
    const size_t chunkLimit = static_cast<size_t>(blockSize) - RSA_PKCS1_PADDING_SIZE;
    std::string text;
    std::vector<unsigned char> plain(static_cast<size_t>(blockSize));
    for (size_t i = 0; i < blocks; ++i) {
        // Must be set anew for each block: the call takes the buffer's capacity in it and returns
        // the recovered length through it.
        size_t plainLen = plain.size();
        const unsigned char* block = reinterpret_cast<const unsigned char*>(cipher->data()) + i * blockSize;
        if (EVP_PKEY_verify_recover(ctx.get(), plain.data(), &plainLen, block, static_cast<size_t>(blockSize)) <= 0) {
            return Fail(kNotVerified, "the data does not verify with this public key (RSA block " +
                                          std::to_string(i + 1) + " of " + std::to_string(blocks) + ")");
        }
        // The signer cuts the text into full chunks with a shorter last one;
        // anything else means blocks were dropped, repeated or reordered.
        const bool lastBlock = i + 1 == blocks;
        if (plainLen == 0 || plainLen > chunkLimit || (!lastBlock && plainLen != chunkLimit)) {
            return Fail(kNotVerified, "malformed data: RSA block " + std::to_string(i + 1) + " of " +
                                          std::to_string(blocks) + " holds " + std::to_string(plainLen) +
                                          " bytes, not a chunk of the report");
        }
        text.append(reinterpret_cast<const char*>(plain.data()), plainLen);
    }

    Json::Value report;
    if (!ParseJson(text, report, parseError)) {
        Outcome o = Fail(kNotVerified, "malformed report: the recovered text is not JSON: " + parseError);
        // The text did come out of the RSA blocks, so it is handed to the caller along with the
        // failure.
        o.report = text;
        return o;
    }
    if (std::string problem = ReportProblem(report); !problem.empty()) {
        Outcome o = Fail(kNotVerified, "malformed report: " + problem);
        o.report = text;
        return o;
    }

    Outcome o;
    o.report = text;
    // ReportProblem has established that rand is an unsigned 32-bit number, so this conversion
    // cannot throw.
    const uint32_t rand = report["rand"].asUInt();
    // Compares when a value was given, and an expected rand of 0 counts as given.
    if (expectedRand && *expectedRand != rand) {
        o.code = kRandMismatch;
        o.message = "rand mismatch: the report answers rand " + std::to_string(rand) + ", expected " +
                    std::to_string(*expectedRand);
        return o;
    }
    o.code = kValid;
    o.message = "valid: the report verifies with this public key";
    if (expectedRand) o.message += " and answers rand " + std::to_string(rand);
    return o;
}

}  // namespace kxverify
