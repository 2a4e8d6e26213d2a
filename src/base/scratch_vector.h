// Vectors for buffers whose every element is written before it is read.
#pragma once

#include <memory>
#include <new>
#include <utility>
#include <vector>

namespace nimbrel {

// An allocator that leaves the elements a vector adds on resize
// uninitialised (default-initialised, which for numbers is no write at all)
// rather than zeroing them: resizing a buffer about to be overwritten then
// costs no pass over its memory, and the pages are first touched by
// whichever threads fill them.
template <class T>
struct NoInitAllocator : std::allocator<T> {
    template <class U>
    struct rebind {
        using other = NoInitAllocator<U>;
    };
    NoInitAllocator() = default;
    template <class U>
    NoInitAllocator(const NoInitAllocator<U>&) noexcept {}

    template <class U>
    void construct(U* p) noexcept {
        ::new (static_cast<void*>(p)) U;
    }
    template <class U, class... Args>
    void construct(U* p, Args&&... args) {
        ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
    }
};

template <class T>
using ScratchVector = std::vector<T, NoInitAllocator<T>>;

}  // namespace nimbrel
