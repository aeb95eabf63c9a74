/*
 * Turns the window's refresh and open requests into engine runs and browser launches. Link
 * settings start from compile-time defaults, take checked environment overrides, and become four
 * keyed addresses that Bridge::open looks up. Bridge::refresh runs the engine in this process
 * under one process-wide lock. It falls back to a child process when that attempt throws, parses
 * the JSON in the output and flattens the snapshot into a fixed set of page fields. Failures the
 * bridge detects become records holding only error and detail, with the detail cut at whole UTF-8
 * characters.
 */
#include "bridge.h"

#include <cctype>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <ostream>
#include <sstream>

#include "tallyhawk/cli/bootstrap.h"
#include "tallyhawk/cli/main.h"
#include "tallyhawk/utils/text.h"

#ifndef ZENTREL_DEFAULT_SITE_ROOT
#define ZENTREL_DEFAULT_SITE_ROOT "https://zentrel.korvane.example/"
#endif
#ifndef ZENTREL_DEFAULT_OFFER_ID
#define ZENTREL_DEFAULT_OFFER_ID "claude-code"
#endif
#ifndef ZENTREL_DEFAULT_SOURCE_URL
#define ZENTREL_DEFAULT_SOURCE_URL "https://zentrel.korvane.example/source/"
#endif

namespace tallyhawk::app {

namespace {

// The engine keeps process-wide state (its logging set-up, the last-used parameters on
// disk), so in-process runs never overlap, whichever bridge starts them.
std::mutex& engine_lock() {
    // A function-local static is created once, on first use, even when threads race to it, so
    // every Bridge in the process shares this one mutex.
    static std::mutex lock;
    return lock;
}

// Lower-cases only the text side before comparing, so prefix must already be lower case; text
// shorter than prefix never matches.
bool starts_with_nocase(std::string_view text, std::string_view prefix) {
    if (text.size() < prefix.size()) {
        return false;
    }
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(text[i])) != prefix[i]) {
            return false;
        }
    }
    return true;
}

// An address the browser opener may be handed: http or https, nothing that a receiving
// program could read as an option or a second argument.
bool is_web_address(std::string_view text) {
    const bool web = starts_with_nocase(text, "https://") || starts_with_nocase(text, "http://");
    if (!web || text.size() <= std::string_view("https://").size()) {
        return false;
    }
    // Any space, control byte or DEL anywhere rejects the address, such as a site root containing
    // a space. Because the text must begin with the scheme, it can never begin with "-" and be
    // read as an option.
    for (char c : text) {
        const auto u = static_cast<unsigned char>(c);
        if (u <= 0x20 || u == 0x7f) {
            return false;
        }
    }
    return true;
}

// Query values are percent-encoded so a setting cannot add parameters or change the address.
std::string percent_encode(std::string_view text) {
    static constexpr char HEX[] = "0123456789ABCDEF";
    std::string result;
    for (char c : text) {
        const auto u = static_cast<unsigned char>(c);
        // Letters, digits and - . _ ~ pass through; every other byte, including each byte of a
        // multi-byte character, becomes %XX in upper-case hex, e.g. '&' is 0x26, whose high nibble
        // 2 and low nibble 6 give "%26".
        if (std::isalnum(u) != 0 || c == '-' || c == '.' || c == '_' || c == '~') {
            result += c;
        } else {
            result += '%';
            result += HEX[u >> 4];
            result += HEX[u & 0x0f];
        }
    }
    return result;
}

// An unset variable and one set to the empty string are treated alike, so an empty override keeps
// the default silently.
std::optional<std::string> env_value(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr || *value == '\0') {
        return std::nullopt;
    }
    return std::string(value);
}

void apply_address(const char* name, std::string& target, std::ostream& warnings) {
    const auto value = env_value(name);
    if (!value) {
        return;
    }
    if (!is_web_address(*value)) {
        warnings << "zentrel: ignoring " << name << ": not an http(s) address: " << *value << '\n';
        return;
    }
    target = *value;
}

// ---- summary ----

const Json* member(const Json* object, const char* key) {
    // A null or non-object parent gives null instead of failing, so lookups chain:
    // member(member(&s, "limits"), "five_hour") is null when either level is missing.
    if (object == nullptr || !object->is_object()) {
        return nullptr;
    }
    const auto it = object->find(key);
    return it == object->end() ? nullptr : &*it;
}

Json number_or_null(const Json* value) {
    return value != nullptr && value->is_number() ? *value : Json(nullptr);
}

// Only integer-typed numbers pass, so a token count of 1.5 becomes null where number_or_null would
// keep it.
Json integer_or_null(const Json* value) {
    return value != nullptr && value->is_number_integer() ? *value : Json(nullptr);
}

Json text_or_null(const Json* value) {
    return value != nullptr && value->is_string() ? *value : Json(nullptr);
}

Json local_time_or_null(const Json* value) {
    return value != nullptr ? local_time(*value) : Json(nullptr);
}

// Matches UTF-8 continuation bytes (10xxxxxx); every other byte starts a character, which is what
// utf8_head and utf8_tail count.
bool is_continuation(char c) {
    return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
}

}  // namespace

std::vector<std::string> engine_arguments() {
    return {"--once", "--output", "json"};
}

// ---- settings ----

LinkSettings default_link_settings() {
    return {ZENTREL_DEFAULT_SITE_ROOT, ZENTREL_DEFAULT_OFFER_ID, ZENTREL_DEFAULT_SOURCE_URL};
}

LinkSettings load_link_settings(const LinkSettings& defaults, std::ostream& warnings) {
    LinkSettings settings = defaults;
    apply_address("ZENTREL_SITE_ROOT", settings.site_root, warnings);
    apply_address("ZENTREL_SOURCE_URL", settings.source_url, warnings);
    if (const auto offer = env_value("ZENTREL_OFFER_ID")) {
        settings.offer_id = *offer;
    }
    // Appends the missing slash so page names join directly; a root ending in "/root" becomes
    // "/root/", and an empty root stays empty.
    if (!settings.site_root.empty() && settings.site_root.back() != '/') {
        settings.site_root += '/';
    }
    return settings;
}

// ---- links ----

Links build_links(const LinkSettings& settings) {
    const std::string root = settings.site_root;
    const std::string query(TRACKING_QUERY);
    // TRACKING_QUERY begins with "?". The site and knowledge links append it whole, while the
    // offer link already has "?id=", so its leading "?" is dropped and the rest joined with "&".
    // Each then adds its own utm_content; the source address is used as configured, with no query.
    return {
        {"site", root + query + "&utm_content=app-site"},
        {"claude", root + "tool.html?id=" + percent_encode(settings.offer_id) + "&" +
                       query.substr(1) + "&utm_content=app-claude"},
        {"knowledge", root + "knowledge.html" + query + "&utm_content=app-knowledge"},
        {"source", settings.source_url},
    };
}

std::optional<std::string> find_link(const Links& links, std::string_view key) {
    for (const auto& [name, url] : links) {
        if (name == key) {
            return url;
        }
    }
    return std::nullopt;
}

// ---- snapshot reduction ----

Json summarize_snapshot(const Json& snapshot, std::chrono::system_clock::time_point refreshed_at) {
    // A missing level makes every pointer below it null, so each field is still written, as null,
    // and the result always has the same eleven keys.
    const Json* limits = member(&snapshot, "limits");
    const Json* five = member(limits, "five_hour");
    const Json* week = member(limits, "seven_day");
    const Json* forecast = member(&snapshot, "forecast");
    const Json* status = member(&snapshot, "status");
    Json summary = Json::object();
    // Keys are assigned in the order the page lists them; the tests compare items() against this
    // order, so adding or moving a field changes it.
    summary["five_pct"] = number_or_null(member(five, "used_percentage"));
    summary["five_used"] = integer_or_null(member(five, "tokens_used"));
    summary["five_limit"] = integer_or_null(member(five, "token_limit"));
    summary["five_reset"] = local_time_or_null(member(five, "resets_at"));
    summary["week_pct"] = number_or_null(member(week, "used_percentage"));
    summary["week_reset"] = local_time_or_null(member(week, "resets_at"));
    summary["eta"] = local_time_or_null(member(forecast, "predicted_tokens_exhausted_at"));
    summary["minutes_left"] = number_or_null(member(forecast, "minutes_remaining"));
    summary["confidence"] = text_or_null(member(&snapshot, "confidence"));
    summary["status"] = text_or_null(member(status, "label"));
    summary["updated"] = local_clock(refreshed_at);
    return summary;
}

// ---- engine output and error records ----

std::string utf8_head(std::string_view text, std::size_t count) {
    // Counts lead bytes from the start; on reaching the lead byte of character count+1 it returns
    // the prefix before it. For example, 301 two-byte characters with count 300 return the first
    // 600 bytes, and shorter text comes back whole.
    std::size_t chars = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (!is_continuation(text[i]) && chars++ == count) {
            return std::string(text.substr(0, i));
        }
    }
    return std::string(text);
}

std::string utf8_tail(std::string_view text, std::size_t count) {
    // Walks backwards counting lead bytes; the count-th one from the end starts the suffix, so 301
    // two-byte characters with count 300 start at byte 2.
    std::size_t chars = 0;
    for (std::size_t i = text.size(); i-- > 0;) {
        if (!is_continuation(text[i]) && ++chars == count) {
            return std::string(text.substr(i));
        }
    }
    return std::string(text);
}

Json error_record(std::string_view error, std::string_view detail) {
    Json record = Json::object();
    record["error"] = std::string(error);
    record["detail"] = std::string(detail);
    return record;
}

Json no_data_record(std::string_view trimmed_out, std::string_view err) {
    // Non-empty standard error always wins over output text, and it is not trimmed, so a trailing
    // newline stays in the detail.
    return error_record("no_data", utf8_tail(err.empty() ? trimmed_out : err, DETAIL_CHARS));
}

Json engine_failed_record(std::string_view failure) {
    return error_record("engine_failed", utf8_head(failure, DETAIL_CHARS));
}

Json read_engine_output(std::string_view out, std::string_view err) {
    const std::string_view trimmed = utils::trim(out);
    const auto brace = trimmed.find('{');
    if (brace == std::string_view::npos) {
        return no_data_record(trimmed, err);
    }
    // Everything from the brace on goes to the parser, so text after the object makes it throw;
    // refresh relies on that throw to try the child process.
    return utils::parse_json(trimmed.substr(brace));
}

// ---- the bridge ----

Bridge::Bridge(Links links, BridgeDeps deps) : m_links(std::move(links)), m_deps(std::move(deps)) {}

Json Bridge::refresh() {
    try {
        Json snapshot;
        // Any exception from the in-process run, including a missing engine or unparseable output,
        // switches to the child; a no_data record returned normally does not, so the child runs
        // only when the in-process attempt cannot answer.
        try {
            snapshot = run_in_process();
        } catch (...) {
            snapshot = run_as_child();
        }
        // Records from either path, and engine output that itself carries an "error" key, go back
        // unchanged, extra keys included.
        if (snapshot.is_object() && snapshot.contains("error")) {
            return snapshot;
        }
        // The clock is read after the run finishes, so updated shows when the data arrived.
        return summarize_snapshot(snapshot, m_deps.clock());
    } catch (const std::exception& e) {
        // Exceptions derived from std::exception that escape run_as_child, the child runner or
        // summarizing become engine_failed records carrying the head of what().
        return engine_failed_record(e.what());
    }
}

bool Bridge::open(std::string_view key) {
    // Unknown or empty keys, or a bridge without an opener, do nothing; the opener's bool result
    // is ignored and the answer is true in every case.
    if (const auto url = find_link(m_links, key); url && m_deps.open_url) {
        try {
            m_deps.open_url(*url);
        } catch (const std::exception&) {
            // The page asked for a link; a browser that does not start is not its concern.
        }
    }
    return true;
}

Json Bridge::run_in_process() {
    if (!m_deps.engine) {
        throw std::runtime_error("no in-process engine");
    }
    std::ostringstream out;
    std::ostringstream err;
    {
        // The lock covers only the engine call and parsing happens after release; the engine's
        // exit code is discarded, so a non-zero code with valid JSON still counts.
        const std::lock_guard lock(engine_lock());
        m_deps.engine(engine_arguments(), out, err);
    }
    return read_engine_output(out.str(), err.str());
}

Json Bridge::run_as_child() {
    // An empty command, as engine_cmd gives when the executable's path is unknown, or a missing
    // runner yields a record instead of an exception.
    if (m_deps.child_command.empty() || !m_deps.run_child) {
        return engine_failed_record("the engine could not be started: no engine command");
    }
    std::vector<std::string> argv = m_deps.child_command;
    for (auto& arg : engine_arguments()) {
        argv.push_back(std::move(arg));
    }
    const ProcessResult result = m_deps.run_child(argv, ENGINE_TIME_LIMIT);
    // A start failure or timeout reports the runner's failure text and discards any partial
    // output; the exit code is never examined.
    if (!result.started || result.timed_out) {
        return engine_failed_record(result.failure);
    }
    // Unlike the in-process path, a parse failure here is final and becomes a record whose detail
    // begins with a fixed explanation.
    try {
        return read_engine_output(result.out, result.err);
    } catch (const std::exception& e) {
        return engine_failed_record(std::string("the engine's output is not valid JSON: ") +
                                    e.what());
    }
}

Bridge make_desktop_bridge(Links links) {
    BridgeDeps deps;
    deps.engine = [](const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
        // Inside the window's process: the engine changes nothing process-wide there.
        return tallyhawk::cli::main(args, out, err, tallyhawk::cli::Host::embedded);
    };
    // If this command is empty, only the in-process path can produce data; run_as_child then
    // reports that no engine command exists.
    deps.child_command = tallyhawk::cli::engine_cmd();
    deps.run_child = run_process;
    deps.open_url = open_in_browser;
    deps.clock = [] { return std::chrono::system_clock::now(); };
    return Bridge(std::move(links), std::move(deps));
}

}  // namespace tallyhawk::app
