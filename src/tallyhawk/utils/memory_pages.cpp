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

namespace {

#if !defined(_WIN32)
std::uintptr_t page_size() {
    static const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
    return page;
}

// Gives back the pages from `first` to `last` (page-aligned addresses).
bool drop_pages(std::uintptr_t first, std::uintptr_t last) {
    return last <= first ||
           ::madvise(reinterpret_cast<void*>(first), last - first, MADV_DONTNEED) == 0;
}
#endif

}  // namespace

bool release_pages(void* begin, std::size_t size) {
#if defined(_WIN32)
    (void)begin;
    (void)size;
    return false;
#else
    const std::uintptr_t page = page_size();
    const auto address = reinterpret_cast<std::uintptr_t>(begin);
    return drop_pages((address + page - 1) / page * page, (address + size) / page * page);
#endif
}

bool release_file_pages(const void* begin, std::size_t size) {
#if defined(_WIN32)
    (void)begin;
    (void)size;
    return false;
#else
    const std::uintptr_t page = page_size();
    const auto address = reinterpret_cast<std::uintptr_t>(begin);
    return size == 0 ||
           drop_pages(address / page * page, (address + size + page - 1) / page * page);
#endif
}

void release_free_heap() {
#if defined(__GLIBC__)
    ::malloc_trim(0);
#endif
}

}  // namespace tallyhawk::utils
