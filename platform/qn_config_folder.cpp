/*
 * Finds the user's home and XDG folders, makes folders, and derives the program's configuration
 * folder from the running file's name. program_path reads /proc/self/exe once. config_folder
 * strips that path's folder and extension, joins the stem to the XDG configuration base, makes the
 * folder and returns it with a trailing slash.
 */
#include "qn_config_folder.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string_view>
#include <vector>

namespace qn::platform {

namespace {

std::string absolute_env(const char* name)
{
    const char* value = std::getenv(name);
    return value != nullptr && value[0] == '/' ? value : "";
}

std::string join(const std::string& folder, const std::string& name)
{
    std::string out = folder;
    while (out.size() > 1 && out.back() == '/') out.pop_back();
    if (out != "/") out += '/';
    return out + name;
}

bool is_folder(const std::string& path)
{
    struct stat st {};
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string read_program_link()
{
    // readlink writes at most the buffer and reports no full length, so a result that fills the
    // buffer may be cut; the buffer is then doubled and read again.
    std::vector<char> buffer(256);
    for (;;) {
        ssize_t n = readlink("/proc/self/exe", buffer.data(), buffer.size());
        if (n < 0) return "";
        if (static_cast<size_t>(n) < buffer.size()) return std::string(buffer.data(), static_cast<size_t>(n));
        buffer.resize(buffer.size() * 2);
    }
}

}  // namespace

std::string home_folder()
{
    std::string home = absolute_env("HOME");
    if (!home.empty()) return home;
    // sysconf gives -1 when it has no figure; 16384 bytes is used then.
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 16384);
    passwd entry {};
    passwd* found = nullptr;
    if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) return "";
    return found->pw_dir != nullptr && found->pw_dir[0] == '/' ? found->pw_dir : "";
}

std::string xdg_folder(const char* env, const char* fallback)
{
    std::string base = absolute_env(env);
    if (!base.empty()) return base;
    std::string home = home_folder();
    return home.empty() ? "" : join(home, fallback);
}

bool make_folders(const std::string& folder)
{
    if (folder.empty() || folder[0] != '/') return false;
    // Each prefix ending before a slash is made in turn: for "/a/b/" it tries "/a", then "/a/b",
    // then "/a/b/" once find gives npos. A prefix that already exists is passed over.
    for (size_t at = folder.find('/', 1);; at = folder.find('/', at + 1)) {
        std::string part = folder.substr(0, at);
        if (mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) return false;
        if (at == std::string::npos) break;
    }
    return is_folder(folder);
}

std::string running_file_name(std::string link)
{
    static constexpr std::string_view kReplaced = " (deleted)";
    if (!link.ends_with(kReplaced)) return link;
    // A file really so named keeps its name while it is the one running.
    struct stat running {}, named {};
    // Same device and inode means the file now at that name is the running one.
    if (stat("/proc/self/exe", &running) == 0 && stat(link.c_str(), &named) == 0 && running.st_dev == named.st_dev &&
        running.st_ino == named.st_ino)
        return link;
    link.erase(link.size() - kReplaced.size());
    return link;
}

std::string program_path()
{
    static const std::string path = running_file_name(read_program_link());
    return path;
}

namespace {

// Read as the library loads: an upgrade replaces the program's file while it
// runs, and the link then names the replaced file.
[[maybe_unused]] const bool g_program_path_taken = !program_path().empty();

}  // namespace

std::string config_folder()
{
    std::string stem = program_path();
    // With no slash rfind gives npos, and npos + 1 wraps to 0, so nothing is erased.
    stem.erase(0, stem.rfind('/') + 1);
    const size_t dot = stem.rfind('.');
    // dot > 0 keeps a leading dot: ".hidden" stays whole, while "tool.bin" becomes "tool".
    if (dot != std::string::npos && dot > 0) stem.erase(dot);
    const std::string base = xdg_folder("XDG_CONFIG_HOME", ".config");
    if (base.empty() || stem.empty()) return "";
    std::string folder = join(base, stem);
    if (!make_folders(folder + "/")) return "";
    return folder + "/";
}

}  // namespace qn::platform
