#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

namespace tallyhawk::data {

// Streams the lines of a file through one reused buffer: no whole-file reads, no mapping.
// One reader belongs to one thread; its buffer grows to the longest line met and shrinks
// back when a new range starts after a huge line.
class LineReader {
  public:
    // Every line handed out is followed by at least this many readable bytes (a JSON parser
    // may read past the end of a line; the bytes are not part of the line).
    static constexpr std::size_t PADDING = 64;
    // The longest line handed out by default.
    static constexpr std::size_t MAX_LINE = std::size_t{256} << 20;
    // `read_size` bytes are read at a time; a buffer grown beyond `shrink_above` (and beyond
    // eight reads) is given back when a new range starts. The buffer starts with room for
    // `initial_capacity` bytes (at least one read): a large first buffer costs address space
    // only, as its pages are touched as lines fill them, and spares the regrowths (and the
    // outgrown buffers a heap keeps) that long lines would cause.
    //
    // Pages of the buffer beyond `keep_touched` bytes that a long line touched are given back
    // when the next range starts (see release_unused).
    //
    // Lines longer than `max_line` bytes are skipped: a log that is one endless line must
    // not take all memory.
    explicit LineReader(std::size_t read_size = std::size_t{1} << 20,
                        std::size_t shrink_above = std::size_t{16} << 20,
                        std::size_t initial_capacity = 0,
                        std::size_t keep_touched = std::size_t{8} << 20,
                        std::size_t max_line = MAX_LINE);

    // Calls `on_line` for each line (without its "\n") that starts in [begin, end) of the
    // file, in order; without `end`, up to the end of the file. A line that starts before
    // `end` is read whole even when it goes past it. `on_line` returns false to stop.
    // A line longer than the limit is not handed out; `on_overlong` (when given) is called
    // in its place and may stop the read the same way. Only regular files are read (see
    // utils::open_regular_file). Throws std::system_error when the file cannot be opened or
    // read.
    void read(const std::filesystem::path& path, std::uint64_t begin,
              std::optional<std::uint64_t> end,
              const std::function<bool(std::string_view line)>& on_line,
              const std::function<bool()>& on_overlong = {});

    std::size_t capacity() const { return m_capacity; }
    // While `on_line` or `on_overlong` runs: the file offset just after the line handed out
    // (after its "\n"), and whether it ended with a "\n" (the last line of a file that is
    // being written may not have one yet).
    std::uint64_t line_end() const { return m_line_end; }
    bool line_complete() const { return m_line_complete; }

  private:
    void reserve(std::size_t capacity);
    // Gives back the pages beyond the first `keep_touched` bytes; the buffer holds no data.
    void release_unused();

    std::size_t m_read_size;
    std::size_t m_shrink_above;
    std::size_t m_initial_capacity;
    std::size_t m_keep_touched;
    std::size_t m_max_line;
    std::size_t m_capacity = 0;
    std::size_t m_touched = 0;  // bytes of the buffer that may hold pages in memory
    std::unique_ptr<char[]> m_buffer;
    std::uint64_t m_line_end = 0;
    bool m_line_complete = false;
};

}  // namespace tallyhawk::data
