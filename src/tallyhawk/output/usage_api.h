#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tallyhawk/output/statusline.h"
#include "tallyhawk/utils/json.h"

namespace tallyhawk::output {

inline constexpr std::int64_t API_TTL_SECONDS = 180;
inline constexpr std::string_view API_KIND = "anthropic_oauth_usage_api";
inline constexpr std::string_view API_BETA = "oauth-2025-04-20";
inline constexpr std::string_view DEFAULT_API_BASE_URL = "https://api.anthropic.com";
inline constexpr std::string_view API_USAGE_PATH = "/api/oauth/usage";
inline constexpr std::chrono::milliseconds API_TIMEOUT{10'000};
// The answer is a few hundred bytes; a larger one is refused rather than held in memory.
inline constexpr std::size_t API_MAX_BODY_BYTES = 1024 * 1024;

// Figures of the experimental usage endpoint, shaped like OfficialLimits.
struct ApiLimits {
    std::optional<WindowReading> five_hour;
    std::optional<WindowReading> seven_day;
    std::optional<std::int64_t> captured_at_epoch;
    bool stale = false;
    utils::Json source = {{"kind", API_KIND}};

    // Keys five_hour, seven_day, captured_at_epoch, stale, source; null for absent values.
    utils::Json to_json() const;
    friend bool operator==(const ApiLimits&, const ApiLimits&) = default;
};

// One GET. The headers carry the bearer token, so a request is never logged or shown.
struct HttpRequest {
    std::string url;
    std::vector<std::pair<std::string, std::string>> headers;
    std::chrono::milliseconds timeout = API_TIMEOUT;
};

struct HttpResponse {
    long status = 0;
    std::string body;
    std::optional<std::string> retry_after;  // the Retry-After header, when sent
};

// Connection failure or time-out. Its text never contains the request headers.
class HttpError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// Performs the request; throws HttpError when no answer arrives.
using HttpGet = std::function<HttpResponse(const HttpRequest&)>;

// The network client (libcurl, loaded on first use so the rest of the program never pays
// for it). Honours the time-out; follows no redirects.
HttpResponse curl_get(const HttpRequest& request);

struct ApiOptions {
    bool enabled = false;
    std::optional<std::filesystem::path> cache_path;  // default_api_cache_path(home)
    std::optional<std::int64_t> now_epoch;            // absent: the system clock
    std::int64_t ttl_seconds = API_TTL_SECONDS;
    HttpGet request;                                        // empty: curl_get
    std::optional<std::filesystem::path> credentials_path;  // default_credentials_path(home)
    std::optional<std::filesystem::path> home;              // absent: utils::home_dir()
    std::string base_url = std::string(DEFAULT_API_BASE_URL);
    std::chrono::milliseconds timeout = API_TIMEOUT;
};

// <home>/.tallyhawk/api/latest.json
std::filesystem::path default_api_cache_path(const std::filesystem::path& home);
std::filesystem::path default_api_cache_path();
// <home>/.claude/.credentials.json
std::filesystem::path default_credentials_path(const std::filesystem::path& home);

// Cached figures when fresh or while the server asks us to wait; otherwise one request,
// whose answer refreshes the cache. Every failure falls back to the cached figures, which
// may be absent. Never throws.
std::optional<ApiLimits> read_api_limits(const ApiOptions& options);

// CLAUDE_CODE_OAUTH_TOKEN when set and not empty, else the token of the credentials file.
std::optional<std::string> read_oauth_token(const std::filesystem::path& credentials_path);

// The earliest request time named by a Retry-After value: delay seconds or an RFC 2822 date.
std::optional<std::int64_t> parse_retry_after(std::string_view value, std::int64_t now_epoch);

// A window of an answer or of the cache: utilization fractions become percentages,
// rounded to one decimal; ISO 8601 or epoch reset times; the reset rule with `now_epoch`.
std::optional<WindowReading> read_api_window(const utils::Json& window,
                                             std::optional<std::int64_t> now_epoch);

// An answer body as ApiLimits captured at `now_epoch` (stale false).
ApiLimits normalize_api_response(const utils::Json& body, std::int64_t now_epoch);

}  // namespace tallyhawk::output
