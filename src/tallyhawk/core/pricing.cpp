/*
 * Turns token counts into US dollar costs from per-million-token prices. A model's record is
 * looked up by its normalised key, then by the raw id, and failing both by family substrings.
 * cost_from_prices sums the four token terms and rounds the total to millionths. calculate_cost
 * memoises each result in an open-addressing table keyed by a per-calculator model number plus the
 * four counts. calculate_cost_uncached keeps only the last model's price record.
 * calculate_cost_for_entry extracts model and counts from a JSON map, and in CACHED mode prefers a
 * carried cost.
 */
#include "tallyhawk/core/pricing.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <functional>

#include "tallyhawk/utils/numbers.h"

namespace tallyhawk::core {

namespace {

// Fields are input, output, cache creation, cache read. In each record the cache prices are 1.25×
// and 0.1× the input price, e.g. 5.0 → 6.25 and 0.5.
constexpr PriceRecord OPUS{5.0, 25.0, 6.25, 0.5};
constexpr PriceRecord SONNET{3.0, 15.0, 3.75, 0.3};
constexpr PriceRecord HAIKU{1.0, 5.0, 1.25, 0.1};
constexpr PriceRecord FABLE{10.0, 50.0, 12.5, 1.0};
constexpr PriceRecord OPUS_LEGACY{15.0, 75.0, 18.75, 1.5};

std::string lower_ascii(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return out;
}

// The order of tests decides overlaps. "claude-3-opus" contains both "claude" and "opus" and gets
// opus, because opus is tested before the catch-all "claude". A name matching nothing gets the
// all-zero record, so it costs 0.0. Both kinds of result are static objects, so callers may keep
// their addresses.
const PriceRecord& family_pricing(std::string_view model) {
    const std::string lower = lower_ascii(model);
    const auto has = [&](std::string_view part) { return lower.find(part) != std::string::npos; };
    const PriceTable& families = FALLBACK_PRICING();
    if (has("fable")) {
        return families.at("fable");
    }
    if (has("opus")) {
        return families.at("opus");
    }
    if (has("haiku")) {
        return families.at("haiku");
    }
    if (has("claude") || has("sonnet")) {
        return families.at("sonnet");
    }
    return UNKNOWN_PRICING;
}

double required_price(const std::optional<double>& price, std::string_view name) {
    if (!price) {
        throw DataError(DataError::Kind::missing_key,
                        "price record has no '" + std::string(name) + "'");
    }
    return *price;
}

// This is truthiness: null is false, a boolean is its own value, and a number counts only when
// non-zero. The JSON library's empty() is false for every string, so the empty string needs its
// own test.
bool is_given(const Json& value) {
    switch (value.type()) {
        case Json::value_t::null:
            return false;
        case Json::value_t::boolean:
            return value.get<bool>();
        case Json::value_t::number_integer:
        case Json::value_t::number_unsigned:
        case Json::value_t::number_float:
            return value.get<double>() != 0.0;
        default:
            return !value.empty() &&
                   !(value.is_string() && value.get_ref<const std::string&>().empty());
    }
}

// The first of `keys` whose value is given (not null, zero or empty), as an integer count.
std::int64_t first_count(const Json& data, std::initializer_list<const char*> keys) {
    // A missing, null or zero entry under an earlier key falls through. With
    // {"inputTokens":0,"input_tokens":12} the result is 12. A given non-number such as true or
    // "12" throws instead.
    for (const char* key : keys) {
        const auto it = data.find(key);
        if (it == data.end() || !is_given(*it)) {
            continue;
        }
        if (!it->is_number()) {
            throw DataError(DataError::Kind::wrong_type,
                            "token count '" + std::string(key) + "' is not a number");
        }
        if (it->is_number_unsigned()) {
            const auto value = it->get<std::uint64_t>();
            if (value > static_cast<std::uint64_t>(INT64_MAX)) {
                throw DataError(DataError::Kind::bad_value,
                                "token count '" + std::string(key) + "' is out of range");
            }
            return static_cast<std::int64_t>(value);
        }
        if (it->is_number_integer()) {
            return it->get<std::int64_t>();
        }
        const double value = it->get<double>();
        // The bound sits below 2^63, which keeps the cast defined. The negated comparison also
        // rejects NaN, because any comparison with NaN is false. The cast truncates toward zero,
        // so 12.9 becomes 12.
        if (!(std::fabs(value) < 9.2e18)) {
            throw DataError(DataError::Kind::bad_value,
                            "token count '" + std::string(key) + "' is out of range");
        }
        return static_cast<std::int64_t>(value);
    }
    return 0;
}

// The caller has already excluded null; anything else that is neither a number nor a string
// throws.
double carried_cost(const Json& value) {
    if (value.is_number()) {
        return value.get<double>();
    }
    if (value.is_string()) {
        return parse_cost_text(value.get_ref<const std::string&>());
    }
    throw DataError(DataError::Kind::wrong_type, "carried cost is not a number");
}

}  // namespace

// The table is a function-local static, so it is built once on first call, and the language makes
// that first build thread-safe.
const PriceTable& FALLBACK_PRICING() {
    static const PriceTable table{
        {"opus", OPUS}, {"sonnet", SONNET}, {"haiku", HAIKU}, {"fable", FABLE}};
    return table;
}

const PriceTable& LEGACY_PRICING() {
    static const PriceTable table{
        {"claude-3-opus", OPUS_LEGACY},
        {"claude-opus-4-20250514", OPUS_LEGACY},
        {"claude-opus-4-1-20250805", OPUS_LEGACY},
        {"claude-opus-4-1", OPUS_LEGACY},
        {"claude-opus-4-0", OPUS_LEGACY},
        {"claude-3-haiku", PriceRecord{0.25, 1.25, 0.3, 0.03}},
        {"claude-3-5-haiku", PriceRecord{0.8, 4.0, 1.0, 0.08}},
    };
    return table;
}

// The table starts as a copy of the legacy entries. emplace never overwrites an existing key, so
// on a clash the legacy price would win.
const PriceTable& default_pricing_table() {
    static const PriceTable table = [] {
        PriceTable out = LEGACY_PRICING();
        const PriceTable& families = FALLBACK_PRICING();
        for (const char* key :
             {"claude-3-sonnet", "claude-3-5-sonnet", "claude-sonnet-4-20250514"}) {
            out.emplace(key, families.at("sonnet"));
        }
        for (const char* key :
             {"claude-opus-4-5", "claude-opus-4-6", "claude-opus-4-7", "claude-opus-4-8"}) {
            out.emplace(key, families.at("opus"));
        }
        out.emplace("claude-haiku-4-5", families.at("haiku"));
        out.emplace("claude-fable-5", families.at("fable"));
        return out;
    }();
    return table;
}

// strtod must consume the whole trimmed text. "" or all blanks throws, and "inf" or "nan" parse
// but fail the isfinite test. "1e3" is accepted as 1000.
double parse_cost_text(std::string_view text) {
    std::size_t begin = 0;
    std::size_t end = text.size();
    while (begin < end && std::isspace(static_cast<unsigned char>(text[begin]))) {
        ++begin;
    }
    while (end > begin && std::isspace(static_cast<unsigned char>(text[end - 1]))) {
        --end;
    }
    const std::string trimmed(text.substr(begin, end - begin));
    char* stop = nullptr;
    errno = 0;
    const double value = trimmed.empty() ? 0.0 : std::strtod(trimmed.c_str(), &stop);
    if (trimmed.empty() || stop != trimmed.c_str() + trimmed.size() || !std::isfinite(value)) {
        throw DataError(DataError::Kind::bad_value,
                        "could not convert cost to a number: '" + std::string(text) + "'");
    }
    return value;
}

double round_to_micros(double value) {
    const double scaled = value * 1e6;
    // From 2^52 upward the spacing between doubles is at least 1, so there is no fraction to
    // round; these values, and the non-finite ones, go to the library routine.
    if (!std::isfinite(scaled) || std::fabs(scaled) >= 0x1p52) {
        return utils::round_to(value, 6);
    }
    // Every response's cost passes here: only an apparent tie pays for the library calls.
    const double below = std::floor(scaled);
    const double fraction = scaled - below;  // exact below 2^52
    if (fraction != 0.5) {
        // To nearest; a zero keeps the sign of what was rounded.
        const double rounded = fraction < 0.5 ? below : below + 1.0;
        return rounded == 0.0 ? std::copysign(0.0, scaled) : rounded / 1e6;
    }
    // value x 10^6 is exactly scaled + error: the error decides, a true tie goes to even.
    const double error = std::fma(value, 1e6, -scaled);
    // For example, if 0.0000025 × 10^6 rounds to exactly 2.5, a positive error means the true
    // product lies above the tie and rounds to 3; a negative one rounds to 2. With zero error,
    // nearbyint in the default rounding mode takes the even 2.
    const double rounded =
        error > 0.0 ? below + 1.0 : (error < 0.0 ? below : std::nearbyint(scaled));
    return rounded / 1e6;
}

// Numbers are dense and given in first-seen order. The raw id is the key, so "Claude-X" and
// "claude-x" get two numbers and two cache entries even when they share a price.
std::uint32_t PricingCalculator::model_number(std::string_view model) {
    if (const auto found = m_model_numbers.find(model); found != m_model_numbers.end()) {
        return found->second;
    }
    const auto number = static_cast<std::uint32_t>(m_model_numbers.size());
    m_model_numbers.emplace(std::string(model), number);
    return number;
}

std::size_t PricingCalculator::hash_of(const CostKey& key) noexcept {
    std::uint64_t hash = key.model;
    for (const std::int64_t count :
         {key.tokens.input_tokens, key.tokens.output_tokens, key.tokens.cache_creation_tokens,
          key.tokens.cache_read_tokens}) {
        // Counts are folded in one after another, so a count's position in the key feeds into the
        // hash.
        hash = (hash ^ static_cast<std::uint64_t>(count)) * 0x9e3779b97f4a7c15ULL;
        hash ^= hash >> 32;
    }
    // Final mix (MurmurHash3's), so that the low bits used for the slot depend on every bit.
    hash ^= hash >> 33;
    hash *= 0xff51afd7ed558ccdULL;
    hash ^= hash >> 33;
    hash *= 0xc4ceb9fe1a85ec53ULL;
    hash ^= hash >> 33;
    return static_cast<std::size_t>(hash);
}

// The early return guards the mask against an empty vector. The probe ends because store_cached
// keeps the table at most half full, so an unused slot always exists.
const double* PricingCalculator::find_cached(const CostKey& key) const {
    if (m_cost_cache.empty()) {
        return nullptr;
    }
    const std::size_t mask = m_cost_cache.size() - 1;
    for (std::size_t i = hash_of(key) & mask;; i = (i + 1) & mask) {
        const CachedCost& slot = m_cost_cache[i];
        if (!slot.used) {
            return nullptr;
        }
        if (slot.key == key) {
            return &slot.cost;
        }
    }
}

void PricingCalculator::store_cached(const CostKey& key, double cost) {
    // The table grows before an insert would pass half full. With 64 slots the 32nd entry fits
    // (2×32 = 64), while the 33rd doubles the table to 128 and reinserts every old entry,
    // recounting m_cached.
    if (2 * (m_cached + 1) > m_cost_cache.size()) {
        std::vector<CachedCost> old = std::move(m_cost_cache);
        m_cost_cache.assign(std::max<std::size_t>(64, 2 * old.size()), CachedCost{});
        m_cached = 0;
        for (const CachedCost& slot : old) {
            if (slot.used) {
                store_cached(slot.key, slot.cost);
            }
        }
    }
    const std::size_t mask = m_cost_cache.size() - 1;
    std::size_t i = hash_of(key) & mask;
    // There is no duplicate check; callers store only after find_cached has missed.
    while (m_cost_cache[i].used) {
        i = (i + 1) & mask;
    }
    m_cost_cache[i] = CachedCost{key, cost, true};
    ++m_cached;
}

// An empty custom table counts as none. Either way m_pricing is an owned, mutable copy, because
// get_pricing_for_model completes its records in place.
PricingCalculator::PricingCalculator(std::optional<PriceTable> custom_pricing)
    : m_pricing(custom_pricing && !custom_pricing->empty() ? std::move(*custom_pricing)
                                                           : default_pricing_table()) {}

// A missing input price throws missing_key even when strict is off. A missing output price is only
// caught later, in cost_from_prices. The returned reference points into m_pricing or into the
// static fallbacks, and m_model_prices relies on that address staying put.
const PriceRecord& PricingCalculator::get_pricing_for_model(std::string_view model, bool strict) {
    auto found = m_pricing.find(normalize_model_name(model));
    if (found == m_pricing.end()) {
        found = m_pricing.find(model);
    }
    if (found != m_pricing.end()) {
        PriceRecord& record = found->second;
        const double input = required_price(record.input, "input");
        if (!record.cache_creation) {
            record.cache_creation = input * 1.25;
        }
        if (!record.cache_read) {
            record.cache_read = input * 0.1;
        }
        return record;
    }
    if (strict) {
        throw DataError(DataError::Kind::bad_value, "Unknown model: " + std::string(model));
    }
    return family_pricing(model);
}

// For example, sonnet with 1000 input and 500 output tokens gives 0.003 + 0.0075 = 0.0105. Each
// count is divided by a million before it is multiplied by the price.
double PricingCalculator::cost_from_prices(const PriceRecord& prices, const TokenCounts& tokens) {
    const double input_price = required_price(prices.input, "input");
    const double output_price = required_price(prices.output, "output");
    const double creation_price = prices.cache_creation.value_or(input_price * 1.25);
    const double read_price = prices.cache_read.value_or(input_price * 0.1);
    const auto term = [](std::int64_t count, double price) {
        return static_cast<double>(count) / 1'000'000 * price;
    };
    const double cost = term(tokens.input_tokens, input_price) +
                        term(tokens.output_tokens, output_price) +
                        term(tokens.cache_creation_tokens, creation_price) +
                        term(tokens.cache_read_tokens, read_price);
    return round_to_micros(cost);
}

double PricingCalculator::calculate_cost(std::string_view model, const TokenCounts& tokens,
                                         bool strict) {
    if (model == "<synthetic>") {
        return 0.0;
    }
    // A throw from the price lookup happens before store_cached, so a failed request leaves
    // nothing in the cache.
    const CostKey key{model_number(model), tokens};
    if (const double* cached = find_cached(key)) {
        return *cached;
    }
    const double cost = cost_from_prices(get_pricing_for_model(model, strict), tokens);
    store_cached(key, cost);
    return cost;
}

double PricingCalculator::calculate_cost_uncached(std::string_view model,
                                                  const TokenCounts& tokens) {
    if (model == "<synthetic>") {
        return 0.0;
    }
    // m_last_prices is null until the first call, which forces the first lookup.
    if (m_last_prices == nullptr || model != m_last_model) {
        // Sessions alternate between a few models: each is looked up in the table once.
        auto it = m_model_prices.find(model);
        if (it == m_model_prices.end()) {
            it = m_model_prices.emplace(std::string(model), &get_pricing_for_model(model, false))
                     .first;
        }
        m_last_prices = it->second;
        m_last_model.assign(model);
    }
    return cost_from_prices(*m_last_prices, tokens);
}

double PricingCalculator::calculate_cost(std::string_view model, std::int64_t input_tokens,
                                         std::int64_t output_tokens,
                                         std::int64_t cache_creation_tokens,
                                         std::int64_t cache_read_tokens,
                                         const std::optional<TokenCounts>& tokens, bool strict) {
    // When `tokens` is given, it replaces all four counts, not just the non-zero ones.
    const TokenCounts counts = tokens.value_or(
        TokenCounts{input_tokens, output_tokens, cache_creation_tokens, cache_read_tokens});
    return calculate_cost(model, counts, strict);
}

double PricingCalculator::calculate_cost_for_entry(const Json& entry_data, CostMode mode) {
    if (!entry_data.is_object()) {
        throw DataError(DataError::Kind::wrong_type, "entry data is not a map");
    }
    if (mode == CostMode::CACHED) {
        const auto cost_usd_upper = entry_data.find("costUSD");
        // "costUSD" is used only when it is given, but "cost_usd" is used whenever it is not null,
        // zero included. So {"costUSD":0,"cost_usd":0.2} yields 0.2, while {"costUSD":0} alone is
        // priced from the tokens.
        const auto carried = cost_usd_upper != entry_data.end() && is_given(*cost_usd_upper)
                                 ? cost_usd_upper
                                 : entry_data.find("cost_usd");
        if (carried != entry_data.end() && !carried->is_null()) {
            return carried_cost(*carried);
        }
    }
    std::string model;
    // The first key holding a non-empty string wins; a non-string "model" falls through to
    // "Model".
    for (const char* key : {"model", "Model"}) {
        const auto it = entry_data.find(key);
        if (it != entry_data.end() && it->is_string() &&
            !it->get_ref<const std::string&>().empty()) {
            model = it->get<std::string>();
            break;
        }
    }
    if (model.empty()) {
        throw DataError(DataError::Kind::missing_key, "Missing 'model' key in entry_data");
    }
    // Each count prefers the camelCase key and then the snake_case spelling; an absent count is 0.
    const TokenCounts counts{
        first_count(entry_data, {"inputTokens", "input_tokens"}),
        first_count(entry_data, {"outputTokens", "output_tokens"}),
        first_count(entry_data, {"cacheCreationInputTokens", "cache_creation_tokens"}),
        first_count(entry_data,
                    {"cacheReadInputTokens", "cache_read_input_tokens", "cache_read_tokens"}),
    };
    return calculate_cost(model, counts);
}

}  // namespace tallyhawk::core
