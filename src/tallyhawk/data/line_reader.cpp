#include "tallyhawk/data/line_reader.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <system_error>

#include "tallyhawk/utils/memory_pages.h"
#include "tallyhawk/utils/regular_file.h"

namespace tallyhawk::data {

namespace {

using utils::FilePtr;

[[noreturn]] void throw_io_error(std::string_view what, const std::filesystem::path& path) {
    const int code = errno != 0 ? errno : EIO;
    throw std::system_error(code, std::generic_category(),
                            std::string(what) + " '" + path.string() + "'");
}

FilePtr open_at(const std::filesystem::path& path, std::uint64_t offset) {
    FilePtr file = utils::open_regular_file(path);
    // Reads go straight into our buffer; a second buffer would only copy the bytes again.
    std::setvbuf(file.get(), nullptr, _IONBF, 0);
    if (offset > 0) {
#if defined(_WIN32)
        const int failed = _fseeki64(file.get(), static_cast<long long>(offset), SEEK_SET);
#else
        const int failed = fseeko(file.get(), static_cast<off_t>(offset), SEEK_SET);
#endif
        if (failed != 0) {
            throw_io_error("cannot seek in", path);
        }
    }
    return file;
}

}  // namespace

LineReader::LineReader(std::size_t read_size, std::size_t shrink_above,
                       std::size_t initial_capacity, std::size_t keep_touched, std::size_t max_line)
    : m_read_size(read_size == 0 ? 1 : read_size),
      m_shrink_above(shrink_above),
      m_initial_capacity(std::max(initial_capacity, m_read_size)),
      m_keep_touched(keep_touched),
      m_max_line(max_line) {}

void LineReader::reserve(std::size_t capacity) {
    auto buffer = std::make_unique_for_overwrite<char[]>(capacity + PADDING);
    m_buffer = std::move(buffer);
    m_capacity = capacity;
    m_touched = 0;
}

// Lines of a few megabytes are common (tool results) and keep the pages they touched, as
// fresh pages are expensive; a rare longer line would otherwise hold its pages for the rest
// of the read, in each reading thread. Pages are given back when a range starts: long lines
// come in runs (one tool result logged again and again), and pages supplied afresh for each
// of them cost more than the parse.
void LineReader::release_unused() {
    if (m_touched > m_keep_touched) {
        utils::release_pages(m_buffer.get() + m_keep_touched, m_touched - m_keep_touched);
        m_touched = m_keep_touched;
    }
}

void LineReader::read(const std::filesystem::path& path, std::uint64_t begin,
                      std::optional<std::uint64_t> end,
                      const std::function<bool(std::string_view line)>& on_line,
                      const std::function<bool()>& on_overlong) {
    // A range starts with a fresh, small buffer only after a huge line, so that one such
    // line does not keep its memory for the rest of the read; lines of a few megabytes are
    // common (tool results) and keep the buffer they grew, as fresh pages are expensive.
    if (!m_buffer || m_capacity > std::max({8 * m_read_size, m_shrink_above, m_initial_capacity})) {
        try {
            reserve(m_initial_capacity);
        } catch (const std::bad_alloc&) {
            reserve(m_read_size);  // the buffer grows as long lines need it
        }
    }
    release_unused();
    // A line belongs to the range it starts in: it starts at `begin` exactly when the byte
    // before is a line end, so reading starts one byte early and drops the partial line.
    const bool skip_partial = begin > 0;
    const FilePtr file = open_at(path, skip_partial ? begin - 1 : 0);
    std::uint64_t buffer_offset = skip_partial ? begin - 1 : 0;  // file offset of m_buffer[0]
    bool skipping = skip_partial;
    // A line that outgrew m_max_line before its end was read: its bytes are dropped as they
    // come, and only its start is kept.
    std::optional<std::uint64_t> overlong_at;
    bool at_eof = false;
    std::size_t line_start = 0;
    std::size_t scan = 0;
    std::size_t data_end = 0;

    const auto skip_overlong = [&](std::uint64_t line_offset) {
        if (end && line_offset >= *end) {
            return false;
        }
        return on_overlong ? on_overlong() : true;
    };
    const auto deliver = [&](std::size_t from, std::size_t to) {
        if (end && buffer_offset + from >= *end) {
            return false;
        }
        if (to - from > m_max_line) {
            return skip_overlong(buffer_offset + from);
        }
        return on_line(std::string_view(m_buffer.get() + from, to - from));
    };
    const auto finish_line = [&](std::size_t from, std::size_t to) {
        if (skipping) {
            return true;
        }
        if (overlong_at) {
            return skip_overlong(*overlong_at);
        }
        return deliver(from, to);
    };

    while (true) {
        char* const buffer = m_buffer.get();
        if (const void* found = std::memchr(buffer + scan, '\n', data_end - scan)) {
            const auto newline = static_cast<std::size_t>(static_cast<const char*>(found) - buffer);
            m_line_end = buffer_offset + newline + 1;
            m_line_complete = true;
            if (!finish_line(line_start, newline)) {
                return;
            }
            skipping = false;
            overlong_at.reset();
            line_start = scan = newline + 1;
            continue;
        }
        if (at_eof) {
            if (line_start < data_end || overlong_at) {
                m_line_end = buffer_offset + data_end;
                m_line_complete = false;
                finish_line(line_start, data_end);
            }
            return;
        }
        if (!skipping && !overlong_at && data_end - line_start > m_max_line) {
            overlong_at = buffer_offset + line_start;
        }
        if (skipping || overlong_at) {
            line_start = data_end;  // a partial line of the previous range, or an overlong one
        }
        if (line_start > 0) {
            std::memmove(buffer, buffer + line_start, data_end - line_start);
            buffer_offset += line_start;
            data_end -= line_start;
            line_start = 0;
        }
        scan = data_end;
        if (data_end + m_read_size > m_capacity) {
            auto grown = std::make_unique_for_overwrite<char[]>(
                std::max(2 * m_capacity, data_end + m_read_size) + PADDING);
            std::memcpy(grown.get(), buffer, data_end);
            m_capacity = std::max(2 * m_capacity, data_end + m_read_size);
            m_buffer = std::move(grown);
            m_touched = data_end;
        }
        errno = 0;
        const std::size_t got = std::fread(m_buffer.get() + data_end, 1, m_read_size, file.get());
        if (got < m_read_size) {
            if (std::ferror(file.get()) != 0) {
                throw_io_error("cannot read", path);
            }
            at_eof = true;
        }
        data_end += got;
        m_touched = std::max(m_touched, data_end + PADDING);
    }
}

}  // namespace tallyhawk::data
