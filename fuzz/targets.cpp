/*
 * Feeds arbitrary fuzzer bytes to one parser or loader per named target, and lets the entry point
 * pick a target by exact name through find_target. Targets that read files write the input into
 * one scratch directory per process. That directory is shared through scratch(), created on first
 * use and removed at exit. A fixed "now" keeps each outcome independent of the clock. Some targets
 * catch a specific error type that marks an expected refusal. Any other exception leaves the
 * target and ends the run.
 */
#include "targets.h"

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#include "tallyhawk/core/data_processors.h"
#include "tallyhawk/core/settings.h"
#include "tallyhawk/data/limit_messages.h"
#include "tallyhawk/data/reader.h"
#include "tallyhawk/data/reports.h"
#include "tallyhawk/data/warehouse.h"
#include "tallyhawk/output/formatters.h"
#include "tallyhawk/output/statusline.h"
#include "tallyhawk/output/usage_api.h"
#include "tallyhawk/utils/iso8601.h"
#include "tallyhawk/utils/template_format.h"

#if defined(_WIN32)
#include <process.h>
// Picks the platform's process-id call, so the scratch directory name can carry the pid on both
// Windows and POSIX.
#define TALLYHAWK_GETPID _getpid
#else
#include <unistd.h>
#define TALLYHAWK_GETPID getpid
#endif

namespace tallyhawk::fuzz {

namespace {

namespace fs = std::filesystem;
using utils::Json;

// 2025-06-20T12:00:00Z: a fixed "now", so that a run does not depend on the day it runs.
constexpr std::int64_t NOW_EPOCH = 1750420800;

// A directory of this process for the loaders that read files, removed at exit.
class Scratch {
  public:
    // The pid keeps parallel fuzzing processes apart. The counter keeps two Scratch objects in one
    // process apart, though scratch() only ever builds one.
    Scratch() {
        static std::atomic<int> counter{0};
        m_dir =
            fs::temp_directory_path() / ("tallyhawk-fuzz-" + std::to_string(TALLYHAWK_GETPID()) +
                                         "-" + std::to_string(counter++));
        fs::create_directories(m_dir);
    }
    // Uses the error_code overload so the destructor never throws. A directory that cannot be
    // removed is simply left behind.
    ~Scratch() {
        std::error_code ignored;
        fs::remove_all(m_dir, ignored);
    }
    // Copying is deleted so that no two objects ever remove the same directory.
    Scratch(const Scratch&) = delete;
    Scratch& operator=(const Scratch&) = delete;

    const fs::path& dir() const { return m_dir; }

    // Puts `input` at `name` inside the directory, as whatever program wrote it would.
    fs::path put(const fs::path& name, std::string_view input) const {
        // Creates parent directories so nested names like "statusline/latest.json" work. Truncates
        // and writes in binary so the file holds exactly this input, replacing the previous
        // iteration's bytes.
        const fs::path path = m_dir / name;
        fs::create_directories(path.parent_path());
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(input.data(), static_cast<std::streamsize>(input.size()));
        return path;
    }

  private:
    fs::path m_dir;
};

// A function-local static is built on the first call and destroyed at process exit, which is when
// the directory is removed.
const Scratch& scratch() {
    static const Scratch instance;
    return instance;
}

// The reader and detector are built once and kept across inputs. The detector only sees a line
// when the reader produced a raw form of it.
void log_line(std::string_view input) {
    static data::LogLineReader reader;
    static const data::LimitDetector detector("UTC");
    const data::LineOutcome outcome = reader.read(input);
    if (outcome.raw) {
        detector.detect(*outcome.raw);
    }
}

// Every form set is tried on the same input. Each successful reading is written back out, so the
// writer is also exercised with values the reader accepted.
void timestamp(std::string_view input) {
    namespace forms = utils::iso_forms;
    for (const utils::IsoForms* set :
         {&forms::LEADING, &forms::EXTENDED, &forms::SHORT_FIELDS, &forms::STORED,
          &forms::RESET_TIME, &forms::WIDE, &forms::DATE_TIME}) {
        if (const auto reading = utils::read_iso8601(input, *set)) {
            utils::write_iso8601(reading->wall, reading->instant().offset_s);
        }
    }
}

// The input plays the part of standard input; the produced output is discarded.
void statusline_record(std::string_view input) {
    std::istringstream in{std::string(input)};
    std::ostringstream out;
    output::run_statusline(in, out, scratch().dir(), NOW_EPOCH);
}

void statusline_capture(std::string_view input) {
    const fs::path path = scratch().put("statusline/latest.json", input);
    output::read_official_limits(path, NOW_EPOCH);
}

// The input is the cache file and, when the cache asks for a new request, the answer too.
void api_cache(std::string_view input) {
    static const fs::path credentials =
        scratch().put(".claude/.credentials.json", R"({"claudeAiOauth": {"accessToken": "t"}})");
    output::ApiOptions options;
    options.enabled = true;
    options.cache_path = scratch().put("api/latest.json", input);
    options.now_epoch = NOW_EPOCH;
    options.credentials_path = credentials;
    options.home = scratch().dir();
    // The fake request returns status 200 with the input as the body, so no network is used. It
    // captures `input` by reference, which is valid only while read_api_limits runs.
    options.request = [&](const output::HttpRequest&) {
        return output::HttpResponse{200, std::string(input), std::nullopt};
    };
    output::read_api_limits(options);
}

// Loading and every report; then both upserts, which read the stored records again.
void warehouse(std::string_view input) {
    const fs::path path = scratch().put("warehouse/usage.json", input);
    data::UsageWarehouse store(path);
    // Loading and all report views stop at the first WarehouseError. The upserts below run in
    // their own try, so they still run when loading was refused.
    try {
        store.load();
        store.query_daily();
        for (const std::string_view view : data::WAREHOUSE_REPORT_VIEWS) {
            data::build_warehouse_report(store, view, utils::Instant{NOW_EPOCH * 1'000'000, 0});
        }
    } catch (const data::WarehouseError&) {
        // a malformed document or record: refused as it should be
    }
    // A fixed limit event and entry give the upserts something to merge into whatever records the
    // input held. The entry is stamped one minute before the fixed now.
    Json event = Json::object();
    event["timestamp"] = "2025-06-20T11:00:00+00:00";
    event["type"] = "general_limit";
    event["content"] = "limit reached";
    core::UsageEntry entry;
    entry.timestamp = utils::Instant{(NOW_EPOCH - 60) * 1'000'000, 0};
    entry.input_tokens = 10;
    entry.output_tokens = 20;
    entry.model = std::string("claude-sonnet-4");
    entry.message_id = "m";
    entry.request_id = "r";
    try {
        store.upsert_limit_events({event});
        store.upsert_entries({entry}, utils::Instant{NOW_EPOCH * 1'000'000, 0});
    } catch (const data::WarehouseError&) {
        // a document that cannot be merged is left as it is
    }
}

void last_used(std::string_view input) {
    scratch().put("last_used.json", input);
    core::LastUsedParams(scratch().dir()).load();
}

void title_template(std::string_view input) {
    // Built once with fixed values, so only the template text varies between inputs.
    static const output::UsageSnapshot snapshot = [] {
        output::UsageSnapshot s;
        s.plan = "max5";
        s.five_hour.used_percentage = 42.5;
        s.five_hour.tokens_used = 8000;
        s.five_hour.resets_at = utils::Instant{1750431600LL * 1'000'000, 0};
        s.local.cost_usd = 1.25;
        return s;
    }();
    try {
        output::format_terminal_title(snapshot, input);
    } catch (const utils::TemplateError&) {
        // a template the option check would have refused
    }
}

// Names here are what TALLYHAWK_FUZZ_TARGET must match. Lookup is a linear scan, so order does not
// matter.
constexpr Target TARGETS[] = {
    {"log_line", log_line},
    {"timestamp", timestamp},
    {"statusline_record", statusline_record},
    {"statusline_capture", statusline_capture},
    {"api_cache", api_cache},
    {"warehouse", warehouse},
    {"last_used", last_used},
    {"title_template", title_template},
};

}  // namespace

std::span<const Target> all_targets() {
    return TARGETS;
}

// Matches the whole name exactly. An unknown name gives nullptr, which the libFuzzer entry turns
// into an abort on the first input.
const Target* find_target(std::string_view name) {
    const auto it = std::find_if(std::begin(TARGETS), std::end(TARGETS),
                                 [&](const Target& target) { return target.name == name; });
    return it == std::end(TARGETS) ? nullptr : &*it;
}

}  // namespace tallyhawk::fuzz
