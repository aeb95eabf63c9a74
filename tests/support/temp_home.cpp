/*
 * Implements the test filesystem and environment guards. TempDir claims a fresh, randomly named
 * directory and removes it on destruction, and ScopedEnv saves one variable and restores it later.
 * TempHome combines the two so HOME points into a throwaway directory.
 */
#include "support/temp_home.h"

#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

namespace tallyhawk::testing {

namespace fs = std::filesystem;

TempDir::TempDir() {
    std::random_device device;
    for (int attempt = 0; attempt < 100; ++attempt) {
        const fs::path candidate =
            fs::temp_directory_path() / ("tallyhawk-test-" + std::to_string(device()));
        // create_directory returns false when the name already exists, so a collision just tries
        // another random name; after 100 misses the constructor throws.
        if (fs::create_directory(candidate)) {
            m_path = candidate;
            return;
        }
    }
    throw std::runtime_error("cannot create a temporary directory");
}

TempDir::~TempDir() {
    std::error_code ignored;
    // Owner permissions are added back on the top directory before removal, and both calls take an
    // error_code so the destructor never throws.
    fs::permissions(m_path, fs::perms::owner_all, fs::perm_options::add, ignored);
    fs::remove_all(m_path, ignored);
}

fs::path TempDir::write(const std::string& relative, const std::string& text) const {
    const fs::path target = m_path / relative;
    fs::create_directories(target.parent_path());
    std::ofstream out(target, std::ios::binary | std::ios::trunc);
    out << text;
    return target;
}

ScopedEnv::ScopedEnv(std::string name, const std::optional<std::string>& value)
    : m_name(std::move(name)) {
    if (const char* previous = std::getenv(m_name.c_str())) {
        m_previous = previous;
    }
    if (value) {
        ::setenv(m_name.c_str(), value->c_str(), 1);
    } else {
        ::unsetenv(m_name.c_str());
    }
}

ScopedEnv::~ScopedEnv() {
    if (m_previous) {
        ::setenv(m_name.c_str(), m_previous->c_str(), 1);
    } else {
        ::unsetenv(m_name.c_str());
    }
}

// Relies on m_dir being declared before m_home, so the directory exists when HOME is set.
// Destruction runs in reverse, restoring HOME before the directory is removed.
TempHome::TempHome() : m_home("HOME", m_dir.path().string()) {}

std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream buffer;
    buffer << in.rdbuf();
    return buffer.str();
}

fs::path source_dir() {
    return TALLYHAWK_SOURCE_DIR;
}
fs::path binary_dir() {
    return TALLYHAWK_BINARY_DIR;
}
fs::path fixture_path(const std::string& relative) {
    return source_dir() / "tests" / "fixtures" / relative;
}

}  // namespace tallyhawk::testing
