#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "local_time.h"
#include "process.h"
#include "tallyhawk/utils/json.h"

// The desktop window's bridge: what the page's `refresh` and `open` calls do. Everything here
// is free of any window toolkit so that every platform's back end shares it and tests run it.
namespace tallyhawk::app {

using utils::Json;

// The tracking query appended to every link into the distributor's site.
inline constexpr std::string_view TRACKING_QUERY =
    "?utm_source=zentrel-app&utm_medium=app&utm_campaign=zentrel-20260923";

// The engine's run may take this long as a child process before it is given up.
inline constexpr std::chrono::seconds ENGINE_TIME_LIMIT{90};

// Error details are cut to this many characters.
inline constexpr std::size_t DETAIL_CHARS = 300;

// The arguments of every engine run the window makes.
std::vector<std::string> engine_arguments();

// ---- settings ----------------------------------------------------------------------------

// Where the window's links lead. Compile-time defaults, each overridable by an environment
// variable: ZENTREL_SITE_ROOT, ZENTREL_OFFER_ID, ZENTREL_SOURCE_URL.
struct LinkSettings {
    std::string site_root;   // an http(s) address ending with "/"
    std::string offer_id;    // the offer shown by the "claude" link
    std::string source_url;  // the source repository, an http(s) address
};

LinkSettings default_link_settings();

// The defaults with the environment's overrides applied. An override that is not a usable
// address is ignored with a line on `warnings`; a site root without its final "/" gets one.
LinkSettings load_link_settings(const LinkSettings& defaults, std::ostream& warnings);

// ---- links -------------------------------------------------------------------------------

// The four links by key ("site", "claude", "knowledge", "source"), in that order.
using Links = std::vector<std::pair<std::string, std::string>>;

Links build_links(const LinkSettings& settings);

// The address for `key`, or nothing for an unknown key.
std::optional<std::string> find_link(const Links& links, std::string_view key);

// ---- snapshot reduction ------------------------------------------------------------------

// Reduces a UsageSnapshot to the flat QuotaSummary that the page shows. Missing objects and
// values of the wrong type give null; `refreshed_at` becomes `updated`.
Json summarize_snapshot(const Json& snapshot, std::chrono::system_clock::time_point refreshed_at);

// ---- engine output and error records ----------------------------------------------------

Json error_record(std::string_view error, std::string_view detail);
// "no_data": the tail of standard error, or of the trimmed standard output when there is none.
Json no_data_record(std::string_view trimmed_out, std::string_view err);
// "engine_failed": the head of the failure's text.
Json engine_failed_record(std::string_view failure);

// The snapshot in the engine's output: the JSON from the first "{" of the trimmed standard
// output, or the "no_data" record when there is no "{". Throws when that JSON does not parse.
Json read_engine_output(std::string_view out, std::string_view err);

// The first (or last) `count` characters of UTF-8 text, never splitting a character.
std::string utf8_head(std::string_view text, std::size_t count);
std::string utf8_tail(std::string_view text, std::size_t count);

// ---- the bridge ----------------------------------------------------------------------------

// The engine's entry point as it is run inside this process, with its output streams.
using EngineMain =
    std::function<int(const std::vector<std::string>&, std::ostream&, std::ostream&)>;
using ChildRunner =
    std::function<ProcessResult(const std::vector<std::string>&, std::chrono::milliseconds)>;
using UrlOpener = std::function<bool(const std::string&)>;
using WallClock = std::function<std::chrono::system_clock::time_point()>;

struct BridgeDeps {
    EngineMain engine;
    std::vector<std::string> child_command;  // starts the engine as a child (`engine_cmd`)
    ChildRunner run_child;
    UrlOpener open_url;
    WallClock clock;
};

class Bridge {
  public:
    Bridge(Links links, BridgeDeps deps);

    // One engine run reduced to a QuotaSummary, or an error record. Never throws; safe to
    // call from several threads at once.
    Json refresh();

    // Opens the link for `key` in the browser; unknown keys do nothing. Always true.
    bool open(std::string_view key);

  private:
    Json run_in_process();
    Json run_as_child();

    Links m_links;
    BridgeDeps m_deps;
};

// The bridge of the real program: the engine linked into it, the program itself as the
// fallback child, the platform's browser opener and the system clock.
Bridge make_desktop_bridge(Links links);

}  // namespace tallyhawk::app
