/*
 * Keeps controllers' timer settings in ini files inside one folder, one file per configuration.
 * Each controller has its own section, "LUMIVEX:" plus its trimmed serial text, holding a cycle
 * time, flags and six keys for each present LED or aux channel. ListTimerConfigs and
 * FindSaveTarget choose file names, and SaveTimerConfig and LoadTimerConfig open an IniFile that
 * refuses links and hand it to WriteTimerConfig or ReadTimerConfig. File names must pass
 * one_component before any path is built from them. A read keeps the current value where a key is
 * missing and clamps times to 0..kTimerConfigMaxMs.
 */
#include "timer_config.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>

namespace lumivex {

using qn::platform::IniFile;

namespace {

constexpr std::string_view kExt = ".ini";
constexpr std::string_view kInfo = "INFO";

// ASCII only, whatever the locale; bytes of multibyte characters stay as they are.
char fold(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string folded(std::string_view s)
{
    std::string out(s);
    std::transform(out.begin(), out.end(), out.begin(), fold);
    return out;
}

bool ends_with_ext(std::string_view name)
{
    // ".INI" and ".Ini" match as well.
    return name.size() >= kExt.size() && folded(name.substr(name.size() - kExt.size())) == kExt;
}

// A name that stays inside its folder: checked before any I/O.
bool one_component(std::string_view name)
{
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
           name.find('\0') == std::string_view::npos;
}

std::string join(const std::string& folder, std::string_view name)
{
    std::string path = folder;
    if (path.empty() || path.back() != '/') path += '/';
    return path.append(name);
}

std::string key(char kind, int index, std::string_view what)
{
    // Example: key('L', 3, "ON1") gives "L3:ON1".
    return std::string(1, kind) + std::to_string(index) + ":" + std::string(what);
}

// The integer of `k` limited to 0..9999, or `current` when the key is
// missing or not a number. Two reads with different defaults tell a value
// from a default.
int64_t read_ms(const IniFile& ini, const std::string& s, const std::string& k, int64_t current)
{
    // Example: a missing key reads -1, then 0, so `current` stays; "-5" reads -5 twice and becomes
    // 0.
    const int64_t v = ini.ReadInt64(s, k, -1);
    if (v != ini.ReadInt64(s, k, 0)) return current;
    return std::clamp<int64_t>(v, 0, kTimerConfigMaxMs);
}

void read_pairs(const IniFile& ini, const std::string& s, char kind, int index, TLxTmr (&timers)[2])
{
    for (int p = 0; p < 2; ++p) {
        const std::string n = std::to_string(p + 1);
        TLxTmr& t = timers[p];
        // A missing key keeps the current state; Enabled always ends up as 0 or 1.
        t.Enabled = ini.ReadBool(s, key(kind, index, "ENAB" + n), t.Enabled == 1) ? 1 : 0;
    }
    for (int p = 0; p < 2; ++p) {
        TLxTmr& t = timers[p];
        // read_ms has already clamped the value, so the narrowing to 16 bits cannot wrap.
        t.OnTime = static_cast<uint16_t>(read_ms(ini, s, key(kind, index, "ON" + std::to_string(p + 1)), t.OnTime));
    }
    for (int p = 0; p < 2; ++p) {
        TLxTmr& t = timers[p];
        t.OffTime =
            static_cast<uint16_t>(read_ms(ini, s, key(kind, index, "OFF" + std::to_string(p + 1)), t.OffTime));
    }
}

void write_pairs(IniFile& ini, const std::string& s, char kind, int index, const TLxTmr (&timers)[2])
{
    // All six keys are written for each pair, disabled timers included.
    ini.WriteBool(s, key(kind, index, "ENAB1"), timers[0].Enabled == 1);
    ini.WriteBool(s, key(kind, index, "ENAB2"), timers[1].Enabled == 1);
    ini.WriteInt64(s, key(kind, index, "ON1"), timers[0].OnTime);
    ini.WriteInt64(s, key(kind, index, "ON2"), timers[1].OnTime);
    ini.WriteInt64(s, key(kind, index, "OFF1"), timers[0].OffTime);
    ini.WriteInt64(s, key(kind, index, "OFF2"), timers[1].OffTime);
}

bool exists(const std::string& path)
{
    struct stat st {};
    // lstat: a link counts as existing even when its target is gone.
    return lstat(path.c_str(), &st) == 0;
}

}  // namespace

std::string TimerConfigSection(const TLumivex& Lumivex)
{
    // At most 32 bytes are read, so SerialText need not be terminated within them.
    std::string_view text(Lumivex.SerialText, strnlen(Lumivex.SerialText, 32));
    // Only the ends are trimmed: " AB12 \n" gives "LUMIVEX:AB12"; inner spaces stay.
    auto cut = [](char c) { return static_cast<unsigned char>(c) <= 0x20 || c == 0x7F; };
    while (!text.empty() && cut(text.front())) text.remove_prefix(1);
    while (!text.empty() && cut(text.back())) text.remove_suffix(1);
    return "LUMIVEX:" + std::string(text);
}

TConfigName CheckConfigName(std::string_view Name)
{
    if (Name.empty()) return TConfigName::Empty;
    if (Name == "." || Name == "..") return TConfigName::Refused;
    for (char c : Name) {
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7F || std::string_view("/\\:*?\"<>|").find(c) != std::string_view::npos)
            return TConfigName::Refused;
    }
    return TConfigName::Valid;
}

std::vector<TTimerConfigEntry> ListTimerConfigs(const std::string& Folder)
{
    std::vector<TTimerConfigEntry> list;
    DIR* dir = opendir(Folder.c_str());
    if (dir == nullptr) return list;
    while (const dirent* e = readdir(dir)) {
        const std::string_view name = e->d_name;
        if (!ends_with_ext(name) || !one_component(name)) continue;
        // Folders, links and devices are no configurations.
        struct stat st {};
        // Relative to the open folder and without following links, so a link to a regular file is
        // skipped too.
        if (fstatat(dirfd(dir), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
        // The name drops the extension in whatever case it had: "Run.INI" lists as "Run".
        list.push_back({std::string(name.substr(0, name.size() - kExt.size())), std::string(name)});
    }
    closedir(dir);
    // Case-insensitive by name; "Run.ini" and "run.ini" are then ordered by their exact bytes, so
    // the order never depends on readdir.
    std::sort(list.begin(), list.end(), [](const TTimerConfigEntry& a, const TTimerConfigEntry& b) {
        const std::string fa = folded(a.Name), fb = folded(b.Name);
        return fa != fb ? fa < fb : a.FileName < b.FileName;
    });
    return list;
}

std::optional<TSaveTarget> FindSaveTarget(const std::string& Folder, std::string_view Name)
{
    if (CheckConfigName(Name) != TConfigName::Valid) return std::nullopt;
    const std::string file = std::string(Name) + std::string(kExt);
    // The list shows regular files only: a link or a folder of that name
    // would be written without the question.
    struct stat st {};
    // A missing file is fine; only something other than a regular file refuses the name.
    if (lstat(join(Folder, file).c_str(), &st) == 0 && !S_ISREG(st.st_mode)) return std::nullopt;
    const std::string wanted = folded(file);
    std::optional<TSaveTarget> other_case;
    for (const TTimerConfigEntry& e : ListTimerConfigs(Folder)) {
        // An exact match wins; otherwise the first file in the list that differs only in case is
        // reused, so saving "run" writes over "Run.ini" instead of adding a second file.
        if (e.FileName == file) return TSaveTarget{file, true};
        if (!other_case && folded(e.FileName) == wanted) other_case = TSaveTarget{e.FileName, true};
    }
    return other_case ? *other_case : TSaveTarget{file, false};
}

std::string TimerConfigTimeText(double Days)
{
    // NaN and infinities are written as "0".
    if (!std::isfinite(Days)) Days = 0;
    char buffer[64];
    // Up to 15 significant digits, shortest form: 45000.5 gives "45000.5".
    auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, Days, std::chars_format::general, 15);
    return std::string(buffer, end);
}

void WriteTimerConfig(IniFile& Ini, TTimerConfigControllers Controllers, double Now, bool New)
{
    const std::string now = TimerConfigTimeText(Now);
    // The creation time only for a new file; the last write time on every save.
    if (New) Ini.WriteString(kInfo, "CREATE_WRITE_TIME", now);
    Ini.WriteString(kInfo, "LAST_WRITE_TIME", now);
    for (const TTimerConfigController& c : Controllers) {
        if (c.Lumivex == nullptr) continue;
        const TLumivex& L = *c.Lumivex;
        const std::string s = TimerConfigSection(L);
        Ini.WriteInt64(s, "CYCLE_TIME", L.CycleTime);
        // A flag without a pointer is not written, and any value already in the file stays.
        if (c.UseAux) Ini.WriteBool(s, "USE_AUX", *c.UseAux);
        if (c.RunInclude) Ini.WriteBool(s, "RUN_INCLUDE", *c.RunInclude);
        // "D0" with the digit zero: the key as the files have always spelt it.
        Ini.WriteBool(s, "D0_CYCLE", L.DoCycle);
        // Only present channels are written; keys of absent ones stay as they were.
        for (int i = 0; i < channel_count(L); ++i)
            if (L.LEDs[i].Present) write_pairs(Ini, s, 'L', i, L.LEDs[i].Timers);
        for (int i = 0; i < aux_count(L); ++i)
            if (L.Aux[i].Present) write_pairs(Ini, s, 'A', i, L.Aux[i].Timers);
    }
}

void ReadTimerConfig(const IniFile& Ini, TTimerConfigControllers Controllers)
{
    for (const TTimerConfigController& c : Controllers) {
        if (c.Lumivex == nullptr) continue;
        TLumivex& L = *c.Lumivex;
        const std::string s = TimerConfigSection(L);
        // The current values serve as defaults, so keys the file lacks change nothing.
        if (c.UseAux) *c.UseAux = Ini.ReadBool(s, "USE_AUX", *c.UseAux);
        if (c.RunInclude) *c.RunInclude = Ini.ReadBool(s, "RUN_INCLUDE", *c.RunInclude);
        // A cycle above 9999 would go out as a wrong pair of bytes.
        L.CycleTime = static_cast<uint32_t>(read_ms(Ini, s, "CYCLE_TIME", L.CycleTime));
        // "D0" with the digit zero, as the files spell it.
        L.DoCycle = Ini.ReadBool(s, "D0_CYCLE", L.DoCycle);
        for (int i = 0; i < channel_count(L); ++i)
            if (L.LEDs[i].Present) read_pairs(Ini, s, 'L', i, L.LEDs[i].Timers);
        for (int i = 0; i < aux_count(L); ++i)
            if (L.Aux[i].Present) read_pairs(Ini, s, 'A', i, L.Aux[i].Timers);
    }
}

bool SaveTimerConfig(const std::string& Folder, const std::string& FileName, TTimerConfigControllers Controllers,
                     double Now, std::string* Error)
{
    auto fail = [&](std::string why) {
        if (Error) *Error = std::move(why);
        return false;
    };
    // Checked before the path is built, so the name cannot leave the folder.
    if (!one_component(FileName)) return fail("\"" + FileName + "\" is not a file name.");
    const std::string path = join(Folder, FileName);
    // Decided before the file is opened, so the creation time is written only when nothing stood
    // at the path.
    const bool is_new = !exists(path);
    // Never through a link: the file it names is not a configuration.
    IniFile ini(path, IniFile::Links::refuse);
    if (!ini.readable()) return fail(ini.read_error());
    // One save at the end: all of it reaches the file or none.
    ini.set_write_through(false);
    WriteTimerConfig(ini, Controllers, Now, is_new);
    // Any error from the single write is handed back through Error.
    if (!ini.UpdateFile()) return fail(ini.last_error());
    return true;
}

TLoadResult LoadTimerConfig(const std::string& Folder, const std::string& FileName,
                            TTimerConfigControllers Controllers)
{
    if (!one_component(FileName)) return TLoadResult::Missing;
    const std::string path = join(Folder, FileName);
    struct stat st {};
    // Only ENOENT and ENOTDIR mean Missing; any other stat failure goes on to IniFile, which
    // decides whether the file can be read.
    if (stat(path.c_str(), &st) != 0 && (errno == ENOENT || errno == ENOTDIR)) return TLoadResult::Missing;
    IniFile ini(path, IniFile::Links::refuse);
    if (!ini.readable()) return TLoadResult::Unreadable;
    ReadTimerConfig(ini, Controllers);
    return TLoadResult::Loaded;
}

bool DeleteTimerConfig(const std::string& Folder, const std::string& FileName)
{
    if (!one_component(FileName)) return false;
    const std::string path = join(Folder, FileName);
    if (!exists(path)) return false;
    // unlink removes a link itself, never its target.
    unlink(path.c_str());
    return true;
}

int RemoveTimerConfigLeftovers(const std::string& Folder)
{
    return IniFile::remove_leftovers_in(Folder, [](std::string_view name) {
        // Only names that could be configuration files are passed to remove_leftovers_in.
        return ends_with_ext(name) && one_component(name);
    });
}

std::string MakeTimerConfigFolder(const std::string& ConfigLocal)
{
    const std::string folder = join(ConfigLocal, "Timers");
    // Makes each ancestor from the top down, with the search starting at 1 so "/" itself is
    // skipped; failures, such as folders that already exist, are ignored, and only folders made
    // here get 0700.
    for (size_t at = folder.find('/', 1); at != std::string::npos; at = folder.find('/', at + 1))
        mkdir(folder.substr(0, at).c_str(), 0700);
    mkdir(folder.c_str(), 0700);
    // The trailing slash lets callers append a file name directly.
    return folder + "/";
}

}  // namespace lumivex
