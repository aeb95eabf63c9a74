#include "local_time.h"

#include <ctime>

namespace tallyhawk::app {

using utils::Json;

namespace {

struct WallTime {
    std::chrono::sys_seconds wall;  // the written date and time, read on the UTC axis
    std::optional<std::chrono::seconds> offset;
};

class Scanner {
  public:
    explicit Scanner(std::string_view text) : m_text(text) {}

    bool done() const { return m_pos == m_text.size(); }
    bool peek(char c) const { return m_pos < m_text.size() && m_text[m_pos] == c; }
    bool accept(char c) {
        if (!peek(c)) {
            return false;
        }
        ++m_pos;
        return true;
    }
    std::optional<char> take_one_of(std::string_view chars) {
        if (m_pos < m_text.size() && chars.find(m_text[m_pos]) != std::string_view::npos) {
            return m_text[m_pos++];
        }
        return std::nullopt;
    }
    // Exactly `width` digits as a number.
    std::optional<int> digits(std::size_t width) {
        if (m_pos + width > m_text.size()) {
            return std::nullopt;
        }
        int value = 0;
        for (std::size_t i = 0; i < width; ++i) {
            const char c = m_text[m_pos + i];
            if (c < '0' || c > '9') {
                return std::nullopt;
            }
            value = value * 10 + (c - '0');
        }
        m_pos += width;
        return value;
    }
    std::size_t digit_run() const {
        std::size_t n = 0;
        while (m_pos + n < m_text.size() && m_text[m_pos + n] >= '0' && m_text[m_pos + n] <= '9') {
            ++n;
        }
        return n;
    }
    void skip(std::size_t n) { m_pos += n; }

  private:
    std::string_view m_text;
    std::size_t m_pos = 0;
};

std::optional<std::chrono::sys_days> read_date(Scanner& in) {
    const auto year = in.digits(4);
    if (!year || !in.accept('-')) {
        return std::nullopt;
    }
    const auto month = in.digits(2);
    if (!month || !in.accept('-')) {
        return std::nullopt;
    }
    const auto day = in.digits(2);
    if (!day) {
        return std::nullopt;
    }
    const std::chrono::year_month_day ymd{std::chrono::year{*year},
                                          std::chrono::month{static_cast<unsigned>(*month)},
                                          std::chrono::day{static_cast<unsigned>(*day)}};
    if (!ymd.ok()) {
        return std::nullopt;
    }
    return std::chrono::sys_days{ymd};
}

// HH:MM, optionally :SS and then a fraction of exactly 3 or 6 digits.
std::optional<std::chrono::seconds> read_clock(Scanner& in) {
    const auto hour = in.digits(2);
    if (!hour || !in.accept(':')) {
        return std::nullopt;
    }
    const auto minute = in.digits(2);
    int second = 0;
    if (!minute) {
        return std::nullopt;
    }
    if (in.accept(':')) {
        const auto s = in.digits(2);
        if (!s) {
            return std::nullopt;
        }
        second = *s;
        if (in.accept('.')) {
            const std::size_t fraction = in.digit_run();
            if (fraction != 3 && fraction != 6) {
                return std::nullopt;
            }
            in.skip(fraction);
        }
    }
    if (*hour > 23 || *minute > 59 || second > 59) {
        return std::nullopt;
    }
    return std::chrono::hours{*hour} + std::chrono::minutes{*minute} + std::chrono::seconds{second};
}

// ±HH:MM
std::optional<std::chrono::seconds> read_offset(Scanner& in) {
    const auto sign = in.take_one_of("+-");
    if (!sign) {
        return std::nullopt;
    }
    const auto hours = in.digits(2);
    if (!hours || !in.accept(':')) {
        return std::nullopt;
    }
    const auto minutes = in.digits(2);
    if (!minutes || *hours > 23 || *minutes > 59) {
        return std::nullopt;
    }
    const std::chrono::seconds offset = std::chrono::hours{*hours} + std::chrono::minutes{*minutes};
    return *sign == '-' ? -offset : offset;
}

std::optional<WallTime> parse_iso(std::string_view text) {
    Scanner in(text);
    const auto date = read_date(in);
    if (!date || !in.take_one_of("T ")) {
        return std::nullopt;
    }
    const auto clock = read_clock(in);
    if (!clock) {
        return std::nullopt;
    }
    WallTime result{*date + *clock, std::nullopt};
    if (!in.done()) {
        result.offset = read_offset(in);
        if (!result.offset || !in.done()) {
            return std::nullopt;
        }
    }
    return result;
}

std::string replace_z(std::string_view text) {
    std::string result;
    for (char c : text) {
        if (c == 'Z') {
            result += "+00:00";
        } else {
            result += c;
        }
    }
    return result;
}

// Broken-down local time of a UTC instant, under the zone the environment names right now.
std::optional<std::tm> to_local(std::time_t utc) {
    std::tm local{};
    ::tzset();
    if (::localtime_r(&utc, &local) == nullptr) {
        return std::nullopt;
    }
    return local;
}

std::string format_tm(const std::tm& tm, const char* format) {
    char buffer[32];
    const std::size_t n = std::strftime(buffer, sizeof buffer, format, &tm);
    return std::string(buffer, n);
}

std::tm wall_to_tm(std::chrono::sys_seconds wall) {
    const std::time_t t = std::chrono::system_clock::to_time_t(wall);
    std::tm tm{};
    ::gmtime_r(&t, &tm);
    return tm;
}

}  // namespace

std::optional<std::string> local_time_text(std::string_view text) {
    if (text.empty()) {
        return std::nullopt;
    }
    const auto parsed = parse_iso(replace_z(text));
    if (!parsed) {
        return std::nullopt;
    }
    if (!parsed->offset) {
        return format_tm(wall_to_tm(parsed->wall), "%m-%d %H:%M");
    }
    const auto utc = parsed->wall - *parsed->offset;
    const auto local = to_local(std::chrono::system_clock::to_time_t(utc));
    if (!local) {
        return std::nullopt;
    }
    return format_tm(*local, "%m-%d %H:%M");
}

Json local_time(const Json& value) {
    if (!value.is_string()) {
        return nullptr;
    }
    const auto text = local_time_text(value.get_ref<const std::string&>());
    return text ? Json(*text) : Json(nullptr);
}

std::string local_clock(std::chrono::system_clock::time_point when) {
    const auto local = to_local(std::chrono::system_clock::to_time_t(when));
    return local ? format_tm(*local, "%H:%M:%S") : std::string{};
}

}  // namespace tallyhawk::app
