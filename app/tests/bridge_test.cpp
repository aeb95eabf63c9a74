/*
 * Tests the bridge from its parts outward: summary reduction, reading engine output, cutting error
 * details, link building and environment overrides. Bridge itself is then run against FakeWorld,
 * whose engine, child runner, opener and clock are recorded fakes. The last two tests link the
 * real engine and run it in a temporary home directory. Tests that compare formatted times set TZ
 * and use the fixed REFRESHED_AT instant, so the expected clock strings follow from the zone
 * alone.
 */
#include "bridge.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <iostream>
#include <mutex>
#include <ostream>
#include <sstream>
#include <thread>

#include "support/temp_home.h"
#include "support/usage_log_fixture.h"
#include "tallyhawk/cli/main.h"

namespace tallyhawk::app {
namespace {

using testing::ScopedEnv;
using namespace std::chrono_literals;

// 2025-03-14 16:05:42 UTC
constexpr std::chrono::sys_seconds REFRESHED_AT{std::chrono::seconds{1741968342}};

Json parse(const std::string& text) {
    return utils::parse_json(text);
}

// Fills every field the summary reads; seven_day's null token counts, resets_at_epoch and
// status.code are never read, showing that extra keys are ignored.
const char* FULL_SNAPSHOT = R"({
  "schema_version": "1.0",
  "confidence": "official",
  "limits": {
    "five_hour": {"used_percentage": 42.5, "tokens_used": 8075, "token_limit": 19000,
                  "resets_at": "2025-03-14T18:00:00+00:00", "resets_at_epoch": 1741975200},
    "seven_day": {"used_percentage": 97.0, "tokens_used": null, "token_limit": null,
                  "resets_at": "2025-03-18T09:30:00Z"}
  },
  "forecast": {"predicted_tokens_exhausted_at": "2025-03-14T17:40:12.250000+00:00",
               "minutes_remaining": 94.5},
  "status": {"code": 10, "label": "near_limit"}
})";

TEST(SummarizeSnapshot, ReducesEveryFigureInItsOrder) {
    // In this zone the expected strings sit one hour after the UTC inputs: 18:00+00:00 gives
    // "19:00", 09:30Z gives "10:30", 17:40:12.25 gives "18:40" with seconds dropped, and the
    // 16:05:42 refresh gives "17:05:42".
    ScopedEnv tz("TZ", "Europe/Warsaw");
    const Json summary = summarize_snapshot(parse(FULL_SNAPSHOT), REFRESHED_AT);
    const Json expected = parse(R"({
      "five_pct": 42.5, "five_used": 8075, "five_limit": 19000, "five_reset": "03-14 19:00",
      "week_pct": 97.0, "week_reset": "03-18 10:30", "eta": "03-14 18:40",
      "minutes_left": 94.5, "confidence": "official", "status": "near_limit",
      "updated": "17:05:42"})");
    EXPECT_EQ(summary, expected);
    // This loop pins the key order separately from the value comparison above.
    std::vector<std::string> keys;
    for (const auto& item : summary.items()) {
        keys.push_back(item.key());
    }
    EXPECT_EQ(keys, (std::vector<std::string>{"five_pct", "five_used", "five_limit", "five_reset",
                                              "week_pct", "week_reset", "eta", "minutes_left",
                                              "confidence", "status", "updated"}));
}

TEST(SummarizeSnapshot, MissingObjectsAndWrongTypesGiveNulls) {
    ScopedEnv tz("TZ", "UTC");
    struct Case {
        const char* snapshot;
        std::vector<std::string> null_keys;
        std::vector<std::string> present_keys;
    };
    // Each case names keys that must be null and keys that must not; keys in neither list go
    // unchecked. Limits given as an array and forecast or status as bare strings all reduce to
    // null, while an integer minutes_remaining of 3 still counts as a number.
    const std::vector<Case> cases = {
        {R"({})",
         {"five_pct", "five_used", "five_limit", "five_reset", "week_pct", "week_reset", "eta",
          "minutes_left", "confidence", "status"},
         {"updated"}},
        // A report printed instead of a snapshot has none of its keys.
        {R"({"schema_version": "1.0", "rows": [{"a": 1}]})",
         {"five_pct", "five_used", "five_limit", "five_reset", "week_pct", "week_reset", "eta",
          "minutes_left", "confidence", "status"},
         {"updated"}},
        {R"({"limits": {"seven_day": {"used_percentage": 5.0}}, "confidence": "local_estimate",
             "status": {"label": "ok"}, "forecast": {"minutes_remaining": 3}})",
         {"five_pct", "five_used", "five_limit", "five_reset", "week_reset", "eta"},
         {"week_pct", "minutes_left", "confidence", "status"}},
        {R"({"limits": {"five_hour": {"used_percentage": 1.5, "resets_at": null}},
             "forecast": {"predicted_tokens_exhausted_at": null, "minutes_remaining": null}})",
         {"five_used", "five_limit", "five_reset", "week_pct", "eta", "minutes_left", "status"},
         {"five_pct"}},
        {R"({"limits": [], "forecast": "soon", "status": "ok", "confidence": 3})",
         {"five_pct", "week_pct", "eta", "minutes_left", "confidence", "status"},
         {}},
        {R"({"limits": {"five_hour": {"used_percentage": "42", "tokens_used": 1.5,
                                      "token_limit": "19000", "resets_at": 1741975200}}})",
         {"five_pct", "five_used", "five_limit", "five_reset"},
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.snapshot);
        const Json summary = summarize_snapshot(parse(c.snapshot), REFRESHED_AT);
        // Whatever the input, all eleven keys are present and updated holds the refresh time,
        // 16:05:42 under UTC.
        EXPECT_EQ(summary.size(), 11u);
        for (const auto& key : c.null_keys) {
            EXPECT_TRUE(summary.at(key).is_null()) << key;
        }
        for (const auto& key : c.present_keys) {
            EXPECT_FALSE(summary.at(key).is_null()) << key;
        }
        EXPECT_EQ(summary.at("updated"), "16:05:42");
    }
}

TEST(EngineOutput, ReadsTheSnapshotOrGivesNoData) {
    const std::string diagnostic =
        "No Claude data directory found.\n\nSearched:\n  - /home/u/.claude/projects\n";
    struct Case {
        std::string out;
        std::string err;
        Json expected;
    };
    // The cases show the precedence: a "{" after trimming wins and standard error is ignored.
    // Without one, non-empty standard error is used as is, trailing newline kept; otherwise the
    // trimmed standard output is used.
    const std::vector<Case> cases = {
        {"{\"status\": {\"label\": \"ok\"}}\n", "", parse(R"({"status": {"label": "ok"}})")},
        {"  warming up\n{\"a\": 1}\n\n", "noise", parse(R"({"a": 1})")},
        {"", diagnostic, Json{{"error", "no_data"}, {"detail", diagnostic}}},
        {"  plain words only \n", "", Json{{"error", "no_data"}, {"detail", "plain words only"}}},
        {"printed text", "No usage data available yet.\n",
         Json{{"error", "no_data"}, {"detail", "No usage data available yet.\n"}}},
        {"", "", Json{{"error", "no_data"}, {"detail", ""}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.out + "|" + c.err);
        EXPECT_EQ(read_engine_output(c.out, c.err), c.expected);
    }
    // A truncated object and text after a complete one must both throw, since refresh turns that
    // throw into a child-process retry.
    EXPECT_THROW(read_engine_output("{\"a\": ", ""), std::exception);
    EXPECT_THROW(read_engine_output("{\"a\": 1} trailing", ""), std::exception);
}

TEST(ErrorRecords, CutDetailsToThreeHundredCharacters) {
    // 350 characters: the tail keeps the last 300, 200 x and all 100 y, and the head below keeps
    // 100 a and 200 b.
    const std::string long_err = std::string(250, 'x') + std::string(100, 'y');
    const Json no_data = no_data_record("", long_err);
    EXPECT_EQ(no_data.at("error"), "no_data");
    EXPECT_EQ(no_data.at("detail"), std::string(200, 'x') + std::string(100, 'y'));

    const std::string long_failure = std::string(100, 'a') + std::string(250, 'b');
    const Json failed = engine_failed_record(long_failure);
    EXPECT_EQ(failed.at("error"), "engine_failed");
    EXPECT_EQ(failed.at("detail"), std::string(100, 'a') + std::string(200, 'b'));

    // Characters, not bytes: "é" is two bytes and is never cut in half.
    std::string accented;
    // 301 two-byte characters make 602 bytes; 300 from the end start at byte 2, and 300 from the
    // start end at byte 600.
    for (int i = 0; i < 301; ++i) {
        accented += "\xc3\xa9";
    }
    EXPECT_EQ(utf8_tail(accented, 300), accented.substr(2));
    EXPECT_EQ(utf8_head(accented, 300), accented.substr(0, 600));
    EXPECT_EQ(utf8_head("short", 300), "short");
    EXPECT_EQ(utf8_tail("short", 300), "short");
}

TEST(Links, CarryTheTrackingQuery) {
    const LinkSettings settings{"https://site.test/", "offer-7", "https://code.test/zentrel"};
    const Links links = build_links(settings);
    // The three site links carry the tracking query and their own utm_content, the offer link
    // joining it with "&" after its id; the source link is exactly as configured.
    const Links expected = {
        {"site",
         "https://site.test/?utm_source=zentrel-app&utm_medium=app&utm_campaign=zentrel-20260923"
         "&utm_content=app-site"},
        {"claude",
         "https://site.test/tool.html?id=offer-7&utm_source=zentrel-app&utm_medium=app"
         "&utm_campaign=zentrel-20260923&utm_content=app-claude"},
        {"knowledge",
         "https://site.test/knowledge.html?utm_source=zentrel-app&utm_medium=app"
         "&utm_campaign=zentrel-20260923&utm_content=app-knowledge"},
        {"source", "https://code.test/zentrel"},
    };
    EXPECT_EQ(links, expected);
    EXPECT_EQ(find_link(links, "source"), "https://code.test/zentrel");
    EXPECT_EQ(find_link(links, "nothing"), std::nullopt);
}

TEST(Links, AnOfferIdentifierCannotChangeTheQuery) {
    // Percent-encoding turns &, =, space and # into %26, %3D, %20 and %23, so the identifier stays
    // one id value and adds no utm_source parameter.
    const Links links = build_links({"https://site.test/", "a&utm_source=x #y", "https://c.test"});
    EXPECT_EQ(find_link(links, "claude"),
              "https://site.test/tool.html?id=a%26utm_source%3Dx%20%23y&utm_source=zentrel-app"
              "&utm_medium=app&utm_campaign=zentrel-20260923&utm_content=app-claude");
}

TEST(LinkSettings, EnvironmentOverridesTheDefaults) {
    const LinkSettings defaults{"https://default.test/", "default-offer", "https://src.test/"};
    struct Case {
        std::optional<std::string> site;
        std::optional<std::string> offer;
        std::optional<std::string> source;
        LinkSettings expected;
        bool warns;
    };
    // Empty values count as unset and give the defaults silently. A non-http(s) scheme, an
    // option-like "--help" and an address with a space are each refused with a warning. A root
    // without its final slash gets one.
    const std::vector<Case> cases = {
        {std::nullopt, std::nullopt, std::nullopt, defaults, false},
        {"", "", "", defaults, false},
        {"https://other.test/root",
         "o-1",
         "http://git.test/z",
         {"https://other.test/root/", "o-1", "http://git.test/z"},
         false},
        {"javascript:alert(1)", std::nullopt, "--help", defaults, true},
        {"https://with space.test/", std::nullopt, std::nullopt, defaults, true},
    };
    for (const auto& c : cases) {
        ScopedEnv site("ZENTREL_SITE_ROOT", c.site);
        ScopedEnv offer("ZENTREL_OFFER_ID", c.offer);
        ScopedEnv source("ZENTREL_SOURCE_URL", c.source);
        std::ostringstream warnings;
        const LinkSettings got = load_link_settings(defaults, warnings);
        EXPECT_EQ(got.site_root, c.expected.site_root);
        EXPECT_EQ(got.offer_id, c.expected.offer_id);
        EXPECT_EQ(got.source_url, c.expected.source_url);
        EXPECT_EQ(!warnings.str().empty(), c.warns) << warnings.str();
    }
    // The compile-time defaults must already meet the same rules.
    const LinkSettings built_in = default_link_settings();
    EXPECT_EQ(built_in.site_root.back(), '/');
    EXPECT_FALSE(built_in.offer_id.empty());
    EXPECT_FALSE(built_in.source_url.empty());
}

// A bridge whose engine, child process and browser are all recorded fakes.
struct FakeWorld {
    std::function<int(std::ostream&, std::ostream&)> engine;
    std::function<ProcessResult()> child;
    std::vector<std::vector<std::string>> child_calls;
    std::vector<std::chrono::milliseconds> child_limits;
    std::vector<std::string> opened;

    // Each call builds a Bridge whose lambdas capture this, so the FakeWorld must outlive the
    // returned Bridge.
    Bridge bridge() {
        BridgeDeps deps;
        // Leaving engine empty leaves deps.engine empty, which makes run_in_process throw and
        // sends refresh to the fake child.
        if (engine) {
            deps.engine = [this](const std::vector<std::string>& args, std::ostream& out,
                                 std::ostream& err) {
                EXPECT_EQ(args, engine_arguments());
                return engine(out, err);
            };
        }
        deps.child_command = {"/opt/zentrel/zentrel", "--engine"};
        deps.run_child = [this](const std::vector<std::string>& argv,
                                std::chrono::milliseconds limit) {
            child_calls.push_back(argv);
            child_limits.push_back(limit);
            // Without a child function the runner answers a default-constructed ProcessResult.
            return child ? child() : ProcessResult{};
        };
        deps.open_url = [this](const std::string& url) {
            opened.push_back(url);
            return true;
        };
        deps.clock = [] { return std::chrono::system_clock::time_point(REFRESHED_AT); };
        return Bridge(build_links({"https://site.test/", "o", "https://src.test/"}),
                      std::move(deps));
    }
};

// A child that started and exited 0 with the given streams; failure cases change fields on a copy.
ProcessResult child_output(std::string out, std::string err) {
    ProcessResult result;
    result.started = true;
    result.exit_code = 0;
    result.out = std::move(out);
    result.err = std::move(err);
    return result;
}

TEST(BridgeRefresh, RunsTheEngineInProcessFirst) {
    ScopedEnv tz("TZ", "UTC");
    FakeWorld world;
    world.engine = [](std::ostream& out, std::ostream&) {
        out << FULL_SNAPSHOT << '\n';
        // The exit code 10 is ignored; only the printed JSON matters, and the child runner is
        // never called.
        return 10;
    };
    const Json summary = world.bridge().refresh();
    EXPECT_EQ(summary.at("five_pct"), 42.5);
    EXPECT_EQ(summary.at("status"), "near_limit");
    EXPECT_EQ(summary.at("updated"), "16:05:42");
    EXPECT_TRUE(world.child_calls.empty());
}

TEST(BridgeRefresh, EngineMessagesWithoutJsonAreNoData) {
    FakeWorld world;
    world.engine = [](std::ostream&, std::ostream& err) {
        err << "No usage data available yet.\n";
        return 30;
    };
    // A no_data record from the in-process run is final: no child process is tried.
    EXPECT_EQ(world.bridge().refresh(),
              (Json{{"error", "no_data"}, {"detail", "No usage data available yet.\n"}}));
    EXPECT_TRUE(world.child_calls.empty());
}

TEST(BridgeRefresh, AnErrorKeyInTheOutputIsPassedOnUnchanged) {
    FakeWorld world;
    world.engine = [](std::ostream& out, std::ostream&) {
        out << R"({"error": "custom", "detail": "d", "extra": 1})";
        return 0;
    };
    // An object with an error key passes through whole, extra key included, instead of being
    // summarized.
    EXPECT_EQ(world.bridge().refresh(), parse(R"({"error": "custom", "detail": "d", "extra": 1})"));
}

TEST(BridgeRefresh, FallsBackToTheChildProcess) {
    ScopedEnv tz("TZ", "UTC");
    struct Case {
        const char* name;
        std::function<int(std::ostream&, std::ostream&)> engine;
    };
    // The three ways the in-process run can throw: the engine throws, its output fails to parse,
    // or no engine was given. Each leads to one child call with the child command plus
    // engine_arguments() and the 90-second limit as 90000 ms.
    const std::vector<Case> cases = {
        {"engine throws",
         [](std::ostream&, std::ostream&) -> int { throw std::runtime_error("boom"); }},
        {"output is not JSON",
         [](std::ostream& out, std::ostream&) {
             out << "{not json";
             return 0;
         }},
        {"no engine in this process", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeWorld world;
        world.engine = c.engine;
        world.child = [] { return child_output(FULL_SNAPSHOT, ""); };
        const Json summary = world.bridge().refresh();
        EXPECT_EQ(summary.at("five_used"), 8075);
        ASSERT_EQ(world.child_calls.size(), 1u);
        EXPECT_EQ(world.child_calls[0],
                  (std::vector<std::string>{"/opt/zentrel/zentrel", "--engine", "--once",
                                            "--output", "json"}));
        EXPECT_EQ(world.child_limits[0], std::chrono::milliseconds(90000));
    }
}

TEST(BridgeRefresh, ChildFailuresBecomeErrorRecords) {
    // The in-process run always throws here, so each case is decided by the child's result alone.
    const auto throwing_engine = [](std::ostream&, std::ostream&) -> int {
        throw std::runtime_error("in-process run failed");
    };
    ProcessResult not_started;
    not_started.failure = "cannot start /opt/zentrel/zentrel: No such file or directory";
    ProcessResult timed_out = child_output("{\"partial\": ", "");
    timed_out.timed_out = true;
    timed_out.failure = "/opt/zentrel/zentrel did not finish within 90 seconds";
    struct Case {
        const char* name;
        ProcessResult result;
        std::string error;
        std::string detail_start;
    };
    // Start failures and timeouts report the runner's failure text even when partial output
    // exists. Unparseable output gets a fixed prefix, and a child with no "{" gives no_data like
    // the in-process path.
    const std::vector<Case> cases = {
        {"cannot start", not_started, "engine_failed", "cannot start /opt/zentrel/zentrel"},
        {"time limit", timed_out, "engine_failed", "/opt/zentrel/zentrel did not finish"},
        {"unreadable output", child_output("{oops", ""), "engine_failed",
         "the engine's output is not valid JSON"},
        {"child has no data", child_output("\n", "No Claude data directory found.\n"), "no_data",
         "No Claude data directory found."},
        {"child prints words only", child_output("  just words  ", ""), "no_data", "just words"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeWorld world;
        world.engine = throwing_engine;
        world.child = [&] { return c.result; };
        const Json record = world.bridge().refresh();
        ASSERT_TRUE(record.contains("error")) << record.dump();
        EXPECT_EQ(record.at("error"), c.error);
        // rfind from position 0 can only match at the start, so this checks that the detail begins
        // with detail_start.
        EXPECT_EQ(record.at("detail").get<std::string>().rfind(c.detail_start, 0), 0u)
            << record.dump();
        // Error records hold exactly error and detail.
        EXPECT_EQ(record.size(), 2u);
    }
}

TEST(BridgeRefresh, TwoRefreshesAtOnceRunTheEngineOneAfterTheOther) {
    std::mutex mutex;
    std::condition_variable changed;
    int inside = 0;
    int most_inside = 0;
    int runs = 0;
    bool second_called = false;
    FakeWorld world;
    // The fake engine's own mutex is released while it waits, so only the bridge's engine lock can
    // keep a second run out; inside counts runs active at once and most_inside records the peak.
    world.engine = [&](std::ostream& out, std::ostream&) {
        std::unique_lock lock(mutex);
        ++inside;
        most_inside = std::max(most_inside, inside);
        changed.notify_all();
        // The first run waits until the second refresh has been asked for, and then gives it
        // time to enter the engine too, which it must not.
        if (++runs == 1) {
            changed.wait(lock, [&] { return second_called; });
            // If the second run got in, inside would reach 2 here and most_inside would record it.
            changed.wait_for(lock, 200ms, [&] { return inside > 1; });
        }
        --inside;
        out << R"({"status": {"label": "ok"}})";
        return 0;
    };
    Bridge bridge = world.bridge();
    Json first;
    Json second;
    std::thread one([&] { first = bridge.refresh(); });
    {
        std::unique_lock lock(mutex);
        // Thread two starts only after the first run is inside the engine, so the two refreshes
        // really overlap.
        changed.wait(lock, [&] { return runs == 1; });
    }
    std::thread two([&] {
        {
            const std::lock_guard lock(mutex);
            second_called = true;
            changed.notify_all();
        }
        second = bridge.refresh();
    });
    one.join();
    two.join();
    EXPECT_EQ(runs, 2);
    // A peak of 1 across two runs means the engine calls happened one after the other.
    EXPECT_EQ(most_inside, 1);
    EXPECT_EQ(first.at("status"), "ok");
    EXPECT_EQ(second.at("status"), "ok");
}

TEST(BridgeOpen, OpensKnownLinksAndAnswersTrueForEveryKey) {
    FakeWorld world;
    Bridge bridge = world.bridge();
    EXPECT_TRUE(bridge.open("source"));
    EXPECT_TRUE(bridge.open("knowledge"));
    // Unknown and empty keys still answer true but open nothing, so only two addresses reach the
    // opener, in call order.
    EXPECT_TRUE(bridge.open("unknown"));
    EXPECT_TRUE(bridge.open(""));
    EXPECT_EQ(world.opened,
              (std::vector<std::string>{
                  "https://src.test/",
                  "https://site.test/knowledge.html?utm_source=zentrel-app&utm_medium=app"
                  "&utm_campaign=zentrel-20260923&utm_content=app-knowledge"}));
}

TEST(BridgeOpen, ABrowserThatFailsDoesNotReachThePage) {
    std::vector<std::string> tried;
    BridgeDeps deps;
    // The opener throws instead of returning false; open must swallow that and still answer true
    // after one attempt.
    deps.open_url = [&tried](const std::string& url) -> bool {
        tried.push_back(url);
        throw std::runtime_error("no browser");
    };
    Bridge bridge(build_links({"https://site.test/", "o", "https://src.test/"}), std::move(deps));
    bool answer = false;
    EXPECT_NO_THROW(answer = bridge.open("source"));
    EXPECT_TRUE(answer);
    EXPECT_EQ(tried, (std::vector<std::string>{"https://src.test/"}));
}

// The real engine, linked into this test: without any Claude data directory the window shows
// "no_data" with the engine's diagnostic.
TEST(BridgeRefresh, RealEngineWithoutClaudeDataGivesNoData) {
    // The temporary home and the unset config-directory variable leave the engine with no data, so
    // its diagnostic names the projects directory under that home.
    testing::TempHome home;
    ScopedEnv config("CLAUDE_CONFIG_DIR", std::nullopt);
    BridgeDeps deps;
    deps.engine = [](const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
        return tallyhawk::cli::main(args, out, err);
    };
    // The child command points at a binary in the test binary directory; it is used only if the
    // in-process run throws.
    deps.child_command = {(testing::binary_dir() / "tallyhawk").string()};
    deps.run_child = run_process;
    deps.clock = [] { return std::chrono::system_clock::now(); };
    // An empty link list is enough, since only refresh is exercised.
    Bridge bridge({}, std::move(deps));

    std::ostringstream captured_out;
    std::ostringstream captured_err;
    // The process's standard streams are redirected and restored before any assertion, so anything
    // the engine wrote there would show up in captured_out or captured_err.
    auto* old_out = std::cout.rdbuf(captured_out.rdbuf());
    auto* old_err = std::cerr.rdbuf(captured_err.rdbuf());
    const Json record = bridge.refresh();
    std::cout.rdbuf(old_out);
    std::cerr.rdbuf(old_err);

    ASSERT_EQ(record.value("error", ""), "no_data") << record.dump();
    const std::string detail = record.at("detail");
    const std::string ending =
        "Make sure you have used Claude Code at least once so it has written usage logs "
        "(JSONL), then run tallyhawk again.";
    EXPECT_NE(detail.find(ending), std::string::npos) << detail;
    EXPECT_NE(detail.find((home.path() / ".claude" / "projects").string()), std::string::npos);
    // The engine's output went into the bridge's buffers, not onto the process streams.
    EXPECT_EQ(captured_out.str(), "");
    EXPECT_EQ(captured_err.str(), "");
}

// Whatever last_used.json holds from other runs (a report view, an output form), the
// window's engine run measures the snapshot.
TEST(BridgeRefresh, RealEngineIgnoresSavedReportViewsAndOutputForms) {
    testing::TempHome home;
    ScopedEnv config("CLAUDE_CONFIG_DIR", std::nullopt);
    ScopedEnv colours("COLORFGBG", std::string("15;0"));  // no terminal query
    const std::int64_t now = testing::epoch_now();
    // A single log line stamped 600 seconds before now gives the engine usage to measure.
    home.write(".claude/projects/p/s.jsonl",
               testing::assistant_log_line(now - 600, 1000, 500, "a") + "\n");
    // The saved parameters ask for another view, CSV output and compact mode; the window's run
    // must not follow them.
    home.write(".tallyhawk/last_used.json",
               R"({"plan": "pro", "view": "entries", "output": "csv", "compact": true})");
    BridgeDeps deps;
    deps.engine = [](const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
        return tallyhawk::cli::main(args, out, err);
    };
    deps.clock = [] { return std::chrono::system_clock::now(); };
    // No child command or runner is given, so a failed in-process run would come back as an
    // engine_failed record and stop the test at the first assertion.
    Bridge bridge({}, std::move(deps));

    const Json summary = bridge.refresh();
    ASSERT_FALSE(summary.contains("error")) << summary.dump();
    EXPECT_EQ(summary.at("five_used"), 1500) << summary.dump();
    EXPECT_EQ(summary.at("five_limit"), 19000) << summary.dump();
    // After the run the saved parameters hold the realtime view and no longer mention CSV.
    const std::string saved = testing::read_text(home.path() / ".tallyhawk" / "last_used.json");
    EXPECT_NE(saved.find("\"view\": \"realtime\""), std::string::npos) << saved;
    EXPECT_EQ(saved.find("csv"), std::string::npos) << saved;
}

}  // namespace
}  // namespace tallyhawk::app
