/*
 * Platform-independent parts of the desktop window: finding and reading ui.html, decoding the
 * page's JSON messages, and producing JavaScript text. A back end injects bridge_script at
 * document start, feeds each string the page posts to parse_page_call, and evaluates the
 * answer_script text to settle the page's pending promise for that id.
 */
#include "window.h"

#include <cstdlib>
#include <exception>
#include <fstream>
#include <sstream>

namespace tallyhawk::app {

namespace fs = std::filesystem;

// Looks beside the executable first, then in ../Resources, and otherwise returns ../share/zentrel
// without checking it; read_page reports a missing page. Passing error_code makes filesystem
// errors count as "absent" instead of throwing. Example: /opt/z/bin/zentrel with no page nearby
// gives /opt/z/share/zentrel.
fs::path resource_dir(const fs::path& executable) {
    const fs::path own = executable.parent_path();
    std::error_code ec;
    if (fs::exists(own / PAGE_FILE, ec)) {
        return own;
    }
    const fs::path bundle = own.parent_path() / "Resources";  // macOS application bundle
    if (fs::exists(bundle / PAGE_FILE, ec)) {
        return bundle;
    }
    return own.parent_path() / "share" / "zentrel";
}

// Returns nullopt when the file cannot be opened or the read hits a stream error; an empty file
// gives an empty string.
std::optional<std::string> read_page(const fs::path& dir) {
    std::ifstream in(dir / PAGE_FILE, std::ios::binary);
    if (!in) {
        return std::nullopt;
    }
    std::ostringstream text;
    text << in.rdbuf();
    if (in.bad()) {
        return std::nullopt;
    }
    return text.str();
}

// Only op is required, and it must be a string. An id that is not an integer stays 0 and an arg
// that is not a string stays "", so {"op": "open", "id": "8"} becomes id 0, which the GTK handler
// treats as "no answer wanted". Any exception from parsing or conversion becomes nullopt.
std::optional<PageCall> parse_page_call(std::string_view text) {
    try {
        const Json message = utils::parse_json(text);
        if (!message.is_object() || !message.contains("op") || !message["op"].is_string()) {
            return std::nullopt;
        }
        PageCall call;
        call.op = message["op"].get<std::string>();
        if (const auto id = message.find("id"); id != message.end() && id->is_number_integer()) {
            call.id = id->get<long long>();
        }
        if (const auto arg = message.find("arg"); arg != message.end() && arg->is_string()) {
            call.arg = arg->get<std::string>();
        }
        return call;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// If the result cannot be written, the page still gets an answer for the id: the engine-failure
// record carrying the exception text. The "window.__zentrel &&" guard makes the script do nothing
// when the bridge is absent.
std::string answer_script(long long id, const Json& result) {
    std::string value;
    try {
        // Compact JSON escapes every non-ASCII character, so the text is also a safe
        // JavaScript expression.
        value = utils::write_json(result, utils::JsonStyle::compact);
    } catch (const std::exception& e) {
        value = utils::write_json(engine_failed_record(e.what()), utils::JsonStyle::compact);
    }
    return "window.__zentrel && window.__zentrel.answer(" + std::to_string(id) + ", " + value +
           ");";
}

std::string bridge_script(std::string_view post_expression) {
    // The early return keeps a second injection from redefining window.Api. Ids count up from 1,
    // and each resolver is removed on its first answer, so repeated or unknown ids are ignored.
    // The "shown" reports use id 0 and are never awaited. defineProperty with frozen objects
    // leaves both names non-writable.
    std::string script = R"JS((function () {
  if (window.Api) { return; }
  const post = POST;
  const pending = new Map();
  let next = 1;
  function call(op, arg) {
    return new Promise(function (resolve) {
      const id = next++;
      pending.set(id, resolve);
      post(JSON.stringify({ id: id, op: op, arg: arg === undefined ? "" : String(arg) }));
    });
  }
  Object.defineProperty(window, "__zentrel", { value: Object.freeze({
    answer: function (id, value) {
      const resolve = pending.get(id);
      if (resolve) { pending.delete(id); resolve(value); }
    },
    shown: function (text) { post(JSON.stringify({ id: 0, op: "shown", arg: String(text) })); }
  }) });
  Object.defineProperty(window, "Api", { value: Object.freeze({
    refresh: function () { return call("refresh"); },
    open: function (key) { return call("open", key); }
  }) });
})();)JS";
    const std::string marker = "POST";
    // Replaces the first "POST", which in this template is the one after "const post ="; the text
    // only says POST in that one place.
    script.replace(script.find(marker), marker.size(), post_expression);
    return script;
}

// Only the exact value "1" enables tracing; "true", "yes" or an empty value do not.
bool trace_enabled() {
    const char* value = std::getenv("ZENTREL_TRACE");
    return value != nullptr && std::string_view(value) == "1";
}

}  // namespace tallyhawk::app
