#pragma once

// The reader's rules for one parsed log line, written once for every JSON reader (see
// core::JsonAccess). Internal to the log reader.

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "tallyhawk/core/data_processors.h"
#include "tallyhawk/core/models.h"
#include "tallyhawk/core/pricing.h"
#include "tallyhawk/utils/text.h"

namespace tallyhawk::data::line {

using core::is_object;
using core::member;
using core::string_member;

using utils::contains_ignoring_case;
using utils::contains_word_ignoring_case;

// The text form of a member when it is given (not null, zero or empty), else "".
template <class V>
std::string given_text(const std::optional<V>& value) {
    return value && core::is_truthy(*value) ? core::text_form(*value) : std::string();
}

// Appends the text form of a member when it is given (not null, zero or empty); false when
// it is not.
template <class V>
bool append_given_text(std::string& out, const std::optional<V>& value) {
    if (!value || !core::is_truthy(*value)) {
        return false;
    }
    if (core::is_string(*value)) {
        out += core::JsonAccess<V>::string(*value);
    } else {
        out += core::text_form(*value);
    }
    return true;
}

// Writes "{message id}:{request id}" into `key` when the line carries both; false when it
// does not. The key is built in the caller's buffer: most lines have one, and most of those
// are copies that are dropped again.
template <class V>
bool dedup_key_into(const V& line, std::string& key) {
    key.clear();
    if (!append_given_text(key, member(line, "message_id"))) {
        const auto message = member(line, "message");
        if (!message || !is_object(*message) || !append_given_text(key, member(*message, "id"))) {
            return false;
        }
    }
    key += ':';
    return append_given_text(key, member(line, "requestId")) ||
           append_given_text(key, member(line, "request_id"));
}

// "{message id}:{request id}" when the line carries both, else nullopt.
template <class V>
std::optional<std::string> dedup_key(const V& line) {
    std::string key;
    if (!dedup_key_into(line, key)) {
        return std::nullopt;
    }
    return key;
}

template <class V>
std::string project_of(const V& line) {
    const auto first_text = [](const V& holder, std::initializer_list<std::string_view> keys) {
        for (const std::string_view key : keys) {
            if (const auto text = string_member(holder, key)) {
                if (const std::string_view trimmed = utils::trim(*text); !trimmed.empty()) {
                    return std::string(trimmed);
                }
            }
        }
        return std::string();
    };
    if (std::string project = first_text(line, {"cwd", "project", "project_path", "projectPath"});
        !project.empty()) {
        return project;
    }
    if (const auto workspace = member(line, "workspace"); workspace && is_object(*workspace)) {
        if (std::string project = first_text(*workspace, {"cwd", "project", "path"});
            !project.empty()) {
            return project;
        }
    }
    return "unknown";
}

// The cost of a mapped line: in CACHED mode a cost the line carries ("cost" when given, else
// "cost_usd") wins; otherwise the tokens are priced.
template <class V>
double cost_of(const V& line, const std::string& model, const core::TokenCounts& tokens,
               core::CostMode mode, core::PricingCalculator& pricing) {
    using A = core::JsonAccess<V>;
    if (mode == core::CostMode::CACHED) {
        auto carried = member(line, "cost");
        if (!carried || !core::is_truthy(*carried)) {
            carried = member(line, "cost_usd");
        }
        if (carried && A::type(*carried) != core::JsonType::null) {
            if (A::type(*carried) == core::JsonType::number) {
                return A::number(*carried).as_double();
            }
            if (A::type(*carried) == core::JsonType::string) {
                return core::parse_cost_text(A::string(*carried));
            }
            throw core::DataError(core::DataError::Kind::wrong_type,
                                  "carried cost is not a number");
        }
    }
    return pricing.calculate_cost_uncached(model, tokens);
}

// The model and project of the last entry a reader mapped. A session's responses repeat
// them, so consecutive entries share the texts instead of each holding a copy.
struct RecentTexts {
    core::SharedText model;
    core::SharedText project;
};

// `text` as a shared text: the recent one when it reads the same, else a new recent one.
inline core::SharedText shared_recent(std::string text, core::SharedText* recent) {
    if (recent == nullptr) {
        return core::SharedText(std::move(text));
    }
    if (*recent != text) {
        *recent = core::SharedText(std::move(text));
    }
    return *recent;
}

struct MapContext {
    core::CostMode mode = core::CostMode::AUTO;
    core::PricingCalculator* pricing = nullptr;
    const core::UsageSource* source = nullptr;
    bool debug = false;
    RecentTexts* recent = nullptr;  // nullptr: every entry gets texts of its own
};

// The entry of a line whose time is known; nullopt when it carries no tokens. Throws
// core::DataError when a value it needs cannot be used.
template <class V>
std::optional<core::UsageEntry> map_line(const V& line, const core::Instant& timestamp,
                                         const MapContext& context) {
    const core::TokenCounts tokens = core::TokenExtractor::extract(line, context.debug);
    if (tokens.input_tokens == 0 && tokens.output_tokens == 0 &&
        tokens.cache_creation_tokens == 0 && tokens.cache_read_tokens == 0) {
        return std::nullopt;
    }
    core::UsageEntry entry;
    entry.timestamp = timestamp;
    entry.input_tokens = tokens.input_tokens;
    entry.output_tokens = tokens.output_tokens;
    entry.cache_creation_tokens = tokens.cache_creation_tokens;
    entry.cache_read_tokens = tokens.cache_read_tokens;
    RecentTexts* recent = context.recent;
    entry.model = shared_recent(core::DataConverter::model_name(line, "unknown"),
                                recent != nullptr ? &recent->model : nullptr);
    entry.cost_usd = cost_of(line, entry.model.str(), tokens, context.mode, *context.pricing);
    entry.message_id = given_text(member(line, "message_id"));
    if (entry.message_id.empty()) {
        if (const auto message = member(line, "message")) {
            entry.message_id = given_text(member(*message, "id"));
        }
    }
    entry.request_id = given_text(member(line, "request_id"));
    if (entry.request_id.empty()) {
        entry.request_id = given_text(member(line, "requestId"));
    }
    if (entry.request_id.empty()) {
        entry.request_id = "unknown";
    }
    entry.project = shared_recent(project_of(line), recent != nullptr ? &recent->project : nullptr);
    entry.source = context.source ? *context.source : core::default_source();
    return entry;
}

// Whether a tool result's content mentions a reached limit. Limit detection reads only the
// text parts of a content list; a content that is one text (often a whole file, megabytes
// long) is never turned into an event, so it is not searched.
template <class V>
bool mentions_limit(const V& content) {
    using A = core::JsonAccess<V>;
    if (A::type(content) != core::JsonType::array) {
        return false;
    }
    return A::any_element(content, [](const V& element) {
        const auto text = string_member(element, "text");
        return text && contains_ignoring_case(*text, "limit reached");
    });
}

// The lines limit detection can turn into an event, by the tests detection itself makes
// first: a "system" line whose content names a limit or a rate, a "user" line with a tool
// result whose content list has a text that mentions "limit reached", and a line Claude Code
// writes in place of a response (model "<synthetic>") whose first text mentions a limit.
// A superset of what detection accepts, so that its results are the same as over all lines;
// most "system" lines and API errors name no limit and are never turned into JSON.
template <class V>
bool is_limit_candidate(const V& line) {
    using A = core::JsonAccess<V>;
    if (!is_object(line)) {
        return false;
    }
    const auto type = string_member(line, "type");
    if (type == std::optional<std::string_view>("system")) {
        const auto content = string_member(line, "content");
        return content && (contains_ignoring_case(*content, "limit") ||
                           contains_word_ignoring_case(*content, "rate"));
    }
    const auto message = member(line, "message");
    if (!message || !is_object(*message)) {
        return false;
    }
    const auto content = member(*message, "content");
    if (!content || A::type(*content) != core::JsonType::array) {
        return false;
    }
    if (type == std::optional<std::string_view>("assistant")) {
        if (string_member(*message, "model") != std::optional<std::string_view>("<synthetic>")) {
            return false;
        }
        bool mentions = false;
        A::any_element(*content, [&](const V& first) {
            const auto text = string_member(first, "text");
            mentions = text && contains_ignoring_case(*text, "limit");
            return true;  // only the first element is read
        });
        return mentions;
    }
    if (type != std::optional<std::string_view>("user")) {
        return false;
    }
    return A::any_element(*content, [](const V& item) {
        if (string_member(item, "type") != std::optional<std::string_view>("tool_result")) {
            return false;
        }
        const auto inner = member(item, "content");
        return inner && mentions_limit(*inner);
    });
}

}  // namespace tallyhawk::data::line
