// Checking a /safe/check answer the way a consumer of the endpoint does:
// unwrap the script call, decode "data", recover the RSA blocks with the
// public key and read the report.
#ifndef TOOLS_KXVERIFY_VERIFY_H
#define TOOLS_KXVERIFY_VERIFY_H

#include <cstdint>
#include <optional>
#include <string>

namespace kxverify {

// Exit codes of the tool; the outcome of a check maps onto them one to one.
enum ExitCode : int {
    kValid = 0,
    kRandMismatch = 1,
    kErrorAnswer = 2,
    kNotVerified = 3,  // the data does not verify, or the answer is malformed
    kUsage = 4,        // bad arguments, or an input or key that cannot be read
};

struct Outcome {
    ExitCode code = kNotVerified;
    std::string message;  // one line saying what was found, without a line feed
    std::string report;   // the recovered report text, when it was recovered
};

// Strict RFC 4648 decoding (standard alphabet, padding required, no white
// space). Empty optional when the text is not such Base64.
std::optional<std::string> Base64Decode(const std::string& text);

// The JSON text between "NAME(" and the final ")" of a script call, where
// NAME is a script identifier path (letters, digits, '_', '$', '.').
// Trailing white space and one ';' after the call are tolerated.
std::optional<std::string> UnwrapCall(const std::string& script);

// Checks an answer against a public key (PEM: SubjectPublicKeyInfo or PKCS#1).
// publicKeyPem must already be read; an unusable key yields kUsage.
Outcome Check(const std::string& answer, const std::string& publicKeyPem, std::optional<uint32_t> expectedRand);

}  // namespace kxverify

#endif
