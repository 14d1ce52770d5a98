// A kernel-object handle and a view of a section, each with one owner:
// closed (unmapped) when the owner goes, so that no exit path has to do it by
// hand. Move-only; null is "nothing". Closing by an owner that goes leaves
// the last-error code and its errno as they were, so that an error a caller
// is about to read survives the cleanup of its scope; Close() and Unmap()
// report as CloseHandle and UnmapViewOfFile do.
#ifndef PLATFORM_UNIQUEHANDLE_H
#define PLATFORM_UNIQUEHANDLE_H

#include "platform/KernelObjects.h"
#include "platform/LastError.h"

namespace plat {

class UniqueHandle {
public:
    UniqueHandle() noexcept = default;
    explicit UniqueHandle(HANDLE h) noexcept : m_h(h) {}
    UniqueHandle(UniqueHandle&& other) noexcept : m_h(other.release()) {}
    UniqueHandle& operator=(UniqueHandle&& other) noexcept {
        if (this != &other) reset(other.release());
        return *this;
    }
    UniqueHandle(const UniqueHandle&) = delete;
    UniqueHandle& operator=(const UniqueHandle&) = delete;
    ~UniqueHandle() { reset(); }

    HANDLE get() const noexcept { return m_h; }
    explicit operator bool() const noexcept { return m_h != nullptr; }

    // Gives the handle up without closing it.
    HANDLE release() noexcept {
        HANDLE h = m_h;
        m_h = nullptr;
        return h;
    }

    // Closes the handle held, if any (the last-error code kept), and owns h.
    void reset(HANDLE h = nullptr) noexcept {
        if (m_h && m_h != h) {
            const LastErrorState saved = SaveLastError();
            CloseHandle(m_h);
            RestoreLastError(saved);
        }
        m_h = h;
    }

    // CloseHandle now, with its result and last-error code; closing nothing
    // succeeds.
    bool Close() noexcept {
        HANDLE h = release();
        return !h || CloseHandle(h);
    }

private:
    HANDLE m_h = nullptr;
};

// A view from MapViewOfFile.
class UniqueView {
public:
    UniqueView() noexcept = default;
    explicit UniqueView(void* view) noexcept : m_view(view) {}
    UniqueView(UniqueView&& other) noexcept : m_view(other.release()) {}
    UniqueView& operator=(UniqueView&& other) noexcept {
        if (this != &other) reset(other.release());
        return *this;
    }
    UniqueView(const UniqueView&) = delete;
    UniqueView& operator=(const UniqueView&) = delete;
    ~UniqueView() { reset(); }

    void* get() const noexcept { return m_view; }
    explicit operator bool() const noexcept { return m_view != nullptr; }

    void* release() noexcept {
        void* v = m_view;
        m_view = nullptr;
        return v;
    }

    void reset(void* view = nullptr) noexcept {
        if (m_view && m_view != view) {
            const LastErrorState saved = SaveLastError();
            UnmapViewOfFile(m_view);
            RestoreLastError(saved);
        }
        m_view = view;
    }

    bool Unmap() noexcept {
        void* v = release();
        return !v || UnmapViewOfFile(v);
    }

private:
    void* m_view = nullptr;
};

}  // namespace plat

#endif
