// The signing key lives in a signer process of the plug-in's own
// ("kxsafecheck-signer" beside the plug-in library), never in the host: the
// signer opens the key file, keeps the key and answers fixed-size requests
// over a socketpair, as ssh-agent does for its clients. It is not dumpable,
// holds nothing but the key, and ends with the host (parent-death signal and
// end of file on its socket). A host sees nothing of the key but the public
// modulus, so no core or dump of the host can give the key away.
//
// Each host thread has a signer of its own while there are no more threads
// than kMaxSigners; a request waits for at most one signer. A signer that
// dies (or does not answer within 10 s) is started again and the request
// sent again, for up to 5 s of retries. Where no signer can be
// started (no program beside the plug-in, KXSAFECHECK_SIGNER=0, or the
// system refuses a process), the report is signed in this process with the
// key in the secure heap (KeyMemory.h), as said once at WARN.
#ifndef KXSAFECHECK_KEYSIGNER_H
#define KXSAFECHECK_KEYSIGNER_H

#include <cstddef>
#include <cstdint>
#include <string>

#include "KXSafeCheck/PrivateKeySetting.h"

inline constexpr uint32_t kSignRequestMagic = 0x4B585351;  // "KXSQ"
inline constexpr uint32_t kSignAnswerMagic = 0x4B585341;   // "KXSA"
inline constexpr size_t kSignMaxPath = 4096;
inline constexpr size_t kSignMaxText = 4096;
inline constexpr size_t kSignMaxCipher = 8192;
inline constexpr size_t kSignMaxModulus = 1024;  // an 8192-bit key
inline constexpr unsigned kMaxSigners = 16;

// Both sizes are fixed: each message is one SOCK_SEQPACKET record, read
// whole or refused.
struct SignRequest {
    uint32_t magic;
    uint32_t pathLen;
    uint32_t textLen;
    uint32_t reserved;
    char path[kSignMaxPath];
    char text[kSignMaxText];
};

struct SignAnswer {
    uint32_t magic;
    uint32_t signedOk;   // 1: cipher holds the blocks
    uint32_t causeSet;   // 1: the key step's outcome below is to be reported
    uint32_t cause;      // KeyCause
    uint32_t detail;
    uint32_t logLine;    // non-zero: the RSA statement of that line is to be made
    uint32_t cipherLen;
    uint32_t modulusLen;
    unsigned char modulus[kSignMaxModulus];  // big-endian, of the key that signed
    unsigned char cipher[kSignMaxCipher];
};

// Starts the first signer (at Initialize); each call is matched by one
// StopKeySigners (at Uninitialize), the last of which ends every signer.
void StartKeySigners();
void StopKeySigners();

// Signs the styled report text with the key file's key: in a signer, or in
// this process where none can be had. False leaves the error object.
bool SignReport(const std::string& plainText, std::string& cipherText);

// Signs in this process with the key of the file at path (what a signer
// does for each request, and the fallback).
bool SignReportHere(const std::string& keyPath, const std::string& plainText, std::string& cipherText);

// The signer's side: answers requests on fd until its peer goes. 0 at end.
int RunKeySigner(int fd);

// True inside the signer process: the key outcomes go back with the answer
// instead of being logged, and key material may be kept between requests.
bool InKeySigner();
// Notes a key outcome or an RSA statement's line for the answer (signer only).
void NoteKeyCause(KeyCause cause, uint32_t detail);
void NoteKeyLogLine(uint32_t line);

// Where the host looks for the signer program; empty when turned off.
std::string KeySignerProgram();

#endif
