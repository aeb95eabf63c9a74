#include "tallyhawk/output/usage_api.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_home.h"
#include "tallyhawk/utils/logging.h"

namespace tallyhawk::output {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::read_text;
using testing::ScopedEnv;
using testing::TempDir;
using utils::Json;

constexpr std::int64_t T = 1736950000;  // 2025-01-15T14:06:40Z

// A one-connection-at-a-time HTTP server on 127.0.0.1 that answers every request with the
// reply it was given and remembers the request texts.
class LocalHttpServer {
  public:
    struct Reply {
        std::string status_line = "200 OK";
        std::vector<std::string> headers;
        std::string body;
        std::chrono::milliseconds delay{0};
    };

    LocalHttpServer() {
        m_listener = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (m_listener < 0 ||
            ::bind(m_listener, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
            ::listen(m_listener, 8) != 0 ||
            ::getsockname(m_listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            throw std::runtime_error("cannot start the test server");
        }
        m_port = ntohs(address.sin_port);
        m_thread = std::thread([this] { serve(); });
    }
    ~LocalHttpServer() {
        m_stop = true;
        m_thread.join();
        ::close(m_listener);
    }
    LocalHttpServer(const LocalHttpServer&) = delete;
    LocalHttpServer& operator=(const LocalHttpServer&) = delete;

    std::string base_url() const { return "http://127.0.0.1:" + std::to_string(m_port); }
    void reply_with(Reply reply) {
        std::lock_guard lock(m_mutex);
        m_reply = std::move(reply);
    }
    std::vector<std::string> requests() const {
        std::lock_guard lock(m_mutex);
        return m_requests;
    }

  private:
    bool wait_readable(int fd) const {
        pollfd entry{fd, POLLIN, 0};
        while (!m_stop) {
            if (::poll(&entry, 1, 10) > 0) {
                return true;
            }
        }
        return false;
    }

    // Sleeps through a slow answer; false when the client gave up or the server stops.
    bool wait_out(int client, std::chrono::milliseconds delay) const {
        pollfd entry{client, POLLIN, 0};
        char byte;
        for (auto waited = 0ms; waited < delay; waited += 10ms) {
            if (m_stop || (::poll(&entry, 1, 10) > 0 && ::recv(client, &byte, 1, MSG_PEEK) <= 0)) {
                return false;
            }
        }
        return true;
    }

    void serve() {
        while (wait_readable(m_listener)) {
            const int client = ::accept(m_listener, nullptr, nullptr);
            if (client >= 0) {
                answer(client);
                ::close(client);
            }
        }
    }

    void answer(int client) {
        std::string request;
        char buffer[4096];
        while (request.find("\r\n\r\n") == std::string::npos && wait_readable(client)) {
            const auto count = ::recv(client, buffer, sizeof buffer, 0);
            if (count <= 0) {
                return;
            }
            request.append(buffer, static_cast<std::size_t>(count));
        }
        Reply reply;
        {
            std::lock_guard lock(m_mutex);
            m_requests.push_back(request);
            reply = m_reply;
        }
        if (!wait_out(client, reply.delay)) {
            return;
        }
        std::string response = "HTTP/1.1 " + reply.status_line + "\r\n";
        for (const auto& header : reply.headers) {
            response += header + "\r\n";
        }
        response += "Content-Length: " + std::to_string(reply.body.size()) +
                    "\r\nConnection: close\r\n\r\n" + reply.body;
        ::send(client, response.data(), response.size(), MSG_NOSIGNAL);
    }

    int m_listener = -1;
    int m_port = 0;
    std::atomic<bool> m_stop{false};
    mutable std::mutex m_mutex;
    Reply m_reply;
    std::vector<std::string> m_requests;
    std::thread m_thread;
};

std::string as_text(const std::optional<ApiLimits>& limits) {
    return limits ? utils::write_json(limits->to_json(), utils::JsonStyle::compact) : "absent";
}

const std::string SOURCE = R"("source": {"kind": "anthropic_oauth_usage_api"})";

// Figures fetched at T - 1000 whose last request was also then.
const std::string OLD_CACHE =
    R"({"captured_at_epoch": 1736949000, "limits": {"five_hour": {"used_percentage": 30.0, "resets_at_epoch": 1736960000}, "seven_day": null, "captured_at_epoch": 1736949000, "stale": false, )" +
    SOURCE + "}}";
const std::string OLD_CACHE_READ =
    R"({"five_hour": {"used_percentage": 30.0, "resets_at_epoch": 1736960000}, "seven_day": null, "captured_at_epoch": 1736949000, "stale": true, )" +
    SOURCE + "}";

const std::string ANSWER =
    R"({"five_hour": {"utilization": 0.42, "resets_at": "2025-01-15T15:00:00Z"}, "seven_day": {"utilization": 12, "resets_at": "2025-01-20T00:00:00+00:00"}, "extra": 1})";
const std::string ANSWER_READ =
    R"({"five_hour": {"used_percentage": 42.0, "resets_at_epoch": 1736953200}, "seven_day": {"used_percentage": 12.0, "resets_at_epoch": 1737331200}, "captured_at_epoch": 1736950000, "stale": false, )" +
    SOURCE + "}";

// A scripted request function that counts its calls.
struct FakeEndpoint {
    int calls = 0;
    HttpResponse response{200, ANSWER, std::nullopt};
    HttpGet get() {
        return [this](const HttpRequest&) {
            ++calls;
            return response;
        };
    }
};

class UsageApiTest : public ::testing::Test {
  protected:
    ApiOptions options(std::int64_t now = T) {
        ApiOptions o;
        o.enabled = true;
        o.now_epoch = now;
        o.home = m_home.path();
        return o;
    }
    fs::path cache_path() const { return default_api_cache_path(m_home.path()); }
    void write_cache(const std::string& text) { m_home.write(".tallyhawk/api/latest.json", text); }
    void write_credentials(const std::string& text) {
        m_home.write(".claude/.credentials.json", text);
    }

    TempDir m_home;
    ScopedEnv m_no_env_token{"CLAUDE_CODE_OAUTH_TOKEN", std::nullopt};
};

TEST_F(UsageApiTest, DisabledReadsAndTouchesNothing) {
    write_credentials(R"({"accessToken": "tok"})");
    FakeEndpoint endpoint;
    ApiOptions o = options();
    o.enabled = false;
    o.request = endpoint.get();
    EXPECT_EQ(read_api_limits(o), std::nullopt);
    EXPECT_EQ(endpoint.calls, 0);
    EXPECT_FALSE(fs::exists(cache_path().parent_path()));
}

TEST_F(UsageApiTest, CacheFreshnessHoldAndTokenDecideWhetherToAsk) {
    struct Case {
        std::string name;
        std::string cache;  // empty: no cache file
        std::int64_t now;
        bool token;
        int requests;
        std::string result;
    };
    const std::string cached_at_t =
        R"({"captured_at_epoch": 1736950000, "limits": {"five_hour": {"used_percentage": 0.5, "resets_at_epoch": 1736960000}, "seven_day": null, "captured_at_epoch": 1736950000, "stale": false, )" +
        SOURCE + "}}";
    const std::string read_at_t = [](std::string stale) {
        return R"({"five_hour": {"used_percentage": 0.5, "resets_at_epoch": 1736960000}, "seven_day": null, "captured_at_epoch": 1736950000, "stale": )" +
               stale + ", " + SOURCE + "}";
    }("false");
    const std::vector<Case> cases = {
        {"100 s old with ttl 180: cached, fresh", cached_at_t, T + 100, true, 0, read_at_t},
        {"exactly 180 s old is still fresh", cached_at_t, T + 180, true, 0, read_at_t},
        {"200 s old without a token: cached, stale", cached_at_t, T + 200, false, 0,
         R"({"five_hour": {"used_percentage": 0.5, "resets_at_epoch": 1736960000}, "seven_day": null, "captured_at_epoch": 1736950000, "stale": true, )" +
             SOURCE + "}"},
        {"181 s old with a token: asks", cached_at_t, T + 181, true, 1,
         [] {
             std::string text = ANSWER_READ;
             return text.replace(text.find("1736950000"), 10, "1736950181");
         }()},
        {"reset time passed drops the stored percentage", cached_at_t, T + 10000, false, 0,
         R"({"five_hour": {"used_percentage": null, "resets_at_epoch": 1736960000}, "seven_day": null, "captured_at_epoch": 1736950000, "stale": true, )" +
             SOURCE + "}"},
        {"rate-limit hold: no request before the retry time",
         R"({"captured_at_epoch": 1736940000, "limits": {"five_hour": {"used_percentage": 7}, "captured_at_epoch": 1736940000}, "retry_after_epoch": 1736950001})",
         T, true, 0,
         R"({"five_hour": {"used_percentage": 7.0, "resets_at_epoch": null}, "seven_day": null, "captured_at_epoch": 1736940000, "stale": true, )" +
             SOURCE + "}"},
        {"hold over: asks", R"({"captured_at_epoch": 1736940000, "retry_after_epoch": 1736950000})",
         T, true, 1, ANSWER_READ},
        {"request time from the limits when the top level has none",
         R"({"limits": {"seven_day": {"used_percentage": 3}, "captured_at_epoch": 1736949900}})", T,
         true, 0,
         R"({"five_hour": null, "seven_day": {"used_percentage": 3.0, "resets_at_epoch": null}, "captured_at_epoch": 1736949900, "stale": false, )" +
             SOURCE + "}"},
        {"figures without their own time take the request time",
         R"({"captured_at_epoch": 1736949950, "limits": {"five_hour": {"used_percentage": 3}, "captured_at_epoch": 0, "source": {"kind": "other"}}})",
         T, true, 0,
         R"({"five_hour": {"used_percentage": 3.0, "resets_at_epoch": null}, "seven_day": null, "captured_at_epoch": 1736949950, "stale": false, "source": {"kind": "other"}})"},
        {"no cache, no token: absent", "", T, false, 0, "absent"},
        {"damaged cache counts as none", R"({"captured_at_epoch": 17369)", T, true, 1, ANSWER_READ},
        {"cache that is not an object counts as none", "[1736950000]", T, true, 1, ANSWER_READ},
        {"limits that are not an object give no figures",
         R"({"captured_at_epoch": 1736949990, "limits": [1]})", T, true, 0, "absent"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir home;
        if (!c.cache.empty()) {
            home.write(".tallyhawk/api/latest.json", c.cache);
        }
        if (c.token) {
            home.write(".claude/.credentials.json", R"({"accessToken": "tok"})");
        }
        FakeEndpoint endpoint;
        ApiOptions o = options(c.now);
        o.home = home.path();
        o.request = endpoint.get();
        EXPECT_EQ(as_text(read_api_limits(o)), c.result);
        EXPECT_EQ(endpoint.calls, c.requests);
    }
}

TEST_F(UsageApiTest, SuccessSendsTheHeadersAndRewritesTheCache) {
    LocalHttpServer server;
    server.reply_with({"200 OK", {"Content-Type: application/json"}, ANSWER, 0ms});
    write_cache(R"({"captured_at_epoch": 1736940000, "retry_after_epoch": 1736949999})");
    ScopedEnv token("CLAUDE_CODE_OAUTH_TOKEN", "tok-123");
    ScopedEnv version("CLAUDE_CODE_VERSION", "2.0.14");
    ApiOptions o = options();
    o.base_url = server.base_url() + "/";
    EXPECT_EQ(as_text(read_api_limits(o)), ANSWER_READ);

    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    const std::string& request = requests[0];
    EXPECT_TRUE(request.starts_with("GET /api/oauth/usage HTTP/1.1\r\n")) << request;
    for (const char* header :
         {"\r\nAuthorization: Bearer tok-123\r\n", "\r\nanthropic-beta: oauth-2025-04-20\r\n",
          "\r\nUser-Agent: claude-code/2.0.14\r\n", "\r\nContent-Type: application/json\r\n"}) {
        EXPECT_NE(request.find(header), std::string::npos) << header;
    }
    EXPECT_EQ(read_text(cache_path()),
              R"({"captured_at_epoch": 1736950000, "limits": )" + ANSWER_READ + "}");
}

TEST_F(UsageApiTest, UserAgentWithoutVersionSaysUnknown) {
    FakeEndpoint endpoint;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string url;
    ScopedEnv token("CLAUDE_CODE_OAUTH_TOKEN", "tok");
    ScopedEnv version("CLAUDE_CODE_VERSION", std::nullopt);
    ApiOptions o = options();
    o.request = [&](const HttpRequest& request) {
        headers = request.headers;
        url = request.url;
        EXPECT_EQ(request.timeout, API_TIMEOUT);
        return endpoint.response;
    };
    read_api_limits(o);
    EXPECT_EQ(url, "https://api.anthropic.com/api/oauth/usage");
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"Authorization", "Bearer tok"},
        {"anthropic-beta", "oauth-2025-04-20"},
        {"User-Agent", "claude-code/unknown"},
        {"Content-Type", "application/json"},
    };
    EXPECT_EQ(headers, expected);
}

TEST_F(UsageApiTest, FailedAnswersFallBackToTheUnchangedCache) {
    struct Case {
        std::string name;
        LocalHttpServer::Reply reply;
    };
    const std::vector<Case> cases = {
        {"server error", {"500 Internal Server Error", {}, R"({"error": "boom"})", 0ms}},
        {"unauthorised", {"401 Unauthorized", {}, "", 0ms}},
        {"redirect is not followed", {"302 Found", {"Location: http://127.0.0.1:1/"}, "", 0ms}},
        {"garbage body", {"200 OK", {}, "<html>busy</html>", 0ms}},
        {"empty body", {"200 OK", {}, "", 0ms}},
        {"body not UTF-8", {"200 OK", {}, "{\"five_hour\": {\"note\": \"\xff\xfe\"}}", 0ms}},
        {"body not an object", {"200 OK", {}, R"([{"five_hour": {"utilization": 1}}])", 0ms}},
        {"body a bare number", {"200 OK", {}, "42", 0ms}},
        {"body nested too deep",
         {"200 OK", {}, std::string(100000, '[') + std::string(100000, ']'), 0ms}},
        {"answer slower than the time-out", {"200 OK", {}, ANSWER, 5000ms}},
        {"answer larger than a mebibyte",
         {"200 OK", {}, ANSWER + std::string(API_MAX_BODY_BYTES, ' '), 0ms}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LocalHttpServer server;
        server.reply_with(c.reply);
        write_cache(OLD_CACHE);
        write_credentials(R"({"claudeAiOauth": {"accessToken": "tok"}})");
        ApiOptions o = options();
        o.base_url = server.base_url();
        o.timeout = 200ms;
        EXPECT_EQ(as_text(read_api_limits(o)), OLD_CACHE_READ);
        EXPECT_EQ(server.requests().size(), 1u);
        EXPECT_EQ(read_text(cache_path()), OLD_CACHE);
    }
    {
        SCOPED_TRACE("nobody listening");
        std::string url;
        {
            LocalHttpServer closed;
            url = closed.base_url();
        }
        write_cache(OLD_CACHE);
        ApiOptions o = options();
        o.base_url = url;
        EXPECT_EQ(as_text(read_api_limits(o)), OLD_CACHE_READ);
        EXPECT_EQ(read_text(cache_path()), OLD_CACHE);
    }
}

TEST_F(UsageApiTest, RateLimitedAnswerHoldsRequestsBack) {
    struct Case {
        std::string name;
        std::string cache;
        std::vector<std::string> headers;
        std::string result;
        std::string written;
    };
    const std::string kept_limits =
        R"({"five_hour": {"used_percentage": 30.0, "resets_at_epoch": 1736960000}, "seven_day": null, "captured_at_epoch": 1736949000, "stale": true, )" +
        SOURCE + "}";
    const std::vector<Case> cases = {
        {"delay in seconds",
         OLD_CACHE,
         {"Retry-After: 120"},
         OLD_CACHE_READ,
         R"({"captured_at_epoch": 1736950000, "limits": )" + kept_limits +
             R"(, "retry_after_epoch": 1736950120})"},
        {"HTTP date",
         OLD_CACHE,
         {"retry-after: Wed, 15 Jan 2025 15:00:00 GMT"},
         OLD_CACHE_READ,
         R"({"captured_at_epoch": 1736950000, "limits": )" + kept_limits +
             R"(, "retry_after_epoch": 1736953200})"},
        {"no cache before",
         "",
         {"Retry-After: 120"},
         "absent",
         R"({"captured_at_epoch": 1736950000, "retry_after_epoch": 1736950120})"},
        {"no retry time",
         OLD_CACHE,
         {},
         OLD_CACHE_READ,
         R"({"captured_at_epoch": 1736950000, "limits": )" + kept_limits + "}"},
        {"unreadable retry time",
         "",
         {"Retry-After: soon"},
         "absent",
         R"({"captured_at_epoch": 1736950000})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LocalHttpServer server;
        server.reply_with(
            {"429 Too Many Requests", c.headers, R"({"error": "rate_limited"})", 0ms});
        std::error_code ignored;
        fs::remove(cache_path(), ignored);
        if (!c.cache.empty()) {
            write_cache(c.cache);
        }
        ScopedEnv token("CLAUDE_CODE_OAUTH_TOKEN", "tok");
        ApiOptions o = options();
        o.base_url = server.base_url();
        EXPECT_EQ(as_text(read_api_limits(o)), c.result);
        EXPECT_EQ(read_text(cache_path()), c.written);
        EXPECT_EQ(server.requests().size(), 1u);
    }
}

TEST_F(UsageApiTest, RetryTimeAndFreshnessBothPaceTheNextRequest) {
    FakeEndpoint endpoint;
    endpoint.response = {429, "", "300"};
    write_cache(OLD_CACHE);
    write_credentials(R"({"accessToken": "tok"})");
    struct Step {
        std::int64_t now;
        std::int64_t ttl;
        int calls_after;
    };
    // 429 at T holds until T+300; then the freshness time counts from T.
    const std::vector<Step> steps = {
        {T, 180, 1}, {T + 100, 0, 1}, {T + 299, 0, 1}, {T + 300, 400, 1}, {T + 300, 180, 2},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.now - T);
        ApiOptions o = options(step.now);
        o.ttl_seconds = step.ttl;
        o.request = endpoint.get();
        read_api_limits(o);
        EXPECT_EQ(endpoint.calls, step.calls_after);
    }
}

TEST_F(UsageApiTest, UnwritableCacheStillReturnsFigures) {
    m_home.write(".tallyhawk", "a file where the directory should be");
    FakeEndpoint endpoint;
    ScopedEnv token("CLAUDE_CODE_OAUTH_TOKEN", "tok");
    ApiOptions o = options();
    o.request = endpoint.get();
    EXPECT_EQ(as_text(read_api_limits(o)), ANSWER_READ);
    endpoint.response = {429, "", "60"};
    EXPECT_EQ(as_text(read_api_limits(o)), "absent");
    EXPECT_EQ(endpoint.calls, 2);  // nothing was cached, so every call asks
}

TEST_F(UsageApiTest, DefaultsToTheHomeDirectory) {
    testing::TempHome home;
    EXPECT_EQ(default_api_cache_path(), home.path() / ".tallyhawk" / "api" / "latest.json");
    home.write(".claude/.credentials.json", R"({"accessToken": "tok"})");
    FakeEndpoint endpoint;
    ApiOptions o;
    o.enabled = true;
    o.request = endpoint.get();
    const auto limits = read_api_limits(o);
    ASSERT_TRUE(limits.has_value());
    EXPECT_EQ(endpoint.calls, 1);
    const Json cache = utils::parse_json(read_text(default_api_cache_path()));
    EXPECT_EQ(cache["captured_at_epoch"], limits->captured_at_epoch.value());
}

TEST_F(UsageApiTest, TheTokenNeverLeavesTheRequestHeader) {
    const std::string secret = "sk-ant-oat01-SECRET-TOKEN-VALUE";
    TempDir logs;
    utils::reset_logging_for_tests();
    utils::configure_logging({utils::LogLevel::debug, logs.path() / "debug.log", false});
    ScopedEnv token("CLAUDE_CODE_OAUTH_TOKEN", secret);

    LocalHttpServer server;
    std::int64_t now = T;
    const auto ask = [&](LocalHttpServer::Reply reply, std::optional<fs::path> cache = {}) {
        server.reply_with(std::move(reply));
        ApiOptions o = options(++now);  // every call is past the freshness time
        o.base_url = server.base_url();
        o.timeout = 200ms;
        o.ttl_seconds = 0;
        o.cache_path = cache;
        return read_api_limits(o);
    };
    const std::string echo = "Bearer " + secret;
    const fs::path blocked_cache = m_home.path() / "file" / "latest.json";
    m_home.write("file", "blocks the cache directory");
    ask({"500 Internal Server Error", {}, echo, 0ms});
    ask({"200 OK", {}, echo, 0ms});
    ask({"200 OK", {}, "{\"" + secret + "\": 1, \"five_hour\": {\"utilization\": 0.1}}", 0ms});
    ask({"200 OK", {}, ANSWER, 3000ms});
    ask({"200 OK", {}, ANSWER, 0ms}, blocked_cache);
    ask({"429 Too Many Requests", {"Retry-After: " + secret}, "", 0ms}, blocked_cache);
    EXPECT_EQ(server.requests().size(), 6u);
    {
        ApiOptions o = options(++now);
        o.ttl_seconds = 0;
        o.request = [&](const HttpRequest&) -> HttpResponse {
            throw HttpError("server said: Authorization: Bearer " + secret);
        };
        read_api_limits(o);
    }
    utils::reset_logging_for_tests();

    const std::string log = read_text(logs.path() / "debug.log");
    for (const char* message :
         {"Experimental API request failed with HTTP 500",
          "Experimental API request failed: ", "Failed to write experimental API cache: ",
          "Failed to write experimental API retry cache: "}) {
        EXPECT_NE(log.find(message), std::string::npos) << message;
    }
    EXPECT_EQ(log.find("SECRET"), std::string::npos);
    EXPECT_EQ(read_text(cache_path()).find("SECRET"), std::string::npos);
    EXPECT_NE(read_text(cache_path()).find("\"five_hour\""), std::string::npos);
}

// A token that occurs in the redaction mark itself once made the redaction loop for ever
// (found by fuzzing, with the token "t").
TEST_F(UsageApiTest, ATokenInsideTheRedactionMarkIsRedactedOnce) {
    TempDir logs;
    utils::reset_logging_for_tests();
    utils::configure_logging({utils::LogLevel::debug, logs.path() / "debug.log", false});
    ScopedEnv token("CLAUDE_CODE_OAUTH_TOKEN", "red");
    ApiOptions o = options(T);
    o.ttl_seconds = 0;
    o.request = [&](const HttpRequest&) -> HttpResponse {
        throw HttpError("server said red, red and redacted");
    };
    read_api_limits(o);
    utils::reset_logging_for_tests();
    EXPECT_NE(read_text(logs.path() / "debug.log")
                  .find("server said [redacted], [redacted] and [redacted]acted"),
              std::string::npos)
        << read_text(logs.path() / "debug.log");
}

TEST(ReadApiWindow, NormalisesFiguresAndResetTimes) {
    struct Case {
        std::string window;
        std::string expected;  // compact JSON of the reading, or "absent"
    };
    const std::vector<Case> cases = {
        {R"({"utilization": 0.42, "resets_at": "2025-01-15T15:00:00Z"})",
         R"({"used_percentage": 42.0, "resets_at_epoch": 1736953200})"},
        {R"({"utilization": 42})", R"({"used_percentage": 42.0, "resets_at_epoch": null})"},
        {R"({"utilization": 1})", R"({"used_percentage": 100.0, "resets_at_epoch": null})"},
        {R"({"utilization": 0})", R"({"used_percentage": 0.0, "resets_at_epoch": null})"},
        {R"({"utilization": 33.333})", R"({"used_percentage": 33.3, "resets_at_epoch": null})"},
        {R"({"utilization": 0.12345})", R"({"used_percentage": 12.3, "resets_at_epoch": null})"},
        {R"({"utilization": 100.5})", R"({"used_percentage": 100.0, "resets_at_epoch": null})"},
        {R"({"utilization": 150})", R"({"used_percentage": null, "resets_at_epoch": null})"},
        {R"({"utilization": -1})", R"({"used_percentage": null, "resets_at_epoch": null})"},
        {R"({"utilization": true})", R"({"used_percentage": null, "resets_at_epoch": null})"},
        {R"({"utilization": "42"})", R"({"used_percentage": null, "resets_at_epoch": null})"},
        {R"({"utilization": null, "used_percentage": 5})",
         R"({"used_percentage": null, "resets_at_epoch": null})"},
        {R"({"used_percentage": 0.5, "resets_at_epoch": 1736960000})",
         R"({"used_percentage": 0.5, "resets_at_epoch": 1736960000})"},
        {R"({"used_percentage": 1736950000})",
         R"({"used_percentage": null, "resets_at_epoch": null})"},
        {R"({"resets_at": "2025-01-15T17:00:00+02:00"})",
         R"({"used_percentage": null, "resets_at_epoch": 1736953200})"},
        {R"({"resets_at": "2025-01-15T15:00:00.999999"})",
         R"({"used_percentage": null, "resets_at_epoch": 1736953200})"},
        {R"({"resets_at": 1736953200.9, "resets_at_epoch": 5})",
         R"({"used_percentage": null, "resets_at_epoch": 1736953200})"},
        {R"({"resets_at": "", "resets_at_epoch": 5})",
         R"({"used_percentage": null, "resets_at_epoch": null})"},
        {R"({"resets_at": "tomorrow"})", R"({"used_percentage": null, "resets_at_epoch": null})"},
        {R"({"resets_at": false})", R"({"used_percentage": null, "resets_at_epoch": null})"},
        {R"({"utilization": 0.9, "resets_at": "2025-01-15T14:06:40Z"})",
         R"({"used_percentage": null, "resets_at_epoch": 1736950000})"},
        {"[0.42]", "absent"},
        {"null", "absent"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.window);
        const auto reading = read_api_window(utils::parse_json(c.window), T);
        EXPECT_EQ(
            reading ? utils::write_json(reading->to_json(), utils::JsonStyle::compact) : "absent",
            c.expected);
    }
}

TEST(NormalizeApiResponse, ReadsNestedOrTopLevelWindows) {
    const auto nested = normalize_api_response(
        utils::parse_json(
            R"({"five_hour": {"utilization": 9}, "rate_limits": {"seven_day": {"utilization": 0.5}}})"),
        T);
    EXPECT_EQ(nested.five_hour, std::nullopt);
    EXPECT_EQ(nested.seven_day, (WindowReading{50.0, std::nullopt}));
    EXPECT_EQ(nested.captured_at_epoch, T);
    EXPECT_FALSE(nested.stale);
    const auto top = normalize_api_response(
        utils::parse_json(R"({"rate_limits": 3, "five_hour": {"utilization": 9}})"), T);
    EXPECT_EQ(top.five_hour, (WindowReading{9.0, std::nullopt}));
}

TEST(ParseRetryAfter, ReadsSecondsAndDates) {
    struct Case {
        std::string value;
        std::optional<std::int64_t> expected;
    };
    const std::vector<Case> cases = {
        {"120", T + 120},
        {" 0 ", T},
        {"-5", T},
        {"", std::nullopt},
        {"   ", std::nullopt},
        {"Wed, 21 Oct 2015 07:28:00 GMT", 1445412480},
        {"21 Oct 2015 07:28:00", 1445412480},
        {"Wed, 21 Oct 2015 09:28:00 +0200", 1445412480},
        {"Wed, 21 Oct 2015 03:28:00 EDT", 1445412480},
        {"Wed, 21 Oct 15 07:28 UT", 1445412480},
        {"Wed, 31 Feb 2015 07:28:00 GMT", std::nullopt},
        {"Wed, 21 Oct 2015 25:28:00 GMT", std::nullopt},
        {"Wed, 21 Foo 2015 07:28:00 GMT", std::nullopt},
        {"later", std::nullopt},
        {"12.5", std::nullopt},
        {"99999999999999999999999", std::nullopt},
        {"9223372036854775807", std::numeric_limits<std::int64_t>::max()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        EXPECT_EQ(parse_retry_after(c.value, T), c.expected);
    }
}

TEST(ReadOauthToken, PrefersTheEnvironmentThenSearchesTheCredentials) {
    struct Case {
        std::string name;
        std::optional<std::string> env;
        std::optional<std::string> file;  // absent: no credentials file
        std::optional<std::string> expected;
    };
    const std::vector<Case> cases = {
        {"environment first", "env-tok", R"({"accessToken": "file-tok"})", "env-tok"},
        {"empty environment falls through", "", R"({"accessToken": "file-tok"})", "file-tok"},
        {"nested under claudeAiOauth", std::nullopt,
         R"({"claudeAiOauth": {"accessToken": "nested", "refreshToken": "r"}})", "nested"},
        {"key order access_token, oauth_access_token", std::nullopt,
         R"({"oauth_access_token": "third", "access_token": "second"})", "second"},
        {"top level before nested", std::nullopt,
         R"({"claudeAiOauth": {"accessToken": "nested"}, "oauth_access_token": "top"})", "top"},
        {"empty or non-text values are skipped", std::nullopt,
         R"({"accessToken": "", "access_token": 5, "oauth": {"access_token": "in-oauth"}})",
         "in-oauth"},
        {"claudeAiOauth before oauth", std::nullopt,
         R"({"oauth": {"accessToken": "b"}, "claudeAiOauth": {"accessToken": "a"}})", "a"},
        {"nested objects searched by the same rule", std::nullopt,
         R"({"claudeAiOauth": {"oauth": {"accessToken": "deep"}}})", "deep"},
        {"unexpected key", std::nullopt, R"({"token": "x", "claudeAiOauth": {"bearer": "y"}})",
         std::nullopt},
        {"not an object", std::nullopt, R"(["accessToken", "x"])", std::nullopt},
        {"nested not an object", std::nullopt, R"({"claudeAiOauth": "x"})", std::nullopt},
        {"empty file", std::nullopt, "", std::nullopt},
        {"not JSON", std::nullopt, "accessToken=x", std::nullopt},
        {"no file", std::nullopt, std::nullopt, std::nullopt},
        {"nested too deep", std::nullopt,
         [] {
             std::string text;
             for (int i = 0; i < 100000; ++i) {
                 text += R"({"oauth": )";
             }
             return text + "1" + std::string(100000, '}');
         }(),
         std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir home;
        ScopedEnv env("CLAUDE_CODE_OAUTH_TOKEN", c.env);
        if (c.file) {
            home.write(".claude/.credentials.json", *c.file);
        }
        EXPECT_EQ(read_oauth_token(default_credentials_path(home.path())), c.expected);
    }
}

}  // namespace
}  // namespace tallyhawk::output
