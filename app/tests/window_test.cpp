#include "window.h"

#include <gtest/gtest.h>

#include "support/temp_home.h"

namespace tallyhawk::app {
namespace {

TEST(ResourceDir, ThePageBesideTheProgramOrUnderShare) {
    testing::TempDir dir;
    dir.write("build/ui.html", "<p>build</p>");
    dir.write("prefix/share/zentrel/ui.html", "<p>installed</p>");
    EXPECT_EQ(resource_dir(dir.path() / "build" / "zentrel"), dir.path() / "build");
    const auto installed = resource_dir(dir.path() / "prefix" / "bin" / "zentrel");
    EXPECT_EQ(installed, dir.path() / "prefix" / "share" / "zentrel");
    EXPECT_EQ(read_page(installed), "<p>installed</p>");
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
    for (const char* bad : {"", "nonsense", "[]", R"({"id": 1})", R"({"op": 5})"}) {
        EXPECT_EQ(parse_page_call(bad), std::nullopt) << bad;
    }
}

TEST(PageCalls, AnswersAreScriptsWithEscapedJson) {
    const Json record = {{"error", "no_data"}, {"detail", "caf\u00e9 </script> \"q\"\n"}};
    EXPECT_EQ(answer_script(12, record),
              "window.__zentrel && window.__zentrel.answer(12, {\"error\": \"no_data\", "
              "\"detail\": \"caf\\u00e9 </script> \\\"q\\\"\\n\"});");
    EXPECT_EQ(answer_script(3, true), "window.__zentrel && window.__zentrel.answer(3, true);");
}

TEST(PageCalls, TheBridgeScriptPostsThroughThePlatform) {
    const std::string script = bridge_script("function (t) { native(t); }");
    EXPECT_NE(script.find("const post = function (t) { native(t); };"), std::string::npos);
    EXPECT_NE(script.find("refresh: function () { return call(\"refresh\"); }"), std::string::npos);
    EXPECT_NE(script.find("open: function (key) { return call(\"open\", key); }"),
              std::string::npos);
}

}  // namespace
}  // namespace tallyhawk::app
