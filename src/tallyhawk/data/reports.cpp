#include "tallyhawk/data/reports.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <set>
#include <vector>

#include "tallyhawk/core/plans.h"
#include "tallyhawk/utils/numbers.h"

namespace tallyhawk::data {

using utils::Instant;
using utils::Json;

namespace {

constexpr std::chrono::hours SESSION_LENGTH{5};
constexpr std::string_view CONFIDENCE = "local_estimate";
constexpr std::string_view DISCLAIMER =
    "This recommendation is an estimate from local warehouse history; verify against official "
    "Claude limits and your subscription terms.";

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

Json text_or_json(const Json& object, const char* key, const Json& fallback) {
    const auto it = object.find(key);
    return (it != object.end() && it->is_string()) ? *it : fallback;
}

struct SourceOf {
    std::string kind;
    std::optional<std::string> account;
};

SourceOf source_of(const Json& record) {
    SourceOf source{"unknown", std::nullopt};
    const auto it = record.find("source");
    if (it != record.end() && it->is_object()) {
        source.kind = stored_text(*it, "kind", "unknown");
        if (const auto account = it->find("account");
            account != it->end() && account->is_string()) {
            source.account = account->get<std::string>();
        }
    }
    return source;
}

Json nullable(const std::optional<std::string>& text) {
    return text ? Json(*text) : Json(nullptr);
}

std::string iso_utc(const Instant& instant) {
    return utils::to_iso(instant.as_utc());
}

// A record time: ISO 8601, a time without offset counting as UTC.
Instant record_instant(const Json& record) {
    const auto it = record.find("timestamp");
    if (it == record.end() || !it->is_string()) {
        throw WarehouseError("Warehouse record has no readable timestamp");
    }
    return parse_store_timestamp(it->get_ref<const std::string&>()).as_utc();
}

struct ReportSession {
    Instant start, end, actual_end;
    std::string project;
    SourceOf source;
    std::set<std::string> models;
    std::int64_t total_tokens = 0;
    double total_cost = 0.0;
    std::int64_t entries_count = 0;
    bool ended_by_limit = false;
};

bool event_ends_session(const Json& event, const ReportSession& session) {
    const SourceOf source = source_of(event);
    if (source.kind != session.source.kind || source.account != session.source.account) {
        return false;
    }
    const std::string project = stored_text(event, "project", "unknown");
    if (project != "unknown" && project != session.project) {
        return false;
    }
    try {
        const Instant at = record_instant(event);
        return session.start <= at && at <= session.end;
    } catch (const WarehouseError&) {
        return false;  // unreadable event times are skipped
    }
}

void close_session(ReportSession& session, const Json& events, std::vector<ReportSession>& out) {
    for (const Json& event : events) {
        if (event.is_object() && event_ends_session(event, session)) {
            session.ended_by_limit = true;
            break;
        }
    }
    out.push_back(std::move(session));
}

void add_record(ReportSession& session, const Json& record, const Instant& at) {
    session.actual_end = std::max(session.actual_end, at);
    session.models.insert(stored_text(record, "model", "unknown"));
    session.total_tokens =
        utils::saturating_add(session.total_tokens, stored_integer(record, "total_tokens"));
    session.total_cost += stored_real(record, "cost_usd");
    ++session.entries_count;
}

std::vector<ReportSession> build_sessions(const std::vector<Json>& records, const Json& events) {
    struct Group {
        std::string project;
        SourceOf source;
        std::vector<const Json*> records;
    };
    std::vector<Group> groups;
    for (const Json& record : records) {
        const SourceOf source = source_of(record);
        const std::string project = stored_text(record, "project", "unknown");
        auto it = std::find_if(groups.begin(), groups.end(), [&](const Group& g) {
            return g.project == project && g.source.kind == source.kind &&
                   g.source.account == source.account;
        });
        if (it == groups.end()) {
            groups.push_back({project, source, {}});
            it = std::prev(groups.end());
        }
        it->records.push_back(&record);
    }
    std::vector<ReportSession> sessions;
    for (Group& group : groups) {
        std::stable_sort(
            group.records.begin(), group.records.end(), [](const Json* a, const Json* b) {
                return stored_text(*a, "timestamp", "") < stored_text(*b, "timestamp", "");
            });
        ReportSession current;
        bool open = false;
        for (const Json* record : group.records) {
            const Instant at = record_instant(*record);
            if (open && at - current.actual_end >= SESSION_LENGTH) {
                close_session(current, events, sessions);
                open = false;
            }
            if (!open) {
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
        if (open) {
            close_session(current, events, sessions);
        }
    }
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
    row["source_kind"] = session.source.kind;
    row["source_account"] = nullable(session.source.account);
    return row;
}

Json session_row(const ReportSession& session) {
    Json row = session_head(session);
    std::string models;
    for (const auto& model : session.models) {
        models += (models.empty() ? "" : ",") + model;
    }
    row["models"] = models;
    row["total_tokens"] = session.total_tokens;
    row["total_cost"] = utils::round_to(session.total_cost, 10);
    row["entries_count"] = session.entries_count;
    row["ended_by_limit"] = session.ended_by_limit;
    return row;
}

Json burn_rate_row(const ReportSession& session) {
    const double minutes = std::max(
        1.0,
        std::chrono::duration<double, std::ratio<60>>(session.actual_end - session.start).count());
    Json row = session_head(session);
    row["total_tokens"] = session.total_tokens;
    row["total_cost"] = utils::round_to(session.total_cost, 10);
    row["duration_minutes"] = utils::round_to(minutes, 4);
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
        if (values.empty()) {
            out[name] = 0;
            continue;
        }
        const auto n = static_cast<std::int64_t>(values.size());
        const std::int64_t rank = std::max<std::int64_t>(1, (p * n + 99) / 100);
        out[name] = values[static_cast<std::size_t>(rank - 1)];
    }
    return out;
}

Json plan_recommendation(const Json& token_percentiles, std::string_view plan) {
    const std::int64_t p90_tokens = utils::json_int64(token_percentiles["p90"]).value_or(0);
    std::string recommended = "custom";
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

Json entry_row(const Json& record) {
    const SourceOf source = source_of(record);
    Json row = Json::object();
    row["timestamp"] = text_or_json(record, "timestamp", nullptr);
    row["day"] = text_or_json(record, "day", nullptr);
    row["project"] = text_or_json(record, "project", nullptr);
    row["model"] = stored_text(record, "model", "unknown");
    row["source_kind"] = source.kind;
    row["source_account"] = nullable(source.account);
    for (const char* field : {"input_tokens", "output_tokens", "cache_creation_tokens",
                              "cache_read_tokens", "total_tokens"}) {
        row[field] = stored_integer(record, field);
    }
    row["cost_usd"] = stored_real(record, "cost_usd");
    row["message_id"] = stored_text(record, "message_id", "");
    row["request_id"] = stored_text(record, "request_id", "");
    return row;
}

void add_entries_view(Json& report, const std::vector<Json>& records) {
    Json rows = Json::array();
    std::int64_t tokens = 0;
    double cost = 0.0;
    for (const Json& record : records) {
        Json row = entry_row(record);
        tokens = utils::saturating_add(tokens, row["total_tokens"].get<std::int64_t>());
        cost += row["cost_usd"].get<double>();
        rows.push_back(std::move(row));
    }
    Json summary = Json::object();
    summary["entries_count"] = rows.size();
    summary["total_tokens"] = tokens;
    summary["total_cost"] = utils::round_to(cost, 10);
    report["entries"] = std::move(rows);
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
    summary["average_tokens_per_session"] =
        sessions.empty()
            ? Json(0)
            : Json(utils::round_to(
                  static_cast<double>(total) / static_cast<double>(sessions.size()), 2));
    summary["token_percentiles"] = percentiles(tokens);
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

bool record_passes(const Json& record, const UsageFilters& filters) {
    if (filters.since || filters.until) {
        const auto day = record.find("day");
        if (day == record.end() || !day->is_string() ||
            !filters.day_in_range(day->get_ref<const std::string&>())) {
            return false;
        }
    }
    if (filters.project) {
        const auto project = record.find("project");
        return project != record.end() && project->is_string() &&
               filters.project_matches(project->get_ref<const std::string&>());
    }
    return true;
}

// The rows of the view part, last first.
void reverse_rows(Json& report) {
    for (const char* key : {"entries", "sessions", "burn_rate"}) {
        if (const auto it = report.find(key); it != report.end() && it->is_array()) {
            std::reverse(it->begin(), it->end());
        }
    }
}

Json build_unordered_report(const UsageWarehouse& warehouse, std::string_view view,
                            std::optional<Instant> now, std::string_view plan,
                            const UsageFilters& filters) {
    if (!is_warehouse_report_view(view)) {
        unsupported_view(view);
    }
    Json document = warehouse.load();
    std::vector<Json> records;
    records.reserve(document["records"].size());
    for (Json& record : document["records"]) {
        if (record.is_object() && record_passes(record, filters)) {
            records.push_back(std::move(record));
        }
    }
    Json report = Json::object();
    report["schema_version"] = REPORT_SCHEMA_VERSION;
    report["generated_at"] = iso_utc(now.value_or(utils::now_utc()));
    report["view"] = std::string(view);
    report["source"] = {{"kind", "warehouse"}, {"path", warehouse.path().string()}};
    report["confidence"] = CONFIDENCE;
    report["plan"] = plan.empty() ? std::string("custom") : std::string(plan);
    if (view == "entries") {
        add_entries_view(report, records);
        return report;
    }
    const std::vector<ReportSession> sessions = build_sessions(records, document["limit_events"]);
    if (view == "sessions") {
        add_sessions_view(report, sessions, report["plan"].get<std::string>());
    } else {
        add_burn_rate_view(report, sessions);
    }
    return report;
}

}  // namespace

Json build_warehouse_report(const UsageWarehouse& warehouse, std::string_view view,
                            std::optional<Instant> now, std::string_view plan,
                            const UsageFilters& filters) {
    Json report = build_unordered_report(warehouse, view, now, plan, filters);
    if (filters.descending) {
        reverse_rows(report);
    }
    return report;
}

std::string format_report_csv(const Json& report) {
    const std::string view = report.value("view", "");
    const std::vector<std::string>* columns = nullptr;
    const char* rows_key = nullptr;
    if (view == "entries") {
        columns = &ENTRY_COLUMNS, rows_key = "entries";
    } else if (view == "sessions") {
        columns = &SESSION_COLUMNS, rows_key = "sessions";
    } else if (view == "burn-rate") {
        columns = &BURN_RATE_COLUMNS, rows_key = "burn_rate";
    } else {
        unsupported_view(view);
    }
    return format_csv(*columns, report.value(rows_key, Json::array()));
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
            csv += (i ? "," : "") + (it == row.end() ? std::string() : csv_field(*it));
        }
        csv += "\r\n";
    }
    return csv;
}

}  // namespace tallyhawk::data
