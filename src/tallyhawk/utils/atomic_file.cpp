#include "tallyhawk/utils/atomic_file.h"

#include <cerrno>
#include <fstream>
#include <sstream>
#include <string>
#include <system_error>

#if defined(_WIN32)
#include <process.h>
#define TALLYHAWK_GETPID _getpid
#else
#include <fcntl.h>
#include <unistd.h>
#define TALLYHAWK_GETPID getpid
#endif

namespace tallyhawk::utils {

namespace fs = std::filesystem;

fs::path temp_path_for(const fs::path& target, TempNaming naming) {
    const std::string pid = std::to_string(TALLYHAWK_GETPID());
    fs::path temp = target;
    if (naming == TempNaming::append_pid) {
        temp += "." + pid + ".tmp";
    } else {
        temp.replace_extension("." + pid + ".tmp");
    }
    return temp;
}

void write_file_atomically(const fs::path& target, std::string_view text, TempNaming naming) {
    if (target.has_parent_path()) {
        fs::create_directories(target.parent_path());
    }
    const fs::path temp = temp_path_for(target, naming);
    {
        std::ofstream out(temp, std::ios::binary | std::ios::trunc);
        if (!out) {
            throw std::system_error(errno, std::generic_category(),
                                    "cannot write " + temp.string());
        }
        out.write(text.data(), static_cast<std::streamsize>(text.size()));
        out.flush();
        if (!out) {
            const int error = errno;
            out.close();
            std::error_code ignored;
            fs::remove(temp, ignored);
            throw std::system_error(error, std::generic_category(),
                                    "cannot write " + temp.string());
        }
    }
    std::error_code ec;
    fs::rename(temp, target, ec);
    if (ec) {
        std::error_code ignored;
        fs::remove(temp, ignored);
        throw fs::filesystem_error("cannot replace file", temp, target, ec);
    }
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
    if (fs::is_directory(path)) {
        throw std::system_error(EISDIR, std::generic_category(), "cannot read " + path.string());
    }
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        throw std::system_error(errno ? errno : ENOENT, std::generic_category(),
                                "cannot open " + path.string());
    }
    std::ostringstream buffer;
    buffer << in.rdbuf();
    if (in.bad()) {
        throw std::system_error(errno, std::generic_category(), "cannot read " + path.string());
    }
    return std::move(buffer).str();
}

}  // namespace tallyhawk::utils
