// A range mapped with mmap(2) with one owner: unmapped when the owner goes.
// Move-only; an empty view holds nothing. Unmapping is one munmap(2), so an
// owner may live in a child between fork and _exit.
#ifndef PLATFORM_MAPPEDVIEW_H
#define PLATFORM_MAPPEDVIEW_H

#include <sys/mman.h>
#include <sys/types.h>

#include <cstddef>

namespace plat {

class MappedView {
public:
    MappedView() noexcept = default;
    // Owns [data, data + size), which mmap returned.
    MappedView(void* data, size_t size) noexcept : m_data(data), m_size(data ? size : 0) {}
    MappedView(MappedView&& other) noexcept : m_data(other.m_data), m_size(other.m_size) {
        other.m_data = nullptr;
        other.m_size = 0;
    }
    MappedView& operator=(MappedView&& other) noexcept {
        if (this != &other) {
            reset(other.m_data, other.m_size);
            other.m_data = nullptr;
            other.m_size = 0;
        }
        return *this;
    }
    MappedView(const MappedView&) = delete;
    MappedView& operator=(const MappedView&) = delete;
    ~MappedView() { reset(); }

    // mmap(nullptr, size, prot, flags, fd, offset); an empty view when it
    // fails, with errno as mmap left it.
    static MappedView Map(size_t size, int prot, int flags, int fd, off_t offset) noexcept {
        void* p = ::mmap(nullptr, size, prot, flags, fd, offset);
        return p == MAP_FAILED ? MappedView() : MappedView(p, size);
    }

    void* data() const noexcept { return m_data; }
    size_t size() const noexcept { return m_size; }
    bool valid() const noexcept { return m_data != nullptr; }
    explicit operator bool() const noexcept { return valid(); }

    // Gives the range up without unmapping it.
    void* release() noexcept {
        void* p = m_data;
        m_data = nullptr;
        m_size = 0;
        return p;
    }

    // Unmaps the range held, if any, and owns [data, data + size) instead.
    void reset(void* data = nullptr, size_t size = 0) noexcept {
        if (m_data && m_data != data) ::munmap(m_data, m_size);
        m_data = data;
        m_size = data ? size : 0;
    }

private:
    void* m_data = nullptr;
    size_t m_size = 0;
};

}  // namespace plat

#endif
