#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

namespace tallyhawk::bench {

// What to generate. The same options (with the same `now`) always give the same bytes.
struct GeneratorOptions {
    std::filesystem::path output_dir;  // created when missing; must be empty
    std::uint64_t total_bytes = std::uint64_t{300}
                                << 20;  // aimed at; the result lands within a few percent
    int days_back = 30;                 // oldest session starts about this many days back
    std::uint64_t seed = 1;
    std::optional<std::int64_t> now;  // epoch seconds; nullopt: the current time
    bool single_file = false;         // one session file spanning the whole period
};

// What was written, for reports and checks.
struct GeneratedTree {
    std::int64_t now = 0;               // epoch seconds the tree was generated against
    std::uint64_t bytes = 0;            // bytes of all .jsonl files
    std::uint64_t files = 0;            // .jsonl files
    std::uint64_t lines = 0;            // lines written, blank and malformed ones included
    std::uint64_t usage_lines = 0;      // assistant lines with non-zero usage (copies included)
    std::uint64_t responses = 0;        // distinct message id + request id pairs among them
    std::uint64_t limit_lines = 0;      // system, tool-result and synthetic limit messages
    std::uint64_t malformed_lines = 0;  // truncated JSON and JSON values that are not objects
};

// Writes a Claude Code style project tree below `options.output_dir`: one directory per
// project (named as Claude Code encodes a working directory), one .jsonl file per session,
// some sub-agent files below a session's own directory. Sessions are spread over
// `days_back` days; the newest runs until a few seconds before `now`, so a five-hour block
// is active at `now`. Content: user prompts, assistant responses logged as several
// streamed copies (same message id and request id, the real output count on the last
// copy), tool results from a few bytes to several MB, system lines, summary and file
// snapshot lines, copies of earlier lines in resumed sessions, limit messages (only in
// sessions that ended at least six hours before `now`), some truncated JSON lines and one
// small file holding JSON values that are not objects. Each file's modification time is
// its last line's timestamp. Throws std::runtime_error or filesystem_error on failure.
GeneratedTree generate_log_tree(const GeneratorOptions& options);

// Writes one session file whose middle line is a user tool result of about `line_bytes`
// bytes, between ordinary prompt and assistant lines timed shortly before `now`.
void write_huge_line_file(const std::filesystem::path& file, std::uint64_t line_bytes,
                          std::int64_t now);

}  // namespace tallyhawk::bench
