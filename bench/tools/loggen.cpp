// tallyhawk_loggen: writes a deterministic Claude Code style log tree for benchmarks and
// end-to-end tests.
//
//   tallyhawk_loggen --out DIR --size-mb N --days N --seed N [--now EPOCH] [--single-file]
//   tallyhawk_loggen --huge-line FILE --size-mb N [--now EPOCH]

#include <charconv>
#include <chrono>
#include <cstdio>
#include <exception>
#include <optional>
#include <string>
#include <string_view>

#include "support/log_generator.h"

namespace {

// Printed after the message of every std::invalid_argument caught in main, so each argument error
// ends with this synopsis.
constexpr std::string_view USAGE =
    "usage: tallyhawk_loggen --out DIR --size-mb N [--days N] [--seed N] [--now EPOCH] "
    "[--single-file]\n"
    "       tallyhawk_loggen --huge-line FILE --size-mb N [--now EPOCH]\n";

// huge_line_file being set switches main to single-file mode. size_mb is kept as a double so
// fractional sizes are accepted, and parse_arguments turns it into options.total_bytes.
struct Arguments {
    tallyhawk::bench::GeneratorOptions options;
    std::optional<std::string> huge_line_file;
    double size_mb = 0;
};

template <typename T>
T parse_number(std::string_view name, std::string_view text) {
    T value{};
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc{} || end != text.data() + text.size()) {
        throw std::invalid_argument("invalid value for " + std::string(name) + ": " +
                                    std::string(text));
    }
    return value;
}

// Every option except --single-file takes the next argument as its value. Repeating an option
// keeps the last value. Validation only happens after the whole command line is read.
Arguments parse_arguments(int argc, char** argv) {
    Arguments args;
    for (int i = 1; i < argc; ++i) {
        const std::string_view name = argv[i];
        if (name == "--single-file") {
            args.options.single_file = true;
            continue;
        }
        if (i + 1 >= argc) {
            throw std::invalid_argument("missing value for " + std::string(name));
        }
        // Pre-incrementing skips the value, so the loop resumes at the next option name.
        const std::string_view value = argv[++i];
        if (name == "--out") {
            args.options.output_dir = std::string(value);
        } else if (name == "--huge-line") {
            args.huge_line_file = std::string(value);
        } else if (name == "--size-mb") {
            args.size_mb = parse_number<double>(name, value);
        } else if (name == "--days") {
            args.options.days_back = parse_number<int>(name, value);
        } else if (name == "--seed") {
            args.options.seed = parse_number<std::uint64_t>(name, value);
        } else if (name == "--now") {
            args.options.now = parse_number<std::int64_t>(name, value);
        } else {
            throw std::invalid_argument("unknown option " + std::string(name));
        }
    }
    // These checks apply in both modes, so --huge-line runs also need a positive days_back.
    if (args.size_mb <= 0 || (args.options.output_dir.empty() && !args.huge_line_file) ||
        args.options.days_back <= 0) {
        throw std::invalid_argument("--out (or --huge-line) and a positive --size-mb are required");
    }
    // Converts mebibytes to bytes, truncating toward zero. For example, 1.5 becomes 1,572,864
    // bytes.
    args.options.total_bytes = static_cast<std::uint64_t>(args.size_mb * 1024 * 1024);
    return args;
}

// Prints a single key=value line; each field is cast to the exact type its %lld or %llu expects.
void print_summary(const tallyhawk::bench::GeneratedTree& tree) {
    std::printf(
        "now=%lld bytes=%llu files=%llu lines=%llu usage_lines=%llu responses=%llu "
        "limit_lines=%llu malformed_lines=%llu\n",
        static_cast<long long>(tree.now), static_cast<unsigned long long>(tree.bytes),
        static_cast<unsigned long long>(tree.files), static_cast<unsigned long long>(tree.lines),
        static_cast<unsigned long long>(tree.usage_lines),
        static_cast<unsigned long long>(tree.responses),
        static_cast<unsigned long long>(tree.limit_lines),
        static_cast<unsigned long long>(tree.malformed_lines));
}

}  // namespace

int main(int argc, char** argv) {
    try {
        const Arguments args = parse_arguments(argc, argv);
        // When both --huge-line and --out are given, huge-line mode wins. In that case --out,
        // --days, --seed and --single-file are ignored.
        if (args.huge_line_file) {
            // Without --now, the current Unix time in seconds is used, so the output differs from
            // run to run.
            const auto now =
                args.options.now.value_or(std::chrono::duration_cast<std::chrono::seconds>(
                                              std::chrono::system_clock::now().time_since_epoch())
                                              .count());
            tallyhawk::bench::write_huge_line_file(*args.huge_line_file, args.options.total_bytes,
                                                   now);
            return 0;
        }
        print_summary(tallyhawk::bench::generate_log_tree(args.options));
        return 0;
    } catch (const std::invalid_argument& e) {
        std::fprintf(stderr, "tallyhawk_loggen: %s\n%s", e.what(), USAGE.data());
        return 2;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "tallyhawk_loggen: %s\n", e.what());
        return 1;
    }
}
