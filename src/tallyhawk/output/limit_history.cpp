#include "tallyhawk/output/limit_history.h"

#include <exception>
#include <fstream>
#include <functional>
#include <string>
#include <string_view>
#include <system_error>

#include "tallyhawk/utils/atomic_file.h"
#include "tallyhawk/utils/paths.h"

namespace tallyhawk::output {

namespace {

using utils::Json;
using utils::json_member;

// Calls `visit` with every line of the file that is at most HISTORY_MAX_LINE_BYTES long;
// longer lines are passed over without being held in memory, so a huge or binary file costs
// time, never memory. A file that cannot be opened has no lines.
void for_each_line(const std::filesystem::path& path,
                   const std::function<void(std::string_view)>& visit) {
    std::ifstream in(path, std::ios::binary);
    std::string line;
    bool too_long = false;
    char buffer[16384];
    while (in.read(buffer, sizeof buffer) || in.gcount() > 0) {
        const std::string_view chunk(buffer, static_cast<std::size_t>(in.gcount()));
        std::size_t start = 0;
        while (start <= chunk.size()) {
            const std::size_t end = chunk.find('\n', start);
            const std::string_view piece =
                chunk.substr(start, end == std::string_view::npos ? chunk.npos : end - start);
            if (!too_long) {
                line.append(piece);
                too_long = line.size() > HISTORY_MAX_LINE_BYTES;
            }
            if (end == std::string_view::npos) {
                break;
            }
            if (!too_long) {
                visit(line);
            }
            line.clear();
            too_long = false;
            start = end + 1;
        }
    }
    if (!too_long && !line.empty()) {
        visit(line);  // a last line without its line break, as a cut-off write leaves it
    }
}

std::optional<HistoryRecord> parse_record(std::string_view line) {
    try {
        const Json value = utils::parse_json(line, MAX_JSON_DEPTH);
        const auto captured = finite_integer(json_member(value, "captured_at_epoch"));
        const Json& rate_limits = json_member(value, "rate_limits");
        if (!captured || *captured <= 0 || !rate_limits.is_object()) {
            return std::nullopt;
        }
        return HistoryRecord{
            *captured, read_official_window(json_member(rate_limits, "five_hour"), std::nullopt),
            read_official_window(json_member(rate_limits, "seven_day"), std::nullopt)};
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// What the history compares of one window: the cleaned percentage and the reset time; a
// window with neither counts as no window.
std::optional<WindowReading> comparable_window(const Json& rate_limits, std::string_view key) {
    auto window = read_official_window(json_member(rate_limits, key), std::nullopt);
    if (window && !window->used_percentage && !window->resets_at_epoch) {
        return std::nullopt;
    }
    return window;
}

}  // namespace

std::filesystem::path default_history_path(const std::filesystem::path& home) {
    return utils::config_dir(home) / "statusline" / "history.jsonl";
}

Json stored_rate_limits(const std::filesystem::path& capture_path) {
    try {
        const Json capture = utils::parse_json(utils::read_file(capture_path), MAX_JSON_DEPTH);
        const Json& rate_limits = json_member(capture, "rate_limits");
        return rate_limits.is_object() ? rate_limits : Json(nullptr);
    } catch (const std::exception&) {
        return nullptr;
    }
}

bool has_official_figures(const Json& rate_limits) {
    return comparable_window(rate_limits, "five_hour") ||
           comparable_window(rate_limits, "seven_day");
}

bool official_figures_changed(const Json& previous, const Json& current) {
    for (const char* key : {"five_hour", "seven_day"}) {
        if (comparable_window(previous, key) != comparable_window(current, key)) {
            return true;
        }
    }
    return false;
}

bool append_history(const std::filesystem::path& path, const Json& previous_rate_limits,
                    const Json& capture) {
    const Json& rate_limits = json_member(capture, "rate_limits");
    if (!has_official_figures(rate_limits) ||
        !official_figures_changed(previous_rate_limits, rate_limits)) {
        return false;
    }
    std::string line = utils::write_json(capture, utils::JsonStyle::compact);
    if (line.size() > HISTORY_MAX_LINE_BYTES) {
        return false;
    }
    line += '\n';
    utils::append_to_file(path, line);
    return true;
}

std::vector<HistoryRecord> read_history(const std::filesystem::path& path) {
    std::vector<HistoryRecord> records;
    try {
        for_each_line(path, [&](std::string_view line) {
            if (auto record = parse_record(line)) {
                records.push_back(std::move(*record));
            }
        });
    } catch (const std::exception&) {
        // What was read so far stands; the rest of a file that fails mid-way is lost.
    }
    return records;
}

bool prune_history(const std::filesystem::path& path, std::int64_t now_epoch) {
    std::error_code error;
    const std::uintmax_t size = std::filesystem::file_size(path, error);
    if (error || size <= HISTORY_PRUNE_BYTES) {
        return false;
    }
    std::string kept;
    bool drops = false;
    for_each_line(path, [&](std::string_view line) {
        const auto record = parse_record(line);
        if (record && !age_exceeds(now_epoch, record->captured_at_epoch, HISTORY_KEEP_SECONDS)) {
            kept.append(line);
            kept += '\n';
        } else {
            drops = true;
        }
    });
    // A month of busy captures outgrows the threshold with nothing to drop; rewriting it
    // unchanged would cost a dashboard a file write every minute.
    if (!drops) {
        return false;
    }
    utils::write_file_atomically(path, kept);
    return true;
}

}  // namespace tallyhawk::output
