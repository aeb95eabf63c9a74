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

// Gives back the pages of `size` bytes from `begin`: only those wholly inside them
// (`whole_pages`), or every page they touch.
bool drop_pages(const void* begin, std::size_t size, bool whole_pages) {
    const std::uintptr_t page = page_size();
    const auto address = reinterpret_cast<std::uintptr_t>(begin);
    const std::uintptr_t first =
        whole_pages ? (address + page - 1) / page * page : address / page * page;
    const std::uintptr_t last =
        whole_pages ? (address + size) / page * page : (address + size + page - 1) / page * page;
    return last <= first ||
           ::madvise(reinterpret_cast<void*>(first), last - first, MADV_DONTNEED) == 0;
}
#else
bool drop_pages(const void* /*begin*/, std::size_t /*size*/, bool /*whole_pages*/) {
    return false;
}
#endif

}  // namespace

bool release_pages(void* begin, std::size_t size) {
    return drop_pages(begin, size, true);  // pages it shares with other memory stay
}

bool release_file_pages(const void* begin, std::size_t size) {
    return size == 0 || drop_pages(begin, size, false);
}

void release_free_heap() {
#if defined(__GLIBC__)
    ::malloc_trim(0);
#endif
}

}  // namespace tallyhawk::utils
