/*
 * Builds the warehouse reports (entries, sessions, burn-rate) from a UsageWarehouse's records and
 * limit events, and writes them as JSON or CSV. build_report reads the warehouse contents and
 * filters the records by day range and project. The entries view keeps the records themselves; the
 * other two group them by project and source into sessions and mark a session ended by a limit
 * when a matching limit event falls inside its window. The report document holds everything but
 * the entry rows: they stay as records in WarehouseReport::entries, with an empty "entries" list
 * in the document as their place. report_to_json fills that list, while write_report_json and
 * write_report_csv stream the rows through a buffer flushed at about a megabyte, so the full row
 * text never exists at once.
 */
#include "tallyhawk/data/reports.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <map>
#include <ostream>
#include <set>
#include <tuple>
#include <vector>

#include "tallyhawk/core/plans.h"
#include "tallyhawk/utils/numbers.h"

namespace tallyhawk::data {

using utils::Instant;
using utils::Json;

namespace {

// A session's nominal window is five hours from its first record; a record five hours or more
// after the session's latest record starts a new session.
constexpr std::chrono::hours SESSION_LENGTH{5};
constexpr std::string_view CONFIDENCE = "local_estimate";
constexpr std::string_view DISCLAIMER =
    "This recommendation is an estimate from local warehouse history; verify against official "
    "Claude limits and your subscription terms.";

// CSV header of the entries view; append_entry_csv writes fields by position, so this order must
// match the order it writes them in.
const std::vector<std::string> ENTRY_COLUMNS = {"timestamp",
                                                "day",
                                                "project",
                                                "model",
                                                "source_kind",
                                                "source_account",
                                                "input_tokens",
                                                "output_tokens",
                                                "cache_creation_tokens",
                                                "cache_read_tokens",
                                                "total_tokens",
                                                "cost_usd",
                                                "message_id",
                                                "request_id"};
const std::vector<std::string> SESSION_COLUMNS = {
    "start_time",  "end_time",       "actual_end_time", "project",
    "source_kind", "source_account", "models",          "total_tokens",
    "total_cost",  "entries_count",  "ended_by_limit"};
const std::vector<std::string> BURN_RATE_COLUMNS = {
    "start_time",       "end_time",          "actual_end_time", "project",
    "source_kind",      "source_account",    "total_tokens",    "total_cost",
    "duration_minutes", "tokens_per_minute", "cost_per_hour",   "ended_by_limit"};

// An absent text becomes JSON null rather than an empty string; csv_field later turns null into an
// empty field.
Json nullable(const std::optional<std::string>& text) {
    return text ? Json(*text) : Json(nullptr);
}

Json nullable(const std::optional<utils::SharedText>& text) {
    return text ? Json(text->str()) : Json(nullptr);
}

std::string iso_utc(const Instant& instant) {
    return utils::to_iso(instant.as_utc());
}

// A stored time: ISO 8601, a time without offset counting as UTC.
Instant stored_instant(const std::optional<std::string>& timestamp) {
    // The throw reaches the report caller from build_sessions, while event_ends_session catches it
    // and skips the event.
    if (!timestamp) {
        throw WarehouseError("Warehouse record has no readable timestamp");
    }
    return parse_store_timestamp(*timestamp).as_utc();
}

// Returns a reference, either into the record's text or to the fallback, so no string is copied
// per record.
const std::string& text_or(const std::optional<utils::SharedText>& text,
                           const std::string& fallback) {
    return text ? text->str() : fallback;
}

const std::string UNKNOWN = "unknown";

// start is the first record's time, end is start plus SESSION_LENGTH, actual_end the latest
// record's time, which can lie past end.
struct ReportSession {
    Instant start, end, actual_end;
    std::string project;
    WarehouseSource source;
    std::set<std::string> models;
    std::int64_t total_tokens = 0;
    double total_cost = 0.0;
    std::int64_t entries_count = 0;
    bool ended_by_limit = false;
};

// An event ends a session when kind and account are equal, its project is equal or unknown
// (missing counts as unknown), and its time lies in [start, end] inclusive; the nominal end is
// used, not actual_end.
bool event_ends_session(const WarehouseLimitRecord& event, const ReportSession& session) {
    if (event.source.kind != session.source.kind ||
        event.source.account != session.source.account) {
        return false;
    }
    const std::string& project = text_or(event.project, UNKNOWN);
    if (project != UNKNOWN && project != session.project) {
        return false;
    }
    try {
        const Instant at = stored_instant(event.timestamp);
        return session.start <= at && at <= session.end;
    } catch (const WarehouseError&) {
        return false;  // unreadable event times are skipped
    }
}

void close_session(ReportSession& session, const std::vector<WarehouseLimitRecord>& events,
                   std::vector<ReportSession>& out) {
    // The first matching event settles it; events that are not objects are passed over.
    for (const WarehouseLimitRecord& event : events) {
        if (event.is_object() && event_ends_session(event, session)) {
            session.ended_by_limit = true;
            break;
        }
    }
    // The session is moved out, so the caller must reset it before reuse, as build_sessions does.
    out.push_back(std::move(session));
}

void add_record(ReportSession& session, const WarehouseRecord& record, const Instant& at) {
    session.actual_end = std::max(session.actual_end, at);
    session.models.insert(text_or(record.model, UNKNOWN));
    // Token totals saturate at the int64 range instead of wrapping.
    session.total_tokens = utils::saturating_add(
        session.total_tokens, record_integer(record, RecordNumber::total_tokens));
    session.total_cost += record_cost(record);
    ++session.entries_count;
}

std::string_view time_text(const WarehouseRecord& record) {
    return record.timestamp ? std::string_view(*record.timestamp) : std::string_view();
}

// Stable by the stored time texts. The sort compares the texts' first bytes as numbers and
// reads the texts only where those tie.
void sort_by_time(std::vector<const WarehouseRecord*>& records) {
    // The position both gives back the record and breaks ties between equal texts, which makes the
    // sort stable.
    struct Key {
        TextPrefix time;
        std::size_t position;
    };
    std::vector<Key> keys;
    keys.reserve(records.size());
    for (std::size_t i = 0; i < records.size(); ++i) {
        keys.push_back({text_prefix(time_text(*records[i])), i});
    }
    // Prefix first, then the whole texts, then the original position: two records with the same
    // time keep their input order.
    std::sort(keys.begin(), keys.end(), [&](const Key& a, const Key& b) {
        if (a.time != b.time) {
            return a.time < b.time;
        }
        const int order = time_text(*records[a.position]).compare(time_text(*records[b.position]));
        return order != 0 ? order < 0 : a.position < b.position;
    });
    // The pointers are rebuilt in key order and replace the input list.
    std::vector<const WarehouseRecord*> sorted;
    sorted.reserve(records.size());
    for (const Key& key : keys) {
        sorted.push_back(records[key.position]);
    }
    records = std::move(sorted);
}

std::vector<ReportSession> build_sessions(const std::vector<const WarehouseRecord*>& records,
                                          const std::vector<WarehouseLimitRecord>& events) {
    // One group per project, source kind and source account; sessions never mix groups.
    struct Group {
        std::string project;
        WarehouseSource source;
        std::vector<const WarehouseRecord*> records;
    };
    // Views of the records' own texts: half a million records would make as many copies.
    using GroupKey =
        std::tuple<std::string_view, std::string_view, std::optional<std::string_view>>;
    std::vector<Group> groups;
    // Maps a key to its group's position, so groups keep the order in which their first record
    // appeared.
    std::map<GroupKey, std::size_t> index;
    for (const WarehouseRecord* record : records) {
        const std::string& project = text_or(record->project, UNKNOWN);
        // A missing account is nullopt in the key, so it stays apart from an account whose text is
        // empty.
        const GroupKey key{project, record->source.kind.str(),
                           record->source.account
                               ? std::optional<std::string_view>(record->source.account->str())
                               : std::nullopt};
        const auto [it, inserted] = index.try_emplace(key, groups.size());
        if (inserted) {
            groups.push_back({project, record->source, {}});
        }
        groups[it->second].records.push_back(record);
    }
    std::vector<ReportSession> sessions;
    for (Group& group : groups) {
        // Each group is sorted on its own; the gap test below needs its records in time order.
        sort_by_time(group.records);
        ReportSession current;
        bool open = false;
        for (const WarehouseRecord* record : group.records) {
            // A record without a timestamp throws here and fails the whole report.
            const Instant at = stored_instant(record->timestamp);
            // The gap is measured from the latest record, not from the start: records at 0h, 4h
            // and 8h form one session (gaps of 4h), with end at 5h and actual_end at 8h; a record
            // at 13h would open a new one.
            if (open && at - current.actual_end >= SESSION_LENGTH) {
                close_session(current, events, sessions);
                open = false;
            }
            if (!open) {
                // current was moved out by close_session, so it is reset before being filled
                // again.
                current = ReportSession{};
                current.start = at;
                current.end = at + SESSION_LENGTH;
                current.actual_end = at;
                current.project = group.project;
                current.source = group.source;
                open = true;
            }
            add_record(current, *record, at);
        }
        // The last open session of a group is closed here, as no later record closes it.
        if (open) {
            close_session(current, events, sessions);
        }
    }
    // Stable: sessions that start at the same instant keep their group order.
    std::stable_sort(
        sessions.begin(), sessions.end(),
        [](const ReportSession& a, const ReportSession& b) { return a.start < b.start; });
    return sessions;
}

Json session_head(const ReportSession& session) {
    Json row = Json::object();
    row["start_time"] = iso_utc(session.start);
    row["end_time"] = iso_utc(session.end);
    row["actual_end_time"] = iso_utc(session.actual_end);
    row["project"] = session.project;
    row["source_kind"] = session.source.kind.str();
    row["source_account"] = nullable(session.source.account);
    return row;
}

Json session_row(const ReportSession& session) {
    Json row = session_head(session);
    std::string models;
    for (const auto& model : session.models) {
        // Models come from a std::set, so they are joined in byte order, e.g. "a,b" however they
        // arrived.
        models += (models.empty() ? "" : ",") + model;
    }
    row["models"] = models;
    row["total_tokens"] = session.total_tokens;
    // Costs are rounded to ten decimal places in every row and summary.
    row["total_cost"] = utils::round_to(session.total_cost, 10);
    row["entries_count"] = session.entries_count;
    row["ended_by_limit"] = session.ended_by_limit;
    return row;
}

Json burn_rate_row(const ReportSession& session) {
    // The duration is at least one minute, so a session of one record does not divide by zero:
    // 1200 tokens in it give 1200 tokens per minute.
    const double minutes = std::max(
        1.0,
        std::chrono::duration<double, std::ratio<60>>(session.actual_end - session.start).count());
    Json row = session_head(session);
    row["total_tokens"] = session.total_tokens;
    row["total_cost"] = utils::round_to(session.total_cost, 10);
    row["duration_minutes"] = utils::round_to(minutes, 4);
    // Example: 6000 tokens and a cost of 1.5 over 30 minutes give 200 tokens per minute and 3.0
    // per hour.
    row["tokens_per_minute"] =
        utils::round_to(static_cast<double>(session.total_tokens) / minutes, 4);
    row["cost_per_hour"] = utils::round_to(session.total_cost / minutes * 60.0, 4);
    row["ended_by_limit"] = session.ended_by_limit;
    return row;
}

// Nearest rank: the value at 1-based rank ceil(p * n / 100), never an interpolation.
template <typename T>
Json percentiles(std::vector<T> values) {
    Json out = Json::object();
    std::sort(values.begin(), values.end());
    for (const auto& [name, p] : {std::pair{"p50", 50}, {"p90", 90}, {"p95", 95}}) {
        // With no values, each percentile is 0.
        if (values.empty()) {
            out[name] = 0;
            continue;
        }
        const auto n = static_cast<std::int64_t>(values.size());
        // Example: ten values, p90 gives rank (900 + 99) / 100 = 9, the ninth smallest; one value
        // gives rank 1 for every p.
        const std::int64_t rank = std::max<std::int64_t>(1, (p * n + 99) / 100);
        out[name] = values[static_cast<std::size_t>(rank - 1)];
    }
    return out;
}

Json plan_recommendation(const Json& token_percentiles, std::string_view plan) {
    // A missing or non-integer p90 counts as 0.
    const std::int64_t p90_tokens = utils::json_int64(token_percentiles["p90"]).value_or(0);
    std::string recommended = "custom";
    // Plans are tried from PRO to MAX20, and the first whose token limit covers the p90 session
    // tokens is recommended; if none does, "custom" stays.
    for (const core::PlanType candidate :
         {core::PlanType::PRO, core::PlanType::MAX5, core::PlanType::MAX20}) {
        if (core::plan_limits(candidate).token_limit >= p90_tokens) {
            recommended = core::to_string(candidate);
            break;
        }
    }
    Json out = Json::object();
    out["recommended_plan"] = recommended;
    out["current_plan"] = std::string(plan);
    out["basis"] = "p90_session_tokens";
    out["p90_session_tokens"] = p90_tokens;
    out["confidence"] = CONFIDENCE;
    out["disclaimer"] = DISCLAIMER;
    return out;
}

// The token figures of an entry row, in column order; the JSON, CSV and summary code all iterate
// this list.
constexpr RecordNumber ENTRY_NUMBERS[] = {
    RecordNumber::input_tokens, RecordNumber::output_tokens, RecordNumber::cache_creation_tokens,
    RecordNumber::cache_read_tokens, RecordNumber::total_tokens};

Json entry_row(const WarehouseRecord& record) {
    Json row = Json::object();
    row["timestamp"] = nullable(record.timestamp);
    row["day"] = nullable(record.day);
    row["project"] = nullable(record.project);
    // A missing model shows as "unknown", while other missing texts show as null.
    row["model"] = text_or(record.model, UNKNOWN);
    row["source_kind"] = record.source.kind.str();
    row["source_account"] = nullable(record.source.account);
    for (const RecordNumber field : ENTRY_NUMBERS) {
        row[field_name(field)] = record_integer(record, field);
    }
    row["cost_usd"] = record_cost(record);
    row["message_id"] = record.message_id;
    row["request_id"] = record.request_id;
    return row;
}

// The rows stay records; their figures are read here once, so a malformed one fails the
// report before anything is written.
void add_entries_view(Json& report, const std::vector<WarehouseRecord>& records) {
    std::int64_t tokens = 0;
    double cost = 0.0;
    for (const WarehouseRecord& record : records) {
        // Every figure is read so that a malformed one throws now; only total_tokens is summed.
        for (const RecordNumber field : ENTRY_NUMBERS) {
            const std::int64_t value = record_integer(record, field);
            if (field == RecordNumber::total_tokens) {
                tokens = utils::saturating_add(tokens, value);
            }
        }
        cost += record_cost(record);
    }
    Json summary = Json::object();
    summary["entries_count"] = records.size();
    summary["total_tokens"] = tokens;
    summary["total_cost"] = utils::round_to(cost, 10);
    // The list stays empty: report_to_json or write_report_json puts the rows from report.entries
    // there.
    report["entries"] = Json::array();
    report["summary"] = std::move(summary);
}

void add_sessions_view(Json& report, const std::vector<ReportSession>& sessions,
                       std::string_view plan) {
    Json rows = Json::array();
    std::vector<std::int64_t> tokens;
    std::int64_t total = 0;
    std::int64_t limit_ended = 0;
    for (const auto& session : sessions) {
        rows.push_back(session_row(session));
        tokens.push_back(session.total_tokens);
        total = utils::saturating_add(total, session.total_tokens);
        limit_ended += session.ended_by_limit ? 1 : 0;
    }
    Json summary = Json::object();
    summary["session_count"] = sessions.size();
    summary["limit_ended_sessions"] = limit_ended;
    // Average rounded to two places, 0 when there are no sessions.
    summary["average_tokens_per_session"] =
        sessions.empty()
            ? Json(0)
            : Json(utils::round_to(
                  static_cast<double>(total) / static_cast<double>(sessions.size()), 2));
    summary["token_percentiles"] = percentiles(tokens);
    // The recommendation reads the percentiles from summary before summary is moved into the
    // report.
    Json recommendation = plan_recommendation(summary["token_percentiles"], plan);
    report["sessions"] = std::move(rows);
    report["summary"] = std::move(summary);
    report["plan_recommendation"] = std::move(recommendation);
}

void add_burn_rate_view(Json& report, const std::vector<ReportSession>& sessions) {
    Json rows = Json::array();
    std::vector<double> rates;
    for (const auto& session : sessions) {
        Json row = burn_rate_row(session);
        // Rates are taken from the rounded row values, so the percentiles are over the same
        // figures the rows show.
        rates.push_back(row["tokens_per_minute"].get<double>());
        rows.push_back(std::move(row));
    }
    Json summary = Json::object();
    summary["session_count"] = sessions.size();
    summary["tokens_per_minute_percentiles"] = percentiles(rates);
    report["burn_rate"] = std::move(rows);
    report["summary"] = std::move(summary);
}

[[noreturn]] void unsupported_view(std::string_view view) {
    throw WarehouseError("Unsupported warehouse report view: " + std::string(view));
}

// Null gives an empty field, booleans "True" or "False", floats format_float, other non-strings
// compact JSON.
std::string csv_field(const Json& value) {
    std::string text;
    if (value.is_null()) {
        return text;
    }
    if (value.is_boolean()) {
        return value.get<bool>() ? "True" : "False";
    }
    if (value.is_string()) {
        text = value.get<std::string>();
    } else if (value.is_number_float()) {
        text = utils::format_float(value.get<double>());
    } else {
        text = utils::write_json(value, utils::JsonStyle::compact);
    }
    // A text with a comma, quote, CR or LF is quoted with inner quotes doubled: a"b becomes
    // "a""b".
    if (text.find_first_of(",\"\r\n") == std::string::npos) {
        return text;
    }
    std::string quoted = "\"";
    for (const char c : text) {
        quoted += c == '"' ? "\"\"" : std::string(1, c);
    }
    return quoted + "\"";
}

}  // namespace

bool is_warehouse_report_view(std::string_view view) {
    return std::find(std::begin(WAREHOUSE_REPORT_VIEWS), std::end(WAREHOUSE_REPORT_VIEWS), view) !=
           std::end(WAREHOUSE_REPORT_VIEWS);
}

namespace {

// With a since or until bound, a record without a day is dropped; with a project filter, a record
// without a project is dropped.
bool record_passes(const WarehouseRecord& record, const UsageFilters& filters) {
    if ((filters.since || filters.until) &&
        (!record.day || !filters.day_in_range(record.day->str()))) {
        return false;
    }
    return !filters.project || (record.project && filters.project_matches(record.project->str()));
}

// The rows of the view part, last first.
void reverse_rows(WarehouseReport& report) {
    std::reverse(report.entries.begin(), report.entries.end());
    for (const char* key : {"sessions", "burn_rate"}) {
        if (const auto it = report.document.find(key);
            it != report.document.end() && it->is_array()) {
            std::reverse(it->begin(), it->end());
        }
    }
}

WarehouseReport build_unordered_report(const UsageWarehouse& warehouse, std::string_view view,
                                       std::optional<Instant> now, std::string_view plan,
                                       const UsageFilters& filters) {
    // The view is checked before the warehouse is read, so an unknown view costs no read.
    if (!is_warehouse_report_view(view)) {
        unsupported_view(view);
    }
    // No report shows the keys; only the entries show the ids.
    WarehouseContents contents = warehouse.contents({.keys = false, .ids = view == "entries"});
    WarehouseReport report;
    Json& document = report.document;
    document["schema_version"] = REPORT_SCHEMA_VERSION;
    document["generated_at"] = iso_utc(now.value_or(utils::now_utc()));
    document["view"] = std::string(view);
    document["source"] = {{"kind", "warehouse"}, {"path", warehouse.path().string()}};
    document["confidence"] = CONFIDENCE;
    // An empty plan is reported as "custom", and the sessions view recommends against that same
    // text.
    document["plan"] = plan.empty() ? std::string("custom") : std::string(plan);
    // Records that are not objects, or fail the filters, are left out of every view.
    const auto usable = [&](const WarehouseRecord& record) {
        return record.is_object() && record_passes(record, filters);
    };
    if (view == "entries") {
        // In place: a second list of half a million records would double the memory.
        std::erase_if(contents.records,
                      [&](const WarehouseRecord& record) { return !usable(record); });
        report.entries = std::move(contents.records);
        add_entries_view(document, report.entries);
        return report;
    }
    // Pointers into contents.records; they are used only while contents lives, and the sessions
    // copy what they keep.
    std::vector<const WarehouseRecord*> records;
    records.reserve(contents.records.size());
    for (const WarehouseRecord& record : contents.records) {
        if (usable(record)) {
            records.push_back(&record);
        }
    }
    const std::vector<ReportSession> sessions = build_sessions(records, contents.limit_events);
    if (view == "sessions") {
        add_sessions_view(document, sessions, document["plan"].get<std::string>());
    } else {
        // Only burn-rate is left here, as the view was checked above.
        add_burn_rate_view(document, sessions);
    }
    return report;
}

// The streamed writers hand their buffer to the stream once it reaches one mebibyte.
constexpr std::size_t FLUSH_BYTES = std::size_t{1} << 20;

void append_integer(std::string& out, std::int64_t value) {
    // Twenty-four characters hold any int64 with its sign.
    char digits[24];
    out.append(digits, std::to_chars(digits, digits + sizeof digits, value).ptr);
}

void append_json_member(std::string& out, std::string_view key) {
    // Six spaces of indent: the members of a row two levels inside the pretty-printed document.
    out += ",\n      \"";
    out += key;
    out += "\": ";
}

void append_json_text(std::string& out, const std::string* text) {
    // A null pointer stands for an absent text and is written as JSON null.
    if (text == nullptr) {
        out += "null";
    } else {
        utils::append_json_quoted(out, *text, false);
    }
}

template <typename Text>
const std::string* text_pointer(const std::optional<Text>& text) {
    // An absent text gives nullptr, which the JSON writer turns into null and the CSV writer into
    // an empty field.
    if (!text) {
        return nullptr;
    }
    const std::string& value = *text;
    return &value;
}

// One entry row as write_json sets it out at the depth of the rows.
void append_entry_json(std::string& out, const WarehouseRecord& record) {
    // Members and their order follow entry_row, so the streamed document matches what
    // report_to_json would print.
    out += "{\n      \"timestamp\": ";
    append_json_text(out, text_pointer(record.timestamp));
    append_json_member(out, "day");
    append_json_text(out, text_pointer(record.day));
    append_json_member(out, "project");
    append_json_text(out, text_pointer(record.project));
    append_json_member(out, "model");
    append_json_text(out, &text_or(record.model, UNKNOWN));
    append_json_member(out, "source_kind");
    append_json_text(out, &record.source.kind.str());
    append_json_member(out, "source_account");
    append_json_text(out, text_pointer(record.source.account));
    for (const RecordNumber field : ENTRY_NUMBERS) {
        append_json_member(out, field_name(field));
        append_integer(out, record_integer(record, field));
    }
    append_json_member(out, "cost_usd");
    utils::append_float(out, record_cost(record));
    append_json_member(out, "message_id");
    append_json_text(out, &record.message_id);
    append_json_member(out, "request_id");
    append_json_text(out, &record.request_id);
    out += "\n    }";
}

void append_csv_text(std::string& out, std::string_view text) {
    // Same quoting as csv_field, written straight into the buffer.
    if (text.find_first_of(",\"\r\n") == std::string_view::npos) {
        out += text;
        return;
    }
    out.push_back('"');
    for (const char c : text) {
        if (c == '"') {
            out.push_back('"');
        }
        out.push_back(c);
    }
    out.push_back('"');
}

// Fields follow ENTRY_COLUMNS by position; an absent text leaves its field empty, and each row
// ends with CRLF.
void append_entry_csv(std::string& out, const WarehouseRecord& record) {
    const auto text = [&](const std::string* value) {
        if (value != nullptr) {
            append_csv_text(out, *value);
        }
    };
    text(text_pointer(record.timestamp));
    out.push_back(',');
    text(text_pointer(record.day));
    out.push_back(',');
    text(text_pointer(record.project));
    out.push_back(',');
    text(&text_or(record.model, UNKNOWN));
    out.push_back(',');
    text(&record.source.kind.str());
    out.push_back(',');
    text(text_pointer(record.source.account));
    for (const RecordNumber field : ENTRY_NUMBERS) {
        out.push_back(',');
        append_integer(out, record_integer(record, field));
    }
    out.push_back(',');
    utils::append_float(out, record_cost(record));
    out.push_back(',');
    text(&record.message_id);
    out.push_back(',');
    text(&record.request_id);
    out += "\r\n";
}

void flush_if_full(std::string& buffer, std::ostream& out) {
    // Below the threshold nothing is written; the caller writes what remains at the end.
    if (buffer.size() >= FLUSH_BYTES) {
        out.write(buffer.data(), static_cast<std::streamsize>(buffer.size()));
        buffer.clear();
    }
}

const std::vector<std::string>& csv_columns(std::string_view view) {
    if (view == "entries") {
        return ENTRY_COLUMNS;
    }
    if (view == "sessions") {
        return SESSION_COLUMNS;
    }
    // The view name is "burn-rate", while its rows sit under the key "burn_rate".
    if (view != "burn-rate") {
        unsupported_view(view);
    }
    return BURN_RATE_COLUMNS;
}

}  // namespace

WarehouseReport build_report(const UsageWarehouse& warehouse, std::string_view view,
                             std::optional<Instant> now, std::string_view plan,
                             const UsageFilters& filters) {
    // Rows are reversed after building, so sessions are always built in ascending time.
    WarehouseReport report = build_unordered_report(warehouse, view, now, plan, filters);
    if (filters.descending) {
        reverse_rows(report);
    }
    return report;
}

Json report_to_json(const WarehouseReport& report) {
    // The document is copied and its empty "entries" list filled; views without that key get
    // nothing appended.
    Json document = report.document;
    if (const auto it = document.find("entries"); it != document.end()) {
        for (const WarehouseRecord& record : report.entries) {
            it->push_back(entry_row(record));
        }
    }
    return document;
}

Json build_warehouse_report(const UsageWarehouse& warehouse, std::string_view view,
                            std::optional<Instant> now, std::string_view plan,
                            const UsageFilters& filters) {
    return report_to_json(build_report(warehouse, view, now, plan, filters));
}

void write_report_json(const WarehouseReport& report, std::ostream& out) {
    const std::string text = utils::write_json(report.document, utils::JsonStyle::pretty);
    // The rows go where the empty list stands; a line break cannot occur inside a JSON text,
    // so this is the member itself.
    static constexpr std::string_view EMPTY_ENTRIES = "\n  \"entries\": []";
    // With no entry rows, or no place found, the pretty text is written as it is.
    const std::size_t at = report.entries.empty() ? std::string::npos : text.find(EMPTY_ENTRIES);
    if (at == std::string::npos) {
        out << text << '\n';
        return;
    }
    // The place is 16 characters; at + 14 is its '[', so the text up to it is kept and, after the
    // rows, the text resumes after "[]".
    const std::size_t rows_at = at + EMPTY_ENTRIES.size() - 2;
    std::string buffer(text, 0, rows_at);
    buffer += '[';
    for (std::size_t i = 0; i < report.entries.size(); ++i) {
        buffer += i == 0 ? "\n    " : ",\n    ";
        append_entry_json(buffer, report.entries[i]);
        flush_if_full(buffer, out);
    }
    // Closing bracket at the two-space indent of the document's members.
    buffer += "\n  ]";
    buffer.append(text, rows_at + 2);
    buffer += '\n';
    out.write(buffer.data(), static_cast<std::streamsize>(buffer.size()));
}

void write_report_csv(const WarehouseReport& report, std::ostream& out) {
    const std::string view = report.document.value("view", "");
    if (view != "entries") {
        // Sessions and burn-rate rows are in the document, so they go through format_report_csv in
        // one piece.
        out << format_report_csv(report.document);
        return;
    }
    // Header line only (no rows), then each record is appended and flushed as the buffer fills.
    std::string buffer = format_csv(csv_columns(view), Json::array());
    for (const WarehouseRecord& record : report.entries) {
        append_entry_csv(buffer, record);
        flush_if_full(buffer, out);
    }
    out.write(buffer.data(), static_cast<std::streamsize>(buffer.size()));
}

std::string format_report_csv(const Json& report) {
    const std::string view = report.value("view", "");
    const std::vector<std::string>& columns = csv_columns(view);
    // An unknown view has already thrown in csv_columns, so only burn-rate reaches the last
    // branch.
    const char* rows_key = view == "entries"    ? "entries"
                           : view == "sessions" ? "sessions"
                                                : "burn_rate";
    // A report without its rows list gives the header line alone.
    return format_csv(columns, report.value(rows_key, Json::array()));
}

std::string format_csv(const std::vector<std::string>& columns, const Json& rows) {
    std::string csv;
    for (std::size_t i = 0; i < columns.size(); ++i) {
        csv += (i ? "," : "") + columns[i];
    }
    csv += "\r\n";
    for (const Json& row : rows) {
        for (std::size_t i = 0; i < columns.size(); ++i) {
            const auto it = row.find(columns[i]);
            // A column the row lacks gives an empty field.
            csv += (i ? "," : "") + (it == row.end() ? std::string() : csv_field(*it));
        }
        csv += "\r\n";
    }
    return csv;
}

}  // namespace tallyhawk::data
