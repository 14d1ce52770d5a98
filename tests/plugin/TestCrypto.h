// Key pairs made at run time and the consumer's side of the signature, for tests.
#ifndef TESTS_TESTCRYPTO_H
#define TESTS_TESTCRYPTO_H

#include <string>
#include <utility>
#include <vector>

namespace testcrypto {

struct KeyPair {
    std::string privatePem;  // PKCS#1 "RSA PRIVATE KEY" form, as deployed
    std::string publicPem;   // SubjectPublicKeyInfo form
};

// A fresh RSA key pair of the given size; empty texts on failure.
KeyPair MakeKeyPair(int bits = 1024);

// Recovers the text from concatenated private-key blocks with the public key
// (PKCS#1 v1.5 type 1). False when a block does not verify.
bool RecoverBlocks(const std::string& publicPem, const std::string& cipher, std::string& text);

std::string Base64Decode(const std::string& text);

// The same private key as PKCS#8 "PRIVATE KEY" PEM, and as encrypted PKCS#8
// PEM under a password; empty on failure.
std::string ToPkcs8(const std::string& privatePem);
std::string ToEncryptedPem(const std::string& privatePem, const std::string& password);

// The private values of a key as big-endian bytes without leading zeros:
// d, p, q, dP, dQ and qInv, by name; empty on failure.
std::vector<std::pair<std::string, std::string>> PrivateValues(const std::string& privatePem);
// The modulus of a public key, big-endian; empty on failure.
std::string PublicModulus(const std::string& publicPem);

// Writes a file with the given mode; false on failure.
bool WriteFile(const std::string& path, const std::string& bytes, unsigned mode = 0600);

// A fresh empty directory under the temp folder, removed by RemoveTree.
std::string MakeTempDir();
void RemoveTree(const std::string& path);

}  // namespace testcrypto

namespace testcrypto {

// Points the logging library's named objects, temporary folder and registry
// file at a private folder for this test process, so that statements made
// by the code under test share nothing with other tests or a running system.
// Call before anything logs; the folder is removed at exit.
void IsolateLogging();

}  // namespace testcrypto

#endif
