/*
 * Tests that record_order_less orders warehouse records by day, project, model, timestamp and then
 * key, comparing bytes as unsigned and a missing text as empty, and that sort_in_record_order
 * gives exactly that order. A helper builds records from optional strings, and another reads back
 * their keys so two orders can be compared as string lists. The sort test shuffles a fixed set of
 * awkward records twenty times with a seeded generator. Each round checks the sort both with keys
 * kept in the records and with keys passed beside them.
 */
#include "tallyhawk/data/warehouse_store.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace tallyhawk::data {
namespace {

using utils::SharedText;

// A nullopt leaves that field unset; day, project and model otherwise get buffers of their own,
// while timestamp and key are moved in unchanged.
WarehouseRecord record(std::optional<std::string> day, std::optional<std::string> project,
                       std::optional<std::string> model, std::optional<std::string> timestamp,
                       std::optional<std::string> key) {
    WarehouseRecord r;
    if (day) {
        r.day = SharedText(*day);
    }
    if (project) {
        r.project = SharedText(*project);
    }
    if (model) {
        r.model = SharedText(*model);
    }
    r.timestamp = std::move(timestamp);
    r.key = std::move(key);
    return r;
}

// Each field decides only when those before it are equal; a missing text counts as "".
TEST(RecordOrder, DayProjectModelTimestampKeyInThatOrder) {
    struct Case {
        const char* what;
        WarehouseRecord first;
        WarehouseRecord second;
    };
    // In each pair only the named field decides: the fields before it are equal and the fields
    // after it point the other way, so a comparator reading a later field first would fail. In
    // "bytes unsigned", 0xc3 is above 'z' (0x7a) only when bytes are unsigned, since as a signed
    // char it is negative.
    const Case cases[] = {
        {"day", record("2025-01-01", "z", "z", "9", "z"), record("2025-01-02", "a", "a", "0", "a")},
        {"project", record("d", "app", "z", "9", "z"), record("d", "apq", "a", "0", "a")},
        {"model", record("d", "p", "haiku", "9", "z"), record("d", "p", "opus", "0", "a")},
        {"timestamp", record("d", "p", "m", "2025-01-01T10:00:00", "z"),
         record("d", "p", "m", "2025-01-01T11:00:00", "a")},
        {"key", record("d", "p", "m", "t", "a1"), record("d", "p", "m", "t", "b0")},
        {"a prefix first", record("d", "app", "m", "t", "k"), record("d", "apps", "m", "t", "k")},
        {"missing before any text", record(std::nullopt, "z", "z", "z", "z"),
         record("0", "a", "a", "a", "a")},
        {"missing as the empty text", record("d", std::nullopt, "m", "t", "a"),
         record("d", "", "m", "t", "b")},
        {"bytes unsigned", record("d", "p", "m", "t", "z"), record("d", "p", "m", "t", "\xc3\xa4")},
    };
    for (const Case& c : cases) {
        EXPECT_TRUE(record_order_less(c.first, c.second)) << c.what;
        EXPECT_FALSE(record_order_less(c.second, c.first)) << c.what;
        // A record must not be less than itself, as std::sort needs a strict weak order.
        EXPECT_FALSE(record_order_less(c.first, c.first)) << c.what;
    }
}

// Records read from one file share their texts' buffers; those built apart have their own.
TEST(RecordOrder, SharedAndSeparateCopiesOfATextAreEqual) {
    const WarehouseRecord separate = record("d", "p", "m", "t", "k");
    WarehouseRecord shared = separate;
    // The key becomes "l", which is greater than "k", so the key alone decides between two
    // otherwise equal records.
    shared.key.emplace(1, 'l');
    EXPECT_TRUE(record_order_less(separate, shared));
    EXPECT_FALSE(record_order_less(shared, separate));
    WarehouseRecord missing = shared;
    // An unset day and an empty day must compare equal both ways.
    missing.day.reset();
    WarehouseRecord empty = shared;
    empty.day = SharedText(std::string());
    EXPECT_FALSE(record_order_less(missing, empty));
    EXPECT_FALSE(record_order_less(empty, missing));
}

// A missing key shows as "(none)", so a record without one still holds its place in the list.
std::vector<std::string> keys_of(const std::vector<WarehouseRecord>& records) {
    std::vector<std::string> keys;
    for (const WarehouseRecord& record : records) {
        keys.push_back(record.key.value_or("(none)"));
    }
    return keys;
}

// The sort on compact keys must give exactly the order of record_order_less, also where those
// keys cannot tell records apart or where equal texts sit in separate buffers.
TEST(RecordOrder, SortOnCompactKeysGivesTheRecordOrder) {
    const SharedText day("2025-03-30");
    const SharedText project("-home-dev-app");
    const SharedText model("claude-opus");
    // Day, project and model come from one SharedText each, so these records differ only in
    // timestamp and key.
    const auto shared = [&](std::optional<std::string> timestamp, std::string key) {
        WarehouseRecord r =
            record(std::nullopt, std::nullopt, std::nullopt, std::move(timestamp), std::move(key));
        r.day = day;
        r.project = project;
        r.model = model;
        return r;
    };
    // Keys k00 to k17 are all distinct, so the expected order is fully determined even though
    // std::sort is not stable.
    std::vector<WarehouseRecord> records = {
        shared("2025-03-30T10:00:00+00:00", "k01"),
        shared("2025-03-30T10:00:00+00:00", "k00"),         // the key decides
        shared("2025-03-30T10:00:00.5+00:00", "k02"),       // differs after the compared bytes
        shared("2025-03-30T10:00:00.25+00:00", "k03"),      // likewise
        shared("2025-03-30T10:00:00+00:00X", "k04"),        // longer than the compared bytes
        shared("2025-03-30T10", "k05"),                     // a prefix of the others
        shared(std::string("2025-03-30T10\0", 14), "k06"),  // a zero byte, as the padding
        shared(std::nullopt, "k07"),                        // missing: the empty text
        shared("", "k08"),
        shared("2025-03-30T\xc3\xa4", "k09"),  // bytes above 0x7f after the digits
        record("2025-03-30", "-home-dev-app", "claude-opus", "2025-03-30T09:00:00+00:00",
               "k10"),  // the same texts in buffers of their own
        record("2025-03-30", "-home-dev-app", "claude-haiku", "2025-03-30T23:00:00+00:00", "k11"),
        record("2025-03-30", "-home-dev-ap", "claude-opus", "2025-03-30T23:00:00+00:00", "k12"),
        record("2025-03-29", "-home-dev-zz", "claude-opus", "2025-03-29T23:00:00+00:00", "k13"),
        record(std::nullopt, "-home-dev-app", std::nullopt, "2025-03-29T23:00:00+00:00", "k14"),
        record("", "", "", "2025-03-29T23:00:00+00:00", "k15"),
        record("2025-03-31", std::nullopt, "\xff", "2025-03-31T00:00:00+00:00", "k16"),
        record("2025-03-31", std::nullopt, "\x7f", "2025-03-31T00:00:00+00:00", "k17"),
    };
    // The fixed seed 7 makes every round's shuffle repeatable.
    std::mt19937 shuffle(7);
    for (int round = 0; round < 20; ++round) {
        std::shuffle(records.begin(), records.end(), shuffle);
        std::vector<WarehouseRecord> expected = records;
        std::sort(expected.begin(), expected.end(), record_order_less);
        std::vector<WarehouseRecord> sorted = records;
        sort_in_record_order(sorted);
        // ASSERT ends the test at the first wrong round, before the per-record checks.
        ASSERT_EQ(keys_of(sorted), keys_of(expected)) << "round " << round;
        for (std::size_t i = 0; i < sorted.size(); ++i) {
            // Equal JSON for each position shows that the sort moved whole records, not just their
            // keys.
            EXPECT_EQ(to_json(sorted[i]), to_json(expected[i])) << "records are moved whole";
        }
        // The same with the keys given apart.
        std::vector<WarehouseRecord> keyless = records;
        // Each key is listed at its record's index and the record's own key is cleared, so the
        // sort can learn keys only from this vector.
        std::vector<std::string_view> keys;
        for (WarehouseRecord& record : keyless) {
            keys.push_back(*record.key);
            record.request_id = *record.key;  // to tell them apart afterwards
            record.key.reset();
        }
        sort_in_record_order(keyless, keys);
        std::vector<std::string> order;
        for (const WarehouseRecord& record : keyless) {
            order.push_back(record.request_id);
        }
        // The request_ids in their final order must match the expected keys, showing that each key
        // stayed with its record.
        EXPECT_EQ(order, keys_of(expected)) << "round " << round;
    }
}

}  // namespace
}  // namespace tallyhawk::data
