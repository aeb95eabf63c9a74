#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace tallyhawk::testing {

// A fresh directory removed again at the end of the test.
class TempDir {
  public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return m_path; }
    // Writes `text` to `relative` below the directory, creating parents; returns the path.
    std::filesystem::path write(const std::string& relative, const std::string& text) const;

  private:
    std::filesystem::path m_path;
};

// Sets an environment variable for the lifetime of the object and restores it after.
class ScopedEnv {
  public:
    ScopedEnv(std::string name, const std::optional<std::string>& value);
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

  private:
    std::string m_name;
    std::optional<std::string> m_previous;
};

// A temporary directory set as HOME, so nothing touches the real home directory.
class TempHome {
  public:
    TempHome();
    const std::filesystem::path& path() const { return m_dir.path(); }
    std::filesystem::path write(const std::string& relative, const std::string& text) const {
        return m_dir.write(relative, text);
    }

  private:
    TempDir m_dir;
    ScopedEnv m_home;
};

std::string read_text(const std::filesystem::path& path);

// Paths of the source tree and the build tree, for fixtures and built programs.
std::filesystem::path source_dir();
std::filesystem::path binary_dir();
std::filesystem::path fixture_path(const std::string& relative);

}  // namespace tallyhawk::testing
