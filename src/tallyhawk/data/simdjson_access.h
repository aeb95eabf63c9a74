#pragma once

// Access to simdjson DOM values for the line rules of core/data_processors.h. Internal to the
// log reader.

#include <simdjson.h>

#include "tallyhawk/core/data_processors.h"

namespace tallyhawk::core {

template <>
struct JsonAccess<simdjson::dom::element> {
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

    static JsonType type(const Element& v) {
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
    static std::optional<Element> find(const Element& object, std::string_view key) {
        std::optional<Element> found;
        for (const auto field : object_of(object)) {
            if (field.key == key) {
                found = field.value;
            }
        }
        return found;
    }

    static std::string_view string(const Element& v) { return v.get_string().value_unsafe(); }
    static bool boolean(const Element& v) { return v.get_bool().value_unsafe(); }

    static JsonNumber number(const Element& v) {
        JsonNumber n;
        switch (v.type()) {
            case simdjson::dom::element_type::INT64:
                n.kind = JsonNumber::Kind::int64;
                n.int64 = v.get_int64().value_unsafe();
                break;
            case simdjson::dom::element_type::UINT64:
                n.kind = JsonNumber::Kind::uint64;
                n.uint64 = v.get_uint64().value_unsafe();
                break;
            default:
                n.kind = JsonNumber::Kind::floating;
                n.floating = v.get_double().value_unsafe();
                break;
        }
        return n;
    }

    static bool empty(const Element& v) {
        if (v.type() == simdjson::dom::element_type::ARRAY) {
            const auto array = array_of(v);
            return !(array.begin() != array.end());
        }
        const auto object = object_of(v);
        return !(object.begin() != object.end());
    }

    template <class F>
    static bool any_element(const Element& array, F&& test) {
        for (const Element element : array_of(array)) {
            if (test(element)) {
                return true;
            }
        }
        return false;
    }

    template <class F>
    static void for_each_member(const Element& object, F&& f) {
        for (const auto field : object_of(object)) {
            f(field.key, field.value);
        }
    }

    static Json to_json(const Element& v) {
        switch (v.type()) {
            case simdjson::dom::element_type::ARRAY: {
                Json out = Json::array();
                for (const Element element : array_of(v)) {
                    out.push_back(to_json(element));
                }
                return out;
            }
            case simdjson::dom::element_type::OBJECT: {
                Json out = Json::object();
                for (const auto field : object_of(v)) {
                    out[std::string(field.key)] = to_json(field.value);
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
