/*
 * Fetches the five-hour and seven-day rate-limit readings from an HTTP usage endpoint, with a JSON
 * cache file in front of the network. read_api_limits reads the cache first and returns its
 * figures while a stored retry time is still ahead or the last attempt is younger than the TTL.
 * Otherwise it takes a bearer token from the environment or the credentials file and sends one
 * GET, through an injected client or through libcurl bound at run time. A 429 answer stores the
 * retry time beside the previous figures, and a 2xx JSON object is normalised into ApiLimits and
 * cached. Every other outcome falls back to the cached figures without touching the cache.
 */
#include "tallyhawk/output/usage_api.h"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <exception>
#include <limits>
#include <string>

#include "tallyhawk/utils/atomic_file.h"
#include "tallyhawk/utils/instant.h"
#include "tallyhawk/utils/iso8601.h"
#include "tallyhawk/utils/logging.h"
#include "tallyhawk/utils/numbers.h"
#include "tallyhawk/utils/paths.h"
#include "tallyhawk/utils/shared_library.h"
#include "tallyhawk/utils/text.h"

namespace tallyhawk::output {

namespace {

using utils::Json;
using utils::json_member;
namespace fs = std::filesystem;

// Constructed on the first call and shared by every later one, since a function-local static is
// initialised once.
const utils::Logger& api_logger() {
    static const utils::Logger instance("tallyhawk.output.usage_api");
    return instance;
}

// ASCII comparison that ignores case; ranges::equal also needs equal lengths, so "EST" never
// matches "ESTX", and the unsigned char parameters keep tolower away from negative values.
bool iequals(std::string_view a, std::string_view b) {
    return std::ranges::equal(
        a, b, [](unsigned char x, unsigned char y) { return std::tolower(x) == std::tolower(y); });
}

// ---- Dates ------------------------------------------------------------------------------

// A fixed-width run of digits at `pos`, advancing it; absent when not all digits.
std::optional<int> take_digits(std::string_view text, std::size_t& pos, std::size_t width) {
    // pos moves only on success: with pos 3, width 2 and a four-character text nothing is consumed
    // and pos stays 3.
    if (pos + width > text.size()) {
        return std::nullopt;
    }
    int value = 0;
    for (std::size_t i = 0; i < width; ++i) {
        const char c = text[pos + i];
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
        // Every call in this file uses width 2, so the value stays below 100.
        value = value * 10 + (c - '0');
    }
    pos += width;
    return value;
}

bool take_char(std::string_view text, std::size_t& pos, char expected) {
    if (pos < text.size() && text[pos] == expected) {
        ++pos;
        return true;
    }
    return false;
}

// Seconds since the epoch of a UTC calendar date and time, or absent when the date is impossible
// or a field is out of range. A second of 60 passes as a leap second and lands on the first second
// of the next minute.
std::optional<std::int64_t> civil_epoch(int year, int month, int day, int hour, int minute,
                                        int second) {
    using namespace std::chrono;
    // year_month_day::ok() applies month lengths and leap years, so day 29 of February passes only
    // in leap years and month 13 always fails.
    const year_month_day date{std::chrono::year{year},
                              std::chrono::month{static_cast<unsigned>(month)},
                              std::chrono::day{static_cast<unsigned>(day)}};
    if (!date.ok() || hour > 23 || minute > 59 || second > 60) {
        return std::nullopt;
    }
    // sys_days counts whole days from the epoch; one day after it at 12:00:00 gives 86400 + 43200
    // = 129600.
    const auto days = sys_days{date}.time_since_epoch();
    return duration_cast<seconds>(days).count() + hour * 3600 + minute * 60 + second;
}

// An ISO 8601 date-time in whole epoch seconds (the fraction dropped, so the earlier second
// before the epoch); without an offset it counts as UTC.
std::optional<std::int64_t> parse_iso_epoch(std::string_view text) {
    const auto parsed = utils::read_iso8601(text, utils::iso_forms::WIDE);
    if (!parsed) {
        return std::nullopt;
    }
    return std::chrono::floor<std::chrono::seconds>(parsed->instant().utc())
        .time_since_epoch()
        .count();
}

// Splits on spaces, tabs and commas and drops empty pieces, so "Tue, 07 Jan" gives "Tue", "07",
// "Jan". No word is ever empty, and the views point into `text`.
std::vector<std::string_view> split_words(std::string_view text) {
    std::vector<std::string_view> words;
    std::size_t pos = 0;
    while (pos < text.size()) {
        const auto start = text.find_first_not_of(" \t,", pos);
        if (start == std::string_view::npos) {
            break;
        }
        auto end = text.find_first_of(" \t,", start);
        if (end == std::string_view::npos) {
            end = text.size();
        }
        words.push_back(text.substr(start, end - start));
        pos = end;
    }
    return words;
}

// The whole text must be a base-10 int: "07" gives 7, while "7a", "" and values out of the int
// range give absent. from_chars accepts a leading minus but not a plus.
std::optional<int> parse_small_int(std::string_view text) {
    int value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc{} || end != text.data() + text.size() || text.empty()) {
        return std::nullopt;
    }
    return value;
}

// Only the first three letters count, in any case, so "Jan", "JANUARY" and "janx" all give 1; a
// name shorter than three letters gives absent.
std::optional<int> month_number(std::string_view name) {
    static constexpr std::array<std::string_view, 12> months{
        "jan", "feb", "mar", "apr", "may", "jun", "jul", "aug", "sep", "oct", "nov", "dec"};
    for (std::size_t i = 0; i < months.size(); ++i) {
        if (name.size() >= 3 && iequals(name.substr(0, 3), months[i])) {
            return static_cast<int>(i) + 1;
        }
    }
    return std::nullopt;
}

// Zone of an RFC 2822 date in seconds east of UTC. Unknown zone names count as UTC, as
// RFC 2822 asks for zones it does not define.
std::optional<int> rfc2822_offset(std::string_view zone) {
    // zone is never empty here because split_words yields no empty words. "+0530" gives 19800 and
    // "-0800" gives -28800; any other length, or minutes above 59, gives absent.
    if (zone[0] == '+' || zone[0] == '-') {
        std::size_t pos = 1;
        const auto hours = take_digits(zone, pos, 2);
        const auto minutes = take_digits(zone, pos, 2);
        if (!hours || !minutes || pos != zone.size() || *minutes > 59) {
            return std::nullopt;
        }
        const int offset = *hours * 3600 + *minutes * 60;
        return zone[0] == '-' ? -offset : offset;
    }
    // The eight US zone names with their hour offsets; matching ignores case, so "pst" gives
    // -28800.
    static constexpr std::array<std::pair<std::string_view, int>, 8> us_zones{{
        {"EST", -5},
        {"EDT", -4},
        {"CST", -6},
        {"CDT", -5},
        {"MST", -7},
        {"MDT", -6},
        {"PST", -8},
        {"PDT", -7},
    }};
    for (const auto& [name, hours] : us_zones) {
        if (iequals(zone, name)) {
            return hours * 3600;
        }
    }
    return 0;
}

// "[Day,] DD Mon YYYY HH:MM[:SS] [zone]"; a date without a zone counts as UTC.
std::optional<std::int64_t> parse_rfc2822_epoch(std::string_view text) {
    std::vector<std::string_view> words = split_words(text);
    // A leading word that starts with a letter is taken as the day name.
    if (!words.empty() && std::isalpha(static_cast<unsigned char>(words[0][0]))) {
        words.erase(words.begin());  // the day name is not checked against the date
    }
    // After the day name come day, month, year and time, plus an optional zone, so four or five
    // words.
    if (words.size() < 4 || words.size() > 5) {
        return std::nullopt;
    }
    const auto day = parse_small_int(words[0]);
    const auto month = month_number(words[1]);
    auto year = parse_small_int(words[2]);
    // A one-digit year is refused.
    if (!day || !month || !year || words[2].size() < 2) {
        return std::nullopt;
    }
    // Two-digit years pivot at 50, so "49" gives 2049 and "50" gives 1950; three-digit years add
    // 1900, so "100" gives 2000.
    if (words[2].size() == 2) {
        *year += *year < 50 ? 2000 : 1900;
    } else if (words[2].size() == 3) {
        *year += 1900;
    }
    // The time must be exactly HH:MM or HH:MM:SS: "9:05" fails on the two-digit hour, and trailing
    // text fails the pos check.
    std::size_t pos = 0;
    const std::string_view time = words[3];
    const auto hour = take_digits(time, pos, 2);
    const bool colon = take_char(time, pos, ':');
    const auto minute = take_digits(time, pos, 2);
    std::optional<int> second = 0;
    if (take_char(time, pos, ':')) {
        second = take_digits(time, pos, 2);
    }
    if (!hour || !colon || !minute || !second || pos != time.size()) {
        return std::nullopt;
    }
    // A fifth word is the zone; without one the offset is 0 (UTC).
    const auto offset = words.size() == 5 ? rfc2822_offset(words[4]) : std::optional<int>(0);
    const auto local = civil_epoch(*year, *month, *day, *hour, *minute, *second);
    if (!offset || !local) {
        return std::nullopt;
    }
    // Subtracting the offset turns local time into UTC: 12:00 at +0200 becomes 10:00 UTC.
    return *local - *offset;
}

// ---- Windows and cache ------------------------------------------------------------------

std::optional<double> api_percentage(const Json& window) {
    // When both keys exist, "utilization" wins even if it is not a number, and the result is then
    // absent.
    const bool from_utilization = window.contains("utilization");
    const Json& raw = json_member(window, from_utilization ? "utilization" : "used_percentage");
    if (!raw.is_number()) {
        return std::nullopt;
    }
    double percentage = raw.get<double>();
    if (!std::isfinite(percentage) || percentage < 0.0) {
        return std::nullopt;
    }
    // Utilization up to 1.0 is read as a fraction, so 0.42 becomes 42 and exactly 1.0 becomes 100,
    // while 1.5 stays 1.5 percent.
    if (from_utilization && percentage <= 1.0) {
        percentage *= 100.0;
    }
    // As with the official figures, (100, 101] is clamped to 100 and anything larger is dropped;
    // other values are rounded to one decimal, so 42.37 becomes 42.4.
    if (percentage > 101.0) {
        return std::nullopt;
    }
    return percentage > 100.0 ? 100.0 : utils::round_to(percentage, 1);
}

// "resets_at" wins when present. A string is parsed as ISO 8601 and an empty one gives absent; a
// number goes through finite_integer. "resets_at_epoch" is the key WindowReading::to_json writes,
// so cached windows read back through the same path.
std::optional<std::int64_t> api_reset_time(const Json& window) {
    const Json& raw =
        json_member(window, window.contains("resets_at") ? "resets_at" : "resets_at_epoch");
    if (raw.is_string()) {
        const auto& text = raw.get_ref<const std::string&>();
        return text.empty() ? std::nullopt : parse_iso_epoch(text);
    }
    return finite_integer(raw);
}

// A parsed value that is not an object also gives absent, so callers can index the result as an
// object.
std::optional<Json> read_cache(const fs::path& path) {
    try {
        Json cache = utils::parse_json(utils::read_file(path), MAX_JSON_DEPTH);
        if (cache.is_object()) {
            return cache;
        }
    } catch (const std::exception&) {
        // A missing or damaged cache only means no cached figures.
    }
    return std::nullopt;
}

// Rebuilds ApiLimits from the "limits" member that write_cache stored. A missing or 0 stored
// capture time falls back to the top-level one. Windows pass through read_api_window again, so a
// reset that has passed since caching drops its percentage now.
std::optional<ApiLimits> cached_limits(const std::optional<Json>& cache, std::int64_t now,
                                       std::int64_t ttl_seconds) {
    if (!cache) {
        return std::nullopt;
    }
    const Json& stored = json_member(*cache, "limits");
    if (!stored.is_object()) {
        return std::nullopt;
    }
    ApiLimits limits;
    limits.captured_at_epoch = finite_integer(json_member(stored, "captured_at_epoch"));
    if (!limits.captured_at_epoch || *limits.captured_at_epoch == 0) {
        limits.captured_at_epoch = finite_integer(json_member(*cache, "captured_at_epoch"));
    }
    // Without any capture time, stale stays false.
    limits.stale =
        limits.captured_at_epoch && age_exceeds(now, *limits.captured_at_epoch, ttl_seconds);
    limits.five_hour = read_api_window(json_member(stored, "five_hour"), now);
    limits.seven_day = read_api_window(json_member(stored, "seven_day"), now);
    // source is kept only when it is an object; otherwise it keeps the ApiLimits default.
    if (const Json& source = json_member(stored, "source"); source.is_object()) {
        limits.source = source;
    }
    return limits;
}

// The top-level captured_at_epoch is the time of this attempt, even on a 429 where `limits` holds
// older figures; read_api_limits throttles on it. retry_after_epoch is written only when it is
// known.
void write_cache(const fs::path& path, std::int64_t now, const std::optional<ApiLimits>& limits,
                 std::optional<std::int64_t> retry_after) {
    Json cache = Json::object();
    cache["captured_at_epoch"] = now;
    if (limits) {
        cache["limits"] = limits->to_json();
    }
    if (retry_after) {
        cache["retry_after_epoch"] = *retry_after;
    }
    utils::write_file_atomically(path, utils::write_json(cache, utils::JsonStyle::compact));
}

// ---- Token ------------------------------------------------------------------------------

std::optional<std::string> token_in(const Json& object) {
    if (!object.is_object()) {
        return std::nullopt;
    }
    for (const char* key : {"accessToken", "access_token", "oauth_access_token"}) {
        const Json& value = json_member(object, key);
        if (value.is_string() && !value.get_ref<const std::string&>().empty()) {
            return value.get<std::string>();
        }
    }
    for (const char* nested : {"claudeAiOauth", "oauth"}) {
        if (auto token = token_in(json_member(object, nested))) {
            return token;
        }
    }
    return std::nullopt;
}

// ---- libcurl, loaded at run time --------------------------------------------------------

// Only --api needs the network. Linking libcurl would load some thirty shared libraries
// into every start of the program, the status-line hook included.
struct CurlApi {
    CURLcode (*global_init)(long);
    CURL* (*easy_init)();
    CURLcode (*easy_setopt)(CURL*, CURLoption, ...);
    CURLcode (*easy_perform)(CURL*);
    CURLcode (*easy_getinfo)(CURL*, CURLINFO, ...);
    void (*easy_cleanup)(CURL*);
    curl_slist* (*slist_append)(curl_slist*, const char*);
    void (*slist_free_all)(curl_slist*);
    const char* (*easy_strerror)(CURLcode);
};

// Tries the platform's usual library file names in order and keeps the first one that opens.
std::optional<utils::SharedLibrary> open_curl() {
#if defined(_WIN32)
    return utils::SharedLibrary::open_first({"libcurl.dll", "libcurl-x64.dll"});
#elif defined(__APPLE__)
    return utils::SharedLibrary::open_first({"libcurl.4.dylib", "libcurl.dylib"});
#else
    return utils::SharedLibrary::open_first({"libcurl.so.4", "libcurl.so"});
#endif
}

std::optional<CurlApi> load_curl() {
    const auto library = open_curl();
    CurlApi api{};
    // Every symbol must bind, so one missing name gives absent rather than a partly filled table.
    // curl_global_init runs here, before any handle is created.
    const bool complete = library && library->bind("curl_global_init", api.global_init) &&
                          library->bind("curl_easy_init", api.easy_init) &&
                          library->bind("curl_easy_setopt", api.easy_setopt) &&
                          library->bind("curl_easy_perform", api.easy_perform) &&
                          library->bind("curl_easy_getinfo", api.easy_getinfo) &&
                          library->bind("curl_easy_cleanup", api.easy_cleanup) &&
                          library->bind("curl_slist_append", api.slist_append) &&
                          library->bind("curl_slist_free_all", api.slist_free_all) &&
                          library->bind("curl_easy_strerror", api.easy_strerror);
    if (!complete || api.global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
        return std::nullopt;
    }
    return api;
}

// The load happens at most once per process; after a failed load, every call throws HttpError
// again without retrying.
const CurlApi& curl_api() {
    static const std::optional<CurlApi> api = load_curl();
    if (!api) {
        throw HttpError("libcurl is not available");
    }
    return *api;
}

// Both callbacks receive this through CURLOPT_WRITEDATA and CURLOPT_HEADERDATA; too_large lets
// perform tell a size abort apart from other transfer errors.
struct ResponseSink {
    HttpResponse response;
    bool too_large = false;
};

std::string too_large_text() {
    return "the answer is larger than " + std::to_string(API_MAX_BODY_BYTES) + " bytes";
}

// Returning less than was offered makes libcurl abort the transfer.
std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
    // The limit is checked before appending, so the body never grows past API_MAX_BODY_BYTES.
    auto& sink = *static_cast<ResponseSink*>(user);
    if (sink.response.body.size() + size * count > API_MAX_BODY_BYTES) {
        sink.too_large = true;
        return 0;
    }
    sink.response.body.append(data, size * count);
    return size * count;
}

// Called once per header line, status lines included. The last Retry-After of the final response
// is kept, trimmed by utils::trim.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
    const std::string_view line(data, size * count);
    auto& response = static_cast<ResponseSink*>(user)->response;
    if (line.starts_with("HTTP/")) {
        response.retry_after.reset();  // a new response (after 100 Continue) starts afresh
    }
    const auto colon = line.find(':');
    if (colon != std::string_view::npos &&
        iequals(utils::trim(line.substr(0, colon)), "retry-after")) {
        response.retry_after = std::string(utils::trim(line.substr(colon + 1)));
    }
    return size * count;
}

// Owns one easy handle and its header list for a single request. The destructor frees both, so a
// throw from perform still releases them; copying is deleted because two owners would free the
// same handle.
class CurlRequest {
  public:
    explicit CurlRequest(const CurlApi& api) : m_api(api), m_handle(api.easy_init()) {
        if (m_handle == nullptr) {
            throw HttpError("cannot create a libcurl handle");
        }
    }
    ~CurlRequest() {
        m_api.slist_free_all(m_headers);
        m_api.easy_cleanup(m_handle);
    }
    CurlRequest(const CurlRequest&) = delete;
    CurlRequest& operator=(const CurlRequest&) = delete;

    HttpResponse perform(const HttpRequest& request) {
        for (const auto& [name, value] : request.headers) {
            // Each header is sent as "Name: value"; curl_slist_append copies the text, so the
            // temporary string can end right after the call.
            m_headers = m_api.slist_append(m_headers, (name + ": " + value).c_str());
        }
        ResponseSink sink;
        // On failure libcurl writes a specific message here, which is preferred over the generic
        // easy_strerror text.
        char error[CURL_ERROR_SIZE] = {};
        m_api.easy_setopt(m_handle, CURLOPT_URL, request.url.c_str());
        m_api.easy_setopt(m_handle, CURLOPT_HTTPHEADER, m_headers);
        // The timeout is in milliseconds for the whole transfer. NOSIGNAL stops libcurl from using
        // signals for timeouts, and a 3xx answer is returned as it is rather than followed.
        m_api.easy_setopt(m_handle, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count()));
        m_api.easy_setopt(m_handle, CURLOPT_NOSIGNAL, 1L);
        m_api.easy_setopt(m_handle, CURLOPT_FOLLOWLOCATION, 0L);
        m_api.easy_setopt(m_handle, CURLOPT_ERRORBUFFER, error);
        m_api.easy_setopt(m_handle, CURLOPT_WRITEFUNCTION, &on_body);
        m_api.easy_setopt(m_handle, CURLOPT_WRITEDATA, &sink);
        m_api.easy_setopt(m_handle, CURLOPT_HEADERFUNCTION, &on_header);
        m_api.easy_setopt(m_handle, CURLOPT_HEADERDATA, &sink);
        const CURLcode code = m_api.easy_perform(m_handle);
        if (code != CURLE_OK) {
            // Picks the size limit first, then libcurl's buffer, then the generic text for the
            // code.
            throw HttpError(sink.too_large     ? too_large_text()
                            : error[0] != '\0' ? error
                                               : m_api.easy_strerror(code));
        }
        // Reached only after a completed transfer, whatever its HTTP status.
        m_api.easy_getinfo(m_handle, CURLINFO_RESPONSE_CODE, &sink.response.status);
        return std::move(sink.response);
    }

  private:
    const CurlApi& m_api;
    CURL* m_handle;
    curl_slist* m_headers = nullptr;
};

// ---- The request ------------------------------------------------------------------------

// Messages never carry the token, even if a server echoed it into an error text.
std::string without_token(std::string text, const std::string& token) {
    // An empty token would match at every position, so the text is returned unchanged. Otherwise,
    // for token "ab", "xabyab" becomes "x[redacted]y[redacted]".
    if (token.empty()) {
        return text;
    }
    constexpr std::string_view REDACTED = "[redacted]";
    // The search goes on after the inserted text, which may itself contain the token.
    for (auto pos = text.find(token); pos != std::string::npos;
         pos = text.find(token, pos + REDACTED.size())) {
        text.replace(pos, token.size(), REDACTED);
    }
    return text;
}

HttpRequest usage_request(const ApiOptions& options, const std::string& token) {
    std::string base = options.base_url;
    // Trailing slashes are removed so that a base ending in "/" does not double the slash before
    // API_USAGE_PATH.
    while (!base.empty() && base.back() == '/') {
        base.pop_back();
    }
    // The User-Agent version comes from CLAUDE_CODE_VERSION, or "unknown" when it is unset.
    const char* version = std::getenv("CLAUDE_CODE_VERSION");
    HttpRequest request;
    request.url = base + std::string(API_USAGE_PATH);
    request.headers = {
        {"Authorization", "Bearer " + token},
        {"anthropic-beta", std::string(API_BETA)},
        {"User-Agent", std::string("claude-code/") + (version != nullptr ? version : "unknown")},
        {"Content-Type", "application/json"},
    };
    request.timeout = options.timeout;
    return request;
}

// What one read_api_limits call gathers before the request: the cache location, the single time
// every stamp uses, the cached figures each failure returns, and the token that log messages must
// hide.
struct Context {
    fs::path cache_path;
    std::int64_t now = 0;
    std::optional<ApiLimits> cached;
    std::string token;
};

void log_debug(const Context& context, const std::string& message) {
    api_logger().debug(without_token(message, context.token));
}

// Keeps the old figures but rewrites the cache with now as the capture time and the parsed retry
// time. Later calls then skip the network until the retry time passes, or until the TTL runs out
// when there is none. A failed write is only logged.
std::optional<ApiLimits> on_rate_limited(const Context& context, const HttpResponse& response) {
    const auto retry_after =
        response.retry_after ? parse_retry_after(*response.retry_after, context.now) : std::nullopt;
    try {
        write_cache(context.cache_path, context.now, context.cached, retry_after);
    } catch (const std::exception& error) {
        log_debug(context,
                  std::string("Failed to write experimental API retry cache: ") + error.what());
    }
    return context.cached;
}

// The fresh figures are returned even when the cache cannot be written; a later call may then ask
// the network again.
std::optional<ApiLimits> on_success(const Context& context, const Json& body) {
    ApiLimits limits = normalize_api_response(body, context.now);
    try {
        write_cache(context.cache_path, context.now, limits, std::nullopt);
    } catch (const std::exception& error) {
        log_debug(context, std::string("Failed to write experimental API cache: ") + error.what());
    }
    return limits;
}

// A non-2xx answer, a transport error, an oversized or unparsable body, or JSON that is not an
// object returns the cached figures and leaves the cache alone, so the attempt is repeated on the
// next call past the TTL.
std::optional<ApiLimits> request_limits(const ApiOptions& options, const Context& context) {
    HttpResponse response;
    Json body;
    try {
        // An injected options.request replaces libcurl, which is then never loaded.
        const HttpGet get = options.request ? options.request : HttpGet(curl_get);
        response = get(usage_request(options, context.token));
        // 429 is handled before the 2xx range check because it rewrites the cache.
        if (response.status == 429) {
            return on_rate_limited(context, response);
        }
        if (response.status < 200 || response.status >= 300) {
            log_debug(context, "Experimental API request failed with HTTP " +
                                   std::to_string(response.status));
            return context.cached;
        }
        if (response.body.size() > API_MAX_BODY_BYTES) {  // also from an injected client
            throw HttpError(too_large_text());
        }
        body = utils::parse_json(response.body, MAX_JSON_DEPTH);
    } catch (const std::exception& error) {
        log_debug(context, std::string("Experimental API request failed: ") + error.what());
        return context.cached;
    }
    if (!body.is_object()) {
        return context.cached;
    }
    return on_success(context, body);
}

}  // namespace

// Same keys as OfficialLimits::to_json plus source; cached_limits reads this shape back from the
// cache's "limits" member.
Json ApiLimits::to_json() const {
    Json json = Json::object();
    json["five_hour"] = window_json(five_hour);
    json["seven_day"] = window_json(seven_day);
    json["captured_at_epoch"] = captured_at_epoch ? Json(*captured_at_epoch) : Json(nullptr);
    json["stale"] = stale;
    json["source"] = source;
    return json;
}

fs::path default_api_cache_path(const fs::path& home) {
    return utils::config_dir(home) / "api" / "latest.json";
}

fs::path default_api_cache_path() {
    return default_api_cache_path(utils::home_dir());
}

// Read only when CLAUDE_CODE_OAUTH_TOKEN is unset or empty.
fs::path default_credentials_path(const fs::path& home) {
    return home / ".claude" / ".credentials.json";
}

// Same reset rule as read_official_window: with resets_at 1000 and now 1000 the percentage is
// dropped but the reset time is kept.
std::optional<WindowReading> read_api_window(const Json& window,
                                             std::optional<std::int64_t> now_epoch) {
    if (!window.is_object()) {
        return std::nullopt;
    }
    WindowReading reading{api_percentage(window), api_reset_time(window)};
    if (reading.resets_at_epoch && now_epoch && *now_epoch >= *reading.resets_at_epoch) {
        reading.used_percentage.reset();
    }
    return reading;
}

// Windows are read from a "rate_limits" object when the body has one, otherwise from the top
// level. The capture time is now, and source keeps its default.
ApiLimits normalize_api_response(const Json& body, std::int64_t now_epoch) {
    const Json& nested = json_member(body, "rate_limits");
    const Json& windows = nested.is_object() ? nested : body;
    ApiLimits limits;
    limits.five_hour = read_api_window(json_member(windows, "five_hour"), now_epoch);
    limits.seven_day = read_api_window(json_member(windows, "seven_day"), now_epoch);
    limits.captured_at_epoch = now_epoch;
    return limits;
}

// Takes either delay seconds or an HTTP date. Digits alone are a delay added to now, so "30" at
// now 1000 gives 1030. Negative delays count as 0, a sum beyond the int64 range saturates, and too
// many digits give absent. Anything else, such as "30s", goes to the RFC 2822 parser.
std::optional<std::int64_t> parse_retry_after(std::string_view value, std::int64_t now_epoch) {
    const std::string_view text = utils::trim(value);
    if (text.empty()) {
        return std::nullopt;
    }
    std::int64_t seconds = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), seconds);
    if (end == text.data() + text.size()) {
        if (error != std::errc{}) {
            return std::nullopt;  // too many digits to be a delay
        }
        seconds = std::max<std::int64_t>(seconds, 0);
        const std::int64_t latest = std::numeric_limits<std::int64_t>::max();
        return seconds > latest - now_epoch ? latest : now_epoch + seconds;
    }
    return parse_rfc2822_epoch(text);
}

std::optional<std::string> read_oauth_token(const fs::path& credentials_path) {
    // A non-empty environment variable wins over the file.
    if (const char* variable = std::getenv("CLAUDE_CODE_OAUTH_TOKEN");
        variable != nullptr && *variable != '\0') {
        return std::string(variable);
    }
    try {
        // token_in searches the file; a missing or malformed file gives absent instead of
        // throwing.
        return token_in(utils::parse_json(utils::read_file(credentials_path), MAX_JSON_DEPTH));
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// Each call creates and frees its own handle. It throws HttpError when libcurl cannot be loaded or
// the transfer fails.
HttpResponse curl_get(const HttpRequest& request) {
    CurlRequest curl(curl_api());
    return curl.perform(request);
}

// Checks in order: disabled, retry time still ahead, last attempt within the TTL, no token; each
// returns before any network call. The throttle prefers the top-level capture time, while
// cached_limits prefers the stored one for staleness.
std::optional<ApiLimits> read_api_limits(const ApiOptions& options) {
    if (!options.enabled) {
        return std::nullopt;
    }
    // Declared before the try so the catch can still return whatever cached figures were read and
    // redact the token once it is set.
    Context context;
    try {
        // home_dir may throw; the catch then returns absent, since nothing has been cached yet.
        const fs::path home = options.home ? *options.home : utils::home_dir();
        context.cache_path =
            options.cache_path ? *options.cache_path : default_api_cache_path(home);
        context.now = options.now_epoch ? *options.now_epoch : utils::now_utc().epoch_seconds();
        const std::optional<Json> cache = read_cache(context.cache_path);
        context.cached = cached_limits(cache, context.now, options.ttl_seconds);

        const auto retry_after =
            cache ? finite_integer(json_member(*cache, "retry_after_epoch")) : std::nullopt;
        // Returned figures may be stale here; callers see that through ApiLimits::stale.
        if (retry_after && context.now < *retry_after) {
            return context.cached;
        }
        auto requested_at =
            cache ? finite_integer(json_member(*cache, "captured_at_epoch")) : std::nullopt;
        if (!requested_at && cache) {
            requested_at =
                finite_integer(json_member(json_member(*cache, "limits"), "captured_at_epoch"));
        }
        // An attempt exactly ttl_seconds old still counts as recent, because age_exceeds compares
        // strictly.
        if (requested_at && !age_exceeds(context.now, *requested_at, options.ttl_seconds)) {
            return context.cached;
        }
        auto token = read_oauth_token(options.credentials_path ? *options.credentials_path
                                                               : default_credentials_path(home));
        if (!token) {
            return context.cached;
        }
        context.token = std::move(*token);
        return request_limits(options, context);
    } catch (const std::exception& error) {
        log_debug(context, std::string("Experimental API request failed: ") + error.what());
        return context.cached;
    }
}

}  // namespace tallyhawk::output
