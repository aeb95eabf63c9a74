#include "tallyhawk/utils/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <system_error>

#include "tallyhawk/utils/regular_file.h"

#if defined(_WIN32)
#include <direct.h>
#include <io.h>
#include <share.h>
#else
#include <fcntl.h>
#include <unistd.h>
#endif

namespace tallyhawk::utils {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view TEMP_SUFFIX = ".tmp";
constexpr std::size_t RANDOM_CHARS = 6;
constexpr int CREATE_ATTEMPTS = 100;
constexpr std::uint64_t WRITEBACK_BYTES = std::uint64_t{8} << 20;
constexpr std::string_view NAME_ALPHABET =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

[[noreturn]] void fail(int error, const std::string& what, const fs::path& path) {
    throw std::system_error(error, std::generic_category(), what + " " + path.string());
}

bool is_name_char(char c) {
    return NAME_ALPHABET.find(c) != std::string_view::npos;
}

std::string random_chars() {
    std::random_device device;
    std::uniform_int_distribution<std::size_t> pick(0, NAME_ALPHABET.size() - 1);
    std::string chars;
    for (std::size_t i = 0; i < RANDOM_CHARS; ++i) {
        chars += NAME_ALPHABET[pick(device)];
    }
    return chars;
}

fs::path directory_of(const fs::path& target) {
    return target.has_parent_path() ? target.parent_path() : fs::path(".");
}

fs::path temp_candidate(const fs::path& target) {
    return directory_of(target) /
           ("." + target.filename().string() + "." + random_chars() + std::string(TEMP_SUFFIX));
}

#if defined(_WIN32)

int open_exclusive(const fs::path& path) {
    int fd = -1;
    _wsopen_s(&fd, path.c_str(), _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY | _O_NOINHERIT,
              _SH_DENYRW, _S_IREAD | _S_IWRITE);
    return fd;
}
int make_directory(const fs::path& dir) {
    return _wmkdir(dir.c_str());
}
long system_write(int fd, const char* data, std::size_t size) {
    return _write(fd, data, static_cast<unsigned>(size));
}
int sync_descriptor(int fd) {
    return _commit(fd);
}
int close_descriptor(int fd) {
    return _close(fd);
}
int remove_file(const fs::path& path) {
    return _wunlink(path.c_str());
}
// Windows cannot open a directory to flush it; the rename is flushed with the volume.
void sync_directory(const fs::path&) {}
void start_writeback(int, std::uint64_t, std::uint64_t) {}

#else

int open_exclusive(const fs::path& path) {
    // O_EXCL refuses any existing name, a planted link included; O_NOFOLLOW says so twice.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) {
        ::fchmod(fd, 0600);  // the mode is ours to choose, whatever the umask says
    }
    return fd;
}
int make_directory(const fs::path& dir) {
    return ::mkdir(dir.c_str(), 0700);
}
long system_write(int fd, const char* data, std::size_t size) {
    return static_cast<long>(::write(fd, data, size));
}
int sync_descriptor(int fd) {
    return ::fsync(fd);
}
int close_descriptor(int fd) {
    return ::close(fd);
}
int remove_file(const fs::path& path) {
    return ::unlink(path.c_str());
}

// Starts writing a range of a file to disk without waiting for it, so that the flush at the
// end of a large write finds most of it written already. Only a hint: the flush still
// decides, and where there is no such call nothing happens.
#if defined(__linux__)
void start_writeback(int fd, std::uint64_t from, std::uint64_t length) {
    ::sync_file_range(fd, static_cast<off_t>(from), static_cast<off_t>(length),
                      SYNC_FILE_RANGE_WRITE);
}
#else
void start_writeback(int, std::uint64_t, std::uint64_t) {}
#endif

// Makes the rename itself durable. Some file systems cannot flush a directory; the file is
// in place by now either way, so this is best effort.
void sync_directory(const fs::path& dir) {
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
}

#endif

// A new temporary file beside the target, open for writing.
struct TempFile {
    fs::path path;
    int fd = -1;
};

TempFile create_temp(const fs::path& target) {
    for (int attempt = 0; attempt < CREATE_ATTEMPTS; ++attempt) {
        TempFile temp{temp_candidate(target), -1};
        temp.fd = open_exclusive(temp.path);
        if (temp.fd >= 0) {
            return temp;
        }
        if (errno != EEXIST) {
            fail(errno, "cannot create", temp.path);
        }
    }
    fail(EEXIST, "cannot find a free temporary name beside", target);
}

void write_all(int fd, std::string_view text, const WriteCall& write_call, const fs::path& path) {
    while (!text.empty()) {
        const long written = write_call(fd, text.data(), text.size());
        if (written < 0 && errno == EINTR) {
            continue;
        }
        if (written <= 0) {
            fail(written < 0 ? errno : EIO, "cannot write", path);
        }
        text.remove_prefix(static_cast<std::size_t>(written));
    }
}

bool is_stale(const fs::directory_entry& entry, fs::file_time_type now) {
    std::error_code error;
    if (!entry.is_regular_file(error) || entry.is_symlink(error)) {
        return false;
    }
    const auto written = entry.last_write_time(error);
    return !error && now - written > STALE_TEMP_AGE;
}

// Left-overs of killed writers; failures to look or remove are of no consequence here.
void remove_stale_temps(const fs::path& target) {
    const std::string target_name = target.filename().string();
    const auto now = fs::file_time_type::clock::now();
    std::error_code error;
    for (fs::directory_iterator it(directory_of(target), error), end; !error && it != end;
         it.increment(error)) {
        if (is_temp_name_for(it->path().filename().string(), target_name) && is_stale(*it, now)) {
            std::error_code ignored;
            fs::remove(it->path(), ignored);
        }
    }
}

}  // namespace

bool is_temp_name_for(std::string_view name, std::string_view target_name) {
    const std::size_t prefix = target_name.size() + 2;  // the dots before and after the name
    if (name.size() != prefix + RANDOM_CHARS + TEMP_SUFFIX.size() || !name.starts_with('.') ||
        name.substr(1, target_name.size()) != target_name || name[prefix - 1] != '.' ||
        !name.ends_with(TEMP_SUFFIX)) {
        return false;
    }
    const std::string_view chars = name.substr(prefix, RANDOM_CHARS);
    return std::all_of(chars.begin(), chars.end(), is_name_char);
}

void create_private_directories(const fs::path& dir) {
    std::error_code error;
    if (dir.empty() || fs::exists(fs::symlink_status(dir, error))) {
        return;
    }
    create_private_directories(dir.parent_path());
    if (make_directory(dir) != 0 && errno != EEXIST) {
        throw fs::filesystem_error("cannot create directory", dir,
                                   std::error_code(errno, std::generic_category()));
    }
}

namespace {

// Compares a streamed text with a file's content as the pieces arrive.
class SameContent {
  public:
    explicit SameContent(const fs::path& path) {
        std::error_code error;
        if (fs::is_regular_file(path, error)) {
            try {
                m_file = open_regular_file(path);
            } catch (const std::system_error&) {
                m_file.reset();
            }
        }
        m_same = m_file != nullptr;
    }

    // False once the text has differed from the file's.
    bool may_be_same() const { return m_same; }

    void compare(std::string_view piece) {
        while (m_same && !piece.empty()) {
            const std::size_t size = std::min(piece.size(), sizeof m_buffer);
            if (std::fread(m_buffer, 1, size, m_file.get()) != size ||
                std::memcmp(m_buffer, piece.data(), size) != 0) {
                m_same = false;
            }
            piece.remove_prefix(size);
        }
    }

    // True when the whole file was compared equal, with nothing after it.
    bool finish() { return m_same && std::fgetc(m_file.get()) == EOF; }

  private:
    FilePtr m_file;
    bool m_same = false;
    char m_buffer[65536];
};

// Every file we write goes through here: the pieces go into a private temporary file beside
// the target, which is flushed and renamed over it; on any failure the target stays as it was.
bool replace_file(const fs::path& target, const std::function<void(const TextSink&)>& produce,
                  bool keep_if_same, const WriteCall& write_call) {
    create_private_directories(directory_of(target));
    auto same = keep_if_same ? std::make_unique<SameContent>(target) : nullptr;
    TempFile temp = create_temp(target);
    // Of a text that is replacing the target, every few megabytes go to disk while the rest
    // is produced; a text that may still equal the target's is not flushed before it is known.
    std::uint64_t written = 0;
    std::uint64_t written_back = 0;
    try {
        try {
            produce([&](std::string_view piece) {
                write_all(temp.fd, piece, write_call, temp.path);
                if (same) {
                    same->compare(piece);
                }
                written += piece.size();
                if (written - written_back >= WRITEBACK_BYTES && !(same && same->may_be_same())) {
                    start_writeback(temp.fd, written_back, written - written_back);
                    written_back = written;
                }
            });
            if (same && same->finish()) {
                close_descriptor(temp.fd);
                remove_file(temp.path);
                return false;
            }
            if (sync_descriptor(temp.fd) != 0) {
                fail(errno, "cannot flush", temp.path);
            }
        } catch (...) {
            close_descriptor(temp.fd);
            throw;
        }
        if (close_descriptor(temp.fd) != 0) {
            fail(errno, "cannot close", temp.path);
        }
        // rename replaces a symbolic link at the target instead of writing through it.
        std::error_code error;
        fs::rename(temp.path, target, error);
        if (error) {
            throw fs::filesystem_error("cannot replace file", temp.path, target, error);
        }
    } catch (...) {
        remove_file(temp.path);
        throw;
    }
    sync_directory(directory_of(target));
    remove_stale_temps(target);
    return true;
}

}  // namespace

void write_file_atomically(const fs::path& target, std::string_view text) {
    write_file_atomically(target, text, system_write);
}

void write_file_atomically(const fs::path& target, std::string_view text,
                           const WriteCall& write_call) {
    replace_file(
        target, [text](const TextSink& sink) { sink(text); }, false, write_call);
}

bool write_file_atomically_streamed(const fs::path& target,
                                    const std::function<void(const TextSink&)>& produce,
                                    bool keep_if_same) {
    return replace_file(target, produce, keep_if_same, system_write);
}

#if defined(_WIN32)
void append_to_file(const fs::path& path, std::string_view text) {
    std::ofstream out(path, std::ios::binary | std::ios::app);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    out.flush();
    if (!out) {
        throw std::system_error(errno, std::generic_category(),
                                "cannot append to " + path.string());
    }
}
#else
void append_to_file(const fs::path& path, std::string_view text) {
    const int fd =
        ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        throw std::system_error(errno, std::generic_category(), "cannot open " + path.string());
    }
    const ssize_t written = ::write(fd, text.data(), text.size());
    const int error = errno;
    ::close(fd);
    if (written < 0 || static_cast<std::size_t>(written) != text.size()) {
        throw std::system_error(written < 0 ? error : EIO, std::generic_category(),
                                "cannot append to " + path.string());
    }
}
#endif

std::string read_file(const fs::path& path) {
    const FilePtr file = open_regular_file(path);
    std::string text;
    // Room for the whole file at once: growing by doubling would copy a large file several
    // times and hold up to twice its size.
    std::error_code size_error;
    if (const auto size = fs::file_size(path, size_error); !size_error && size < text.max_size()) {
        text.reserve(static_cast<std::size_t>(size));
    }
    char buffer[16384];
    std::size_t got = 0;
    while ((got = std::fread(buffer, 1, sizeof buffer, file.get())) > 0) {
        text.append(buffer, got);
    }
    if (std::ferror(file.get()) != 0) {
        throw std::system_error(errno != 0 ? errno : EIO, std::generic_category(),
                                "cannot read " + path.string());
    }
    return text;
}

}  // namespace tallyhawk::utils
