#include "tallyhawk/output/statusline.h"

#include <chrono>
#include <cmath>
#include <exception>
#include <istream>
#include <limits>
#include <ostream>
#include <stdexcept>
#include <string_view>
#include <system_error>
#include <vector>

#include "tallyhawk/output/limit_history.h"
#include "tallyhawk/utils/atomic_file.h"
#include "tallyhawk/utils/instant.h"
#include "tallyhawk/utils/logging.h"
#include "tallyhawk/utils/numbers.h"
#include "tallyhawk/utils/paths.h"

namespace tallyhawk::output {

namespace {

using utils::Json;
using utils::json_member;

Json optional_json(const auto& value) {
    return value ? Json(*value) : Json(nullptr);
}

// At most `limit` bytes of `in`; absent when it holds more or cannot be read.
std::optional<std::string> read_bounded(std::istream& in, std::size_t limit) {
    std::string text;
    char buffer[16384];
    while (in.read(buffer, sizeof buffer) || in.gcount() > 0) {
        text.append(buffer, static_cast<std::size_t>(in.gcount()));
        if (text.size() > limit) {
            return std::nullopt;
        }
    }
    if (in.bad()) {
        return std::nullopt;
    }
    return text;
}

// The session record; absent when standard input holds nothing that can be read and parsed
// as JSON. A value that parses but is no object counts as an empty record.
std::optional<Json> read_session_record(std::istream& in) {
    try {
        const std::optional<std::string> text = read_bounded(in, MAX_SESSION_RECORD_BYTES);
        if (!text) {
            return std::nullopt;
        }
        Json record = utils::parse_json(*text, MAX_JSON_DEPTH);
        return record.is_object() ? record : Json::object();
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// The model name must not break the status line into several lines.
std::string single_line(std::string text) {
    for (char& c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7f) {
            c = ' ';
        }
    }
    return text;
}

std::optional<std::string> model_name(const Json& session) {
    const Json& name = json_member(json_member(session, "model"), "display_name");
    if (!name.is_string() || name.get_ref<const std::string&>().empty()) {
        return std::nullopt;
    }
    return single_line(name.get<std::string>());
}

std::optional<std::string> window_part(const Json& rate_limits, std::string_view key,
                                       std::string_view label) {
    const Json& window = json_member(rate_limits, key);
    if (!window.is_object()) {
        return std::nullopt;
    }
    const std::optional<double> percentage =
        clean_official_percentage(json_member(window, "used_percentage"));
    if (!percentage) {
        return std::nullopt;
    }
    const auto whole = static_cast<std::int64_t>(utils::round_to(*percentage, 0));
    return std::string(label) + " " + std::to_string(whole) + "%";
}

// The history only serves later estimates: a failure to append loses one sample and must
// not touch the capture or the line.
void record_history_quietly(const std::filesystem::path& home, const Json& previous,
                            const std::optional<Json>& capture) {
    if (!capture) {
        return;
    }
    try {
        append_history(default_history_path(home), previous, *capture);
    } catch (const std::exception& error) {
        utils::logger("tallyhawk.output.statusline")
            .debug(std::string("statusline history append failed: ") + error.what());
    }
}

// A failed capture only drops the percentages from the line; logging is not configured
// in the hook, so the debug record goes nowhere unless a caller configured it.
std::optional<Json> capture_quietly(const Json& session, const std::filesystem::path& home,
                                    std::int64_t now_epoch) {
    std::string error_text;
    try {
        if (home.empty()) {
            throw std::runtime_error("no home directory");
        }
        const auto path = default_statusline_path(home);
        const Json previous = stored_rate_limits(path);
        auto capture = capture_statusline(session, path, now_epoch);
        record_history_quietly(home, previous, capture);
        return capture;
    } catch (const std::exception& error) {
        error_text = error.what();
    } catch (...) {
        error_text = "unknown error";
    }
    utils::logger("tallyhawk.output.statusline").debug("statusline capture failed: " + error_text);
    return std::nullopt;
}

}  // namespace

Json WindowReading::to_json() const {
    Json json = Json::object();
    json["used_percentage"] = optional_json(used_percentage);
    json["resets_at_epoch"] = optional_json(resets_at_epoch);
    return json;
}

Json window_json(const std::optional<WindowReading>& window) {
    return window ? window->to_json() : Json(nullptr);
}

Json OfficialLimits::to_json() const {
    Json json = Json::object();
    json["five_hour"] = window_json(five_hour);
    json["seven_day"] = window_json(seven_day);
    json["captured_at_epoch"] = optional_json(captured_at_epoch);
    json["stale"] = stale;
    return json;
}

std::filesystem::path default_statusline_path(const std::filesystem::path& home) {
    return utils::config_dir(home) / "statusline" / "latest.json";
}

std::filesystem::path default_statusline_path() {
    return default_statusline_path(utils::home_dir());
}

std::optional<std::int64_t> finite_integer(const Json& value) {
    return utils::json_int64(value);
}

bool age_exceeds(std::int64_t now_epoch, std::int64_t then_epoch, std::int64_t limit_seconds) {
    // In floating point a damaged time stamp cannot overflow the subtraction; epoch
    // seconds of real dates are far below 2^53, where doubles are exact.
    return static_cast<double>(now_epoch) - static_cast<double>(then_epoch) >
           static_cast<double>(limit_seconds);
}

std::optional<double> clean_official_percentage(const Json& value) {
    if (!value.is_number()) {
        return std::nullopt;
    }
    const double percentage = value.get<double>();
    if (!std::isfinite(percentage) || percentage < 0.0 || percentage > 101.0) {
        return std::nullopt;
    }
    return percentage > 100.0 ? 100.0 : percentage;
}

std::optional<WindowReading> read_official_window(const Json& window,
                                                  std::optional<std::int64_t> now_epoch) {
    if (!window.is_object()) {
        return std::nullopt;
    }
    WindowReading reading{clean_official_percentage(json_member(window, "used_percentage")),
                          finite_integer(json_member(window, "resets_at"))};
    if (reading.resets_at_epoch && now_epoch && *now_epoch >= *reading.resets_at_epoch) {
        reading.used_percentage.reset();
    }
    return reading;
}

std::optional<Json> capture_statusline(const Json& session, const std::filesystem::path& path,
                                       std::int64_t now_epoch) {
    const Json& rate_limits = json_member(session, "rate_limits");
    const bool has_limits = rate_limits.is_object() && !rate_limits.empty();
    Json capture = Json::object();
    capture["captured_at_epoch"] = now_epoch;
    capture["rate_limits"] = has_limits ? rate_limits : Json(nullptr);
    utils::write_file_atomically(path, utils::write_json(capture, utils::JsonStyle::compact));
    if (!has_limits) {
        return std::nullopt;
    }
    return capture;
}

std::optional<OfficialLimits> read_official_limits(const std::filesystem::path& path,
                                                   std::optional<std::int64_t> now_epoch) {
    // Read on every refresh: a missing record, the rule until the hook first runs, must not
    // cost an exception each time.
    if (std::error_code missing; !std::filesystem::exists(path, missing)) {
        return std::nullopt;
    }
    try {
        const Json capture = utils::parse_json(utils::read_file(path), MAX_JSON_DEPTH);
        const Json& rate_limits = json_member(capture, "rate_limits");
        if (!rate_limits.is_object()) {
            return std::nullopt;
        }
        OfficialLimits limits;
        limits.captured_at_epoch = finite_integer(json_member(capture, "captured_at_epoch"));
        limits.stale = now_epoch && limits.captured_at_epoch &&
                       age_exceeds(*now_epoch, *limits.captured_at_epoch, OFFICIAL_TTL_SECONDS);
        limits.five_hour = read_official_window(json_member(rate_limits, "five_hour"), now_epoch);
        limits.seven_day = read_official_window(json_member(rate_limits, "seven_day"), now_epoch);
        return limits;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::optional<OfficialLimits> read_official_limits(std::optional<std::int64_t> now_epoch) {
    return read_official_limits(default_statusline_path(), now_epoch);
}

std::string format_statusline(const Json& session, const std::optional<Json>& capture) {
    std::vector<std::string> parts;
    if (auto name = model_name(session)) {
        parts.push_back(std::move(*name));
    }
    if (capture) {
        const Json& rate_limits = json_member(*capture, "rate_limits");
        if (rate_limits.is_object()) {
            for (const auto& [key, label] : {std::pair{"five_hour", "5h"}, {"seven_day", "7d"}}) {
                if (auto part = window_part(rate_limits, key, label)) {
                    parts.push_back(std::move(*part));
                }
            }
        }
    }
    if (parts.empty()) {
        return "tallyhawk";
    }
    std::string line = parts.front();
    for (std::size_t i = 1; i < parts.size(); ++i) {
        line += " \u00b7 ";
        line += parts[i];
    }
    return line;
}

int run_statusline(std::istream& in, std::ostream& out, const std::filesystem::path& home,
                   std::int64_t now_epoch) {
    std::string line = "tallyhawk";
    try {
        // Only a record that was read whole may replace the capture: a broken pipe or a
        // garbled record says nothing about the account's limits.
        if (const std::optional<Json> session = read_session_record(in)) {
            line = format_statusline(*session, capture_quietly(*session, home, now_epoch));
        }
    } catch (...) {
        line = "tallyhawk";
    }
    try {
        out << line << '\n';
        out.flush();
    } catch (...) {
        // A closed standard output must not turn into a failing status-line command.
    }
    return 0;
}

int run_statusline(std::istream& in, std::ostream& out) {
    std::filesystem::path home;
    try {
        home = utils::home_dir();
    } catch (...) {
        // Without a home directory there is nowhere to capture; the line is still printed.
    }
    return run_statusline(in, out, home, utils::now_utc().epoch_seconds());
}

}  // namespace tallyhawk::output
