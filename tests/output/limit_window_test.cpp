/*
 * Checks that each source kind and each confidence level maps to one fixed text, and that
 * confidence_from turns those texts back into the same level. It also checks that texts which are
 * only close to a valid one parse to nothing.
 */
#include "tallyhawk/output/limit_window.h"

#include <gtest/gtest.h>

#include <optional>
#include <string_view>

namespace tallyhawk::output {
namespace {

// The texts are the snapshot's documented values; other programs match on them.
TEST(LimitWindow, ClosedSetsAndTheirTexts) {
    struct SourceCase {
        SourceKind kind;
        std::string_view text;
    };
    const SourceCase sources[] = {{SourceKind::local_logs, "claude_code_jsonl"},
                                  {SourceKind::statusline, "statusline"},
                                  {SourceKind::usage_api, "anthropic_oauth_usage_api"},
                                  {SourceKind::calibration, "calibration"}};
    for (const auto& c : sources) {
        EXPECT_EQ(to_string(c.kind), c.text);
    }
    struct ConfidenceCase {
        Confidence confidence;
        std::string_view text;
    };
    const ConfidenceCase confidences[] = {{Confidence::local_estimate, "local_estimate"},
                                          {Confidence::official, "official"},
                                          {Confidence::experimental, "experimental"},
                                          {Confidence::unknown, "unknown"},
                                          {Confidence::calibrated, "calibrated"}};
    for (const auto& c : confidences) {
        EXPECT_EQ(to_string(c.confidence), c.text);
        // Each listed level must survive the round trip: to_string and then confidence_from give
        // back the same value.
        EXPECT_EQ(confidence_from(c.text), c.confidence);
    }
    // Matching is exact. An empty text, a differently capitalised name, a partial name and a name
    // with a trailing space all give an empty optional.
    for (const std::string_view text : {"", "Official", "estimate", "local_estimate "}) {
        EXPECT_FALSE(confidence_from(text)) << text;
    }
}

}  // namespace
}  // namespace tallyhawk::output
