// The writer of one log file. A new file starts with the UTF-8 byte order
// mark; after it lies a ring region of RollSize bytes that holds the log text
// exactly as the loggers put it into the shared log buffer. Writing wraps to
// just after the mark once the ring is full, and stops for good at MaxSize.
// When the writer falls far behind the shared buffer, the chunks it reads are
// parked in pooled 32 KiB buffers and written out in small steps.
//
// Only the monitor's thread uses a writer; it needs no lock. The monitor
// reads SaveSize, MaxSize, ReadStart, FileId and FilePath and sets MaxSize,
// ReadStart and FileId, through the methods below.
#ifndef KXLOGEX_KXLOGFILE_H
#define KXLOGEX_KXLOGFILE_H

#include <cstdint>
#include <vector>

#include "LogFile/LineCheck.h"
#include "LogFile/LogBufferPool.h"
#include "LogFile/LossNotes.h"
#include "platform/File.h"
#include "platform/UniqueFd.h"

namespace KXLOGEX {

class CShareLogFile;

class CKXLogFile {
public:
    static constexpr uint32_t kReadBufferSize = 32768;
    static constexpr uint32_t kMinRollSize = 0x80000;
    static constexpr uint32_t kMaxRollSize = 0xFFFF0000;
    static constexpr uint32_t kDefaultRollSize = 0x200000;
    // The cache never holds this many buffers after an append.
    static constexpr uint32_t kCacheLimit = 1024;
    static constexpr uint32_t kBomSize = 3;
    // File writes of the drain end on multiples of this (after the mark).
    static constexpr uint32_t kWriteAlign = 32768;
    // The least a read ending on a boundary may take (a line or more).
    static constexpr uint32_t kMinAlignedRead = 4096;
    // Chunks one draining pass reads at most before it lets the monitor see
    // its other events.
    static constexpr uint32_t kPassChunks = 64;

    CKXLogFile();
    // Drops the cache unwritten, then closes.
    ~CKXLogFile();
    CKXLogFile(const CKXLogFile&) = delete;
    CKXLogFile& operator=(const CKXLogFile&) = delete;

    // A new, empty file (an existing one is replaced) with the byte order
    // mark. 1 when open, 0 when a file is already open or it cannot be made.
    int CreateFile(const char16_t* pszPath);
    // An existing file, continued at its end. 1 when open, else 0.
    int Open(const char16_t* pszPath);
    // Writes within MaxSize and the ring region; returns the bytes that
    // reached the file. A write the file system refuses (a full disk, a
    // failing device) leaves the file position and SaveSize behind the last
    // byte written, so no hole is ever made; what it did not take goes to
    // the head of the cache and is written when the file takes it again.
    uint32_t WriteToFile(const void* pData, uint32_t cbSize);
    // Clamps the ring size to [0x80000, 0xFFFF0000] and re-bases SaveSize
    // (and ReadTotalSize) so writing goes on at the same place in the file.
    void SetRollSize(uint32_t cbRollSize);
    // Appends to the cache; returns the bytes taken (fewer when memory ran out).
    uint32_t WriteToBuffer(const void* pData, uint32_t cbSize);
    // Writes up to dwCount cached buffers, oldest first (0xFFFFFFFF: all);
    // returns how many were written.
    uint32_t BufferToFile(uint32_t dwCount);
    // One flush step of a draining pass: 1 when cached buffers were written.
    int FlushBuffer_Stepwise();
    // Drops every cached buffer unwritten.
    void ClearBuffer();
    // Writes the whole cache out and closes the file. The path and sizes stay.
    void Close();

    // Draining the shared log buffer (ShareLogDrain.cpp).
    // Places one chunk read from the shared buffer into the file or the cache.
    uint32_t Write(uint32_t cbLeftSize, uint32_t cbReadSize, const void* pData);
    // One draining pass. 0 when nothing is left to do now; otherwise the
    // cached buffer count, plus the bytes held back in the ring when the pass
    // stopped for them.
    uint32_t SaveShareLog_Stepwise(CShareLogFile* pShareLog);
    // Drains everything up to dwEndPos (0: the current end) into the file.
    // 1 on success, 0 when no file is open or the position lies ahead of both
    // the buffer's end and ReadStart.
    int SaveShareLog(uint32_t dwEndPos, CShareLogFile* pShareLog);

    // Continues the file a monitor left at rp (the facts it published):
    // like Open, but what lies beyond rp's SaveSize in a file that has not
    // wrapped is cut, since the ring still holds it. 1 when open, else 0.
    int Resume(const char16_t* pszPath, uint32_t dwSaveSize, uint32_t dwRollSize);
    // cb bytes of log text lost for that cause: counted, and said in a loss
    // line once the file is at a line end (at most one a second per cause).
    void NoteLoss(LossCause eCause, uint64_t cb);
    // Writes the loss lines that are due (bAll: all still unsaid) when the
    // file is at a line end (bAtLineEnd: the caller knows it is); true when
    // none is left waiting.
    bool WriteLossLines(bool bAll, bool bAtLineEnd = false);
    // Whether the next bytes the drain reads continue a line the file ends
    // in (a resumed file, the next file of a series) or start a line.
    void SetLineOpen(bool bLineOpen) { m_LineCheck.Reset(bLineOpen); }
    // What the next text lost to the writers is put down to (a file that
    // could not be made for a while: the folder's fault, not the writers').
    void SetJumpCause(LossCause eCause) { m_eJumpCause = eCause; }
    // The file ends inside a line (the size or a stop cut it there).
    bool IsLineOpen() const { return m_LineCheck.LineOpen(); }
    // The ring position up to which the text read is in the file or the
    // cache: ReadStart less the bytes of a line start held back to be checked.
    uint32_t GetReadPos() const { return m_dwReadStart - m_LineCheck.Held(); }

    // Ring position up to which the text is in the file (not the cache).
    // Before anything was written: ReadStart, where the file begins.
    uint32_t GetDiskPos() const { return m_bDiskPosKnown ? m_dwDiskPos : m_dwReadStart; }
    // Bytes read and not yet in the file.
    uint32_t GetCachedBytes() const { return m_dwCachedBytes; }
    // Running totals of this writer: ring bytes written into the file, lost
    // to lapping, given up with an unfinished write.
    // (Bytes taken back out of the file at a cut to its last line end, and
    // the loss lines and line ends the drain adds, are not ring bytes.)
    uint64_t GetBytesDrained() const {
        const uint64_t qwNet = m_qwDrained - m_qwDrainedBack;
        return qwNet - (m_qwAddedCached < qwNet ? m_qwAddedCached : qwNet);
    }
    uint64_t GetBytesSkipped() const { return m_qwSkipped; }
    uint64_t GetBytesAbandoned() const { return m_qwAbandoned; }
    uint32_t GetLastSkipBytes() const { return m_dwLastSkipBytes; }

    // Whole lines at the size cap (a file of a continuous series): the write
    // that reaches MaxSize ends the file at its last line end instead, and
    // the rest (the part of the line that did not fit, and any bytes of it
    // already in the file) is kept as the carry, which the next file of the
    // series starts with. The file is then complete (MaxSize = SaveSize).
    void SetWholeLines(bool bWholeLines) { m_bWholeLines = bWholeLines; }
    // Moves the carry out (empty when there is none).
    void TakeCarry(std::vector<unsigned char>& carry);
    // Writes text carried over from the previous file of the series at the
    // start of this one, counted as drained into this file.
    void WriteCarried(const std::vector<unsigned char>& carry);
    // Puts the carry back at the end of this file (for a file handed on
    // unfinished: the next monitor continues it from the ring position
    // behind the carry).
    void RestoreCarry();
    bool HasCarry() const { return !m_Carry.empty(); }

    // Why text was lost on the file side. Each loss is also said in a loss
    // line under the matching cause (NoteLoss).
    enum FileLossCause : uint32_t {
        kLossNone = 0,
        kLossDiskFull,     // the file system had no room (ENOSPC, EDQUOT)
        kLossWriteFailed,  // another write error
        kLossFileGone,     // the file (or its folder) was deleted or replaced
        kLossCacheFull,    // the cache was full and gave up its oldest buffer
    };
    // Text lost since the last call (cache buffers pushed out while the file
    // refused writes, a deleted file's contents); false when none. The
    // cause is that of the latest loss.
    bool TakeFileLoss(uint32_t* pdwCause, uint64_t* pqwBytes);
    // Records a loss on the file side (the monitor's, for a file that went).
    void NoteFileLoss(uint32_t dwCause, uint64_t qwBytes);
    // Totals of this writer: writes the file system refused, and text lost
    // on the file side.
    uint32_t GetWriteFailures() const { return m_dwWriteFailures; }
    uint64_t GetBytesLostToFile() const { return m_qwLostToFile; }
    // errno of the last refused write; 0 once a write succeeds again.
    int GetWriteError() const { return m_nWriteErrno; }
    // Whether the open file has been deleted or replaced: no name links to
    // it any more (st_nlink 0), or it cannot be examined (ESTALE, ENOENT),
    // or a write said so.
    bool IsFileGone();

    bool IsOpen() const { return m_hFile.valid(); }
    uint32_t GetCacheCount() const { return m_dwCacheCount; }
    uint32_t GetSaveSize() const { return m_dwSaveSize; }
    uint32_t GetReadTotalSize() const { return m_dwReadTotalSize; }
    uint32_t GetRollSize() const { return m_dwRollSize; }
    uint32_t GetCacheThreshold() const { return m_dwCacheThreshold; }
    uint32_t GetIdleFlushCount() const { return m_dwIdleFlushCount; }
    const CLogBufferPool& GetBufferPool() const { return m_BufferPool; }

private:
    bool AllocReadBuffer();
    void CachePushBack(LogBuffer* pBuffer);
    LogBuffer* CachePopFront();
    LogBuffer* CacheBack() const;
    // Bytes the next read may take: up to the next 32 KiB boundary of the
    // file (so writes stay aligned), the ring region's end and MaxSize.
    uint32_t NextReadSize() const;
    void NoteRead(const struct ShareLogReadNote& note);
    // One write at the current position; advances by what reached the file
    // and records a refusal. Returns the bytes written.
    size_t PutBytes(const unsigned char* p, size_t cb);
    void NoteWriteError(int nErrno);
    // Puts text the file refused at the head of the cache (it is the oldest).
    void CacheRefused(const unsigned char* p, uint32_t cb, uint32_t dwEndPos);
    // The cap write of a whole-lines file: writes up to the last line end
    // and keeps the rest as the carry. Returns the bytes written, or -1 when
    // the write is to go ahead as it is.
    int64_t WriteToLastLineEnd(const unsigned char* p, uint32_t cbSize, uint32_t cbOffered);
    // Keeps the open file's device and inode, to tell when its name no
    // longer leads to it.
    void RememberIdentity();
    // Places a checked chunk (the loss lines that are due after its last
    // line end).
    void PlaceChunk(uint32_t cbLeftSize, const unsigned char* pData, uint32_t cb);
    // After text lost to the writers: ends the file's open line unless the
    // next bytes (cbNext at pNext) continue it.
    void EndJumpedLine(const unsigned char* pNext, uint32_t cbNext);
    // A part line carried from the previous file that is all this file
    // holds, when the writers have already written over its rest (the next
    // read jumps): taken back out and said lost, so the file starts with a
    // whole line rather than with the part ended by the reader's CR LF.
    void TakeBackLappedCarry(CShareLogFile* pShareLog);

public:
    // What the monitor reads and sets: where reading goes on in the ring, the
    // size cap, the file's id and path.
    uint32_t GetReadStart() const { return m_dwReadStart; }
    void SetReadStart(uint32_t dwReadStart) { m_dwReadStart = dwReadStart; }
    uint32_t GetMaxSize() const { return m_dwMaxSize; }
    void SetMaxSize(uint32_t dwMaxSize) { m_dwMaxSize = dwMaxSize; }
    uint32_t GetFileId() const { return m_dwFileId; }
    void SetFileId(uint32_t dwFileId) { m_dwFileId = dwFileId; }
    const char16_t* GetFilePath() const { return m_szFilePath; }

    // The fields behind them (the drain and the tests use them as they are).
    uint32_t m_dwReadStart;     // position in the shared log buffer to read next
    uint32_t m_dwMaxSize;       // cap on SaveSize; 0xFFFFFFFF is no cap in practice
    uint32_t m_dwFileId;        // the file's id in the log directory
    char16_t m_szFilePath[260]; // path of the file last opened

private:
    CLogBufferPool m_BufferPool;
    unsigned char* m_pReadBuffer;  // kReadBufferSize bytes, allocated on first use
    uint32_t m_dwCacheThreshold;   // unread bytes above which chunks go to the cache
    // Bytes written behind the byte order mark over the file's whole life.
    uint32_t m_dwSaveSize;
    // Bytes taken from the shared buffer, whether written, cached or dropped.
    uint32_t m_dwReadTotalSize;
    uint32_t m_dwRollSize;
    uint32_t m_dwIdleFlushCount;  // flush passes in a row that found no cache
    plat::UniqueFd m_hFile;  // the open file, writer's lock held
    // Where the next write lands in the file: the end after Open, then
    // 3 + (SaveSize mod RollSize). Advances as if every write succeeded, as
    // SaveSize does.
    uint64_t m_qwWritePos;
    // CacheList: filled buffers waiting for the file, oldest first, kept in a
    // fixed ring so appending allocates nothing beyond the buffers.
    LogBuffer* m_apCache[kCacheLimit];
    uint32_t m_dwCacheHead;
    uint32_t m_dwCacheCount;
    uint32_t m_dwCachedBytes;
    // Ring position after the chunk being placed, and after the last byte in
    // the file.
    uint32_t m_dwChunkEndPos;
    uint32_t m_dwDiskPos;
    bool m_bDiskPosKnown;
    uint64_t m_qwDrained;
    uint64_t m_qwSkipped;
    uint64_t m_qwAbandoned;
    uint32_t m_dwLastSkipBytes;
    // The chunk being placed starts a 32 KiB block of the file.
    bool m_bBlockStart;
    // Refused writes and file-side losses.
    uint32_t m_dwWriteFailures;
    int m_nWriteErrno;
    bool m_bGone;
    bool m_bFromCache;  // WriteToFile is writing the cache's head buffer
    uint64_t m_qwGoneIno;  // the file's inode, to see the path name another
    uint64_t m_qwGoneDev;
    uint64_t m_qwLostToFile;
    uint64_t m_qwLossPending;
    uint32_t m_dwLossCause;
    bool m_bWholeLines;
    // File offset just behind the last line end written; 0 when unknown
    // (nothing written yet, or the ring region wrapped since).
    uint64_t m_qwLastLineEnd;
    std::vector<unsigned char> m_Carry;
    // Bytes taken back out of the file (a cut to its last line end), which
    // the callers' count of SaveSize growth cannot show.
    uint64_t m_qwDrainedBack;
    // What the drain lets into the file, the loss lines it owes, and the
    // buffer checked chunks are copied into (kReadBufferSize + kMaxHeld).
    CLineCheck m_LineCheck;
    CLossNotes m_LossNotes;
    unsigned char* m_pCheckBuffer;
    // A triggered save reads no further than this ring position.
    uint32_t m_dwStopPos;
    bool m_bStopAtPos;
    // Bytes of loss lines and line ends put into the cache, which the cache
    // counts as drained once written.
    uint64_t m_qwAddedCached;
    LossCause m_eJumpCause;
    // The carried part line's bytes while they are all the file holds (0
    // otherwise), and, once taken back, that the reader's CR LF ending it is
    // still to come (at the start of the read that jumps).
    uint32_t m_cbCarriedOnly;
    bool m_bCarryTakenBack;
};

}  // namespace KXLOGEX

#endif
