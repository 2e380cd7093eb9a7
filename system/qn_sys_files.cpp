// The running program's name, the user's folders, the program's local
// configuration folder, and taking file names apart.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "qn_config_folder.h"
#include "qn_system_internal.h"

namespace qn::sys {
namespace {

// Hands the text to the engine's concatenate with no second part, so the caller gets an engine
// string instead of this std::string, which is gone on return.
p_qn_str ring_copy(p_qn engine, const std::string& text)
{
    return engine->str.concatenate(engine, text.c_str(), nullptr);
}

std::string with_slash(std::string folder)
{
    // An empty folder becomes "/", the root.
    if (folder.empty() || folder.back() != '/') folder += '/';
    return folder;
}

std::string join(const std::string& folder, const std::string& name)
{
    // Trailing slashes are dropped but a lone "/" is kept, so "/home/u//" with "x" gives
    // "/home/u/x", "/" gives "/x", and an empty folder also gives "/x".
    std::string out = folder;
    while (out.size() > 1 && out.back() == '/') out.pop_back();
    if (out != "/") out += '/';
    return out + name;
}

// A made folder with its trailing '/', or nothing.
std::optional<std::string> ready_folder(const std::string& folder)
{
    // Relative and empty folders are refused before anything is made on disk.
    if (folder.empty() || folder[0] != '/') return std::nullopt;
    std::string out = with_slash(folder);
    if (!platform::make_folders(out)) return std::nullopt;
    return out;
}

// One value of user-dirs.dirs: "$HOME/x" or "/x", backslash escapes
// undone; anything else counts as not given.
std::optional<std::string> user_dirs_value(const std::string& raw, const std::string& home)
{
    std::string value;
    bool quoted = !raw.empty() && raw[0] == '"';
    // In a quoted value the closing quote ends it; a backslash takes the next character as it is,
    // and a backslash at the very end is kept.
    for (size_t i = quoted ? 1 : 0; i < raw.size(); ++i) {
        char c = raw[i];
        if (quoted && c == '"') break;
        if (c == '\\' && i + 1 < raw.size()) c = raw[++i];
        value += c;
    }
    // "$HOME" counts only when followed by '/' or nothing: with home "/home/u", "$HOME/Work" gives
    // "/home/u/Work", and "$HOMEX" is refused.
    if (value.rfind("$HOME", 0) == 0 && (value.size() == 5 || value[5] == '/'))
        return home + value.substr(5);
    if (!value.empty() && value[0] == '/') return value;
    return std::nullopt;
}

std::optional<std::string> user_dir(const char* key, const char* fallback)
{
    std::string home = platform::home_folder();
    if (home.empty()) return std::nullopt;
    std::string chosen = join(home, fallback);
    std::string config = platform::xdg_folder("XDG_CONFIG_HOME", ".config");
    // A missing file reads no lines, so the fallback under home is used.
    std::ifstream file(join(config, "user-dirs.dirs"));
    std::string prefix = std::string(key) + "=";
    // The loop does not stop at a match, so the last usable line for the key wins; a line may
    // start with blanks, but none may come before '='.
    for (std::string line; std::getline(file, line);) {
        size_t start = line.find_first_not_of(" \t");
        if (start == std::string::npos || line.compare(start, prefix.size(), prefix) != 0) continue;
        if (auto value = user_dirs_value(line.substr(start + prefix.size()), home)) chosen = *value;
    }
    // The chosen folder is created if absent and returned with its trailing '/'.
    return ready_folder(chosen);
}

p_qn_str ring_or_null(p_qn engine, const std::optional<std::string>& folder)
{
    // An absent folder comes back as null, not as an empty string.
    return folder ? ring_copy(engine, *folder) : nullptr;
}

std::string folder_part(p_qn_str filename)
{
    std::string name = filename != nullptr ? filename : "";
    size_t slash = name.rfind('/');
    // Keeps everything up to and including the last '/': "/a/b.txt" gives "/a/"; a name with no
    // '/', or null, gives "".
    return slash == std::string::npos ? "" : name.substr(0, slash + 1);
}

// ------------------------------------------------------------- the slots ---

p_qn_str app_name(p_qn engine) { return engine->str.unmanaged_str(engine, program_path().c_str()); }

// Unlike the other folder slots, a missing or relative home gives an empty string, not null.
p_qn_str path_user(p_qn engine) { return ring_copy(engine, ready_folder(platform::home_folder()).value_or("")); }

p_qn_str path_menu(p_qn engine)
{
    std::string base = platform::xdg_folder("XDG_DATA_HOME", ".local/share");
    return ring_or_null(engine, base.empty() ? std::nullopt : ready_folder(join(base, "applications")));
}

p_qn_str path_startup(p_qn engine)
{
    std::string base = platform::xdg_folder("XDG_CONFIG_HOME", ".config");
    return ring_or_null(engine, base.empty() ? std::nullopt : ready_folder(join(base, "autostart")));
}

p_qn_str path_desktop(p_qn engine) { return ring_or_null(engine, user_dir("XDG_DESKTOP_DIR", "Desktop")); }

p_qn_str path_documents(p_qn engine) { return ring_or_null(engine, user_dir("XDG_DOCUMENTS_DIR", "Documents")); }

p_qn_str path_config_local(p_qn engine) { return ring_copy(engine, platform::config_folder()); }

int64_t file_exists(p_qn, p_qn_str filename)
{
    if (filename == nullptr || filename[0] == '\0') return QN_FALSE;
    struct stat st{};
    // stat follows links; a directory, or a name stat cannot resolve, gives false.
    return stat(filename, &st) == 0 && !S_ISDIR(st.st_mode) ? QN_TRUE : QN_FALSE;
}

p_qn_str file_extract_path(p_qn engine, p_qn_str filename) { return ring_copy(engine, folder_part(filename)); }

p_qn_str file_extract_dir(p_qn engine, p_qn_str filename)
{
    std::string folder = folder_part(filename);
    // The root, and a separator right after another, stay.
    if (folder.size() > 1 && folder[folder.size() - 2] != '/') folder.pop_back();
    return ring_copy(engine, folder);
}

p_qn_str file_parent_path(p_qn engine, p_qn_str filename)
{
    std::error_code error;
    // A relative folder is resolved against the current folder; "/a/b/c.txt" becomes "/a/b/../",
    // which normalizes to "/a/".
    std::filesystem::path above = std::filesystem::absolute(folder_part(filename) + "../", error);
    if (error) return ring_copy(engine, "");
    return ring_copy(engine, with_slash(above.lexically_normal().string()));
}

}  // namespace

std::string program_path() { return platform::program_path(); }

std::string resource_file_path(p_qn engine, const std::string& program_folder)
{
    // A relative or empty folder gives "", so the loader finds no file.
    if (program_folder.empty() || program_folder[0] != '/') return "";
    std::string beside = program_folder + "qn_res_str.h";
    // Anything else here would hide the file in the core folder and then be
    // refused by the loader.
    if (regular_file(beside)) return beside;
    // Goes through the engine's file_parent_path slot, so install_files must have run first;
    // "/opt/app/bin/" gives "/opt/app/qn_core/qn_res_str.h".
    return std::string(engine->sys.file_parent_path(engine, program_folder.c_str())) + "qn_core/qn_res_str.h";
}

bool regular_file(const std::string& path)
{
    struct stat st{};
    // An empty path is refused before stat, which follows links.
    return !path.empty() && stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

void install_files(p_qn engine)
{
    // Fills eleven slots of the sys sub-table; resource_file_path relies on file_parent_path being
    // among them.
    auto& s = engine->sys;
    s.app_name = app_name;
    s.path_user = path_user;
    s.path_menu = path_menu;
    s.path_startup = path_startup;
    s.path_desktop = path_desktop;
    s.path_config_local = path_config_local;
    s.path_documents = path_documents;
    s.file_exists = file_exists;
    s.file_extract_path = file_extract_path;
    s.file_extract_dir = file_extract_dir;
    s.file_parent_path = file_parent_path;
}

}  // namespace qn::sys
