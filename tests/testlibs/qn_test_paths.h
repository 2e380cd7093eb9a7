// Scratch folders, environment variables and the current folder for tests
// of file and library lookups, each put back when the test ends.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

namespace qn::test {

namespace fs = std::filesystem;

// The folder of the test program, which is also the build's output folder.
inline fs::path program_folder() { return fs::read_symlink("/proc/self/exe").parent_path(); }

class TempDir {
public:
    TempDir()
    {
        std::string pattern = (fs::temp_directory_path() / "qn_test_XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed";
        path_ = pattern;
    }
    ~TempDir()
    {
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const fs::path& path() const { return path_; }
    std::string str() const { return path_.string(); }
    fs::path operator/(const fs::path& name) const { return path_ / name; }

private:
    fs::path path_;
};

class EnvVar {
public:
    EnvVar(const char* name, std::optional<std::string> value) : name_(name)
    {
        if (const char* old = std::getenv(name)) old_ = old;
        set(value);
    }
    ~EnvVar() { set(old_); }
    EnvVar(const EnvVar&) = delete;
    EnvVar& operator=(const EnvVar&) = delete;

private:
    void set(const std::optional<std::string>& value)
    {
        if (value) setenv(name_.c_str(), value->c_str(), 1);
        else unsetenv(name_.c_str());
    }
    std::string name_;
    std::optional<std::string> old_;
};

class CurrentDir {
public:
    explicit CurrentDir(const fs::path& folder) : old_(fs::current_path()) { fs::current_path(folder); }
    ~CurrentDir() { fs::current_path(old_); }
    CurrentDir(const CurrentDir&) = delete;
    CurrentDir& operator=(const CurrentDir&) = delete;

private:
    fs::path old_;
};

}  // namespace qn::test
