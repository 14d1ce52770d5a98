// RSA signing of the report text and the Base64 text placed in "data".
#ifndef KXSAFECHECK_RSAUTILS_H
#define KXSAFECHECK_RSAUTILS_H

#include <cstdint>
#include <string>

#include "KXSafeCheck/PrivateKeySetting.h"

typedef struct evp_pkey_st EVP_PKEY;
typedef struct rsa_st RSA;

class RSACrypto {
public:
    // Both texts are owned by the caller and must outlive the object. The
    // private key text lives in key memory, and so do the private values of
    // the key decoded from it.
    RSACrypto(const std::string& publicKeyText, const PrivateKeyText& privateKeyText);
    virtual ~RSACrypto();

    RSACrypto(const RSACrypto&) = delete;
    RSACrypto& operator=(const RSACrypto&) = delete;

    // Loads the PEM private key (no password). False, after a log statement, when it can't.
    bool InitPrivateRSA();
    // Loads the PEM public key (SubjectPublicKeyInfo). False, after a log statement, when it can't.
    bool InitPublicRSA();

    // Appends k * ceil(n / (k - 11)) bytes to output: each chunk of at most
    // k - 11 bytes padded with PKCS#1 v1.5 type 1 and raised to the private
    // exponent (k is the key size in bytes). False when no private key is
    // loaded (output untouched) or a block fails (earlier blocks stay).
    bool PrivateEncrypt(const std::string& text, std::string& output);

    // The loaded private key's public modulus, big-endian, into out; its
    // length, or 0 when no key is loaded or it does not fit.
    int PrivateModulus(unsigned char* out, size_t capacity) const;

private:
    const std::string& m_publicKeyText;
    const PrivateKeyText& m_privateKeyText;
    EVP_PKEY* m_publicKey;
    RSA* m_privateKey;
};

// The statement of InitPrivateRSA at that line (41 or 49), for a failure a
// signer process met on the host's behalf.
void LogRsaKeyStatement(uint32_t line);

// Standard Base64 (RFC 4648 alphabet, "=" padding, no line breaks).
std::string Base64Encode(const unsigned char* data, uint32_t count);

#endif
