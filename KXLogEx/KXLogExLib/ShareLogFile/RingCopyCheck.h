// The ring's bytes are copied outside any lock by design: a writer copies
// after it reserved its range, and the reader hands out only bytes before
// the first zero byte, which it then leaves alone until it clears them (see
// ShareLogReader.h). ThreadSanitizer cannot see that protocol, so the ring
// copies are hidden from it between KX_RING_COPY_BEGIN and KX_RING_COPY_END;
// everything else (the reservation, the header words, the message area)
// stays checked.
#ifndef KXLOGEX_SHARELOGFILE_RINGCOPYCHECK_H
#define KXLOGEX_SHARELOGFILE_RINGCOPYCHECK_H

#if defined(__SANITIZE_THREAD__)
#define KX_RING_UNCHECKED 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define KX_RING_UNCHECKED 1
#endif
#endif

#ifdef KX_RING_UNCHECKED
extern "C" void AnnotateIgnoreReadsBegin(const char* file, int line);
extern "C" void AnnotateIgnoreReadsEnd(const char* file, int line);
extern "C" void AnnotateIgnoreWritesBegin(const char* file, int line);
extern "C" void AnnotateIgnoreWritesEnd(const char* file, int line);
#define KX_RING_COPY_BEGIN()                       \
    AnnotateIgnoreReadsBegin(__FILE__, __LINE__);  \
    AnnotateIgnoreWritesBegin(__FILE__, __LINE__)
#define KX_RING_COPY_END()                       \
    AnnotateIgnoreWritesEnd(__FILE__, __LINE__); \
    AnnotateIgnoreReadsEnd(__FILE__, __LINE__)
#else
#define KX_RING_COPY_BEGIN() (void)0
#define KX_RING_COPY_END() (void)0
#endif

#endif
