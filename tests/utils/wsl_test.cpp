#include "tallyhawk/utils/wsl.h"

#include <gtest/gtest.h>

namespace tallyhawk::utils {
namespace {

// Turns a char16_t literal into little-endian bytes, low byte first; u'U', which is 0x0055,
// becomes 0x55 then 0x00.
template <std::size_t N>
std::string utf16le(const char16_t (&literal)[N]) {
    // N - 1 drops only the terminator, whereas a length found by searching for NUL would cut the
    // text at the first embedded one.
    const std::u16string_view text(literal, N - 1);  // keeps embedded NULs
    std::string out;
    for (const char16_t unit : text) {
        out += static_cast<char>(unit & 0xFF);
        out += static_cast<char>(unit >> 8);
    }
    return out;
}

// The byte list is read as UTF-16 first and then as UTF-8, and blanks, surrounding spaces, CR and
// embedded NULs are removed from each name.
TEST(DecodeDistroList, ReadsUtf16ThenUtf8) {
    struct Case {
        const char* name;
        std::string raw;
        std::vector<std::string> names;
    };
    const Case cases[] = {
        {"empty", "", {}},
        {"UTF-16 with CR LF and trailing NULs",
         utf16le(u"Ubuntu\r\nDebian-12\r\n\0\0"),
         {"Ubuntu", "Debian-12"}},
        {"UTF-16 with blank lines and NULs inside",
         utf16le(u"  Ubu\0ntu \n\n\r\nArch\n"),
         {"Ubuntu", "Arch"}},
        {"odd length is UTF-8", "Ubuntu\nDebian\n\n", {"Ubuntu", "Debian"}},
        {"unpaired surrogate is not UTF-16", std::string("\x00\xD8\x78\x00", 4), {}},
        {"only blanks in both", std::string("\0\0\r\0\n\0", 6), {}},
        {"invalid in both", "\xff\xfe\xfd", {}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(decode_distro_list(c.raw), c.names) << c.name;
    }
    // Even-length UTF-8 decodes as UTF-16 and yields a name that matches no distribution.
    const auto garbled = decode_distro_list("ab\ncd\n");
    ASSERT_EQ(garbled.size(), 1u);
    EXPECT_NE(garbled.front(), "ab");
}

TEST(WslCommands, NothingRunsOutsideWindows) {
#if !defined(_WIN32)
    // Outside Windows the command must fail and leave a message in error, and the home lookup
    // returns nothing.
    std::string error;
    EXPECT_FALSE(run_wsl_list(error));
    EXPECT_FALSE(error.empty());
    EXPECT_TRUE(wsl_user_homes("Ubuntu").empty());
#endif
}

}  // namespace
}  // namespace tallyhawk::utils
