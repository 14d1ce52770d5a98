#include "LogFile/LineCheck.h"

#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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

// The length of the run at p (at most n bytes) before its first line feed,
// zero or non-ASCII byte: every byte of the run is 0x01..0x7F and needs no
// decoding. One pass, sixteen bytes at a time where SSE2 is there (x86-64
// always has it), the rest one by one.
size_t PlainRun(const unsigned char* p, size_t n) {
    size_t i = 0;
#if defined(__SSE2__)
    const __m128i lf = _mm_set1_epi8('\n');
    const __m128i zero = _mm_setzero_si128();
    for (; i + 16 <= n; i += 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
        // movemask of v itself gives the bytes at or above 0x80.
        const int stop = _mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(v, lf), _mm_cmpeq_epi8(v, zero))) |
                         _mm_movemask_epi8(v);
        if (stop != 0) return i + static_cast<size_t>(__builtin_ctz(static_cast<unsigned>(stop)));
    }
#endif
    for (; i < n; ++i)
        if (p[i] == '\n' || static_cast<unsigned char>(p[i] - 1) >= 0x7F) return i;
    return n;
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

// One call of Filter: the bytes looked at are the held ones, then the chunk
// (S(i) is byte i), and the output, which stays the chunk itself for as long
// as nothing is dropped or inserted.
class CLineCheck::Pass {
public:
    Pass(CLineCheck& check, const unsigned char* pIn, uint32_t cb, unsigned char* pOut)
        : m_c(check), m_pIn(pIn), m_cb(cb), m_pOut(pOut), m_cbH(check.m_cbHeld), m_total(check.m_cbHeld + cb) {
        if (m_cbH) std::memcpy(m_abHeld, check.m_abHeld, m_cbH);
        check.m_cbHeld = 0;
        m_bCopying = m_cbH != 0;
    }

    // Runs the states over the bytes. Each state's step says whether the
    // pass goes on; it stops at the end of the bytes, or where the rest waits
    // for the next chunk.
    void Run() {
        if (m_c.m_eState == State::kKeep) {
            m_c.m_bLineInChunk = false;  // its start is in the file already
            m_c.m_nNeed = 0;             // held bytes are a sequence start
        }
        while (m_i < m_total) {
            bool bGoesOn;
            if (m_c.m_eState == State::kLineStart)
                bGoesOn = LineStart();
            else if (m_c.m_eState == State::kDrop)
                bGoesOn = Drop();
            else
                bGoesOn = Keep();
            if (!bGoesOn) break;
        }
    }
    const unsigned char* Result(uint32_t* pcbOut, uint32_t* pcbDropped) const {
        *pcbOut = m_o;
        *pcbDropped = m_total - m_cbEmitted - m_c.m_cbHeld;
        return m_bCopying ? m_pOut : m_pIn;
    }

private:
    unsigned char S(uint32_t i) const { return i < m_cbH ? m_abHeld[i] : m_pIn[i - m_cbH]; }
    // Up to kMaxHeld bytes from i, where a header is looked for: in the chunk
    // where they lie, else copied to tmp.
    const unsigned char* Window(uint32_t i, unsigned char* tmp, uint32_t* pn) const {
        if (i >= m_cbH) {
            *pn = m_total - i < kMaxHeld ? m_total - i : kMaxHeld;
            return m_pIn + (i - m_cbH);
        }
        uint32_t n = 0;
        for (uint32_t j = i; j < m_total && n < kMaxHeld; ++j) tmp[n++] = S(j);
        *pn = n;
        return tmp;
    }
    void StartCopying() {
        if (m_bCopying) return;
        std::memcpy(m_pOut, m_pIn, m_o);  // S is the chunk here (nothing held)
        m_bCopying = true;
    }
    void Emit(uint32_t a, uint32_t b) {
        if (b <= a) return;
        m_cbEmitted += b - a;
        if (!m_bCopying && a == m_o) {
            m_o = b;
            return;
        }
        StartCopying();
        for (uint32_t i = a; i < b && i < m_cbH; ++i) m_pOut[m_o++] = m_abHeld[i];
        const uint32_t from = a > m_cbH ? a : m_cbH;
        if (b > from) {
            std::memcpy(m_pOut + m_o, m_pIn + (from - m_cbH), b - from);
            m_o += b - from;
        }
    }
    void EmitLineEnd() {
        StartCopying();
        m_pOut[m_o++] = '\r';
        m_pOut[m_o++] = '\n';
    }
    // S[a, total) waits for the next chunk.
    void Hold(uint32_t a) {
        unsigned char tmp[kMaxHeld];
        uint32_t n = 0;
        for (uint32_t i = a; i < m_total && n < kMaxHeld; ++i) tmp[n++] = S(i);
        std::memcpy(m_c.m_abHeld, tmp, n);
        m_c.m_cbHeld = n;
    }

    // A line begins: a TAB continues the line before, a header starts one,
    // anything else is dropped.
    bool LineStart() {
        m_lineStart = m_i;
        const unsigned char c = S(m_i);
        if (c == '\t') {
            // A message's own line break: part of the line before.
            m_c.m_eState = m_c.m_bPrevKept ? State::kKeep : State::kDrop;
        } else {
            unsigned char tmp[kMaxHeld];
            uint32_t n = 0;
            const unsigned char* h = Window(m_i, tmp, &n);
            const Verdict v = CheckHeader(h, n);
            if (v == Verdict::kNeedMore) {
                Hold(m_i);
                m_i = m_total;
                return false;
            }
            m_c.m_eState = v == Verdict::kYes ? State::kKeep : State::kDrop;
        }
        if (m_c.m_eState == State::kKeep) {
            m_c.m_bLineInChunk = true;
            m_c.m_nNeed = 0;
            m_segStart = m_i;
        }
        return true;
    }

    // Up to the line end; a line header inside the dropped bytes starts a
    // line (a logger's line right after bytes someone wrote without a line
    // end), except in the rest of a line after a jump.
    bool Drop() {
        uint32_t j = m_i;
        bool bHeader = false;
        bool bEnd = false;
        while (j < m_total) {
            const unsigned char c = S(j);
            if (c == '\n') {
                bEnd = true;
                break;
            }
            if (c == '[' && !m_c.m_bJumping && j != m_lineStart) {
                unsigned char tmp[kMaxHeld];
                uint32_t n = 0;
                const unsigned char* h = Window(j, tmp, &n);
                if (CheckHeader(h, n) != Verdict::kNo) {
                    bHeader = true;
                    break;
                }
            }
            if (j >= m_cbH && !m_c.m_bJumping) {
                // Fast over the chunk to the next '[' or line end.
                const unsigned char* p = m_pIn + (j - m_cbH) + 1;
                const unsigned char* e = m_pIn + m_cb;
                while (p < e && *p != '\n' && *p != '[') ++p;
                j = static_cast<uint32_t>(p - m_pIn) + m_cbH;
                continue;
            }
            ++j;
        }
        if (m_c.m_bJumping) m_c.m_cbJumped += (bEnd ? j + 1 : j) - m_i;
        if (bHeader) {
            m_i = j;
            m_c.m_eState = State::kLineStart;
            m_c.m_bPrevKept = false;
            return true;
        }
        if (!bEnd) {
            m_i = m_total;
            return false;
        }
        m_i = j + 1;
        m_c.m_bJumping = false;
        m_c.m_eState = State::kLineStart;
        m_c.m_bPrevKept = false;
        return true;
    }

    // Keeping a line: valid UTF-8 up to its LF.
    bool Keep() {
        uint32_t seqStart = m_i;
        bool bEnded = false;
        bool bBad = false;
        if (m_i >= m_cbH && m_c.m_nNeed == 0) {
            // The ordinary line: ASCII with no zero up to its LF, found with
            // one scan of the chunk. A run that stops at any other byte needs
            // no decoding either: the byte-by-byte decoder below goes on from
            // where it stopped.
            const unsigned char* p = m_pIn + (m_i - m_cbH);
            const size_t cbRun = PlainRun(p, m_total - m_i);
            m_i += static_cast<uint32_t>(cbRun);
            seqStart = m_i;
            if (m_i < m_total && p[cbRun] == '\n') {
                ++m_i;
                bEnded = true;
            }
        }
        while (!bEnded && m_i < m_total) {
            const unsigned char c = S(m_i);
            if (m_c.m_nNeed == 0) seqStart = m_i;
            if (c >= 0x20 && c < 0x80 && m_c.m_nNeed == 0) {
                ++m_i;
                continue;
            }
            if (c == '\n' && m_c.m_nNeed == 0) {
                ++m_i;
                bEnded = true;
                break;
            }
            if (!m_c.Utf8Step(c)) {
                bBad = true;
                break;
            }
            ++m_i;
        }
        if (bEnded) {
            Emit(m_segStart, m_i);
            m_c.m_eState = State::kLineStart;
            m_c.m_bPrevKept = true;
            return true;
        }
        if (bBad) {
            m_c.m_nNeed = 0;
            if (!m_c.m_bLineInChunk) {
                // Its start is in the file: it ends where the valid text ends.
                // (Nothing of a line that began in this chunk was handed out
                // yet: the whole line goes.)
                Emit(m_segStart, seqStart);
                EmitLineEnd();
            }
            m_c.m_eState = State::kDrop;
            m_c.m_bPrevKept = false;
            m_i = seqStart;
            return true;
        }
        // The chunk ended inside the line: hand out what is whole, hold an
        // unfinished character.
        if (m_c.m_nNeed != 0) {
            Emit(m_segStart, seqStart);
            Hold(seqStart);
        } else {
            Emit(m_segStart, m_total);
        }
        m_c.m_bLineInChunk = false;
        return false;
    }

    CLineCheck& m_c;
    const unsigned char* const m_pIn;
    const uint32_t m_cb;
    unsigned char* const m_pOut;
    const uint32_t m_cbH;
    const uint32_t m_total;
    unsigned char m_abHeld[kMaxHeld];
    bool m_bCopying = false;
    uint32_t m_o = 0;          // bytes of output
    uint32_t m_cbEmitted = 0;  // bytes of S handed out
    uint32_t m_i = 0;
    uint32_t m_lineStart = 0;  // where the line being looked at begins (in S)
    uint32_t m_segStart = 0;   // first byte of the kept line not handed out yet
};

const unsigned char* CLineCheck::Filter(const unsigned char* pIn, uint32_t cb, unsigned char* pOut, uint32_t* pcbOut,
                                        uint32_t* pcbDropped) {
    Pass pass(*this, pIn, cb, pOut);
    pass.Run();
    return pass.Result(pcbOut, pcbDropped);
}

}  // namespace KXLOGEX
