/*
 * Signs report text in separate signer processes and holds both ends of that exchange. On the
 * host's side SignReport passes path and text to the SignerPool, which locks a slot, starts a
 * process for it when it has none, sends one fixed-size request and checks the answer before
 * appending the cipher text. On the signer's side RunKeySigner answers requests through
 * SignReportHere, and findings about the key travel back through g_note. SignReport runs
 * SignReportHere in its own process only when no signer can be started. Whoever uses a slot's
 * socket, process or buffers must hold that slot's lock.
 */
#include "KXSafeCheck/KeySigner.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/time.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

#include "KXSafeCheck/DataPath.h"
#include "KXSafeCheck/RSAUtils.h"
#include "ShareLogger/ShareLogClient.h"
#include "platform/Path.h"
#include "platform/System.h"
#include "platform/UniqueFd.h"

extern char** environ;

namespace {

constexpr char kSignerName[] = "kxsafecheck-signer";
// The descriptor the signer finds its socket on.
constexpr int kSignerFd = 3;
// A signer that takes longer than this for one request is taken for hung.
constexpr int kAnswerTimeoutMs = 10000;
// Sends of one request: the first and two more to fresh signers at once,
// then more, a little apart, while the request is younger than this (signers
// killed over and over, or a system slow to start them).
constexpr int kQuickAttempts = 3;
constexpr std::chrono::milliseconds kRetryFor{5000};
constexpr std::chrono::milliseconds kRetryPause{10};

// --- the signer's side --------------------------------------------------------

bool g_inSigner = false;
SignAnswer* g_note = nullptr;  // the answer being made (the signer has one thread)

// --- the host's side ----------------------------------------------------------

enum SignOutcome { kSigned, kNotSigned, kNoSigner };

// One signer and the buffers for talking to it, guarded by lock. The buffers outlive the process,
// so a restarted signer is sent the same request.
struct SignerSlot {
    std::mutex lock;
    plat::UniqueFd fd;
    pid_t pid = -1;
    std::unique_ptr<SignRequest> request;
    std::unique_ptr<SignAnswer> answer;  // keeps the modulus of the key in use
};

// Each block of k bytes carries at most k - 11 bytes of text, as PKCS#1 v1.5 padding takes 11, and
// the division rounds up. For k = 128 a chunk is 117 bytes: 117 bytes give 233 / 117 = 1 block,
// 118 give 234 / 117 = 2, none give 0. k must be above 11.
size_t BlocksFor(size_t textLen, size_t k) { return (textLen + (k - 12)) / (k - 11); }

class SignerPool {
public:
    // hardware_concurrency may return 0 when it does not know; the clamp then gives 2. 64 cores
    // give 16, the size of m_slots.
    SignerPool() : m_count(std::clamp(std::thread::hardware_concurrency(), 2u, kMaxSigners)) {}

    // Only the first user starts a signer, in slot 0; other slots get theirs from SignIn when a
    // request lands there. A failed start is ignored here, since SignIn tries again.
    void Start() {
        if (m_users.fetch_add(1) != 0) return;
        SignerSlot& slot = m_slots[0];
        std::lock_guard<std::mutex> guard(slot.lock);
        if (!slot.fd) Spawn(slot);
    }

    // The last user ends the signers. Taking each slot's lock waits for a request under way there,
    // so its socket is not closed beneath it.
    void Stop() {
        if (m_users.fetch_sub(1) != 1) return;
        for (unsigned i = 0; i < m_count; ++i) {
            std::lock_guard<std::mutex> guard(m_slots[i].lock);
            End(m_slots[i]);
        }
    }

    SignOutcome Sign(const std::string& keyPath, const std::string& text, std::string& cipher) {
        // The path must leave room for the zero SignIn puts after it, so 4095 bytes is the
        // longest; a text may fill all 4096. Anything longer is refused outright, without the
        // fallback in this process.
        if (keyPath.size() >= kSignMaxPath || text.size() > kSignMaxText) return kNotSigned;
        // This thread's own signer when it is free; else any free one; else
        // wait for this thread's own: never for more than one.
        thread_local const unsigned mine = m_nextSlot.fetch_add(1) % m_count;
        std::unique_lock<std::mutex> guard(m_slots[mine].lock, std::try_to_lock);
        SignerSlot* slot = &m_slots[mine];
        for (unsigned i = 1; !guard.owns_lock() && i < m_count; ++i) {
            SignerSlot& other = m_slots[(mine + i) % m_count];
            guard = std::unique_lock<std::mutex>(other.lock, std::try_to_lock);
            if (guard.owns_lock()) slot = &other;
        }
        if (!guard.owns_lock()) {
            slot = &m_slots[mine];
            guard = std::unique_lock<std::mutex>(slot->lock);
        }
        return SignIn(*slot, keyPath, text, cipher);
    }

private:
    SignOutcome SignIn(SignerSlot& slot, const std::string& keyPath, const std::string& text, std::string& cipher) {
        if (!slot.request) {
            slot.request = std::make_unique<SignRequest>();
            slot.answer = std::make_unique<SignAnswer>();
        }
        SignRequest& request = *slot.request;
        std::memset(&request, 0, offsetof(SignRequest, path));
        request.magic = kSignRequestMagic;
        request.pathLen = static_cast<uint32_t>(keyPath.size());
        request.textLen = static_cast<uint32_t>(text.size());
        std::memcpy(request.path, keyPath.data(), keyPath.size());
        request.path[keyPath.size()] = 0;
        std::memcpy(request.text, text.data(), text.size());

        // The time runs from before the first send but is looked at only from the third failure
        // on. Signers that die at once are replaced twice without a pause, then about every 10 ms
        // until 5 s are over; three that hang take about 30 s, and the third failure ends the
        // request.
        const auto until = std::chrono::steady_clock::now() + kRetryFor;
        for (int attempt = 0;; ++attempt) {
            if (!slot.fd && !Spawn(slot)) return kNoSigner;
            // A sound answer that says "not signed" is final too: only a broken exchange or an
            // impossible answer is tried again.
            if (Exchange(slot) && Sound(*slot.answer, text.size())) return Take(*slot.answer, cipher);
            End(slot);  // dead, hung or talking nonsense: a fresh one gets the request
            if (attempt + 1 >= kQuickAttempts) {
                if (std::chrono::steady_clock::now() >= until) return kNotSigned;
                std::this_thread::sleep_for(kRetryPause);
            }
        }
    }

    // Sends the request and waits for its answer (the socket's receive
    // time-out ends the wait for a hung signer).
    static bool Exchange(SignerSlot& slot) {
        const ssize_t sent = ::send(slot.fd.get(), slot.request.get(), sizeof(SignRequest), MSG_NOSIGNAL);
        if (sent != static_cast<ssize_t>(sizeof(SignRequest))) return false;
        ssize_t got;
        // MSG_TRUNC returns the record's real length, so one longer than SignAnswer fails the size
        // check below instead of passing for a whole one. A time-out gives -1 with EAGAIN and a
        // closed peer 0; both count as failed.
        do got = ::recv(slot.fd.get(), slot.answer.get(), sizeof(SignAnswer), MSG_TRUNC);
        while (got < 0 && errno == EINTR);
        return got == static_cast<ssize_t>(sizeof(SignAnswer)) && slot.answer->magic == kSignAnswerMagic;
    }

    // An answer that can be: its blocks fill the modulus's size, one per
    // chunk of the text, and each is below the modulus.
    static bool Sound(const SignAnswer& a, size_t textLen) {
        if (a.signedOk != 1) return a.cipherLen == 0;
        const size_t k = a.modulusLen;
        // Comes before BlocksFor, whose divisor k - 11 must not be zero. A leading zero byte would
        // mean that the modulus is shorter than k.
        if (k <= 11 || k > kSignMaxModulus || a.modulus[0] == 0) return false;
        if (a.cipherLen != k * BlocksFor(textLen, k) || a.cipherLen > kSignMaxCipher) return false;
        // Big-endian numbers of equal length compare in order with memcmp; the limit on cipherLen
        // above keeps the walk inside cipher.
        for (size_t at = 0; at < a.cipherLen; at += k)
            if (std::memcmp(a.cipher + at, a.modulus, k) >= 0) return false;
        return true;
    }

    // Reports what the signer met with the key, as signing here would have.
    static SignOutcome Take(const SignAnswer& a, std::string& cipher) {
        if (a.causeSet) ReportKeyCause(static_cast<KeyCause>(a.cause), a.detail);
        if (a.logLine) LogRsaKeyStatement(a.logLine);
        if (a.signedOk != 1) return kNotSigned;
        cipher.append(reinterpret_cast<const char*>(a.cipher), a.cipherLen);
        return kSigned;
    }

    // Starts a process for a slot that has none; the caller holds its lock. The slot changes only
    // at the end, so a failure leaves it without a signer.
    bool Spawn(SignerSlot& slot) {
        const std::string program = KeySignerProgram();
        if (program.empty() || ::access(program.c_str(), X_OK) != 0) {
            NoSigner(program.empty() ? "turned off by KXSAFECHECK_SIGNER" : "no program " + program);
            return false;
        }
        int pair[2];
        // Close-on-exec keeps both ends out of other programs the host starts; a stray copy of the
        // host's end would keep the signer from seeing end of file when the host goes.
        if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) {
            NoSigner(std::string("no socket pair: ") + std::strerror(errno));
            return false;
        }
        plat::UniqueFd mineFd(pair[0]), theirs(pair[1]);
        // Above the descriptor it is moved to, so that the move clears close-on-exec.
        plat::UniqueFd childEnd(::fcntl(theirs.get(), F_DUPFD_CLOEXEC, kSignerFd + 1));
        if (!childEnd) {
            NoSigner(std::string("no descriptor: ") + std::strerror(errno));
            return false;
        }
        // The host must keep no copy of the signer's end past this function: with one open, recv
        // would wait out the time-out for a dead signer instead of seeing end of file.
        theirs.reset();
        posix_spawn_file_actions_t actions;
        posix_spawnattr_t attr;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, childEnd.get(), kSignerFd);
        // Nothing to read and nothing to say: only its standard error is the host's.
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawnattr_init(&attr);
        // Blocked and ignored signals survive exec, so the signer would otherwise inherit the
        // host's. Both sets take effect only through the flags given below.
        sigset_t none, defaults;
        sigemptyset(&none);
        sigemptyset(&defaults);
        for (int sig : {SIGPIPE, SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGCHLD}) sigaddset(&defaults, sig);
        posix_spawnattr_setsigmask(&attr, &none);
        posix_spawnattr_setsigdefault(&attr, &defaults);
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
        const std::string hostPid = std::to_string(::getpid());
        char* argv[] = {const_cast<char*>(program.c_str()), const_cast<char*>("--host"),
                        const_cast<char*>(hostPid.c_str()), nullptr};
        pid_t pid = -1;
        const int err = ::posix_spawn(&pid, program.c_str(), &actions, &attr, argv, environ);
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attr);
        if (err != 0) {
            NoSigner("cannot start " + program + ": " + std::strerror(err));
            return false;
        }
        // Whole seconds only: 10000 ms gives 10 s, but a value below 1000 would give 0, which
        // means no time-out at all.
        struct timeval limit {kAnswerTimeoutMs / 1000, 0};
        ::setsockopt(mineFd.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
        slot.fd = std::move(mineFd);
        slot.pid = pid;
        return true;
    }

    // Kills the process and reaps it, so that no zombie stays. Setting pid to -1 keeps a later
    // call from killing an unrelated process that got the same number.
    static void End(SignerSlot& slot) {
        slot.fd.reset();
        if (slot.pid <= 0) return;
        ::kill(slot.pid, SIGKILL);
        while (::waitpid(slot.pid, nullptr, 0) < 0 && errno == EINTR) {
        }
        slot.pid = -1;
    }

    void NoSigner(const std::string& why) {
        if (m_warned.exchange(true)) return;
        KXLOG(KXLOGEX::LOG_LEVEL_WARN, u"SignReport",
              "no signer process (%s); reports are signed in this process with the key in its secure heap",
              why.c_str());
    }

    const unsigned m_count;
    SignerSlot m_slots[kMaxSigners];
    std::atomic<unsigned> m_nextSlot{0};
    std::atomic<int> m_users{0};
    std::atomic<bool> m_warned{false};
};

SignerPool& Pool() {
    static SignerPool* pool = new SignerPool;  // lives as long as the process; Stop ends its signers
    return *pool;
}

}  // namespace

void StartKeySigners() { Pool().Start(); }
void StopKeySigners() { Pool().Stop(); }

// A setting other than 0 is taken as the program's path as it stands. kSignerName is joined
// without a separator, so the module folder has to end in one.
std::string KeySignerProgram() {
    if (std::optional<std::string> setting = plat::GetSetting("KXSAFECHECK_SIGNER"))
        return *setting == "0" ? std::string() : *setting;
    CDataPath* paths = GetDataPath();
    if (!paths) return std::string();
    return plat::ToSysPath(paths->GetModuleFolder()) + kSignerName;
}

bool SignReportHere(const std::string& keyPath, const std::string& plainText, std::string& cipherText) {
    const std::string publicKeyText;
    PrivateKeyText privateKeyText = LoadPrivateKeyTextAt(keyPath);
    bool ok = true;
    {
        RSACrypto crypto(publicKeyText, privateKeyText);
        // An empty key text does not end the call here: the set-up is skipped and PrivateEncrypt's
        // result decides.
        if (!privateKeyText.empty() && !crypto.InitPrivateRSA()) ok = false;
        if (ok && !publicKeyText.empty() && !crypto.InitPublicRSA()) ok = false;
        if (ok && !crypto.PrivateEncrypt(plainText, cipherText)) ok = false;
        // In a signer the modulus goes back as well, for Sound to check the blocks against; a
        // length of 0 keeps RunKeySigner from answering "signed".
        if (ok && g_note) {
            const int n = crypto.PrivateModulus(g_note->modulus, sizeof(g_note->modulus));
            g_note->modulusLen = n > 0 ? static_cast<uint32_t>(n) : 0;
        }
    }
    WipeKeyText(privateKeyText);
    return ok;
}

bool SignReport(const std::string& plainText, std::string& cipherText) {
    const std::string keyPath = GetPrivateKeyPath();
    switch (Pool().Sign(keyPath, plainText, cipherText)) {
        case kSigned: return true;
        case kNotSigned: return false;
        case kNoSigner: break;
    }
    return SignReportHere(keyPath, plainText, cipherText);
}

bool InKeySigner() { return g_inSigner; }

void NoteKeyCause(KeyCause cause, uint32_t detail) {
    if (!g_note) return;
    g_note->causeSet = 1;
    g_note->cause = cause;
    g_note->detail = detail;
}

void NoteKeyLogLine(uint32_t line) {
    if (g_note) g_note->logLine = line;
}

// The flag must be set before the first key is loaded: LoadPrivateKeyTextAt asks it whether to use
// its cache, ReportKeyCause whether to note or to log.
int RunKeySigner(int fd) {
    g_inSigner = true;
    auto request = std::make_unique<SignRequest>();
    auto answer = std::make_unique<SignAnswer>();
    std::string cipher;
    for (;;) {
        const ssize_t got = ::recv(fd, request.get(), sizeof(SignRequest), MSG_TRUNC);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return 0;  // the host went
        // Clears the fields before modulus, so a malformed request is answered too, as not signed
        // and with cipherLen 0, which Sound demands of such an answer. The lengths mark off
        // leftovers in modulus and cipher.
        std::memset(answer.get(), 0, offsetof(SignAnswer, modulus));
        answer->magic = kSignAnswerMagic;
        if (got == static_cast<ssize_t>(sizeof(SignRequest)) && request->magic == kSignRequestMagic &&
            request->pathLen < kSignMaxPath && request->textLen <= kSignMaxText) {
            const std::string keyPath(request->path, request->pathLen);
            const std::string text(request->text, request->textLen);
            cipher.clear();
            g_note = answer.get();
            const bool ok = SignReportHere(keyPath, text, cipher);
            g_note = nullptr;
            // Success needs a cipher that fits the answer and a known modulus size; otherwise
            // signedOk stays 0.
            if (ok && cipher.size() <= kSignMaxCipher && answer->modulusLen != 0) {
                answer->signedOk = 1;
                answer->cipherLen = static_cast<uint32_t>(cipher.size());
                std::memcpy(answer->cipher, cipher.data(), cipher.size());
            } else if (ok) {
                NoteKeyCause(kKeySignFailed, 0);
            }
        }
        ssize_t sent;
        do sent = ::send(fd, answer.get(), sizeof(SignAnswer), MSG_NOSIGNAL);
        while (sent < 0 && errno == EINTR);
        if (sent != static_cast<ssize_t>(sizeof(SignAnswer))) return 0;
    }
}
