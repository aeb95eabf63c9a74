/*
 * Checks the JSON writer and parser. It covers three output styles that keep key order, escaping
 * of control characters, non-ASCII text and invalid bytes, and refusal of non-finite numbers. It
 * also covers parsing written output back to the same value and a nesting depth limit on parsing.
 */
#include "tallyhawk/utils/json.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

namespace tallyhawk::utils {
namespace {

// Keys are inserted out of alphabetical order. The values cover quotes, a newline, non-ASCII
// letters, empty containers, and two floats: one printed as 1e-05 and one that keeps its ".0".
Json sample() {
    Json value = Json::object();
    value["zeta"] = 1;
    value["alpha"] = 0.5;
    value["name"] = "Zażółć \"q\"\n";
    value["empty_list"] = Json::array();
    value["empty_map"] = Json::object();
    value["list"] = Json::array({true, nullptr, 1e-05, 2.0});
    return value;
}

TEST(WriteJson, PrettyKeepsOrderAndNonAscii) {
    EXPECT_EQ(write_json(sample(), JsonStyle::pretty),
              "{\n"
              "  \"zeta\": 1,\n"
              "  \"alpha\": 0.5,\n"
              "  \"name\": \"Zażółć \\\"q\\\"\\n\",\n"
              "  \"empty_list\": [],\n"
              "  \"empty_map\": {},\n"
              "  \"list\": [\n"
              "    true,\n"
              "    null,\n"
              "    1e-05,\n"
              "    2.0\n"
              "  ]\n"
              "}");
}

TEST(WriteJson, PrettyAsciiEscapesNonAscii) {
    Json value = {{"k", "ż😀"}};
    EXPECT_EQ(write_json(value, JsonStyle::pretty_ascii),
              "{\n  \"k\": \"\\u017c\\ud83d\\ude00\"\n}");
}

TEST(WriteJson, CompactIsOneLineWithSpacedSeparators) {
    // Compact output escapes non-ASCII letters, which the pretty style keeps as they are.
    EXPECT_EQ(
        write_json(sample(), JsonStyle::compact),
        "{\"zeta\": 1, \"alpha\": 0.5, \"name\": \"Za\\u017c\\u00f3\\u0142\\u0107 \\\"q\\\"\\n\", "
        "\"empty_list\": [], \"empty_map\": {}, \"list\": [true, null, 1e-05, 2.0]}");
}

TEST(WriteJson, RefusesNonFiniteNumbers) {
    for (double bad :
         {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity()}) {
        Json value = {{"x", bad}};
        EXPECT_THROW(write_json(value), JsonWriteError);
        EXPECT_THROW(write_json(value, JsonStyle::compact), JsonWriteError);
    }
}

TEST(WriteJson, EscapesControlCharactersAndInvalidUtf8) {
    Json value = std::string("a\x01") + "\xff";
    EXPECT_EQ(write_json(value, JsonStyle::compact), "\"a\\u0001\\ufffd\"");
}

TEST(AppendJsonQuoted, EscapesWhereverTheCharacterFallsInALongText) {
    struct Case {
        std::string special;
        bool ascii_only;
        std::string written;
    };
    const Case cases[] = {
        {"\"", false, "\\\""},
        {"\\", false, "\\\\"},
        {"\n", false, "\\n"},
        {"\x1f", false, "\\u001f"},
        {std::string(1, '\0'), false, "\\u0000"},
        {"\x7f", false, "\x7f"},
        {" ", false, " "},
        {"\xc3\xa9", false, "\xc3\xa9"},
        {"\xc3\xa9", true, "\\u00e9"},
    };
    // Around the ends of the eight-byte words that texts are scanned in.
    for (const std::size_t at : {0, 1, 7, 8, 9, 15, 16, 23, 24}) {
        for (const auto& c : cases) {
            const std::string before(at, 'a');
            const std::string after(20, 'b');
            // Starting from "x" checks that the quoted text is appended after what the buffer
            // already holds.
            std::string out = "x";
            append_json_quoted(out, before + c.special + after, c.ascii_only);
            EXPECT_EQ(out, "x\"" + before + c.written + after + "\"")
                << "at " << at << ": " << c.written;
        }
    }
}

TEST(WriteJson, RoundTripsThroughTheParser) {
    const Json value = sample();
    EXPECT_EQ(parse_json(write_json(value)), value);
}

TEST(ParseJson, DepthLimitRefusesDeeperNesting) {
    struct Case {
        std::string text;
        bool accepted;
    };
    // With a limit of 3, three levels of arrays or objects pass and a fourth is refused, even when
    // it is an empty {}. 200'000 nested brackets must also be refused with JsonDepthError.
    const std::vector<Case> cases = {
        {"5", true},
        {"[[1]]", true},
        {R"({"a": [{"b": 1}]})", true},
        {"[[[1]]]", true},
        {R"({"a": {"b": {"c": 1}}})", true},
        {"[[[[1]]]]", false},
        {R"({"a": {"b": {"c": {}}}})", false},
        {std::string(200000, '[') + std::string(200000, ']'), false},
    };
    for (const auto& c : cases) {
        // Only the first 40 characters are traced, which keeps the 400'000-character case out of
        // messages.
        SCOPED_TRACE(c.text.substr(0, 40));
        if (c.accepted) {
            // For these texts, an accepted parse must equal the parse with no limit.
            EXPECT_EQ(parse_json(c.text, 3), parse_json(c.text));
        } else {
            EXPECT_THROW(parse_json(c.text, 3), JsonDepthError);
        }
    }
}

}  // namespace
}  // namespace tallyhawk::utils
