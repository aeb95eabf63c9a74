#include "tallyhawk/utils/shared_text.h"

#include <gtest/gtest.h>

#include <string>

namespace tallyhawk::utils {
namespace {

TEST(SharedText, CopiesAndEqualRunsShareOneBuffer) {
    const SharedText model = std::string("claude-sonnet-4-20250514");
    const SharedText copy = model;
    EXPECT_EQ(copy.str().data(), model.str().data());

    const SharedText same = model.reuse_for("claude-sonnet-4-20250514");
    EXPECT_EQ(same.str().data(), model.str().data());
    const SharedText other = model.reuse_for("claude-opus-4-20250514");
    EXPECT_EQ(other, "claude-opus-4-20250514");
    EXPECT_EQ(model, "claude-sonnet-4-20250514");  // the original is left as it was
}

TEST(SharedText, ComparesAndConvertsByItsText) {
    static const std::string constant = "unknown";
    const SharedText lasting = SharedText::lasting(constant);
    EXPECT_EQ(lasting.str().data(), constant.data());
    EXPECT_EQ(lasting, SharedText("unknown"));
    EXPECT_FALSE(lasting.empty());

    EXPECT_TRUE(SharedText().empty());
    EXPECT_TRUE(SharedText("").empty());
    EXPECT_EQ(SharedText(), SharedText(""));
    EXPECT_LT(SharedText("a"), SharedText("b"));
    EXPECT_LT(SharedText(), SharedText("a"));

    Json json = SharedText("x");
    EXPECT_EQ(json, "x");
    const std::string& text = SharedText::lasting(constant);
    EXPECT_EQ(text, "unknown");
}

}  // namespace
}  // namespace tallyhawk::utils
