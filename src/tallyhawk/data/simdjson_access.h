/*
 * Adapts simdjson's DOM to the JsonAccess interface that the line rules are templated on, so they
 * read a parsed line directly instead of a converted Json tree. MemberIndex gathers a top-level
 * object's members in one pass. DomValue pairs an element with an optional pointer to that index.
 * find uses the index when it is set and otherwise walks the object. Every value handed out by
 * find, any_element or for_each_member has a null index, so only the line's top-level value gets
 * the indexed lookup. Keys and elements point into the parsed document, so they are usable only
 * while that document lives.
 */
#pragma once

// Access to simdjson DOM values for the line rules of core/data_processors.h. Internal to the
// log reader.

#include <simdjson.h>

#include <string_view>
#include <vector>

#include "tallyhawk/core/data_processors.h"

namespace tallyhawk::data {

// The members of a line's top-level object, collected in one pass. The rules look up about
// twenty top-level keys per line; walking the parsed document for each would touch its keys
// again and again between large values.
struct MemberIndex {
    // The key views the parsed document's text and is not copied, so an index is only good for the
    // line it was built from.
    struct Member {
        std::string_view key;
        simdjson::dom::element value;
    };
    std::vector<Member> members;

    // Clearing rather than rebuilding lets one index be reused line after line, keeping the
    // vector's capacity. Duplicate keys are all kept, in document order.
    void build(const simdjson::dom::object& object) {
        members.clear();
        for (const auto field : object) {
            members.push_back(Member{field.key, field.value});
        }
    }
};

// A DOM value; `index` is set for the top-level object of a line.
struct DomValue {
    simdjson::dom::element element;
    // Null for nested values and for any value find returns.
    const MemberIndex* index = nullptr;
};

}  // namespace tallyhawk::data

namespace tallyhawk::core {

// The string, boolean and number accessors read with value_unsafe, so callers must check type()
// first.
template <>
struct JsonAccess<data::DomValue> {
    using Value = data::DomValue;
    using Element = simdjson::dom::element;

    // Handles are copied out of simdjson's result wrappers before use: a range-for over
    // `get_object().value_unsafe()` would refer into a destroyed temporary.
    static simdjson::dom::object object_of(const Element& v) {
        simdjson::dom::object object = v.get_object().value_unsafe();
        return object;
    }
    static simdjson::dom::array array_of(const Element& v) {
        simdjson::dom::array array = v.get_array().value_unsafe();
        return array;
    }

    static JsonType type(const Value& v) { return type_of(v.element); }

    // NULL_VALUE falls out of the switch to the common return, so every path yields a type.
    static JsonType type_of(const Element& v) {
        switch (v.type()) {
            case simdjson::dom::element_type::ARRAY:
                return JsonType::array;
            case simdjson::dom::element_type::OBJECT:
                return JsonType::object;
            case simdjson::dom::element_type::INT64:
            case simdjson::dom::element_type::UINT64:
            case simdjson::dom::element_type::DOUBLE:
                return JsonType::number;
            case simdjson::dom::element_type::STRING:
                return JsonType::string;
            case simdjson::dom::element_type::BOOL:
                return JsonType::boolean;
            case simdjson::dom::element_type::NULL_VALUE:
                break;
        }
        return JsonType::null;
    }

    // The last member named `key`, as a JSON object read into a map would hold it.
    static std::optional<Value> find(const Value& object, std::string_view key) {
        std::optional<Value> found;
        if (object.index != nullptr) {
            for (const auto& member : object.index->members) {
                // The scan does not stop at a match, so a later duplicate replaces an earlier one:
                // for {"a":1,"a":2}, find("a") gives 2.
                if (member.key == key) {
                    found = Value{member.value, nullptr};
                }
            }
            return found;
        }
        for (const auto field : object_of(object.element)) {
            if (field.key == key) {
                found = Value{field.value, nullptr};
            }
        }
        return found;
    }

    static std::string_view string(const Value& v) { return v.element.get_string().value_unsafe(); }
    static bool boolean(const Value& v) { return v.element.get_bool().value_unsafe(); }

    // Keeps the kind simdjson parsed: 5 stays int64, 18446744073709551615 is uint64, and 5.0 or
    // 1e3 is floating.
    static JsonNumber number(const Value& v) {
        JsonNumber n;
        switch (v.element.type()) {
            case simdjson::dom::element_type::INT64:
                n.kind = JsonNumber::Kind::int64;
                n.int64 = v.element.get_int64().value_unsafe();
                break;
            case simdjson::dom::element_type::UINT64:
                n.kind = JsonNumber::Kind::uint64;
                n.uint64 = v.element.get_uint64().value_unsafe();
                break;
            default:
                n.kind = JsonNumber::Kind::floating;
                n.floating = v.element.get_double().value_unsafe();
                break;
        }
        return n;
    }

    // Anything that is not an array is read as an object, so this must only be called on one of
    // the two. Comparing begin with end answers without walking the elements.
    static bool empty(const Value& v) {
        if (v.element.type() == simdjson::dom::element_type::ARRAY) {
            const auto array = array_of(v.element);
            return !(array.begin() != array.end());
        }
        const auto object = object_of(v.element);
        return !(object.begin() != object.end());
    }

    template <class F>
    static bool any_element(const Value& array, F&& test) {
        // Stops at the first element for which `test` is true; an empty array gives false.
        for (const Element element : array_of(array.element)) {
            if (test(Value{element, nullptr})) {
                return true;
            }
        }
        return false;
    }

    template <class F>
    static void for_each_member(const Value& object, F&& f) {
        for (const auto field : object_of(object.element)) {
            f(field.key, Value{field.value, nullptr});
        }
    }

    static Json to_json(const Value& v) { return element_to_json(v.element); }

    // Copies recursively, so the depth of the call stack follows the nesting of the value.
    static Json element_to_json(const Element& v) {
        switch (v.type()) {
            case simdjson::dom::element_type::ARRAY: {
                Json out = Json::array();
                for (const Element element : array_of(v)) {
                    out.push_back(element_to_json(element));
                }
                return out;
            }
            case simdjson::dom::element_type::OBJECT: {
                Json out = Json::object();
                for (const auto field : object_of(v)) {
                    // Assigning by key lets a later duplicate overwrite an earlier one, the same
                    // member find returns.
                    out[std::string(field.key)] = element_to_json(field.value);
                }
                return out;
            }
            case simdjson::dom::element_type::INT64:
                return Json(v.get_int64().value_unsafe());
            case simdjson::dom::element_type::UINT64:
                return Json(v.get_uint64().value_unsafe());
            case simdjson::dom::element_type::DOUBLE:
                return Json(v.get_double().value_unsafe());
            case simdjson::dom::element_type::STRING:
                // Copied because the Json value must outlive the parser's buffer.
                return Json(std::string(v.get_string().value_unsafe()));
            case simdjson::dom::element_type::BOOL:
                return Json(v.get_bool().value_unsafe());
            case simdjson::dom::element_type::NULL_VALUE:
                break;
        }
        return Json(nullptr);
    }
};

}  // namespace tallyhawk::core
