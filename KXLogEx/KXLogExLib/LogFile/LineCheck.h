// What the drain lets through into a log file: whole lines of valid UTF-8
// that start with a line header the loggers write ("[ WARN][12:00:00.000][",
// or its long form "[ WARN.0a1b2c3d.7][12:00:00.000][", and the
// "[SYSTEM_CRC]CMD: " line a trigger adds) and the lines that continue them
// (a message's own line breaks are followed by a TAB). Anything
// else in the ring (bytes another user wrote there, the rest of a line whose
// start was lost) is dropped up to its line end and counted.
//
// The check runs over the chunks as the drain reads them, so a line may be
// split across chunks: the few bytes of a header that a chunk ends in are
// held back until the next chunk decides them (at most kMaxHeld). A line
// already partly in the file that turns out not to be UTF-8 is ended there
// with CR LF and its rest dropped.
//
// Only the monitor's thread uses a check; it keeps no lock.
#ifndef KXLOGEX_LOGFILE_LINECHECK_H
#define KXLOGEX_LOGFILE_LINECHECK_H

#include <cstdint>

namespace KXLOGEX {

class CLineCheck {
public:
    // Enough for the longest header start that is checked:
    // "[DISABLE.xxxxxxxx.4294967295][hh:mm:ss.mmm][" is 44 bytes.
    static constexpr uint32_t kMaxHeld = 64;

    enum class Verdict { kYes, kNo, kNeedMore };
    // Whether the n bytes at p begin a line header (kNeedMore: all of them
    // match so far, more are needed to tell).
    static Verdict CheckHeader(const unsigned char* p, uint32_t n);

    CLineCheck();
    // bLineOpen: the file ends inside a line that the next bytes continue
    // (a file resumed or continued mid-line); else they start a line.
    void Reset(bool bLineOpen);
    // The next bytes come after a jump and may be the rest of a line: up to
    // the first line end they are dropped and counted apart (TakeJumped).
    void Jumped();
    uint32_t TakeJumped() {
        const uint32_t cb = m_cbJumped;
        m_cbJumped = 0;
        return cb;
    }

    // Filters cb bytes. The result is either pIn itself (nothing changed:
    // *pcbOut == cb) or pOut, which must hold cb + kMaxHeld bytes, with the
    // held bytes of the previous chunk in front. *pcbDropped: input bytes
    // (including held ones) dropped.
    const unsigned char* Filter(const unsigned char* pIn, uint32_t cb, unsigned char* pOut, uint32_t* pcbOut,
                                uint32_t* pcbDropped);
    // Bytes held back at the end of the last chunk (not yet handed out).
    uint32_t Held() const { return m_cbHeld; }
    const unsigned char* HeldData() const { return m_abHeld; }
    // Drops the held bytes (the file ends or the drain jumps); their count.
    uint32_t DropHeld();
    // Hands the held bytes out as they are (a file that ends with them):
    // copies them to pOut (kMaxHeld bytes), the line is then open.
    uint32_t TakeHeld(unsigned char* pOut);
    // The last byte handed out did not end a line.
    bool LineOpen() const { return m_eState == State::kKeep; }

private:
    class Pass;
    enum class State : uint8_t { kLineStart, kKeep, kDrop, kDropTail };
    // UTF-8 decoding state of the line being kept: continuation bytes still
    // wanted, and the range the next one must lie in.
    bool Utf8Step(unsigned char c);

    State m_eState;
    bool m_bPrevKept;      // the line before was kept (a TAB line continues it)
    bool m_bLineInChunk;   // the kept line began in the chunk being filtered
    uint8_t m_nNeed;
    uint8_t m_bLo;
    uint8_t m_bHi;
    uint32_t m_cbHeld;
    bool m_bJumping;      // dropping the rest of a line after a jump
    uint32_t m_cbJumped;  // of the bytes dropped, those after a jump
    unsigned char m_abHeld[kMaxHeld];
};

}  // namespace KXLOGEX

#endif
