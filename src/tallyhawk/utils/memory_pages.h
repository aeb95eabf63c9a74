#pragma once

#include <cstddef>

namespace tallyhawk::utils {

// Gives the whole pages inside [begin, begin + size) back to the system while the memory
// stays allocated: a buffer that one huge line made large stops holding memory, and its pages
// are supplied afresh when used again. What the pages held is lost. Returns false where the
// system offers no way (the memory then simply stays in use).
bool release_pages(void* begin, std::size_t size);

// The same for bytes of a read-only file mapping, every page they touch: such pages hold
// nothing of their own and are read from the file again when used, so the pages they share
// with bytes beside them may go too.
bool release_file_pages(const void* begin, std::size_t size);

// Gives the free memory of the heap back to the system (glibc; elsewhere nothing): a
// long-running process whose work frees as much as it allocates keeps only what it holds.
void release_free_heap();

}  // namespace tallyhawk::utils
