#include "tallyhawk/utils/atomic_file.h"

#include <cerrno>
#include <fstream>
#include <sstream>
#include <string>
#include <system_error>

#include "tallyhawk/utils/regular_file.h"

#if defined(_WIN32)
#include <process.h>
#define TALLYHAWK_GETPID _getpid
#else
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

std::string read_file(const fs::path& path) {
    const FilePtr file = open_regular_file(path);
    std::string text;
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
