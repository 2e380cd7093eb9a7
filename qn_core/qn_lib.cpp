// Module libraries: loading one by module name from the module folder,
// binding its two entry points, the engine's "Engine Library List", and
// unloading them all when an engine ends.
#include <dlfcn.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/auxv.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "qn_internal.h"
#include "platform/qn_platform.h"

namespace qn {
namespace {

namespace fs = std::filesystem;

using entry_proc = int64_t (*)(p_qn engine);

constexpr p_qn_str kLibTable = "Engine Library List";
constexpr s_qn_datum_info kOwnedText = qn_datum_with_type(QN_DATUM_OWNS, QN_TYPE_STR);
constexpr s_qn_datum_info kPointer = qn_datum_with_type(0, QN_TYPE_POINTER);
enum : int64_t { kName = 0, kFilename = 1, kHandle = 2, kTermProc = 3 };

constexpr size_t kMaxNameBytes = 128;

// --------------------------------------------------------- module folder ---

std::string program_file()
{
    char path[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", path, sizeof path);
    if (n <= 0 || n >= static_cast<ssize_t>(sizeof path)) return "";
    path[n] = '\0';
    return path;
}

// The file this code was loaded from: libqn_core.so, or the program when the
// core is linked into it.
std::string core_file()
{
    Dl_info own{};
    if (dladdr(reinterpret_cast<void*>(&core_file), &own) == 0 || own.dli_fname == nullptr) return "";
    Dl_info program{};
    auto* program_headers = reinterpret_cast<void*>(getauxval(AT_PHDR));
    if (program_headers != nullptr && dladdr(program_headers, &program) != 0 && program.dli_fbase == own.dli_fbase)
        return program_file();
    if (own.dli_fname[0] == '/') return own.dli_fname;
    char resolved[PATH_MAX];
    return realpath(own.dli_fname, resolved) != nullptr ? resolved : "";
}

const std::string& core_folder()
{
    static const std::string folder = [] {
        std::string file = core_file();
        return file.empty() ? std::string() : fs::path(file).parent_path().lexically_normal().string();
    }();
    return folder;
}

// Taken at load: a loader path relative to the folder the program started
// in means nothing once the program has changed folder.
[[maybe_unused]] const bool g_core_folder_taken = !core_folder().empty();

// QN_MODULE_DIR overrides the core's folder; a relative one would mean the
// current folder, which is never searched.
std::optional<std::string> module_folder()
{
    const char* chosen = secure_getenv("QN_MODULE_DIR");
    if (chosen != nullptr && chosen[0] != '\0') {
        if (chosen[0] != '/') return std::nullopt;
        return std::string(chosen);
    }
    if (core_folder().empty()) return std::nullopt;
    return core_folder();
}

bool valid_module_name(p_qn_str name)
{
    if (name == nullptr || name[0] == '\0') return false;
    size_t n = 0;
    for (const char* c = name; *c != '\0'; ++c, ++n) {
        if (n == kMaxNameBytes) return false;
        bool ok = (*c >= 'A' && *c <= 'Z') || (*c >= 'a' && *c <= 'z') || (*c >= '0' && *c <= '9') || *c == '_';
        if (!ok) return false;
    }
    return true;
}

// -------------------------------------------------------------- reporting ---

// The error list owns the text, so it leaves the result ring.
void push_owned(p_qn engine, int64_t code, const std::string& text)
{
    p_qn_str owned = engine->str.concatenate(engine, text.c_str(), nullptr);
    engine->str.release_buffer(engine, owned);
    engine->error_push_str(engine, code, 0, owned, 1);
}

p_qn engine_or_core(p_qn engine)
{
    p_qn e = engine != nullptr ? engine : qn_core_engine();
    QN_ASSERT(e != nullptr, "engine");
    return e;
}

// ------------------------------------------------------- file names, rows ---

// The absolute file of a module's library. A bad name never reaches a path.
std::optional<std::string> library_file(p_qn engine, p_qn_str name)
{
    if (!valid_module_name(name)) {
        push_owned(engine, QN_ERR_NAME, "Invalid module library name: a name is 1 to 128 letters, digits or '_'.");
        return std::nullopt;
    }
    std::optional<std::string> folder = module_folder();
    if (!folder) {
        push_owned(engine, QN_ERR_NAME, "No absolute module library folder for library " + std::string(name));
        return std::nullopt;
    }
    std::string file = (fs::path(*folder) / ("qn_" + std::string(name) + ".so")).lexically_normal().string();
    if (file.size() >= PATH_MAX) {
        push_owned(engine, QN_ERR_NAME, "Module library file name too long for library " + std::string(name));
        return std::nullopt;
    }
    return file;
}

// Spellings differ (links, "./", long paths); the file is what counts.
bool same_file(p_qn_str first, p_qn_str second)
{
    struct stat a{}, b{};
    if (first == nullptr || second == nullptr) return false;
    if (stat(first, &a) != 0 || stat(second, &b) != 0) return false;
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

void* library_table(p_qn engine)
{
    QN_ASSERT(engine != nullptr, "engine");
    s_qn_engine_internal* in = qn_engine_internal(engine);
    QN_ASSERT(in != nullptr, "engine->internal");
    return in->lib_table;
}

t_qn_datum cell(p_qn engine, void* table, int64_t column, int64_t row)
{
    return *engine->list.table.entry_retrieve(engine, table, column, row);
}

// The handle of the row whose file is filename, or NULL.
void* find_row(p_qn engine, p_qn_str filename, int64_t* row)
{
    void* table = library_table(engine);
    QN_ASSERT(table != QN_INVALID_AS_HANDLE, "QN_INVALID_AS_HANDLE != internal->lib_table");
    QN_ASSERT(filename != nullptr, "NULL != filename");
    auto rows = static_cast<int64_t>(engine->list.table.length(engine, table));
    for (int64_t r = 0; r < rows; ++r)
        if (same_file(cell(engine, table, kFilename, r).str, filename)) {
            if (row != nullptr) *row = r;
            return cell(engine, table, kHandle, r).ptr;
        }
    return nullptr;
}

void remove_row(p_qn engine, p_qn_str name, p_qn_str filename, void* handle)
{
    void* table = library_table(engine);
    QN_ASSERT(table != QN_INVALID_AS_HANDLE, "QN_INVALID_AS_HANDLE != internal->lib_table");
    QN_ASSERT(name != nullptr, "NULL != name");
    int64_t row = QN_INVALID_AS_INDEX;
    void* listed = find_row(engine, filename, &row);
    if (listed == nullptr)
        engine->error_push_code(engine, QN_NOT_FOUND, QN_NOTIFY_ERROR_ABORT, QN_RES_LIB_NOT_LISTED);
    else if (listed != handle)
        engine->error_push_code(engine, QN_ERR_DUPLICATE, QN_NOTIFY_ERROR_ABORT, QN_RES_LIB_NOT_LISTED);
    else
        engine->list.table.entry_delete(engine, table, row);
}

_s_qn_typed_datum typed(uint64_t type, uint64_t flags, t_qn_datum value)
{
    return {qn_datum_with_type(QN_DATUM_SET | flags, type), value};
}

int64_t add_row(p_qn engine, void* table, p_qn_str name, const std::string& file, void* lib, entry_proc term)
{
    auto& d = engine->datum;
    void* row = d.array_create(engine, 4);
    t_qn_datum v{};
    v.str = engine->str.unmanaged_str(engine, name);
    _s_qn_typed_datum name_cell = typed(QN_TYPE_STR, QN_DATUM_OWNS, v);
    v.str = engine->str.unmanaged_str(engine, file.c_str());
    _s_qn_typed_datum file_cell = typed(QN_TYPE_STR, QN_DATUM_OWNS, v);
    v.ptr = lib;
    _s_qn_typed_datum handle_cell = typed(QN_TYPE_POINTER, 0, v);
    v.ptr = reinterpret_cast<void*>(term);
    _s_qn_typed_datum term_cell = typed(QN_TYPE_POINTER, 0, v);
    for (_s_qn_typed_datum* c : {&name_cell, &file_cell, &handle_cell, &term_cell}) d.array_append(engine, row, c);
    int64_t at = engine->list.table.entry_add(engine, table, row, 0);
    d.array_destroy(engine, row);
    return at;
}

bool bind_entry(p_qn engine, void* lib, p_qn_str name, const char* suffix, entry_proc* entry)
{
    void* found = nullptr;
    if (engine->sys.lib_proc(engine, lib, (std::string(name) + suffix).c_str(), &found) != QN_OK) return false;
    *entry = reinterpret_cast<entry_proc>(found);
    return true;
}

void terminate_and_close(p_qn engine, const std::string& name, void* lib, entry_proc term)
{
    std::string text = "Calling library terminate procedure for library '" + name + "'.";
    engine->local.notify_send(engine, QN_NOTIFY_INFORMATION, text.c_str());
    term(engine);
    engine->sys.lib_close(engine, lib);
}

// ---------------------------------------------------------------- slots ---

int64_t lib_install(p_qn engine, p_qn_str name)
{
    QN_ASSERT(engine != nullptr, "engine");
    std::optional<std::string> file = library_file(engine, name);
    if (!file) return QN_ERR_NAME;
    void* table = qn_lib_list_create(engine);
    if (find_row(engine, file->c_str(), nullptr) != nullptr) return QN_OK;

    void* lib = engine->sys.lib_open(engine, file->c_str());
    if (lib == nullptr) {
        push_owned(engine, QN_ERR_OPEN, "Unable to load library " + std::string(name));
        return QN_ERR_OPEN;
    }
    entry_proc init = nullptr;
    entry_proc term = nullptr;
    if (!bind_entry(engine, lib, name, "_init", &init)) {
        push_owned(engine, QN_SYSTEM_ERROR, "Unable to link to library initiate call - " + std::string(name));
        engine->sys.lib_close(engine, lib);
        return QN_ERR_VALUE;
    }
    if (!bind_entry(engine, lib, name, "_term", &term)) {
        push_owned(engine, QN_SYSTEM_ERROR, "Unable to link to library terminate call - " + std::string(name));
        engine->sys.lib_close(engine, lib);
        return QN_ERR_VALUE;
    }
    term(nullptr);
    // A library that is not listed would never be terminated or unloaded.
    if (add_row(engine, table, name, *file, lib, term) < 0) {
        engine->sys.lib_close(engine, lib);
        return QN_CONFLICT;
    }
    const int64_t result = init(engine);
    // The system module's message windows wait for other processes: they
    // watch the request to end from their start.
    if (std::strcmp(name, "system") == 0)
        if (auto set = reinterpret_cast<void (*)(int)>(dlsym(lib, "system_msg_quit_fd"))) set(qn_platform_quit_fd());
    return result;
}

int64_t lib_uninstall(p_qn engine, p_qn_str name)
{
    QN_ASSERT(engine != nullptr, "engine");
    std::optional<std::string> file = library_file(engine, name);
    if (!file) return QN_ERR_NAME;
    if (library_table(engine) == nullptr) return QN_OK;
    void* lib = find_row(engine, file->c_str(), nullptr);
    if (lib == nullptr) return QN_OK;
    entry_proc term = nullptr;
    // The row stays, so its library stays loaded: unloading it would leave
    // the row naming a handle that is gone.
    if (!bind_entry(engine, lib, name, "_term", &term)) {
        push_owned(engine, QN_SYSTEM_ERROR, "Unable to link to library terminate call - " + std::string(name));
        return QN_ERR_VALUE;
    }
    remove_row(engine, name, file->c_str(), lib);
    return term(engine);
}

// ------------------------------------------------- who may have written it ---

// Whether gid is the effective user's own private group: the user's primary
// group, named after the user and listing no other member. Only then is a
// group-writable file as safe as the user's own. Users that have it as their
// primary group without being listed cannot be found without walking the
// whole user database; the name rule stands in for that: a group named after
// one user is that user's by the convention that makes such groups.
bool own_private_group(gid_t gid)
{
    // The _r calls answer ERANGE until the buffer holds the whole entry.
    constexpr size_t kLargestEntry = size_t{1} << 24;
    std::vector<char> user_buffer(1024);
    passwd pw{};
    passwd* user = nullptr;
    int error = 0;
    while ((error = getpwuid_r(geteuid(), &pw, user_buffer.data(), user_buffer.size(), &user)) == ERANGE &&
           user_buffer.size() < kLargestEntry)
        user_buffer.resize(user_buffer.size() * 2);
    if (error != 0 || user == nullptr || user->pw_gid != gid) return false;
    std::vector<char> group_buffer(1024);
    group gr{};
    group* found = nullptr;
    while ((error = getgrgid_r(gid, &gr, group_buffer.data(), group_buffer.size(), &found)) == ERANGE &&
           group_buffer.size() < kLargestEntry)
        group_buffer.resize(group_buffer.size() * 2);
    if (error != 0 || found == nullptr || std::strcmp(found->gr_name, user->pw_name) != 0) return false;
    for (char** member = found->gr_mem; member != nullptr && *member != nullptr; ++member)
        if (std::strcmp(*member, user->pw_name) != 0) return false;
    return true;
}

// Why code from a file or folder with this status could be someone else's:
// another owner than root or this user, or writable by others or by a group
// that is not the user's own. Empty when it is safe.
std::string written_by_others(const struct stat& st)
{
    if (st.st_uid != 0 && st.st_uid != geteuid())
        return "is owned by user " + std::to_string(st.st_uid) + ", neither root nor this program's user";
    if ((st.st_mode & S_IWOTH) != 0) return "is writable by other users";
    if ((st.st_mode & S_IWGRP) != 0 && !own_private_group(st.st_gid))
        return "is writable by group " + std::to_string(st.st_gid) + ", which is not this user's own";
    return "";
}

std::string folder_reason(const std::string& folder)
{
    struct stat st{};
    if (stat(folder.c_str(), &st) != 0)
        return "its folder " + folder + " cannot be read: " + std::strerror(errno);
    std::string why = written_by_others(st);
    return why.empty() ? why : "its folder " + folder + " " + why;
}

// Why the open file must not be loaded: what it is, who may have written it
// and the folders it lies in, by the name it was asked for and, past links,
// where it really is. Empty when it may be loaded.
std::string unsafe_reason(const std::string& filename, int fd, const struct stat& st)
{
    if (!S_ISREG(st.st_mode)) return "it is not a regular file";
    std::string why = written_by_others(st);
    if (!why.empty()) return "the file " + why;
    std::string named = fs::path(filename).parent_path().string();
    why = folder_reason(named);
    if (!why.empty()) return why;
    std::error_code error;
    fs::path real = fs::read_symlink("/proc/self/fd/" + std::to_string(fd), error);
    if (error) return "where the file really lies cannot be read";
    std::string holder = real.parent_path().string();
    return holder == named ? "" : folder_reason(holder);
}

// The loader knows a library by the name it was loaded under and answers a
// later load of that name with it. Loaded as /proc/self/fd/N, that name must
// never come to mean another file: the descriptor of each file loaded stays
// open for the life of the process, one per file.
struct kept_file {
    dev_t dev;
    ino_t ino;
    int fd;
};

std::mutex g_kept_lock;  // a leaf: nothing is called while it is held
auto* g_kept = new std::vector<kept_file>;  // outlives every library's last unload

int keep_descriptor(int fd, const struct stat& st)
{
    std::lock_guard<std::mutex> guard(g_kept_lock);
    for (const kept_file& k : *g_kept)
        if (k.dev == st.st_dev && k.ino == st.st_ino) {
            close(fd);
            return k.fd;
        }
    g_kept->push_back({st.st_dev, st.st_ino, fd});
    return fd;
}

void push_load_failure(p_qn e, p_qn_str filename, const std::string& why)
{
    if (e->error_push_code != nullptr)
        e->error_push_code(e, QN_SYSTEM_ERROR, 0, QN_RES_LIB_LOAD);
    else
        push_owned(e, QN_SYSTEM_ERROR, "Failed to load library " + std::string(filename));
    // The system says why; the code does not.
    std::string system_text = "System error: " + why;
    e->local.notify_send(e, QN_NOTIFY_ERROR_CONTINUE, system_text.c_str());
}

void* lib_open(p_qn engine, p_qn_str filename)
{
    QN_ASSERT(filename != nullptr, "NULL != filename");
    p_qn e = engine_or_core(engine);
    if (e->sys.file_exists != nullptr && e->sys.file_exists(e, filename) == QN_FALSE) {
        e->error_push_code(e, QN_ERR_NAME, 0, QN_RES_LIB_NO_FILE);
        return nullptr;
    }
    if (filename[0] == '\0') return nullptr;
    // dlopen would search its own path list for a bare name and the current
    // folder for a relative one.
    if (filename[0] != '/') {
        e->error_push_code(e, QN_ERR_NAME, 0, QN_RES_LIB_NO_FILE);
        return nullptr;
    }
    // The file is opened once, judged by what that descriptor holds and
    // loaded through it: a file swapped in meanwhile is never the one loaded.
    // Not blocking, so that a FIFO at the name cannot hold the open.
    int fd = open(filename, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) {
        push_load_failure(e, filename, std::string(filename) + ": " + std::strerror(errno));
        return nullptr;
    }
    struct stat st{};
    std::string why = fstat(fd, &st) != 0 ? std::string("its status cannot be read: ") + std::strerror(errno)
                                           : unsafe_reason(filename, fd, st);
    if (!why.empty()) {
        close(fd);
        push_owned(e, QN_ERR_OPEN, "Refused to load library " + std::string(filename) + ": " + why + ".");
        return nullptr;
    }
    fd = keep_descriptor(fd, st);
    void* lib = dlopen(("/proc/self/fd/" + std::to_string(fd)).c_str(), RTLD_NOW | RTLD_LOCAL);
    if (lib != nullptr) return lib;
    const char* loader_says = dlerror();
    push_load_failure(e, filename, std::string(filename) + ": " + (loader_says != nullptr ? loader_says : ""));
    return nullptr;
}

int64_t lib_close(p_qn engine, void* lib)
{
    if (lib != nullptr && dlclose(lib) == 0) return QN_OK;
    dlerror();
    p_qn e = engine_or_core(engine);
    e->error_push_code(e, QN_SYSTEM_ERROR, 0, QN_RES_LIB_FREE);
    return QN_SYSTEM_ERROR;
}

int64_t lib_proc(p_qn, void* lib, p_qn_str name, p_qn_pointer proc)
{
    QN_ASSERT(proc != nullptr, "NULL != proc");
    // A NULL handle would search every library of the process.
    if (lib == nullptr || name == nullptr) return QN_SYSTEM_ERROR;
    void* found = dlsym(lib, name);
    if (found == nullptr) return QN_SYSTEM_ERROR;
    *proc = found;
    return QN_OK;
}

std::optional<std::string> absolute_name(p_qn_str filename)
{
    if (filename[0] == '\0') return std::nullopt;
    std::error_code error;
    fs::path full = fs::absolute(filename, error);
    if (error) return std::nullopt;
    return full.lexically_normal().string();
}

p_qn_str sys_file_absolute(p_qn engine, p_qn_str filename)
{
    QN_ASSERT(filename != nullptr, "NULL != filename");
    std::optional<std::string> full = absolute_name(filename);
    if (engine == nullptr || engine->str.internal == nullptr) {
        thread_local std::string buffer;
        if (!full) return nullptr;
        buffer = *full;
        return buffer.c_str();
    }
    if (!full) {
        push_owned(engine, QN_SYSTEM_ERROR, "Absolute path failed on filename " + std::string(filename));
        return nullptr;
    }
    return engine->str.concatenate(engine, full->c_str(), nullptr);
}

}  // namespace

void* qn_lib_list_create(p_qn engine)
{
    QN_ASSERT(engine != nullptr, "engine");
    s_qn_engine_internal* in = qn_engine_internal(engine);
    QN_ASSERT(in != nullptr, "engine->internal");
    if (in->lib_table != nullptr) return in->lib_table;
    auto& t = engine->list.table;
    void* table = t.create(engine, kLibTable);
    t.column_add(engine, table, kOwnedText, "Name");
    t.column_add(engine, table, kOwnedText, "Filename");
    t.column_add(engine, table, kPointer, "Handle");
    t.column_add(engine, table, kPointer, "Term_Proc");
    t.sort(engine, table, kName);
    in->lib_table = table;
    return table;
}

int64_t qn_lib_unload_all(p_qn engine)
{
    void* table = library_table(engine);
    if (table == nullptr) return QN_OK;
    auto& t = engine->list.table;
    std::string system_name;
    void* system_lib = nullptr;
    entry_proc system_term = nullptr;
    while (uint64_t rows = t.length(engine, table)) {
        auto last = static_cast<int64_t>(rows - 1);
        std::string name = cell(engine, table, kName, last).str;
        void* lib = cell(engine, table, kHandle, last).ptr;
        auto term = reinterpret_cast<entry_proc>(cell(engine, table, kTermProc, last).ptr);
        if (engine->str.compare_str(engine, name.c_str(), "system") != 0) {
            terminate_and_close(engine, name, lib, term);
            t.entry_delete(engine, table, last);
        } else {
            // Dropped by place, not by file: a file removed since it was
            // loaded no longer passes the same-file test, and its row would
            // keep this loop going for ever.
            t.entry_delete(engine, table, last);
            system_name = name;
            system_lib = lib;
            system_term = term;
        }
    }
    if (system_lib != nullptr) terminate_and_close(engine, system_name, system_lib, system_term);
    // The registry is process-wide: an engine's table must not outlive it.
    t.destroy(engine, table);
    qn_engine_internal(engine)->lib_table = nullptr;
    return QN_OK;
}

void* qn_lib_symbol(p_qn engine, p_qn_str module, p_qn_str symbol)
{
    s_qn_engine_internal* in = engine != nullptr ? qn_engine_internal(engine) : nullptr;
    if (in == nullptr || in->lib_table == nullptr) return nullptr;
    void* table = in->lib_table;
    auto rows = static_cast<int64_t>(engine->list.table.length(engine, table));
    for (int64_t r = 0; r < rows; ++r) {
        p_qn_str name = cell(engine, table, kName, r).str;
        if (name == nullptr || std::strcmp(name, module) != 0) continue;
        void* lib = cell(engine, table, kHandle, r).ptr;
        return lib != nullptr ? dlsym(lib, symbol) : nullptr;
    }
    return nullptr;
}

void qn_populate_libraries(p_qn engine)
{
    engine->local.lib_install = lib_install;
    engine->local.lib_uninstall = lib_uninstall;
    engine->sys.lib_open = lib_open;
    engine->sys.lib_close = lib_close;
    engine->sys.lib_proc = lib_proc;
    engine->sys.file_absolute = sys_file_absolute;
}

}  // namespace qn

using namespace qn;

extern "C" {

// The module's own exports, reached through the handle the core engine's
// library list already holds: the file it was loaded from may have been
// replaced since, and the handle is the library that is actually running.
int qn_platform_msg_fd()
{
    auto fd = reinterpret_cast<int (*)()>(qn_lib_symbol(qn_core_engine(), "system", "system_msg_fd"));
    return fd != nullptr ? fd() : -1;
}

void qn_platform_msg_pump()
{
    auto pump = reinterpret_cast<void (*)()>(qn_lib_symbol(qn_core_engine(), "system", "system_msg_pump"));
    if (pump != nullptr) pump();
}

int qn_platform_quit_watch(int fd)
{
    const int replaced = qn::qn_quit_watch_set(fd);
    auto set = reinterpret_cast<void (*)(int)>(qn_lib_symbol(qn_core_engine(), "system", "system_msg_quit_fd"));
    if (set != nullptr) set(qn_platform_quit_fd());
    return replaced;
}


}  // extern "C"
