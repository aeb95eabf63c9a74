#include "tallyhawk/utils/template_format.h"

#include <gtest/gtest.h>

namespace tallyhawk::utils {
namespace {

TEST(TemplateFormat, FormatsValuesLikeTheCommonMiniLanguage) {
    struct Case {
        TemplateValue value;
        std::optional<char> conversion;
        std::string format_spec;
        std::string expected;
    };
    using I = std::int64_t;
    const std::vector<Case> cases = {
        {12.3, {}, "", "12.3"},
        {42.0, {}, "", "42.0"},
        {1e16, {}, "", "1e+16"},
        {12.3, {}, ".0f", "12"},
        {12.5, {}, ".0f", "12"},  // exact tie to even
        {I{1200}, {}, "", "1200"},
        {I{1200}, {}, ".1f", "1200.0"},
        {I{1200}, {}, ",", "1,200"},
        {I{1200}, {}, "_x", "4b0"},
        {I{1200}, {}, "#_b", "0b100_1011_0000"},
        {I{1200}, {}, "#x", "0x4b0"},
        {I{1200}, {}, "E", "1.200000E+03"},
        {I{1200}, {}, ".0%", "120000%"},
        {I{-42}, {}, "06", "-00042"},
        {12.3, {}, "010", "00000012.3"},
        {-12.3, {}, "010", "-0000012.3"},
        {12.3, {}, "x<10", "12.3xxxxxx"},
        {12.3, {}, "=+10", "+     12.3"},
        {12.3, {}, "%", "1230.000000%"},
        {12.3, {}, ".0", "1e+01"},
        {12.0, {}, ".3", "12.0"},
        {12.3, {}, "#g", "12.3000"},
        {99.95, {}, "#.2g", "1.0e+02"},           // rounding carries into a new digit
        {I{1200}, {}, "-012,", "0,000,001,200"},  // zero padding is grouped too
        {I{1200}, {}, "#08_x", "0x0_04b0"},
        {12.3, {}, "<08", "12.30000"},  // the 0 flag fills even with an alignment
        {12.3, {}, "#.0f", "12."},
        {123456789.0, {}, "g", "1.23457e+08"},
        {1234567.891, {}, ",.2f", "1,234,567.89"},
        {1234567.891, {}, ",", "1,234,567.891"},
        {-0.01, {}, "z.1f", "0.0"},
        {-0.01, {}, ".1f", "-0.0"},
        {12.3, {}, "+.1f", "+12.3"},
        {12.3, {}, " .1f", " 12.3"},
        {std::string("pro"), {}, "", "pro"},
        {std::string("pro"), {}, "05", "pro00"},
        {std::string("pro"), {}, "^9", "   pro   "},
        {std::string("pro"), {}, ".1", "p"},
        {std::string("pro"), {}, "*>6", "***pro"},
        {std::string("pro"), 'r', "", "'pro'"},
        {std::string("it's"), 'r', "", "\"it's\""},
        {std::string("z\xc3\xa9"), 'a', "", "'z\\xe9'"},
        {std::string("z\xc3\xa9"), 'r', ">4", "'z\xc3\xa9'"},
        {12.3, 'r', ">6", "  12.3"},
        {12.3, 's', "", "12.3"},
        {std::monostate{}, {}, ".2f", "--"},
        {std::monostate{}, 'r', "", "--"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(format_template_value(c.value, c.conversion, c.format_spec), c.expected)
            << "format_spec '" << c.format_spec << "'";
    }
}

TEST(TemplateFormat, RejectsWhatTheValueCannotTake) {
    struct Case {
        TemplateValue value;
        std::optional<char> conversion;
        std::string format_spec;
        std::string message;
    };
    using I = std::int64_t;
    const std::vector<Case> cases = {
        {12.3, {}, "d", "Unknown format code 'd' for a decimal number"},
        {I{1200}, {}, ".1", "Precision not allowed in integer format specifier"},
        {I{1200}, {}, "s", "Unknown format code 's' for a whole number"},
        {I{1200}, {}, "+c", "Sign not allowed with integer format specifier 'c'"},
        {I{1200}, {}, ",x", "Cannot specify ',' with 'x'."},
        {I{1200}, {}, "z", "Negative zero coercion (z) not allowed in integer format specifier"},
        {std::string("pro"), {}, ".2f", "Unknown format code 'f' for a text value"},
        {std::string("pro"), {}, "+", "Sign not allowed in string format specifier"},
        {std::string("pro"), {}, "#", "Alternate form (#) not allowed in string format specifier"},
        {std::string("pro"), {}, "=5", "'=' alignment not allowed in string format specifier"},
        {std::string("pro"), {}, ",", "Cannot specify ',' with 's'."},
        {12.3, {}, ".", "Format specifier missing precision"},
        {12.3, {}, ".2fx", "Invalid format specifier '.2fx' for a decimal number"},
        {12.3, 'r', ".2f", "Unknown format code 'f' for a text value"},
        {12.3, 'x', "", "Unknown conversion specifier x"},
        {12.3, {}, "99999999", "Too many decimal digits in format string"},
    };
    for (const auto& c : cases) {
        try {
            format_template_value(c.value, c.conversion, c.format_spec);
            ADD_FAILURE() << "no error for format_spec '" << c.format_spec << "'";
        } catch (const TemplateError& error) {
            EXPECT_EQ(std::string(error.what()), c.message)
                << "format_spec '" << c.format_spec << "'";
        }
    }
}

TEST(TemplateFormat, SplitsTemplatesAndRefusesUnpairedBraces) {
    const auto pieces = parse_template("{{x}} {pct!r:>8} of {plan}!");
    ASSERT_EQ(pieces.size(), 3u);
    EXPECT_EQ(pieces[0].literal, "{x} ");
    EXPECT_EQ(pieces[0].field->name, "pct");
    EXPECT_EQ(pieces[0].field->conversion, 'r');
    EXPECT_EQ(pieces[0].field->format_spec, ">8");
    EXPECT_EQ(pieces[1].literal, " of ");
    EXPECT_EQ(pieces[1].field->name, "plan");
    EXPECT_EQ(pieces[2].literal, "!");
    EXPECT_FALSE(pieces[2].field.has_value());

    const std::vector<std::pair<std::string, std::string>> errors = {
        {"{pct", "expected '}' before end of string"},
        {"pct}", "Single '}' encountered in format string"},
        {"{", "Single '{' encountered in format string"},
        {"{pct!rr}", "expected ':' after conversion specifier"},
        {"{a{b}", "unexpected '{' in field name"},
        {"{pct:{used}}", "nested replacement fields are not supported"},
    };
    for (const auto& [text, message] : errors) {
        try {
            parse_template(text);
            ADD_FAILURE() << "no error for " << text;
        } catch (const TemplateError& error) {
            EXPECT_EQ(std::string(error.what()), message) << text;
        }
    }
}

TEST(TemplateFormat, RendersWithNamedValues) {
    const std::map<std::string, TemplateValue, std::less<>> values = {
        {"pct", 42.1}, {"plan", std::string("pro")}, {"cost", std::monostate{}}};
    EXPECT_EQ(render_template("{pct}% {plan}", values), "42.1% pro");
    EXPECT_EQ(render_template("{cost:.2f}$ {{ok}}", values), "--$ {ok}");
    EXPECT_THROW(render_template("{used}", values), TemplateError);
}

}  // namespace
}  // namespace tallyhawk::utils
