// A file's bytes read and written whole, for tests that set files up and
// look at what a program left in them.
#pragma once

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace qn::test {

// Empty when the file cannot be read.
inline std::string file_text(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Makes the file hold `bytes` and nothing else.
inline void write_file(const std::filesystem::path& path, const std::string& bytes)
{
    std::ofstream out(path, std::ios::binary);
    out << bytes;
}

}  // namespace qn::test
