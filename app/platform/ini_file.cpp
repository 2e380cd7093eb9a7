#include "ini_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <utility>

#include "qn_error_text.h"
#include "qn_unique_fd.h"
#include "qn_utf8.h"

namespace qn::platform {

namespace {

constexpr std::string_view kBom = "\xEF\xBB\xBF";
constexpr std::string_view kBom16LE = "\xFF\xFE";
constexpr std::string_view kBom16BE = "\xFE\xFF";
constexpr std::string_view kBom32LE = std::string_view("\xFF\xFE\0\0", 4);

bool blank(char c) { return c == ' ' || c == '\t'; }

std::string_view trim(std::string_view s)
{
    while (!s.empty() && blank(s.front())) s.remove_prefix(1);
    while (!s.empty() && blank(s.back())) s.remove_suffix(1);
    return s;
}

// An entry may hold several lines that no lookup needs.
std::string_view last_line(std::string_view raw)
{
    const size_t end = raw.rfind('\n');
    return end == std::string_view::npos ? raw : raw.substr(end + 1);
}

std::string clean_name(std::string_view s)
{
    std::string out(trim(s));
    for (char& c : out) {
        auto u = static_cast<unsigned char>(c);
        if (c == '[' || c == ']' || c == '=' || u < 0x20 || u == 0x7F) c = '_';
    }
    return out;
}

std::string clean_value(std::string_view s)
{
    std::string out(s);
    std::replace_if(out.begin(), out.end(), [](char c) { return c == '\r' || c == '\n'; }, ' ');
    return std::string(trim(out));
}

// ASCII only: the locale's tolower may map "I" to a dotless i or leave it.
std::string fold(std::string_view s)
{
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

template <typename T>
bool parse_integer(std::string_view s, T& out)
{
    if (!s.empty() && s.front() == '+') {
        s.remove_prefix(1);
        if (!s.empty() && s.front() == '-') return false;
    }
    if (s.empty()) return false;
    T v{};
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, 10);
    if (ec != std::errc() || end != s.data() + s.size()) return false;
    out = v;
    return true;
}

bool parse_float(std::string_view s, double& out)
{
    std::string t(s);
    if (!t.empty() && t.front() == '+') {
        t.erase(0, 1);
        if (!t.empty() && t.front() == '-') return false;
    }
    if (t.empty()) return false;
    size_t comma = t.find(',');
    if (comma != std::string::npos) {
        if (t.find(',', comma + 1) != std::string::npos || t.find('.') != std::string::npos) return false;
        t[comma] = '.';
    }
    double v = 0;
    auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v, std::chars_format::general);
    if (ec != std::errc() || end != t.data() + t.size() || !std::isfinite(v)) return false;
    out = v;
    return true;
}

std::atomic<IniFile::WriteSeam> write_seam{nullptr};
std::atomic<IniFile::SyncSeam> sync_seam{nullptr};

int sync_file(int fd)
{
    IniFile::SyncSeam seam = sync_seam.load();
    return seam ? seam(fd) : fsync(fd);
}

// UTF-16 text after its byte-order mark, as UTF-8; false when it is not
// well formed (an odd byte, an unpaired surrogate), which no save could keep.
bool utf16_to_utf8(std::string_view bytes, bool big_endian, std::string& out)
{
    if (bytes.size() % 2 != 0) return false;
    out.clear();
    out.reserve(bytes.size());
    auto unit = [&](size_t i) {
        const auto a = static_cast<unsigned char>(bytes[i]), b = static_cast<unsigned char>(bytes[i + 1]);
        return static_cast<char32_t>(big_endian ? (a << 8) | b : (b << 8) | a);
    };
    for (size_t i = 0; i < bytes.size(); i += 2) {
        char32_t cp = unit(i);
        if (cp >= 0xDC00 && cp <= 0xDFFF) return false;
        if (cp >= 0xD800 && cp <= 0xDBFF) {
            if (i + 2 >= bytes.size()) return false;
            const char32_t low = unit(i + 2);
            if (low < 0xDC00 || low > 0xDFFF) return false;
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
            i += 2;
        }
        qn_utf8_append(out, cp);
    }
    return true;
}

std::string folder_of(const std::string& path)
{
    const size_t slash = path.rfind('/');
    return slash == 0 ? std::string("/") : path.substr(0, slash);
}

std::string name_of(const std::string& path) { return path.substr(path.rfind('/') + 1); }

// The file a save at `path` replaces: `path` itself, or, while `follow`, the
// file its chain of links names (which need not exist yet). 0, or the errno.
int save_target(const std::string& path, bool follow, std::string& target, bool& linked)
{
    target = path;
    linked = false;
    for (int hops = 0;; ++hops) {
        struct stat st {};
        if (lstat(target.c_str(), &st) != 0) return errno == ENOENT ? 0 : errno;
        if (!S_ISLNK(st.st_mode)) return 0;
        if (!follow || hops == 40) return ELOOP;
        char buffer[4096];
        const ssize_t n = readlink(target.c_str(), buffer, sizeof buffer);
        if (n < 0) return errno;
        if (n == 0 || static_cast<size_t>(n) == sizeof buffer) return ENAMETOOLONG;
        const std::string to(buffer, static_cast<size_t>(n));
        target = to.front() == '/' ? to : folder_of(target) + "/" + to;
        linked = true;
    }
}

// A save's temporary file: "." + name + kSaveMarker and the six letters or
// digits mkostemp puts there. The marker is this program's own: a user's
// ".Lumivex.ini.orig01" or ".Blue.ini.backup" is never taken for one.
constexpr std::string_view kSaveMarker = ".lumivex-save-";
constexpr size_t kUnique = 6;

bool temporary_of(std::string_view entry, std::string_view& name)
{
    constexpr size_t kSuffix = kSaveMarker.size() + kUnique;
    if (entry.size() < 1 + 1 + kSuffix || entry.front() != '.' ||
        entry.substr(entry.size() - kSuffix, kSaveMarker.size()) != kSaveMarker)
        return false;
    for (char c : entry.substr(entry.size() - kUnique))
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return false;
    name = entry.substr(1, entry.size() - 1 - kSuffix);
    return true;
}

bool write_all(int fd, std::string_view data)
{
    while (!data.empty()) {
        IniFile::WriteSeam seam = write_seam.load();
        ssize_t n = seam ? seam(fd, data.data(), data.size()) : write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

// Makes `folder` and its missing parents, each 0700.
bool make_folders(const std::string& folder)
{
    if (folder.empty() || mkdir(folder.c_str(), 0700) == 0 || errno == EEXIST) return true;
    if (errno != ENOENT) return false;
    size_t slash = folder.rfind('/');
    if (slash == std::string::npos || slash == 0) return false;
    if (!make_folders(folder.substr(0, slash))) return false;
    return mkdir(folder.c_str(), 0700) == 0 || errno == EEXIST;
}

}  // namespace

IniFile::IniFile(std::string path, Links links, int) : path_(std::move(path)), links_(links)
{
    if (path_.empty() || path_.front() != '/' || path_.back() == '/') {
        read_errno_ = EINVAL;
        read_error_ = "Cannot use \"" + path_ + "\" as a file: it is not an absolute file path.";
    }
}

IniFile IniFile::from_text(std::string path, std::string_view text)
{
    IniFile f(std::move(path), Links::follow, 0);
    f.parse(text);
    return f;
}

IniFile::IniFile(std::string path, Links links) : IniFile(std::move(path), links, 0)
{
    std::string text;
    // Read whole, it would take many times its size in memory, and every
    // save would write it again.
    auto too_large = [&] {
        read_errno_ = EFBIG;
        read_error_ = "Cannot read \"" + path_ + "\": it is larger than " + std::to_string(kMaxBytes) + " bytes.";
        text.clear();
        text.shrink_to_fit();
    };
    if (readable()) {
        // Non-blocking: a FIFO planted at the path must not hang the start.
        const int no_link = links_ == Links::refuse ? O_NOFOLLOW : 0;
        const unique_fd fd(open(path_.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | no_link));
        if (!fd) {
            // Missing (or under a file where a folder should be): the first
            // save makes it, or reports why it cannot.
            if (errno != ENOENT && errno != ENOTDIR) read_errno_ = errno;
            if (errno == ELOOP && links_ == Links::refuse)
                read_error_ = "Cannot read \"" + path_ + "\": it is a link.";
        } else {
            struct stat st {};
            if (fstat(fd.get(), &st) != 0) {
                read_errno_ = errno;
            } else if (S_ISDIR(st.st_mode)) {
                read_errno_ = EISDIR;
            } else if (!S_ISREG(st.st_mode)) {
                read_errno_ = EINVAL;
                read_error_ = "Cannot read \"" + path_ + "\": it is not a regular file.";
            } else if (static_cast<uint64_t>(st.st_size) > kMaxBytes) {
                too_large();
            } else {
                text.reserve(static_cast<size_t>(st.st_size));
                char buffer[65536];
                for (;;) {
                    ssize_t n = read(fd.get(), buffer, sizeof buffer);
                    if (n == 0) break;
                    if (n < 0) {
                        if (errno == EINTR) continue;
                        read_errno_ = errno;
                        break;
                    }
                    text.append(buffer, static_cast<size_t>(n));
                    // Grown since it was measured.
                    if (text.size() > kMaxBytes) {
                        too_large();
                        break;
                    }
                }
            }
        }
        if (read_errno_ != 0 && read_error_.empty())
            read_error_ = "Cannot read \"" + path_ + "\": " + error_text(read_errno_) + ".";
    }
    // An unreadable file still gets an object: reads give the defaults.
    parse(readable() ? std::string_view(text) : std::string_view());
}

void IniFile::parse(std::string_view text)
{
    blocks_.assign(1, Block{});
    section_order_.clear();
    sections_.clear();
    std::string decoded;
    const bool le = text.substr(0, 2) == kBom16LE, be = text.substr(0, 2) == kBom16BE;
    if (le || be) {
        // Appending UTF-8 to UTF-16 text would spoil the whole file: text
        // that does not convert whole is not read, and so never written.
        if (text.substr(0, kBom32LE.size()) == kBom32LE || !utf16_to_utf8(text.substr(2), be, decoded)) {
            read_errno_ = EILSEQ;
            read_error_ = "Cannot read \"" + path_ + "\": its text is neither UTF-8 nor well-formed UTF-16.";
            return;
        }
        text = decoded;
    }
    if (text.substr(0, kBom.size()) == kBom) text.remove_prefix(kBom.size());
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        std::string_view line = text.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
        pos = end == std::string_view::npos ? text.size() : end + 1;
        // CR LF, and any CR before it: a CR kept at a line's end would be
        // lost when the line is next read.
        while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        std::string_view t = trim(line);
        if (t.size() >= 2 && t.front() == '[' && t.back() == ']') {
            std::string name = clean_name(t.substr(1, t.size() - 2));
            std::string folded = fold(name);
            auto [it, added] = sections_.try_emplace(folded);
            if (added) {
                it->second.name = name;
                section_order_.push_back(folded);
            }
            it->second.blocks.push_back(blocks_.size());
            blocks_.push_back(Block{Line{std::string(line)}, folded, {}});
        } else {
            std::vector<Line>& lines = blocks_.back().lines;
            const bool value = blocks_.size() > 1 && line.find('=') != std::string_view::npos;
            // Lines no lookup needs (blank lines, comments, anything before
            // the first section) share one entry with those before them:
            // millions of blank lines cost their bytes, not an entry each.
            if (!value && !lines.empty() && lines.back().value_at == 0) {
                (lines.back().raw += '\n').append(line);
                continue;
            }
            lines.push_back(Line{std::string(line)});
            index_line(blocks_.size() - 1, lines.size() - 1);
        }
    }
}

void IniFile::index_line(size_t block, size_t line)
{
    if (block == 0) return;  // before any section: kept, never looked up
    Line& l = blocks_[block].lines[line];
    size_t eq = l.raw.find('=');
    if (eq == std::string::npos) return;
    l.value_at = eq + 1;
    std::string name = clean_name(std::string_view(l.raw).substr(0, eq));
    std::string folded = fold(name);
    Section& s = sections_[blocks_[block].section];
    auto [it, added] = s.keys.try_emplace(folded);
    if (!added) return;  // the first of duplicates wins
    it->second = KeyRef{block, line, std::move(name), clean_value(std::string_view(l.raw).substr(eq + 1))};
    // In file order: a key added to a section's first block comes before
    // those of its later blocks.
    auto at = s.key_order.end();
    while (at != s.key_order.begin()) {
        const KeyRef& before = s.keys.at(*(at - 1));
        if (before.block < block || (before.block == block && before.line < line)) break;
        --at;
    }
    s.key_order.insert(at, folded);
}

const IniFile::KeyRef* IniFile::find(std::string_view section, std::string_view key) const
{
    auto s = sections_.find(fold(clean_name(section)));
    if (s == sections_.end()) return nullptr;
    auto k = s->second.keys.find(fold(clean_name(key)));
    return k == s->second.keys.end() ? nullptr : &k->second;
}

std::string IniFile::ReadString(std::string_view section, std::string_view key, std::string_view def) const
{
    const KeyRef* k = find(section, key);
    return k ? k->value : std::string(def);
}

int32_t IniFile::ReadInteger(std::string_view section, std::string_view key, int32_t def) const
{
    const KeyRef* k = find(section, key);
    int32_t v = def;
    return k && parse_integer(k->value, v) ? v : def;
}

int64_t IniFile::ReadInt64(std::string_view section, std::string_view key, int64_t def) const
{
    const KeyRef* k = find(section, key);
    int64_t v = def;
    return k && parse_integer(k->value, v) ? v : def;
}

bool IniFile::ReadBool(std::string_view section, std::string_view key, bool def) const
{
    const KeyRef* k = find(section, key);
    if (!k || k->value.empty()) return def;
    return k->value.front() == '1';
}

double IniFile::ReadFloat(std::string_view section, std::string_view key, double def) const
{
    const KeyRef* k = find(section, key);
    double v = def;
    return k && parse_float(k->value, v) ? v : def;
}

bool IniFile::SectionExists(std::string_view section) const
{
    return sections_.count(fold(clean_name(section))) != 0;
}

std::vector<std::string> IniFile::ReadSections() const
{
    std::vector<std::string> names;
    for (const std::string& folded : section_order_) names.push_back(sections_.at(folded).name);
    return names;
}

std::vector<std::string> IniFile::ReadSection(std::string_view section) const
{
    std::vector<std::string> names;
    auto s = sections_.find(fold(clean_name(section)));
    if (s != sections_.end())
        for (const std::string& folded : s->second.key_order) names.push_back(s->second.keys.at(folded).name);
    return names;
}

bool IniFile::store(std::string_view section, std::string_view key, std::string_view value)
{
    std::string v = clean_value(value);
    std::string sname = clean_name(section);
    std::string kname = clean_name(key);
    std::string sfold = fold(sname);
    std::string kfold = fold(kname);
    auto s = sections_.find(sfold);
    if (s != sections_.end()) {
        auto k = s->second.keys.find(kfold);
        if (k != s->second.keys.end()) {
            if (k->second.value == v) return false;
            Line& l = blocks_[k->second.block].lines[k->second.line];
            if (trim(l.raw).front() == '[') {
                // "[x=" followed by a value ending in "]" would read as a
                // section: write the key as its name reads.
                l.raw = k->second.name + "=";
                l.value_at = l.raw.size();
            }
            l.raw.replace(l.value_at, std::string::npos, v);
            k->second.value = v;
            return true;
        }
        // A new key goes after the last value line of the section's first
        // block, so comments and blank lines that follow stay below it. Only
        // lines without a key move, so no reference goes stale.
        size_t b = s->second.blocks.front();
        std::vector<Line>& lines = blocks_[b].lines;
        size_t at = 0;
        for (size_t i = 0; i < lines.size(); ++i)
            if (lines[i].value_at != 0) at = i + 1;
        lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(at), Line{kname + "=" + v, kname.size() + 1});
        index_line(b, at);
        return true;
    }
    // A new section at the end, a blank line apart from what is above it.
    Block& last = blocks_.back();
    const Line* tail = !last.lines.empty() ? &last.lines.back() : blocks_.size() > 1 ? &last.header : nullptr;
    if (tail != nullptr && !trim(last_line(tail->raw)).empty()) last.lines.push_back(Line{});
    sections_[sfold].name = sname;
    section_order_.push_back(sfold);
    sections_[sfold].blocks.push_back(blocks_.size());
    blocks_.push_back(Block{Line{"[" + sname + "]"}, sfold, {Line{kname + "=" + v, kname.size() + 1}}});
    index_line(blocks_.size() - 1, 0);
    return true;
}

bool IniFile::WriteString(std::string_view section, std::string_view key, std::string_view value)
{
    if (store(section, key, value)) dirty_ = true;
    if (!write_through_ || !dirty_) return true;
    return save();
}

bool IniFile::WriteInteger(std::string_view section, std::string_view key, int32_t value)
{
    return WriteInt64(section, key, value);
}

bool IniFile::WriteInt64(std::string_view section, std::string_view key, int64_t value)
{
    char buffer[32];
    auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
    return WriteString(section, key, std::string_view(buffer, static_cast<size_t>(end - buffer)));
}

bool IniFile::WriteBool(std::string_view section, std::string_view key, bool value)
{
    return WriteString(section, key, value ? "1" : "0");
}

bool IniFile::WriteFloat(std::string_view section, std::string_view key, double value)
{
    if (!std::isfinite(value)) return false;
    char buffer[64];
    auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
    return WriteString(section, key, std::string_view(buffer, static_cast<size_t>(end - buffer)));
}

bool IniFile::UpdateFile() { return !dirty_ || save(); }

void IniFile::set_write_seam(WriteSeam seam) { write_seam.store(seam); }

std::string IniFile::text() const
{
    std::string out;
    for (size_t b = 0; b < blocks_.size(); ++b) {
        if (b > 0) (out += blocks_[b].header.raw) += '\n';
        for (const Line& l : blocks_[b].lines) (out += l.raw) += '\n';
    }
    // A first line that starts with the bytes of a byte-order mark (UTF-8's,
    // or UTF-16's, which would make the file read as UTF-16) keeps them
    // behind a UTF-8 one.
    const std::string_view start = std::string_view(out).substr(0, kBom.size());
    if (start == kBom || start.substr(0, 2) == kBom16LE || start.substr(0, 2) == kBom16BE) out.insert(0, kBom);
    return out;
}

bool IniFile::save()
{
    if (!readable()) {
        // Writing would replace a file we could not read with our few keys.
        last_errno_ = read_errno_;
        last_error_ = "Not saving \"" + path_ + "\": it could not be read.";
        return false;
    }
    auto refuse = [&](int error, const std::string& why) {
        last_errno_ = error;
        last_error_ = "Not saving \"" + path_ + "\": " + why;
        return false;
    };
    // Through a link the file it names is replaced, beside itself: the link
    // stays, and so does the file a dotfiles folder keeps.
    std::string target;
    bool linked = false;
    if (int error = save_target(path_, links_ == Links::follow, target, linked); error != 0)
        return refuse(error, error == ELOOP && links_ == Links::refuse ? "it is a link."
                                                                        : error_text(error) + ".");
    struct stat st {};
    const bool exists = lstat(target.c_str(), &st) == 0;
    if (exists) {
        // A rename would put a file of ours in its place whatever its owner
        // or mode said.
        if (!S_ISREG(st.st_mode)) return refuse(EINVAL, "it is not a regular file.");
        if (st.st_uid != geteuid()) return refuse(EPERM, "it belongs to another user.");
        if ((st.st_mode & S_IWUSR) == 0) return refuse(EACCES, "it is write-protected.");
    }
    // Never a file the next start would refuse to read.
    const std::string out = text();
    if (out.size() > kMaxBytes)
        return refuse(EFBIG, "it would be larger than " + std::to_string(kMaxBytes) + " bytes.");
    const std::string folder = folder_of(target);
    std::string temp = folder + (folder == "/" ? "" : "/") + "." + name_of(target) + std::string(kSaveMarker) +
                       std::string(kUnique, 'X');
    unique_fd fd;
    auto fail = [&](bool made) {
        int error = errno;
        fd.reset();
        if (made) unlink(temp.c_str());
        last_errno_ = error;
        last_error_ = "Cannot save \"" + path_ + "\": " + error_text(error) + ".";
        return false;
    };
    // The folder a link names is the user's to make.
    if (!linked && !make_folders(folder)) return fail(false);
    fd.reset(mkostemp(temp.data(), O_CLOEXEC));
    if (!fd) return fail(false);
    // Keep the mode the user gave an existing file; a new one is 0600.
    if (exists) fchmod(fd.get(), st.st_mode & 07777);
    if (!write_all(fd.get(), out) || sync_file(fd.get()) != 0) return fail(true);
    if (!fd.close()) return fail(true);
    if (rename(temp.c_str(), target.c_str()) != 0) return fail(true);
    // The rename itself reaches the disk with the folder.
    if (const unique_fd dir(open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)); dir) fsync(dir.get());
    dirty_ = false;
    return true;
}

int IniFile::remove_leftovers_in(const std::string& folder, const std::function<bool(std::string_view name)>& ours)
{
    DIR* dir = opendir(folder.c_str());
    if (dir == nullptr) return 0;
    int removed = 0;
    while (const dirent* e = readdir(dir)) {
        std::string_view name;
        if (!temporary_of(e->d_name, name) || !ours(name)) continue;
        struct stat st {};
        if (fstatat(dirfd(dir), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode) ||
            st.st_uid != geteuid())
            continue;
        if (unlinkat(dirfd(dir), e->d_name, 0) == 0) ++removed;
    }
    closedir(dir);
    return removed;
}

int IniFile::remove_leftovers(const std::string& path)
{
    if (path.empty() || path.front() != '/' || path.back() == '/') return 0;
    auto sweep = [](const std::string& file) {
        const std::string wanted = name_of(file);
        return remove_leftovers_in(folder_of(file), [&](std::string_view name) { return name == wanted; });
    };
    int removed = sweep(path);
    std::string target;
    bool linked = false;
    if (save_target(path, true, target, linked) == 0 && linked) removed += sweep(target);
    return removed;
}

void IniFile::set_sync_seam(SyncSeam seam) { sync_seam.store(seam); }

}  // namespace qn::platform
