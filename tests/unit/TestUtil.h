#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

/// A fresh folder below the system's temporary folder, removed with everything
/// in it when the test ends.
class ScopedTempDir
{
public:
    /// |base|: where to make it (a memory-backed folder keeps tests that
    /// make thousands of folders fast); the system's temporary folder when
    /// empty or missing.
    explicit ScopedTempDir(const std::filesystem::path& base = {})
    {
        std::error_code error;
        const auto folder = !base.empty() && std::filesystem::is_directory(base, error)
                                ? base
                                : std::filesystem::temp_directory_path();
        std::string pattern = (folder / "stowhand-test.XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr)
            throw std::runtime_error("mkdtemp failed");
        root = pattern;
    }
    ~ScopedTempDir()
    {
        std::error_code ignored;
        std::filesystem::remove_all(root, ignored);
    }
    ScopedTempDir(const ScopedTempDir&) = delete;
    ScopedTempDir& operator=(const ScopedTempDir&) = delete;

    const std::filesystem::path& path() const { return root; }
    std::filesystem::path operator/(const std::string& relative) const { return root / relative; }

private:
    std::filesystem::path root;
};

/// Writes |content| to |path|, creating its parent folders.
inline void writeFile(const std::filesystem::path& path, const std::string& content = "")
{
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << content;
}

/// The whole content of |path|.
inline std::string readFile(const std::filesystem::path& path)
{
    std::ifstream stream(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(stream), std::istreambuf_iterator<char>());
}
