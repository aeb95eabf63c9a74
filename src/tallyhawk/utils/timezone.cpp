/*
 * Resolves zone names against the date library's IANA database and turns timestamp text or plain
 * wall-clock times into Instants that carry a UTC offset. Case-insensitive lookups go through a
 * lower-cased name table built once on first use, and zone_names caches the database's list the
 * same way. localize reads a plain wall time in a zone, and in_zone shows an existing moment in
 * another zone; nullptr stands for UTC in both. TimezoneHandler keeps a default zone set through
 * resolve_or_utc and applies it to zone-less times, including in parse_timestamp, which tries ISO
 * 8601 before a fixed list of fall-back forms.
 */
#include "tallyhawk/utils/timezone.h"

#include <date/date.h>
#include <date/tz.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <stdexcept>
#include <unordered_map>

#include "tallyhawk/utils/iso8601.h"
#include "tallyhawk/utils/logging.h"

namespace tallyhawk::utils {

namespace {

// Created on the first call and shared by every helper in this file.
const Logger& log() {
    static const Logger instance{"tallyhawk.utils.timezone"};
    return instance;
}

// Each byte is cast to unsigned char before std::tolower, because passing a negative char value is
// undefined behaviour.
std::string lower_ascii(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return out;
}

// Lower-cased zone name -> zone, built once from the database.
const std::unordered_map<std::string, const date::time_zone*>& zones_by_lower_name() {
    // Built once, on first use. If loading the database throws, the table stays empty for the rest
    // of the process, so find_zone answers nullptr for every name. When two names differ only in
    // letter case, emplace keeps the first one.
    static const auto table = [] {
        std::unordered_map<std::string, const date::time_zone*> out;
        try {
            for (const date::time_zone& zone : date::get_tzdb().zones) {
                out.emplace(lower_ascii(zone.name()), &zone);
            }
        } catch (const std::exception& e) {
            log().debug(std::string("Time-zone database unavailable: ") + e.what());
        }
        return out;
    }();
    return table;
}

// Resolves a zone for the handler: UTC names give nullptr; unknown names warn and give UTC.
const date::time_zone* resolve_or_utc(std::string_view name, std::string& resolved_name) {
    // UTC names skip the lookup, so "utc" resolves even when the database cannot be loaded.
    if (!is_utc_name(name)) {
        if (const date::time_zone* zone = find_zone(name)) {
            resolved_name = zone->name();
            return zone;
        }
        log().warning("Unknown timezone '" + std::string(name) + "', using UTC");
    }
    // Both the UTC path and the unknown-name path end here. The name becomes "UTC" and nullptr is
    // returned, which localize and in_zone read as UTC.
    resolved_name = "UTC";
    return nullptr;
}

// ---- Reading timestamp text -------------------------------------------------------------

class Cursor {
  public:
    // The cursor only views the text, so the text must outlive it.
    explicit Cursor(std::string_view text) : m_text(text) {}

    bool at_end() const { return m_pos == m_text.size(); }
    char peek() const { return at_end() ? '\0' : m_text[m_pos]; }
    bool take(char c) {
        // peek gives '\0' at the end; the at_end check stops take('\0') from succeeding past the
        // end of the text.
        if (peek() != c || at_end()) {
            return false;
        }
        ++m_pos;
        return true;
    }
    // Exactly `count` digits.
    std::optional<int> digits(int count) {
        // The position moves only after all `count` digits are read, so a failed read leaves the
        // cursor where it was. For example, digits(4) on "2025-" gives 2025 and stops at '-'.
        int value = 0;
        for (int i = 0; i < count; ++i) {
            if (!is_digit_at(m_pos + static_cast<std::size_t>(i))) {
                return std::nullopt;
            }
            value = value * 10 + (m_text[m_pos + static_cast<std::size_t>(i)] - '0');
        }
        m_pos += static_cast<std::size_t>(count);
        return value;
    }
    // One or two digits.
    std::optional<int> short_number() {
        if (!is_digit_at(m_pos)) {
            return std::nullopt;
        }
        // Reads greedily: on "123" this takes 12 and leaves 3, while on "7/" it takes 7.
        const int count = is_digit_at(m_pos + 1) ? 2 : 1;
        return digits(count);
    }

  private:
    bool is_digit_at(std::size_t i) const {
        return i < m_text.size() && m_text[i] >= '0' && m_text[i] <= '9';
    }

    std::string_view m_text;
    std::size_t m_pos = 0;
};

// Fields left unset stay 0, so the date-only forms produce midnight.
struct WallTime {
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
};

std::optional<LocalMicros> to_local(const WallTime& t) {
    const date::year_month_day ymd{date::year{t.year}, date::month{static_cast<unsigned>(t.month)},
                                   date::day{static_cast<unsigned>(t.day)}};
    // ymd.ok() rejects impossible dates such as month 13 or February 30. Second 60 is rejected
    // too.
    if (t.year < 1 || !ymd.ok() || t.hour > 23 || t.minute > 59 || t.second > 59) {
        return std::nullopt;
    }
    using namespace std::chrono;
    // Days counted from 1970-01-01 on the local timeline. For example, 1970-01-02 10:00:00 gives
    // 86400 s + 36000 s = 122400000000 µs.
    const auto days_since_epoch = date::local_days{ymd}.time_since_epoch();
    return LocalMicros{duration_cast<microseconds>(days_since_epoch) + hours{t.hour} +
                       minutes{t.minute} + seconds{t.second}};
}

// The fall-back forms, each matched against the whole text.
std::optional<LocalMicros> parse_fallback_form(std::string_view text, std::string_view form) {
    // Each letter of `form` reads one field; any other character must match the text literally.
    Cursor c(text);
    WallTime t;
    for (const char symbol : form) {
        std::optional<int> value;
        switch (symbol) {
            case 'Y':
                value = c.digits(4);
                // A failed read stores 0 here; the check after the switch then rejects the form.
                t.year = value.value_or(0);
                break;
            case 'm':
                value = c.short_number();
                t.month = value.value_or(0);
                break;
            case 'd':
                value = c.short_number();
                t.day = value.value_or(0);
                break;
            case 'H':
                value = c.short_number();
                t.hour = value.value_or(0);
                break;
            case 'M':
                value = c.short_number();
                t.minute = value.value_or(0);
                break;
            case 'S':
                value = c.short_number();
                t.second = value.value_or(0);
                break;
            default:
                value = c.take(symbol) ? std::optional<int>(0) : std::nullopt;
                break;
        }
        if (!value) {
            return std::nullopt;
        }
    }
    // The whole text must be used. Month or day 0 (as in "00") also fails.
    if (!c.at_end() || t.month < 1 || t.day < 1) {
        return std::nullopt;
    }
    // to_local makes the final range checks.
    return to_local(t);
}

}  // namespace

bool is_utc_name(std::string_view name) {
    // Only the exact name "utc", in any letter case, counts here. Names such as "Etc/UTC" go
    // through find_zone instead.
    return lower_ascii(name) == "utc";
}

const date::time_zone* find_zone(std::string_view name) {
    const auto& table = zones_by_lower_name();
    const auto it = table.find(lower_ascii(name));
    return it == table.end() ? nullptr : it->second;
}

std::string canonical_zone_name(std::string_view name) {
    // Only one leading ':' is removed.
    if (name.starts_with(':')) {
        name.remove_prefix(1);
    }
    static constexpr std::string_view UNIVERSAL[] = {
        "utc", "etc/utc", "uct", "etc/uct", "zulu", "etc/zulu", "universal", "etc/universal"};
    const std::string lower = lower_ascii(name);
    if (std::find(std::begin(UNIVERSAL), std::end(UNIVERSAL), lower) != std::end(UNIVERSAL)) {
        return "UTC";
    }
    const date::time_zone* zone = find_zone(name);
    // An unknown name comes back without the ':' but in the caller's own letter case.
    return zone != nullptr ? std::string(zone->name()) : std::string(name);
}

const std::vector<std::string>& zone_names() {
    // Cached on first use; the list stays empty if loading the database threw.
    static const auto names = [] {
        std::vector<std::string> out;
        try {
            // The system's database lists aliases as zones of their own.
            for (const date::time_zone& zone : date::get_tzdb().zones) {
                out.push_back(zone.name());
            }
        } catch (const std::exception& e) {
            log().debug(std::string("Time-zone database unavailable: ") + e.what());
        }
        return out;
    }();
    return names;
}

Instant localize(LocalMicros wall_time, const date::time_zone* zone) {
    const std::int64_t wall_us = wall_time.time_since_epoch().count();
    // Without a zone the wall microseconds are taken as UTC, with offset 0.
    if (zone == nullptr) {
        return Instant{wall_us, 0};
    }
    using namespace std::chrono;
    const date::local_time<microseconds> local{microseconds{wall_us}};
    // Looked up at whole seconds. get_info reports whether the wall time is unique, occurs twice
    // or is skipped.
    const date::local_info info = zone->get_info(floor<seconds>(local));
    // A repeated wall time reads as the later instant (the offset after the change); a skipped
    // one keeps the offset in force before the jump.
    const seconds offset =
        info.result == date::local_info::ambiguous ? info.second.offset : info.first.offset;
    const auto offset_s = static_cast<std::int32_t>(offset.count());
    // The first value is the UTC count. For example, with an offset of 7200 s, a wall time of
    // 12:00 gives 10:00 UTC, since wall_us - 7200 × 1000000.
    return Instant{wall_us - std::int64_t{offset_s} * 1'000'000, offset_s};
}

Instant in_zone(const Instant& value, const date::time_zone* zone) {
    if (zone == nullptr) {
        // The moment stays the same; only the offset used for display changes, here to 0.
        return value.as_utc();
    }
    using namespace std::chrono;
    // Uses the offset in force at that UTC second.
    const date::sys_info info = zone->get_info(floor<seconds>(value.utc()));
    return value.with_offset(static_cast<std::int32_t>(info.offset.count()));
}

TimezoneHandler::TimezoneHandler(std::string_view default_zone) {
    // Goes through set_timezone, so an unknown default warns and falls back to UTC just as a later
    // change would.
    set_timezone(default_zone);
}

void TimezoneHandler::set_timezone(std::string_view zone_name) {
    // m_zone and m_zone_name are always updated together.
    m_zone = resolve_or_utc(zone_name, m_zone_name);
}

bool TimezoneHandler::validate_timezone(std::string_view name) const {
    // Unlike set_timezone, this only checks the name and never logs.
    return is_utc_name(name) || find_zone(name) != nullptr;
}

Instant TimezoneHandler::convert_to_timezone(const Instant& value,
                                             std::string_view zone_name) const {
    std::string ignored;
    // An unknown target name warns on every call and converts to UTC.
    return in_zone(value, resolve_or_utc(zone_name, ignored));
}

Instant TimezoneHandler::convert_to_timezone(LocalMicros plain, std::string_view zone_name) const {
    std::string ignored;
    const date::time_zone* target = resolve_or_utc(zone_name, ignored);
    // The plain time is first read in the default zone, then shown in the target zone. For
    // example, with a UTC default, 12:00 shown in a +02:00 zone reads 14:00.
    return in_zone(ensure_timezone(plain), target);
}

std::optional<Instant> TimezoneHandler::parse_timestamp(std::string_view text) const {
    if (text.empty()) {
        return std::nullopt;
    }
    if (const auto iso = read_iso8601(text, iso_forms::LEADING)) {
        // Text with its own offset keeps it; text without an offset is read in the default zone.
        return iso->offset_us ? iso->instant() : localize(iso->wall, m_zone);
    }
    // A 'T' at position 10 looks like an ISO text that failed. The debug line only records this,
    // and parsing still goes on to the fall-back forms.
    if (text.size() > 10 && text[10] == 'T') {
        log().debug("Failed to parse ISO timestamp: '" + std::string(text) +
                    "' is not a valid date and time");
    }
    // The order decides ambiguous dates. "03/04/2025" matches d/m/Y first and reads as 3 April.
    // "04/13/2025" fails d/m/Y because to_local rejects month 13, and is then read as m/d/Y.
    static constexpr std::array<std::string_view, 6> forms{
        "Y-m-d H:M:S", "Y/m/d H:M:S", "d/m/Y H:M:S", "m/d/Y H:M:S", "Y-m-d", "Y/m/d",
    };
    for (const std::string_view form : forms) {
        if (const auto wall = parse_fallback_form(text, form)) {
            return localize(*wall, m_zone);
        }
    }
    return std::nullopt;
}

}  // namespace tallyhawk::utils
