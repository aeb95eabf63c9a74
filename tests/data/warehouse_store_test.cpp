#include "tallyhawk/data/warehouse_store.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace tallyhawk::data {
namespace {

using utils::SharedText;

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
        EXPECT_FALSE(record_order_less(c.first, c.first)) << c.what;
    }
}

// Records read from one file share their texts' buffers; those built apart have their own.
TEST(RecordOrder, SharedAndSeparateCopiesOfATextAreEqual) {
    const WarehouseRecord separate = record("d", "p", "m", "t", "k");
    WarehouseRecord shared = separate;
    shared.key.emplace(1, 'l');
    EXPECT_TRUE(record_order_less(separate, shared));
    EXPECT_FALSE(record_order_less(shared, separate));
    WarehouseRecord missing = shared;
    missing.day.reset();
    WarehouseRecord empty = shared;
    empty.day = SharedText(std::string());
    EXPECT_FALSE(record_order_less(missing, empty));
    EXPECT_FALSE(record_order_less(empty, missing));
}

}  // namespace
}  // namespace tallyhawk::data
