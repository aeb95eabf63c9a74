#include "tallyhawk/utils/shared_text.h"

#include <gtest/gtest.h>

#include <string>

namespace tallyhawk::utils {
namespace {

TEST(SharedText, CopiesShareOneBuffer) {
    const SharedText model = std::string("claude-sonnet-4-20250514");
    const SharedText copy = model;
    EXPECT_EQ(copy.str().data(), model.str().data());
    EXPECT_EQ(copy, "claude-sonnet-4-20250514");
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
