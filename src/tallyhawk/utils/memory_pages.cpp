#include "tallyhawk/utils/memory_pages.h"

#include <cstdint>

#if defined(__GLIBC__)
#include <malloc.h>
#endif
#if !defined(_WIN32)
#include <sys/mman.h>
#include <unistd.h>
#endif

namespace tallyhawk::utils {

bool release_pages(void* begin, std::size_t size) {
#if defined(_WIN32)
    (void)begin;
    (void)size;
    return false;
#else
    static const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
    const auto address = reinterpret_cast<std::uintptr_t>(begin);
    const std::uintptr_t first = (address + page - 1) / page * page;
    const std::uintptr_t last = (address + size) / page * page;
    if (last <= first) {
        return true;
    }
    return ::madvise(reinterpret_cast<void*>(first), last - first, MADV_DONTNEED) == 0;
#endif
}

bool release_file_pages(const void* begin, std::size_t size) {
#if defined(_WIN32)
    (void)begin;
    (void)size;
    return false;
#else
    static const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
    const auto address = reinterpret_cast<std::uintptr_t>(begin);
    const std::uintptr_t first = address / page * page;
    const std::uintptr_t last = (address + size + page - 1) / page * page;
    if (size == 0 || last <= first) {
        return true;
    }
    return ::madvise(reinterpret_cast<void*>(first), last - first, MADV_DONTNEED) == 0;
#endif
}

void release_free_heap() {
#if defined(__GLIBC__)
    ::malloc_trim(0);
#endif
}

}  // namespace tallyhawk::utils
