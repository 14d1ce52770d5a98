#include "LogFile/LineCheck.h"

#include <cstring>

namespace KXLOGEX {

namespace {

// The level names as the header shows them, right-aligned in 5 columns
// (longer names whole). None is a prefix of another.
constexpr char kLevelNames[][8] = {"DISABLE", "FATAL", "ERROR", " WARN", " INFO", "TRACE", "DEBUG", "Unknown"};
constexpr uint32_t kLevelCount = sizeof(kLevelNames) / sizeof(kLevelNames[0]);
constexpr uint32_t kLevelLengths[kLevelCount] = {7, 5, 5, 5, 5, 5, 5, 7};

// For each byte, the level names that begin with it (bit l: kLevelNames[l]).
struct FirstByteTable {
    uint8_t names[256];
    constexpr FirstByteTable() : names{} {
        for (uint32_t l = 0; l < kLevelCount; ++l)
            names[static_cast<unsigned char>(kLevelNames[l][0])] |= static_cast<uint8_t>(1u << l);
    }
};
constexpr FirstByteTable kFirstByte;

// "][hh:mm:ss.mmm][" whole at p.
bool IsTimeField(const unsigned char* p) {
    auto d = [&](int i) { return static_cast<unsigned char>(p[i] - '0') < 10; };
    return p[0] == ']' && p[1] == '[' && d(2) && d(3) && p[4] == ':' && d(5) && d(6) && p[7] == ':' && d(8) &&
           d(9) && p[10] == '.' && d(11) && d(12) && d(13) && p[14] == ']' && p[15] == '[';
}

// Whether any of the n bytes at p is a zero or not ASCII: eight bytes at a
// time (a byte b in 1..0x7F has b - 1 and b below 0x80; any other has one
// of them at or above), then the rest one by one.
bool HasZeroOrHigh(const unsigned char* p, size_t n) {
    constexpr uint64_t kOnes = 0x0101010101010101ull;
    constexpr uint64_t kHighs = 0x8080808080808080ull;
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        uint64_t w;
        std::memcpy(&w, p + i, 8);
        if (((w - kOnes) | w) & kHighs) return true;
    }
    for (; i < n; ++i)
        if (static_cast<unsigned char>(p[i] - 1) >= 0x7F) return true;
    return false;
}

bool IsDigit(unsigned char c) { return c >= '0' && c <= '9'; }
bool IsLowerHex(unsigned char c) { return IsDigit(c) || (c >= 'a' && c <= 'f'); }

}  // namespace

CLineCheck::Verdict CLineCheck::CheckHeader(const unsigned char* p, uint32_t n) {
    uint32_t k = 0;
    if (n == 0) return Verdict::kNeedMore;
    if (p[k++] != '[') return Verdict::kNo;
    if (n == 1) return Verdict::kNeedMore;
    if (p[1] == 'S') {
        // The command line a trigger adds after its statement's line.
        static const char kTrigger[] = "[SYSTEM_CRC]CMD: ";
        const uint32_t len = sizeof(kTrigger) - 1;
        const uint32_t m = n < len ? n : len;
        if (std::memcmp(p, kTrigger, m) == 0) return m == len ? Verdict::kYes : Verdict::kNeedMore;
    }
    // The level name.
    {
        uint32_t full = 0;
        bool partial = false;
        for (uint32_t mask = kFirstByte.names[p[k]]; mask != 0; mask &= mask - 1) {
            const uint32_t l = static_cast<uint32_t>(__builtin_ctz(mask));
            const char* name = kLevelNames[l];
            const uint32_t len = kLevelLengths[l];
            const uint32_t m = n - k < len ? n - k : len;
            uint32_t same = 1;
            while (same < m && p[k + same] == static_cast<unsigned char>(name[same])) ++same;
            if (same < m) continue;
            if (m == len)
                full = len;
            else
                partial = true;
        }
        if (full == 0) return partial ? Verdict::kNeedMore : Verdict::kNo;
        k += full;
    }
    if (k == n) return Verdict::kNeedMore;
    if (p[k] == '.') {
        // Long form: the key in 8 lower-case hex digits and the parameter.
        ++k;
        for (int i = 0; i < 8; ++i, ++k) {
            if (k == n) return Verdict::kNeedMore;
            if (!IsLowerHex(p[k])) return Verdict::kNo;
        }
        if (k == n) return Verdict::kNeedMore;
        if (p[k++] != '.') return Verdict::kNo;
        uint32_t digits = 0;
        while (k < n && IsDigit(p[k]) && digits <= 10) ++k, ++digits;
        if (k == n) return digits > 10 ? Verdict::kNo : Verdict::kNeedMore;
        if (digits == 0 || digits > 10) return Verdict::kNo;
    }
    // "][hh:mm:ss.mmm][" ('0' stands for a digit).
    static const char kRest[] = "][00:00:00.000][";
    if (n - k >= sizeof(kRest) - 1) return IsTimeField(p + k) ? Verdict::kYes : Verdict::kNo;
    for (const char* t = kRest; *t; ++t, ++k) {
        if (k == n) return Verdict::kNeedMore;
        if (*t == '0' ? !IsDigit(p[k]) : p[k] != static_cast<unsigned char>(*t)) return Verdict::kNo;
    }
    return Verdict::kYes;
}

CLineCheck::CLineCheck()
    : m_eState(State::kLineStart),
      m_bPrevKept(false),
      m_bLineInChunk(false),
      m_nNeed(0),
      m_bLo(0x80),
      m_bHi(0xBF),
      m_cbHeld(0),
      m_bJumping(false),
      m_cbJumped(0),
      m_abHeld{} {}

void CLineCheck::Reset(bool bLineOpen) {
    m_eState = bLineOpen ? State::kKeep : State::kLineStart;
    m_bPrevKept = bLineOpen;
    m_bLineInChunk = false;
    m_nNeed = 0;
    m_cbHeld = 0;
    m_bJumping = false;
}

void CLineCheck::Jumped() {
    Reset(false);
    m_eState = State::kDrop;
    m_bJumping = true;
}

uint32_t CLineCheck::DropHeld() {
    const uint32_t cb = m_cbHeld;
    m_cbHeld = 0;
    m_nNeed = 0;
    return cb;
}

uint32_t CLineCheck::TakeHeld(unsigned char* pOut) {
    const uint32_t cb = m_cbHeld;
    if (cb == 0) return 0;
    std::memcpy(pOut, m_abHeld, cb);
    m_cbHeld = 0;
    m_nNeed = 0;
    if (m_eState == State::kLineStart) {
        // Taken for a header: what follows continues it.
        m_eState = State::kKeep;
        m_bLineInChunk = false;
    }
    return cb;
}

bool CLineCheck::Utf8Step(unsigned char c) {
    if (m_nNeed == 0) {
        if (c < 0x80) return c != 0;
        if (c < 0xC2) return false;
        if (c < 0xE0) {
            m_nNeed = 1;
            m_bLo = 0x80;
            m_bHi = 0xBF;
        } else if (c < 0xF0) {
            m_nNeed = 2;
            m_bLo = c == 0xE0 ? 0xA0 : 0x80;  // no overlong forms
            m_bHi = c == 0xED ? 0x9F : 0xBF;  // no surrogates
        } else if (c < 0xF5) {
            m_nNeed = 3;
            m_bLo = c == 0xF0 ? 0x90 : 0x80;
            m_bHi = c == 0xF4 ? 0x8F : 0xBF;  // nothing above U+10FFFF
        } else {
            return false;
        }
        return true;
    }
    if (c < m_bLo || c > m_bHi) return false;
    m_bLo = 0x80;
    m_bHi = 0xBF;
    --m_nNeed;
    return true;
}

const unsigned char* CLineCheck::Filter(const unsigned char* pIn, uint32_t cb, unsigned char* pOut, uint32_t* pcbOut,
                                        uint32_t* pcbDropped) {
    // The bytes looked at: the held ones, then the chunk; S(i) is byte i.
    const uint32_t cbH = m_cbHeld;
    const uint32_t total = cbH + cb;
    unsigned char abHeld[kMaxHeld];
    if (cbH) std::memcpy(abHeld, m_abHeld, cbH);
    m_cbHeld = 0;
    auto S = [&](uint32_t i) -> unsigned char { return i < cbH ? abHeld[i] : pIn[i - cbH]; };

    // Output: while it equals the chunk so far, nothing is copied.
    bool bCopying = cbH != 0;
    uint32_t o = 0;
    uint32_t cbEmitted = 0;  // bytes of S handed out
    auto Emit = [&](uint32_t a, uint32_t b) {
        if (b <= a) return;
        cbEmitted += b - a;
        if (!bCopying && a == o) {
            o = b;
            return;
        }
        if (!bCopying) {
            std::memcpy(pOut, pIn, o);  // S is the chunk here (nothing held)
            bCopying = true;
        }
        for (uint32_t i = a; i < b && i < cbH; ++i) pOut[o++] = abHeld[i];
        const uint32_t from = a > cbH ? a : cbH;
        if (b > from) {
            std::memcpy(pOut + o, pIn + (from - cbH), b - from);
            o += b - from;
        }
    };
    auto EmitLineEnd = [&]() {
        if (!bCopying) {
            std::memcpy(pOut, pIn, o);
            bCopying = true;
        }
        pOut[o++] = '\r';
        pOut[o++] = '\n';
    };
    auto Hold = [&](uint32_t a) {
        // S[a, total) waits for the next chunk.
        unsigned char tmp[kMaxHeld];
        uint32_t n = 0;
        for (uint32_t i = a; i < total && n < kMaxHeld; ++i) tmp[n++] = S(i);
        std::memcpy(m_abHeld, tmp, n);
        m_cbHeld = n;
    };

    uint32_t i = 0;
    uint32_t lineStart = 0;  // where the line being looked at begins (in S)
    uint32_t segStart = 0;   // first byte of the kept line not handed out yet
    if (m_eState == State::kKeep) {
        m_bLineInChunk = false;  // its start is in the file already
        m_nNeed = 0;             // held bytes are a sequence start
    }
    while (i < total) {
        if (m_eState == State::kLineStart) {
            lineStart = i;
            const unsigned char c = S(i);
            if (c == '\t') {
                // A message's own line break: part of the line before.
                m_eState = m_bPrevKept ? State::kKeep : State::kDrop;
            } else {
                unsigned char tmp[kMaxHeld];
                const unsigned char* h = tmp;
                uint32_t n = 0;
                if (i >= cbH) {
                    // In the chunk: looked at where it lies.
                    h = pIn + (i - cbH);
                    n = total - i < kMaxHeld ? total - i : kMaxHeld;
                } else {
                    for (uint32_t j = i; j < total && n < kMaxHeld; ++j) tmp[n++] = S(j);
                }
                const Verdict v = CheckHeader(h, n);
                if (v == Verdict::kNeedMore) {
                    Hold(i);
                    i = total;
                    break;
                }
                m_eState = v == Verdict::kYes ? State::kKeep : State::kDrop;
            }
            if (m_eState == State::kKeep) {
                m_bLineInChunk = true;
                m_nNeed = 0;
                segStart = i;
            }
            continue;
        }
        if (m_eState == State::kDrop) {
            // Up to the line end; a line header inside the dropped bytes
            // starts a line (a logger's line right after bytes someone wrote
            // without a line end), except in the rest of a line after a jump.
            uint32_t j = i;
            bool bHeader = false;
            bool bEnd = false;
            while (j < total) {
                const unsigned char c = S(j);
                if (c == '\n') {
                    bEnd = true;
                    break;
                }
                if (c == '[' && !m_bJumping && j != lineStart) {
                    unsigned char tmp[kMaxHeld];
                    uint32_t n = 0;
                    for (uint32_t k = j; k < total && n < kMaxHeld; ++k) tmp[n++] = S(k);
                    if (CheckHeader(tmp, n) != Verdict::kNo) {
                        bHeader = true;
                        break;
                    }
                }
                if (j >= cbH && !m_bJumping) {
                    // Fast over the chunk to the next '[' or line end.
                    const unsigned char* p = pIn + (j - cbH) + 1;
                    const unsigned char* e = pIn + cb;
                    while (p < e && *p != '\n' && *p != '[') ++p;
                    j = static_cast<uint32_t>(p - pIn) + cbH;
                    continue;
                }
                ++j;
            }
            if (m_bJumping) m_cbJumped += (bEnd ? j + 1 : j) - i;
            if (bHeader) {
                i = j;
                m_eState = State::kLineStart;
                m_bPrevKept = false;
                continue;
            }
            if (!bEnd) {
                i = total;
                break;
            }
            i = j + 1;
            m_bJumping = false;
            m_eState = State::kLineStart;
            m_bPrevKept = false;
            continue;
        }
        // Keeping a line: valid UTF-8 up to its LF.
        uint32_t seqStart = i;
        bool bEnded = false;
        bool bBad = false;
        if (i >= cbH && m_nNeed == 0) {
            // The ordinary line: ASCII with no zero up to its LF, found with
            // two scans of the chunk; any other line is decoded byte by byte
            // below.
            const unsigned char* p = pIn + (i - cbH);
            const size_t cbRest = total - i;
            const void* pNl = std::memchr(p, '\n', cbRest);
            const size_t cbLine = pNl ? static_cast<size_t>(static_cast<const unsigned char*>(pNl) - p) : cbRest;
            if (!HasZeroOrHigh(p, cbLine)) {
                i += static_cast<uint32_t>(cbLine);
                seqStart = i;
                if (pNl) {
                    ++i;
                    bEnded = true;
                }
            }
        }
        while (!bEnded && i < total) {
            const unsigned char c = S(i);
            if (m_nNeed == 0) seqStart = i;
            if (c >= 0x20 && c < 0x80 && m_nNeed == 0) {
                ++i;
                continue;
            }
            if (c == '\n' && m_nNeed == 0) {
                ++i;
                bEnded = true;
                break;
            }
            if (!Utf8Step(c)) {
                bBad = true;
                break;
            }
            ++i;
        }
        if (bEnded) {
            Emit(segStart, i);
            m_eState = State::kLineStart;
            m_bPrevKept = true;
            continue;
        }
        if (bBad) {
            m_nNeed = 0;
            if (m_bLineInChunk) {
                // Nothing of it handed out yet: the whole line goes.
                (void)lineStart;
            } else {
                // Its start is in the file: it ends where the valid text ends.
                Emit(segStart, seqStart);
                EmitLineEnd();
            }
            m_eState = State::kDrop;
            m_bPrevKept = false;
            i = seqStart;
            continue;
        }
        // The chunk ended inside the line: hand out what is whole, hold an
        // unfinished character.
        if (m_nNeed != 0) {
            Emit(segStart, seqStart);
            Hold(seqStart);
        } else {
            Emit(segStart, total);
        }
        m_bLineInChunk = false;
        break;
    }
    *pcbOut = o;
    *pcbDropped = total - cbEmitted - m_cbHeld;
    return bCopying ? pOut : pIn;
}

}  // namespace KXLOGEX
