#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "tallyhawk/data/analyzer.h"
#include "tallyhawk/utils/instant.h"
#include "tallyhawk/utils/json.h"
#include "tallyhawk/utils/timezone.h"

namespace tallyhawk::data {

// Recognises one raw log line as a usage-limit message:
// - system lines whose content mentions a limit, or "rate" as a word of its own
//   ("opus_limit", "system_limit");
// - user lines with a tool result saying "limit reached" ("general_limit");
// - assistant lines that Claude Code writes itself (model "<synthetic>") to say that a
//   usage limit was reached or hit ("general_limit").
class LimitDetector {
  public:
    // `user_timezone` reads reset clock texts that name no zone; nullopt: the system's zone.
    explicit LimitDetector(std::optional<std::string> user_timezone = std::nullopt);

    std::optional<LimitEvent> detect(const utils::Json& line) const;

  private:
    std::optional<LimitEvent> system_limit(const utils::Json& line) const;
    std::optional<LimitEvent> tool_result_limit(const utils::Json& line) const;
    std::optional<LimitEvent> synthetic_limit(const utils::Json& line) const;
    std::optional<utils::Instant> line_time(const utils::Json& line) const;
    const std::string& user_timezone() const;

    utils::TimezoneHandler m_timezone_handler;
    mutable std::optional<std::string> m_user_timezone;  // resolved on first use
};

// The reset time in a "limit reached|<epoch seconds>" stamp; nullopt without one or when
// the number is out of range.
std::optional<utils::Instant> reset_time_from_stamp(std::string_view text);

// The reset time in a clock text such as "resets 3pm", "resets 3:40pm (Europe/Berlin)" or
// "resets Feb 7, 11am (Asia/Seoul)": the first such wall time after `after`, in the named
// zone or else in `default_zone`. nullopt when there is no such text or it cannot be read
// (an unknown zone included). The result is in UTC.
std::optional<utils::Instant> reset_time_from_clock_text(std::string_view text,
                                                         const utils::Instant& after,
                                                         std::string_view default_zone);

}  // namespace tallyhawk::data
