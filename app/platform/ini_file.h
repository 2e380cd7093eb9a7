// The program's ini files: the settings file and the timer configurations.
//
// A section line is a name in square brackets; a value line is a key, "=" and
// the rest of the line. Names are trimmed of blanks and tabs and compared by
// ASCII case folding only (never the locale's: Turkish folds "I" elsewhere);
// "[", "]", "=" and control characters in names read and write as "_", so a
// name made from outside input cannot open a section or a key of its own.
// Values are trimmed too, never unquoted, and hold no line breaks (CR and LF
// become blanks). Numbers are read and written without the locale.
//
// Everything else in a hand-edited file (comments, unknown lines, stray
// bytes, order) is kept; the first of duplicate keys wins. CR LF and a UTF-8
// byte-order mark are read; LF is written. A file that starts with a UTF-16
// byte-order mark (either order) is read as its text and saved as UTF-8;
// one that is not well-formed UTF-16 is not readable(), nor is one larger
// than kMaxBytes, which is not read at all. Saving writes a
// temporary file beside the file, syncs it and renames it over the old one,
// so a crash leaves either file whole; the folder is made (0700) when
// missing. A file the user may not write (not the user's, or without the
// owner's write permission) is never replaced, and no save writes more than
// kMaxBytes.
//
// Not thread-safe: one thread owns an object.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace qn::platform {

class IniFile {
public:
    // What a symbolic link at the path means. follow: the file it names is
    // read, and saved in its own folder, so the link stays a link. refuse:
    // such a path is not readable() and never saved.
    enum class Links { follow, refuse };

    // The largest file read or written. The program's own settings take at
    // most about 600 bytes a light source with its four channels, a timer
    // configuration about 700: over a thousand light sources and a user's
    // comments fit. A larger file is none the program wrote, and reading it
    // must not take the machine's memory.
    static constexpr size_t kMaxBytes = 1024 * 1024;

    // Reads the file when present. `path` must be absolute: the program never
    // resolves against the current folder.
    explicit IniFile(std::string path, Links links = Links::follow);

    // An object over `text` as if read from `path`, which is not read.
    static IniFile from_text(std::string path, std::string_view text);

    const std::string& path() const { return path_; }

    // false when an existing file could not be read (no permission, a
    // folder, not a regular file) or the path is not absolute. Such a file is
    // never written: reads give the defaults and writes stay in memory.
    bool readable() const { return read_errno_ == 0; }
    // A sentence with the path and the system's error when !readable().
    const std::string& read_error() const { return read_error_; }
    int read_errno() const { return read_errno_; }

    // Reads. A missing section or key gives `def`; so does, but for
    // ReadString, an empty value or one that does not parse whole.
    std::string ReadString(std::string_view section, std::string_view key, std::string_view def) const;
    // Decimal with an optional sign, in range.
    int32_t ReadInteger(std::string_view section, std::string_view key, int32_t def) const;
    int64_t ReadInt64(std::string_view section, std::string_view key, int64_t def) const;
    // true when the value starts with "1", false for any other non-empty value.
    bool ReadBool(std::string_view section, std::string_view key, bool def) const;
    // "." or a single "," as decimal point; finite values only.
    double ReadFloat(std::string_view section, std::string_view key, double def) const;

    bool SectionExists(std::string_view section) const;
    // Section names in file order, each once, spelled as first seen.
    std::vector<std::string> ReadSections() const;
    // Key names of a section in file order, each once, spelled as first seen.
    std::vector<std::string> ReadSection(std::string_view section) const;

    // Writes. A value equal to the stored one changes nothing. With write
    // through (the default) every change saves the file at once; true when
    // the value is stored and, with write through, on disk. A failed save
    // keeps the value in memory; the next save writes it. For a file that is
    // not readable() values stay in memory and every save gives false.
    bool WriteString(std::string_view section, std::string_view key, std::string_view value);
    bool WriteInteger(std::string_view section, std::string_view key, int32_t value);
    bool WriteInt64(std::string_view section, std::string_view key, int64_t value);
    // "1" or "0".
    bool WriteBool(std::string_view section, std::string_view key, bool value);
    // The shortest text that reads back as `value`; false for nan and
    // infinities, which are not written.
    bool WriteFloat(std::string_view section, std::string_view key, double value);

    // Saves pending changes; true when there were none or the save succeeded.
    bool UpdateFile();
    // true: each write saves (the settings file); false: only UpdateFile does.
    void set_write_through(bool on) { write_through_ = on; }
    bool write_through() const { return write_through_; }
    // Changes not on disk yet.
    bool dirty() const { return dirty_; }

    // The latest failed save's errno and a sentence with the path and the
    // system's error; 0 and "" until a save fails (kept after later saves
    // succeed: dirty() tells whether the file is behind).
    int last_errno() const { return last_errno_; }
    const std::string& last_error() const { return last_error_; }

    // The text a save writes.
    std::string text() const;

    // Removes what saves cut short by the end of a process left beside the
    // file at `path` (and beside the file a link there names): regular files
    // of the user named "." + the file's name + ".lumivex-save-" + six
    // letters or digits, a name only a save makes.
    // Only while no other process can be saving the file (the program holds
    // its single-instance lock). Returns how many were removed.
    static int remove_leftovers(const std::string& path);
    // The same in `folder` for the files whose names `ours` takes.
    static int remove_leftovers_in(const std::string& folder, const std::function<bool(std::string_view name)>& ours);

    // Tests: saves write their bytes through `seam` (nullptr: write(2)), to
    // cut a save short or fail it. Returns what write(2) would.
    using WriteSeam = long (*)(int fd, const void* data, size_t size);
    static void set_write_seam(WriteSeam seam);
    // Tests: saves sync the temporary file through `seam` (nullptr:
    // fsync(2)). Returns what fsync(2) would.
    using SyncSeam = int (*)(int fd);
    static void set_sync_seam(SyncSeam seam);

private:
    struct Line {
        std::string raw;          // as read, without the line end; lines that are
                                  // no value lines share one, joined by "\n"
        size_t value_at = 0;      // value lines: where the value starts in raw
    };
    struct Block {                // a section line and the lines up to the next one;
        Line header;              // block 0 holds the lines before any section
        std::string section;      // folded name
        std::vector<Line> lines;
    };
    struct KeyRef {
        size_t block;
        size_t line;
        std::string name;         // as first seen
        std::string value;        // trimmed, without line breaks
    };
    struct Section {
        std::string name;         // as first seen
        std::vector<size_t> blocks;
        std::vector<std::string> key_order;       // folded
        std::map<std::string, KeyRef> keys;       // folded name -> first occurrence
    };

    IniFile(std::string path, Links links, int);
    void parse(std::string_view text);
    void index_line(size_t block, size_t line);
    const KeyRef* find(std::string_view section, std::string_view key) const;
    bool store(std::string_view section, std::string_view key, std::string_view value);
    bool save();

    std::string path_;
    Links links_ = Links::follow;
    int read_errno_ = 0;
    std::vector<Block> blocks_;
    std::vector<std::string> section_order_;      // folded
    std::map<std::string, Section> sections_;     // folded name -> section
    bool write_through_ = true;
    bool dirty_ = false;
    int last_errno_ = 0;
    std::string read_error_;
    std::string last_error_;
};

}  // namespace qn::platform
