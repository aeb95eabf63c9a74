#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tallyhawk/utils/instant.h"

namespace date {
class time_zone;
}

namespace tallyhawk::utils {

// A wall-clock time without a zone ("plain"), at microsecond precision.
using LocalMicros = std::chrono::local_time<std::chrono::microseconds>;

// True for "UTC" in any letter case.
bool is_utc_name(std::string_view name);

// Looks a zone name up in the IANA database without regard to letter case ("europe/warsaw",
// aliases such as "US/Eastern"). nullptr when the name is unknown or the database cannot be
// loaded.
const date::time_zone* find_zone(std::string_view name);

// The name to show for a zone: "UTC" for every name of universal time ("etc/utc", "Zulu",
// "Etc/Universal"), otherwise the database's own spelling ("europe/warsaw" gives
// "Europe/Warsaw"); a POSIX leading ":" is dropped. Unknown names come back unchanged.
std::string canonical_zone_name(std::string_view name);

// Every zone name of the IANA database (aliases included), in the database's order; empty
// when the database cannot be loaded.
const std::vector<std::string>& zone_names();

// Reads a wall-clock time in `zone` (nullptr: UTC). A time that occurs twice is read with the
// later (standard-time) offset; a time skipped by a forward jump is read with the offset in
// force before the jump. The result carries the offset used.
Instant localize(LocalMicros wall_time, const date::time_zone* zone);

// The same moment shown in `zone` (nullptr: UTC).
Instant in_zone(const Instant& value, const date::time_zone* zone);

// Parses timestamp texts, attaches the default zone to plain times and converts between zones.
// Unknown zone names fall back to UTC with the warning "Unknown timezone '<name>', using UTC".
class TimezoneHandler {
  public:
    explicit TimezoneHandler(std::string_view default_zone = "UTC");

    // ISO 8601 ("2025-06-20T10:15:30.123Z", "...+02:00", or without zone: default zone), then
    // the fall-back forms "YYYY-MM-DD HH:MM:SS", "YYYY/MM/DD HH:MM:SS", "DD/MM/YYYY HH:MM:SS",
    // "MM/DD/YYYY HH:MM:SS", "YYYY-MM-DD", "YYYY/MM/DD" in the default zone. nullopt for empty
    // text or text that matches no accepted form.
    std::optional<Instant> parse_timestamp(std::string_view text) const;

    Instant ensure_utc(const Instant& value) const { return value.as_utc(); }
    Instant ensure_utc(LocalMicros plain) const { return ensure_timezone(plain).as_utc(); }

    Instant ensure_timezone(const Instant& value) const { return value; }
    Instant ensure_timezone(LocalMicros plain) const { return localize(plain, m_zone); }

    // True when the database knows `name` (letter case does not matter).
    bool validate_timezone(std::string_view name) const;

    Instant convert_to_timezone(const Instant& value, std::string_view zone_name) const;
    Instant convert_to_timezone(LocalMicros plain, std::string_view zone_name) const;

    void set_timezone(std::string_view zone_name);

    // The default zone: its database name ("UTC" when it fell back), and the zone itself
    // (nullptr means UTC).
    const std::string& timezone_name() const { return m_zone_name; }
    const date::time_zone* zone() const { return m_zone; }

  private:
    const date::time_zone* m_zone = nullptr;
    std::string m_zone_name = "UTC";
};

}  // namespace tallyhawk::utils
