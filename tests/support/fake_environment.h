/*
 * Provides in-memory doubles for the environment and terminal interfaces, so detection code can
 * run without real variables, files, processes or a tty. FakeEnvironment answers from public maps
 * and optionals and counts queries in mutable fields, because the overrides are const.
 * open_terminal builds a FakeTerminal bound to the stored FakeTerminalScript. The terminal replays
 * the scripted reply and writes its output and counters back into that script, where a test reads
 * them once the detector has finished. The script must outlive every terminal opened from it.
 */
#pragma once

#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "tallyhawk/utils/environment.h"

namespace tallyhawk::testing {

// A terminal that answers the background query with a scripted reply.
struct FakeTerminalScript {
    std::string reply;            // characters the terminal sends back
    bool fail_enter_raw = false;  // enter_raw throws
    bool fail_restore = false;    // restore throws
    bool fail_write = false;      // write throws
    // What the detector did, for checks.
    std::string written;
    int restores = 0;
    int raw_switches = 0;
    std::size_t characters_read = 0;
};

inline FakeTerminalScript reply_script(std::string reply) {
    FakeTerminalScript script;
    script.reply = std::move(reply);
    return script;
}

class FakeTerminal final : public utils::TerminalChannel {
  public:
    // The reply is copied into the pending queue here, so each open_terminal call replays it from
    // its first character.
    explicit FakeTerminal(FakeTerminalScript& script)
        : m_script(&script), m_pending(script.reply.begin(), script.reply.end()) {}

    void enter_raw() override {
        if (m_script->fail_enter_raw) {
            throw std::runtime_error("enter_raw failed");
        }
        // Only successful switches are counted, because a failing enter_raw throws before the
        // increment.
        ++m_script->raw_switches;
    }
    void write(std::string_view text) override {
        if (m_script->fail_write) {
            throw std::runtime_error("write failed");
        }
        m_script->written += text;
    }
    // The timeout is ignored: this reports readable while reply characters remain and false at
    // once when they run out, so a detector waiting for more sees an immediate timeout.
    bool wait_readable(std::chrono::milliseconds) override { return !m_pending.empty(); }
    bool set_nonblocking(bool) override { return true; }
    std::optional<char> read_char() override {
        if (m_pending.empty()) {
            return std::nullopt;
        }
        const char c = m_pending.front();
        m_pending.pop_front();
        ++m_script->characters_read;
        return c;
    }
    void restore() override {
        // Counted before the failure check, so a restore that throws still shows up in restores.
        ++m_script->restores;
        if (m_script->fail_restore) {
            throw std::runtime_error("restore failed");
        }
    }

  private:
    FakeTerminalScript* m_script;
    std::deque<char> m_pending;
};

// An environment made of maps: variables, files, command results, a locale and a terminal.
// It counts what the detections asked for.
class FakeEnvironment : public utils::Environment {
  public:
    utils::Platform platform_value = utils::Platform::linux_os;
    std::map<std::string, std::string> variables;
    std::map<std::string, std::string> files;
    // Keyed by the arguments joined with blanks; absent keys cannot be started.
    std::map<std::string, utils::CommandResult> commands;
    std::optional<utils::LocaleTimeFormats> locale;      // absent: the locale cannot be set
    // Mutable because the const open_terminal hands each FakeTerminal a reference into this
    // script.
    mutable std::optional<FakeTerminalScript> terminal;  // absent: not a terminal
    std::optional<std::string> windows_zone;
    std::optional<std::string> windows_clock;

    mutable std::vector<std::string> commands_run;
    mutable int locale_queries = 0;
    mutable int terminal_opens = 0;

    utils::Platform platform() const override { return platform_value; }
    std::optional<std::string> get(std::string_view name) const override {
        const auto found = variables.find(std::string(name));
        return found == variables.end() ? std::nullopt : std::optional(found->second);
    }
    bool file_exists(const std::filesystem::path& path) const override {
        // Keys are compared as path.string(), so a path must be spelled exactly as it appears in
        // the map.
        return files.contains(path.string());
    }
    std::optional<std::string> read_file(const std::filesystem::path& path) const override {
        const auto found = files.find(path.string());
        return found == files.end() ? std::nullopt : std::optional(found->second);
    }
    // Every call is logged in commands_run, including calls with no scripted result. The lookup
    // key joins the arguments with single spaces, so one argument holding a space matches the same
    // key as two arguments.
    std::optional<utils::CommandResult> run(const std::vector<std::string>& argv) const override {
        std::string line;
        for (const auto& arg : argv) {
            line += (line.empty() ? "" : " ") + arg;
        }
        commands_run.push_back(line);
        const auto found = commands.find(line);
        return found == commands.end() ? std::nullopt : std::optional(found->second);
    }
    std::optional<utils::LocaleTimeFormats> time_locale() const override {
        ++locale_queries;
        return locale;
    }
    std::unique_ptr<utils::TerminalChannel> open_terminal() const override {
        ++terminal_opens;
        if (!terminal) {
            return nullptr;
        }
        // All terminals share the one stored script, so counters accumulate over repeated opens.
        return std::make_unique<FakeTerminal>(*terminal);
    }
    std::optional<std::string> windows_timezone() const override { return windows_zone; }
    std::optional<std::string> windows_time_format() const override { return windows_clock; }
};

}  // namespace tallyhawk::testing
