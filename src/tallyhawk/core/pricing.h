#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "tallyhawk/core/models.h"

namespace tallyhawk::core {

// US dollars per million tokens. A custom table may leave the cache prices out: they then
// default to input x 1.25 (cache creation) and input x 0.1 (cache read).
struct PriceRecord {
    std::optional<double> input;
    std::optional<double> output;
    std::optional<double> cache_creation;
    std::optional<double> cache_read;

    friend bool operator==(const PriceRecord&, const PriceRecord&) = default;
};

// Model key -> prices.
using PriceTable = std::map<std::string, PriceRecord, std::less<>>;

// Family prices ("opus", "sonnet", "haiku", "fable") used by the fall-back and by the table.
const PriceTable& FALLBACK_PRICING();
// Prices of the older models, the first part of the default table.
const PriceTable& LEGACY_PRICING();
// The 16 entries of the default table.
const PriceTable& default_pricing_table();
inline constexpr PriceRecord UNKNOWN_PRICING{0.0, 0.0, 0.0, 0.0};

// Prices requests per model. One calculator belongs to one read of the logs: its cost cache
// is never evicted and it is not shared between threads.
class PricingCalculator {
  public:
    // A non-empty custom table replaces the default table completely.
    explicit PricingCalculator(std::optional<PriceTable> custom_pricing = std::nullopt);

    // Cost of one request, rounded to 6 decimals; "<synthetic>" costs 0.0. `tokens`, when
    // given, replaces the four counts. Throws DataError ("Unknown model: <model>") only when
    // `strict` is set and the model has no price of its own.
    double calculate_cost(std::string_view model, std::int64_t input_tokens = 0,
                          std::int64_t output_tokens = 0, std::int64_t cache_creation_tokens = 0,
                          std::int64_t cache_read_tokens = 0,
                          const std::optional<TokenCounts>& tokens = std::nullopt,
                          bool strict = false);
    double calculate_cost(std::string_view model, const TokenCounts& tokens, bool strict = false);

    // The same value as calculate_cost, computed without the cost cache. Most requests in a
    // log have counts of their own, and on these machines a probe of a large table costs
    // more than the arithmetic; the prices of the last model are kept instead.
    double calculate_cost_uncached(std::string_view model, const TokenCounts& tokens);

    // Prices a request described by a map ("model"/"Model", token keys, "costUSD"/"cost_usd").
    // In CACHED mode a carried cost wins. Throws DataError when the map names no model or the
    // carried cost is not a number.
    double calculate_cost_for_entry(const Json& entry_data, CostMode mode);

    // The prices used for `model`: its normalised key, the id itself, or the family
    // fall-back. A record found in the table is completed in place with default cache prices.
    const PriceRecord& get_pricing_for_model(std::string_view model, bool strict = false);

    const PriceTable& pricing() const { return m_pricing; }
    std::size_t cached_costs() const { return m_cached; }

  private:
    // The cost key "{model}:{input}:{output}:{cache creation}:{cache read}", with the model id
    // (as passed, not normalised) replaced by its number in m_model_numbers.
    struct CostKey {
        std::uint32_t model = 0;
        TokenCounts tokens;
        friend bool operator==(const CostKey& a, const CostKey& b) {
            return a.model == b.model && a.tokens.input_tokens == b.tokens.input_tokens &&
                   a.tokens.output_tokens == b.tokens.output_tokens &&
                   a.tokens.cache_creation_tokens == b.tokens.cache_creation_tokens &&
                   a.tokens.cache_read_tokens == b.tokens.cache_read_tokens;
        }
    };
    static std::size_t hash_of(const CostKey& key) noexcept;
    struct TextHash {
        using is_transparent = void;
        std::size_t operator()(std::string_view text) const noexcept {
            return std::hash<std::string_view>{}(text);
        }
    };
    // An open-addressing table: most keys of a read are distinct, so a miss must be cheap
    // and an insert must not allocate.
    struct CachedCost {
        CostKey key;
        double cost = 0.0;
        bool used = false;
    };
    const double* find_cached(const CostKey& key) const;
    void store_cached(const CostKey& key, double cost);

    std::uint32_t model_number(std::string_view model);
    static double cost_from_prices(const PriceRecord& prices, const TokenCounts& tokens);

    PriceTable m_pricing;
    std::unordered_map<std::string, std::uint32_t, TextHash, std::equal_to<>> m_model_numbers;
    std::vector<CachedCost> m_cost_cache;  // size a power of two, at most half full
    std::size_t m_cached = 0;
    std::string m_last_model;
    const PriceRecord* m_last_prices = nullptr;
    // The prices of each model priced without the cache (records of the table, or of the
    // static fall-backs: their addresses stay valid).
    std::unordered_map<std::string, const PriceRecord*, TextHash, std::equal_to<>> m_model_prices;
};

// utils::round_to(value, 6) without going through text: the exact binary value to the nearest
// multiple of 0.000001, an exact tie to the even digit.
double round_to_micros(double value);

// A carried cost value as text ("0.25"): the number it denotes. Throws DataError when the
// text is not a finite number.
double parse_cost_text(std::string_view text);

}  // namespace tallyhawk::core
