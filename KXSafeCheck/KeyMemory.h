// Memory for the signing key's material: OpenSSL's secure heap, an arena
// that is locked in memory and marked not to be dumped, so that no core file
// or swap area gets the key. The plug-in sets it up once per process unless
// the host already has; KXSAFECHECK_SECURE_HEAP gives its size in bytes (a
// power of two, 64 KiB to 64 MiB; 0 leaves it out).
#ifndef KXSAFECHECK_KEYMEMORY_H
#define KXSAFECHECK_KEYMEMORY_H

#include <cstddef>

// The arena this plug-in sets up when the setting says nothing: the key text
// (at most 64 KiB), its decoded form while it is decoded, and each thread's
// key (about 0.5 KiB for a 1024-bit key, 2 KiB for a 4096-bit one).
inline constexpr size_t kDefaultSecureHeapBytes = 256 * 1024;

// Sets the secure heap up on the first call. True when key material lives in
// it, so that it may be kept from one report to the next; false when it
// cannot be had (then the first call says why, once, at WARN) and key
// material must be kept only for the report that needs it. OPENSSL_secure_*
// allocations go to the ordinary heap then.
bool IsKeyMemorySecure();

// The size of the arena this plug-in set up; 0 when it set none up (none
// available, or the host's own is used).
size_t SecureHeapBytes();

#endif
