/*
 * Tests the platform-independent window helpers. They find and read ui.html, turn the JSON text
 * posted by the page into PageCall values, and build the answer and bridge scripts. The last test
 * compares the bridge script with every window.Api and window.__zentrel call in the real ui.html,
 * so that the two cannot drift apart.
 */
#include "window.h"

#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <string>

#include "support/temp_home.h"

namespace tallyhawk::app {
namespace {

// The executables need not exist: only their parent directories are used. prefix/bin has no
// ui.html and there is no prefix/Resources, so lookup falls through to prefix/share/zentrel.
TEST(ResourceDir, ThePageBesideTheProgramOrUnderShare) {
    testing::TempDir dir;
    dir.write("build/ui.html", "<p>build</p>");
    dir.write("prefix/share/zentrel/ui.html", "<p>installed</p>");
    EXPECT_EQ(resource_dir(dir.path() / "build" / "zentrel"), dir.path() / "build");
    const auto installed = resource_dir(dir.path() / "prefix" / "bin" / "zentrel");
    EXPECT_EQ(installed, dir.path() / "prefix" / "share" / "zentrel");
    EXPECT_EQ(read_page(installed), "<p>installed</p>");
    // A directory without ui.html yields nullopt rather than an empty page.
    EXPECT_EQ(read_page(dir.path() / "nowhere"), std::nullopt);
}

TEST(PageCalls, ParseWhatThePagePosts) {
    const auto refresh = parse_page_call(R"({"id": 7, "op": "refresh", "arg": ""})");
    ASSERT_TRUE(refresh);
    EXPECT_EQ(refresh->id, 7);
    EXPECT_EQ(refresh->op, "refresh");
    const auto open = parse_page_call(R"({"id": 8, "op": "open", "arg": "source"})");
    ASSERT_TRUE(open);
    EXPECT_EQ(open->arg, "source");
    // Each one is rejected for its own reason: empty and "nonsense" are not JSON, "[]" is not an
    // object, {"id": 1} lacks op, and {"op": 5} has an op that is not a string.
    for (const char* bad : {"", "nonsense", "[]", R"({"id": 1})", R"({"op": 5})"}) {
        EXPECT_EQ(parse_page_call(bad), std::nullopt) << bad;
    }
}

TEST(PageCalls, AnswersAreScriptsWithEscapedJson) {
    // The detail holds a non-ASCII letter, a closing script tag, quotes and a newline: everything
    // that could break the JavaScript text the answer is built into.
    const Json record = {{"error", "no_data"}, {"detail", "caf\u00e9 </script> \"q\"\n"}};
    EXPECT_EQ(answer_script(12, record),
              "window.__zentrel && window.__zentrel.answer(12, {\"error\": \"no_data\", "
              "\"detail\": \"caf\\u00e9 </script> \\\"q\\\"\\n\"});");
    // Non-object results such as true are embedded as plain JSON literals.
    EXPECT_EQ(answer_script(3, true), "window.__zentrel && window.__zentrel.answer(3, true);");
}

TEST(PageCalls, TheBridgeScriptPostsThroughThePlatform) {
    const std::string expression = "function (t) { native(t); }";
    const std::string script = bridge_script(expression);
    const auto first = script.find(expression);
    // The placeholder must be replaced exactly once, and no "POST" text may remain anywhere in the
    // script.
    ASSERT_NE(first, std::string::npos);
    EXPECT_EQ(script.find(expression, first + 1), std::string::npos) << "inserted once";
    EXPECT_EQ(script.find("POST"), std::string::npos) << "no placeholder left";
}

// Every call the page makes on window.Api and window.__zentrel must be one the script defines;
// a name changed on one side only leaves the window without figures.
TEST(PageCalls, TheBridgeScriptDefinesEveryCallOfThePage) {
    const std::string script = bridge_script("function (t) { native(t); }");
    std::ifstream in(testing::source_dir() / "app" / "ui.html", std::ios::binary);
    ASSERT_TRUE(in);
    std::ostringstream page;
    page << in.rdbuf();
    const std::string text = page.str();
    // Captures the method name after window.Api. or window.__zentrel., for example "refresh" from
    // "window.Api.refresh(".
    const std::regex call(R"(window\.(?:Api|__zentrel)\.(\w+)\()");
    int calls = 0;
    for (auto it = std::sregex_iterator(text.begin(), text.end(), call);
         it != std::sregex_iterator(); ++it) {
        ++calls;
        const std::string name = (*it)[1];
        // The script defines each method as "name: function", so the search text follows that
        // spelling.
        EXPECT_NE(script.find(name + ": function"), std::string::npos) << name;
    }
    // Guards against the test passing with nothing checked because the regex matched no call.
    EXPECT_GE(calls, 3);
}

}  // namespace
}  // namespace tallyhawk::app
