/*
 * Decodes the raw output of "wsl --list --quiet" into distribution names and, on Windows, runs
 * that command and lists the home folders under the WSL network roots. decode_distro_list tries
 * UTF-16 little-endian first and UTF-8 second, using helpers that encode, validate and trim text,
 * and then splits the chosen text into lines. Outside Windows, run_wsl_list returns only an error
 * text and wsl_user_homes returns an empty list.
 */
#include "tallyhawk/utils/wsl.h"

#include <cstdio>

#include "tallyhawk/utils/logging.h"

namespace tallyhawk::utils {

namespace {

// Writes one to four bytes, depending on the code point's range. For example, U+00E9 becomes 0xC3
// 0xA9.
void append_utf8(std::string& out, char32_t code) {
    if (code < 0x80) {
        out += static_cast<char>(code);
    } else if (code < 0x800) {
        out += static_cast<char>(0xC0 | (code >> 6));
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
        out += static_cast<char>(0xE0 | (code >> 12));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (code >> 18));
        out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    }
}

// UTF-16 little-endian to UTF-8; nullopt for an odd length or an unpaired surrogate.
std::optional<std::string> decode_utf16le(std::string_view raw) {
    if (raw.size() % 2 != 0) {
        return std::nullopt;
    }
    // Combines the low byte with the following high byte: the bytes 'A', 0 give 0x0041.
    const auto unit = [&](std::size_t i) {
        return static_cast<char16_t>(static_cast<unsigned char>(raw[2 * i]) |
                                     (static_cast<unsigned char>(raw[2 * i + 1]) << 8));
    };
    std::string out;
    const std::size_t units = raw.size() / 2;
    for (std::size_t i = 0; i < units; ++i) {
        const char16_t first = unit(i);
        // A low surrogate cannot start a pair.
        if (first >= 0xDC00 && first <= 0xDFFF) {
            return std::nullopt;
        }
        if (first >= 0xD800 && first <= 0xDBFF) {
            // A high surrogate in the last unit gets 0 here, which the check below rejects.
            const char16_t second = i + 1 < units ? unit(i + 1) : 0;
            if (second < 0xDC00 || second > 0xDFFF) {
                return std::nullopt;
            }
            // For example, D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
            append_utf8(out, 0x10000 + ((first - 0xD800) << 10) + (second - 0xDC00));
            ++i;
            continue;
        }
        append_utf8(out, first);
    }
    return out;
}

bool valid_utf8(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        const auto lead = static_cast<unsigned char>(text[i]);
        // Lead bytes 0x80–0xC1 and 0xF5 and above give length 0 and are rejected; 0xC0 and 0xC1
        // could only start overlong forms.
        const std::size_t length = lead < 0x80                   ? 1
                                   : lead >= 0xC2 && lead < 0xE0 ? 2
                                   : lead >= 0xE0 && lead < 0xF0 ? 3
                                   : lead >= 0xF0 && lead < 0xF5 ? 4
                                                                 : 0;
        if (length == 0 || i + length > text.size()) {
            return false;
        }
        // The mask keeps the lead byte's payload bits: 0x1F for two bytes, 0x0F for three, 0x07
        // for four.
        char32_t code = length == 1 ? lead : lead & (0x7F >> length);
        for (std::size_t k = 1; k < length; ++k) {
            const auto next = static_cast<unsigned char>(text[i + k]);
            if ((next & 0xC0) != 0x80) {
                return false;
            }
            code = (code << 6) | (next & 0x3F);
        }
        // Rejects overlong encodings, code points beyond U+10FFFF and surrogate code points.
        const char32_t minimum = length == 2 ? 0x80 : length == 3 ? 0x800 : 0x10000;
        if ((length > 1 && code < minimum) || code > 0x10FFFF ||
            (code >= 0xD800 && code <= 0xDFFF)) {
            return false;
        }
        i += length;
    }
    return true;
}

bool is_strippable(char c) {
    return c == '\0' || c == '\r' || c == '\n' || c == ' ' || c == '\t';
}

std::string_view strip(std::string_view text) {
    while (!text.empty() && is_strippable(text.front())) {
        text.remove_prefix(1);
    }
    while (!text.empty() && is_strippable(text.back())) {
        text.remove_suffix(1);
    }
    return text;
}

}  // namespace

std::vector<std::string> decode_distro_list(std::string_view raw_output) {
    std::string text;
    // UTF-16 wins only when it decodes to text that is not blank. If neither reading gives text,
    // `text` stays empty and the result is an empty list.
    if (const auto utf16 = decode_utf16le(raw_output); utf16 && !strip(*utf16).empty()) {
        text = *utf16;
    } else if (valid_utf8(raw_output) && !strip(raw_output).empty()) {
        text = raw_output;
    }
    std::vector<std::string> names;
    std::size_t start = 0;
    // The `<=` lets a last line without a line break be read; empty text runs the loop once and
    // adds nothing.
    while (start <= text.size()) {
        std::size_t end = text.find_first_of("\r\n", start);
        if (end == std::string::npos) {
            end = text.size();
        }
        std::string line = text.substr(start, end - start);
        // NULs inside a line are dropped as well as those at its edges.
        std::erase(line, '\0');
        if (const std::string_view name = strip(line); !name.empty()) {
            names.emplace_back(name);
        }
        // "\r\n" counts as one break; a lone '\r' or '\n' counts as one. After the last line,
        // start passes size and the loop ends.
        start = end + (text.compare(end, 2, "\r\n") == 0 ? 2 : 1);
    }
    return names;
}

#if defined(_WIN32)

std::optional<std::string> run_wsl_list(std::string& error) {
    // Binary mode keeps UTF-16 bytes from being altered by text translation.
    std::FILE* pipe = _popen("wsl --list --quiet", "rb");
    if (pipe == nullptr) {
        error = "cannot start wsl";
        return std::nullopt;
    }
    std::string output;
    char buffer[4096];
    for (std::size_t got; (got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) {
        output.append(buffer, got);
    }
    _pclose(pipe);  // the exit status does not matter
    return output;
}

std::vector<std::filesystem::path> wsl_user_homes(const std::string& distribution) {
    std::vector<std::filesystem::path> homes;
    // Both roots are tried in this order; a root that does not exist is skipped without a log
    // line.
    for (const char* root : {R"(\\wsl$)", R"(\\wsl.localhost)"}) {
        const std::filesystem::path home_root = std::filesystem::path(root) / distribution / "home";
        std::error_code error;
        if (!std::filesystem::exists(home_root, error)) {
            continue;
        }
        std::filesystem::directory_iterator it(home_root, error);
        if (error) {
            logger("tallyhawk.utils.wsl")
                .debug("Cannot scan WSL home root " + home_root.string() + ": " + error.message());
            continue;
        }
        // Stops at the first error and keeps the entries found so far. Every entry is listed,
        // whether a folder or a file.
        for (; !error && it != std::filesystem::directory_iterator(); it.increment(error)) {
            homes.push_back(it->path());
        }
    }
    return homes;
}

#else

std::optional<std::string> run_wsl_list(std::string& error) {
    // No command is run here.
    error = "WSL exists only on Windows";
    return std::nullopt;
}

std::vector<std::filesystem::path> wsl_user_homes(const std::string& /*distribution*/) {
    return {};
}

#endif

}  // namespace tallyhawk::utils
