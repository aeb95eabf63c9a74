#include "tallyhawk/utils/memory_pages.h"

#include <gtest/gtest.h>

#include <string>

#include "support/temp_home.h"

#if !defined(_WIN32)
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>
#endif

namespace tallyhawk::utils {
namespace {

#if !defined(_WIN32)
TEST(ReleaseFilePages, MappedBytesReadTheSameAfterTheirPagesWereGivenBack) {
    const long page = ::sysconf(_SC_PAGESIZE);
    std::string text;
    for (long i = 0; text.size() < static_cast<std::size_t>(5 * page); ++i) {
        text += std::to_string(i) + ',';
    }
    const testing::TempDir dir;
    const auto path = dir.write("records", text);
    const int fd = ::open(path.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    void* address = ::mmap(nullptr, text.size(), PROT_READ, MAP_PRIVATE, fd, 0);
    ::close(fd);
    ASSERT_NE(address, MAP_FAILED);
    const char* bytes = static_cast<const char*>(address);
    ASSERT_EQ(std::string(bytes, text.size()), text);
    // Parts that start and end inside pages, so whole pages beyond them go too.
    const struct {
        std::size_t begin;
        std::size_t size;
    } parts[] = {{1, 10},
                 {static_cast<std::size_t>(page) - 3, 7},
                 {static_cast<std::size_t>(2 * page) + 5, static_cast<std::size_t>(2 * page)},
                 {text.size() - 1, 1},
                 {0, text.size()}};
    for (const auto& part : parts) {
        EXPECT_TRUE(release_file_pages(bytes + part.begin, part.size));
        EXPECT_EQ(std::string(bytes, text.size()), text) << part.begin << " +" << part.size;
    }
    ::munmap(address, text.size());
}
#endif

}  // namespace
}  // namespace tallyhawk::utils
