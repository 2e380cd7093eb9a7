/*
 * Tests IniFile, a settings file kept as text in memory and saved by writing a temporary file
 * beside the target and renaming it over the target. The round-trip tests check reading, writing
 * and how hand-edited layout is kept. Table-driven tests check how names and typed values parse
 * and which characters are mapped on write, repeated under three process locales. Further tests
 * cover failed saves, unreadable or oversized files, links, owners, UTF-16 input and the removal
 * of temporaries left by an interrupted save. Hooks for sync and write calls, a file-size limit
 * and a forked child are used to force each failure.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <clocale>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <functional>
#include <limits>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "file_bytes.h"
#include "ini_file.h"
#include "ini_write_faults.h"
#include "qn_test_paths.h"
#include "qn_utf8.h"

namespace {

using qn::platform::IniFile;
using qn::test::TempDir;
using qn::test::FileSizeLimit;
using qn::test::file_text;
using qn::test::write_file;
namespace fs = std::filesystem;

// Lists the names in a folder, sorted so they can be compared with a fixed vector whatever order
// the directory returns them in; the tests use it to show that no temporary or extra file was
// left.
std::vector<std::string> entries(const fs::path& folder)
{
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
}

// Uses lstat, so a link is described as itself and not as its target. A failed call is a non-fatal
// expectation, and the zero-filled struct is returned.
struct stat stat_of(const fs::path& p)
{
    struct stat st {};
    EXPECT_EQ(lstat(p.c_str(), &st), 0) << p;
    return st;
}

// The UTF-8 byte-order mark bytes, which a file may start with and which must not become part of
// the first section name.
const std::string kBom = "\xEF\xBB\xBF";

// ---------------------------------------------------------------- round trip

TEST(IniFile, ReadsBackWhatItWroteFromANewFolder)
{
    // The file sits two folder levels below the scratch folder, and neither level exists yet, so
    // the first save must create both.
    TempDir scratch;
    const fs::path path = scratch / "config" / "lumivex" / "Lumivex.ini";
    {
        IniFile ini(path);
        ASSERT_TRUE(ini.readable());
        // Constructing reads only: a missing file counts as readable, and nothing appears on disk
        // until a write.
        EXPECT_FALSE(fs::exists(path)) << "reading alone made the file";
        EXPECT_TRUE(ini.WriteBool("Setup", "AutoOpenCntrls", false));
        EXPECT_TRUE(ini.WriteBool("Setup", "TileAll", true));
        EXPECT_TRUE(ini.WriteInteger("LogWindow", "Left", -1200));
        // The smallest 32-bit and the largest 64-bit values, to check the written text at each
        // range's end.
        EXPECT_TRUE(ini.WriteInteger("LogWindow", "Top", std::numeric_limits<int32_t>::min()));
        EXPECT_TRUE(ini.WriteInt64("Lumivex:A1", "LastCycles", std::numeric_limits<int64_t>::max()));
        EXPECT_TRUE(ini.WriteFloat("Lumivex:A1:0", "Gamma", 0.1));
        EXPECT_TRUE(ini.WriteFloat("Lumivex:A1:0", "Tiny", -2.5e-300));
        // Leading and trailing blanks are dropped on write, but quotes and the semicolon stay in
        // the value, as the expected file text shows.
        EXPECT_TRUE(ini.WriteString("Lumivex:A1:0", "Name", "  blue \"LED\" ; 470 nm  "));
        // Not dirty, because by default each write is saved at once.
        EXPECT_FALSE(ini.dirty());
    }
    // Sections appear in the order they were first written, each after the first preceded by one
    // blank line, with keys in write order and booleans as 0 or 1.
    EXPECT_EQ(file_text(path),
              "[Setup]\nAutoOpenCntrls=0\nTileAll=1\n"
              "\n[LogWindow]\nLeft=-1200\nTop=-2147483648\n"
              "\n[Lumivex:A1]\nLastCycles=9223372036854775807\n"
              "\n[Lumivex:A1:0]\nGamma=0.1\nTiny=-2.5e-300\nName=blue \"LED\" ; 470 nm\n");
    // Masking with 07777 drops the file-type bits: the saved file is private to the user (0600)
    // and both created folders are 0700.
    EXPECT_EQ(stat_of(path).st_mode & 07777, 0600u);
    EXPECT_EQ(stat_of(path.parent_path()).st_mode & 07777, 0700u);
    EXPECT_EQ(stat_of(path.parent_path().parent_path()).st_mode & 07777, 0700u);

    IniFile again(path);
    EXPECT_FALSE(again.ReadBool("Setup", "AutoOpenCntrls", true));
    EXPECT_TRUE(again.ReadBool("Setup", "TileAll", false));
    EXPECT_EQ(again.ReadInteger("LogWindow", "Left", 0), -1200);
    EXPECT_EQ(again.ReadInteger("LogWindow", "Top", 0), std::numeric_limits<int32_t>::min());
    EXPECT_EQ(again.ReadInt64("Lumivex:A1", "LastCycles", 0), std::numeric_limits<int64_t>::max());
    // Exact equality holds because the float is written as text that reads back to the same
    // double, e.g. 0.1 as "0.1".
    EXPECT_EQ(again.ReadFloat("Lumivex:A1:0", "Gamma", 0), 0.1);
    EXPECT_EQ(again.ReadFloat("Lumivex:A1:0", "Tiny", 0), -2.5e-300);
    EXPECT_EQ(again.ReadString("Lumivex:A1:0", "Name", ""), "blue \"LED\" ; 470 nm");
    EXPECT_EQ(again.ReadSections(), (std::vector<std::string>{"Setup", "LogWindow", "Lumivex:A1", "Lumivex:A1:0"}));
    // A lowercased section name finds the section, and keys come back in file order.
    EXPECT_EQ(again.ReadSection("lumivex:a1:0"), (std::vector<std::string>{"Gamma", "Tiny", "Name"}));
}

// A timer configuration is written as a whole and saved once.
TEST(IniFile, WithoutWriteThroughOnlyUpdateFileSaves)
{
    TempDir scratch;
    // The Timers folder does not exist yet; with write-through off, it must not be created before
    // UpdateFile.
    const fs::path path = scratch / "Timers" / "Morning.ini";
    IniFile ini(path);
    // From here on, writes change only memory and set the dirty flag; only UpdateFile saves.
    ini.set_write_through(false);
    EXPECT_TRUE(ini.WriteString("INFO", "LAST_WRITE_TIME", "45678.5"));
    EXPECT_TRUE(ini.WriteInteger("LUMIVEX:0042", "CYCLE_TIME", 500));
    EXPECT_TRUE(ini.WriteBool("LUMIVEX:0042", "L0:ENAB1", true));
    EXPECT_TRUE(ini.dirty());
    EXPECT_FALSE(fs::exists(path.parent_path()));
    EXPECT_TRUE(ini.UpdateFile());
    EXPECT_FALSE(ini.dirty());
    EXPECT_EQ(file_text(path), "[INFO]\nLAST_WRITE_TIME=45678.5\n\n[LUMIVEX:0042]\nCYCLE_TIME=500\nL0:ENAB1=1\n");
    // A fresh object reads the saved file, and a differently cased name still finds the section.
    EXPECT_TRUE(IniFile(path).SectionExists("lumivex:0042"));
}

// ---------------------------------------------------------------- reading

struct read_case {
    // Each case gives a file's text and one lookup; `value` is what the lookup must return.
    const char* what;
    std::string text;
    std::string section;
    std::string key;
    std::optional<std::string> value;  // nullopt: the default
};

// The rules these cases pin down: the first of any duplicate key wins; repeated sections merge in
// file order; a line without "=" or an unclosed section line is skipped, and an unclosed one
// holding "=" reads as a key of the current section. Brackets, control characters and NUL in names
// read as "_", and the same mapping is applied to the name given, so both spellings find the
// entry. A lone CR in a value reads as a blank. Case folding covers ASCII only.
const read_case kReads[] = {
    {"plain", "[Setup]\nWriteLog=1\n", "Setup", "WriteLog", "1"},
    {"CR LF", "[Setup]\r\nWriteLog=1\r\n", "Setup", "WriteLog", "1"},
    {"byte-order mark before the first section", kBom + "[Setup]\r\nWriteLog=1\r\n", "Setup", "WriteLog", "1"},
    {"no line end at the end", "[Setup]\nWriteLog=1", "Setup", "WriteLog", "1"},
    {"CRs before the LF", "[Setup]\r\r\nWriteLog=1\r\r\n", "Setup", "WriteLog", "1"},
    {"names in other cases", "[SETUP]\nwritelog=1\n", "setup", "WRITELOG", "1"},
    {"blanks and tabs around names and value", " \t[ Setup\t]  \n\t WriteLog \t=\t 1 \t\n", "Setup", "WriteLog", "1"},
    {"quotes and comments are part of the value", "[S]\nk=\"a\" ; b # c\n", "S", "k", "\"a\" ; b # c"},
    {"a value holding =", "[S]\nk=a=b\n", "S", "k", "a=b"},
    {"an empty value", "[S]\nk=\n", "S", "k", ""},
    {"an empty key", "[S]\n=v\n", "S", "", "v"},
    {"the first of duplicate keys", "[S]\nk=first\nk=second\n", "S", "k", "first"},
    {"a key in a repeated section", "[S]\na=1\n[T]\n[s]\nb=2\n", "S", "b", "2"},
    {"the first of duplicates across repeated sections", "[S]\nk=first\n[s]\nk=second\n", "S", "k", "first"},
    {"a key before any section", "k=v\n[S]\n", "S", "k", std::nullopt},
    {"a key of another section", "[S]\n[T]\nk=v\n", "S", "k", std::nullopt},
    {"a line without =", "[S]\nk v\n", "S", "k v", std::nullopt},
    {"an unclosed section line starts no section", "[S]\n[T\nk=v\n", "S", "k", "v"},
    {"an unclosed section line holding = is a key", "[S]\n[T=v\n", "S", "[T", "v"},
    {"brackets in a section name read as _", "[a[b]]\nk=v\n", "a_b_", "k", "v"},
    {"and are found by the name given", "[a[b]]\nk=v\n", "a[b]", "k", "v"},
    {"a control character in a key", std::string("[S]\nk\x01y=v\n"), "S", "k_y", "v"},
    {"a NUL in a key reads as _", std::string("[S]\nk\0y=v\n", 10), "S", "k_y", "v"},
    {"and is found by the name given", std::string("[S]\nk\0y=v\n", 10), "S", std::string("k\0y", 3), "v"},
    {"a NUL in a value is kept", std::string("[S]\nk=a\0b\n", 10), "S", "k", std::string("a\0b", 3)},
    {"invalid UTF-8 is kept", "[S\xC3]\nk\xFF=\xC0\xAF\n", "S\xC3", "k\xFF", "\xC0\xAF"},
    {"a lone CR in a value reads as a blank", "[S]\nk=a\rb\n", "S", "k", "a b"},
    {"no ASCII folding beyond ASCII", "[\xC3\x84]\nk=v\n", "\xC3\xA4", "k", std::nullopt},
};

// "<default>" matches no case's value, so a missing entry is told apart from a found empty one.
TEST(IniFile, ReadsHandEditedText)
{
    for (const read_case& c : kReads) {
        SCOPED_TRACE(c.what);
        // from_text parses the given text, so the path is never opened and need not exist.
        IniFile ini = IniFile::from_text("/nowhere/x.ini", c.text);
        EXPECT_EQ(ini.ReadString(c.section, c.key, "<default>"), c.value.value_or("<default>"));
    }
}

// Checks that reading from disk and from_text parse alike, with the mark, CR LF and a comment line
// in the text.
TEST(IniFile, AFileReadFromDiskGivesTheSameAsItsText)
{
    TempDir scratch;
    const std::string text = kBom + "; settings\r\n[Setup]\r\nWriteLog=1\r\n[LogWindow]\r\nLeft=10\r\n";
    write_file(scratch / "Lumivex.ini", text);
    IniFile ini(scratch / "Lumivex.ini");
    EXPECT_TRUE(ini.readable());
    // An empty read_error means the read succeeded.
    EXPECT_EQ(ini.read_error(), "");
    EXPECT_TRUE(ini.ReadBool("setup", "writelog", false));
    EXPECT_EQ(ini.ReadInteger("LOGWINDOW", "LEFT", 0), 10);
    EXPECT_EQ(ini.text(), IniFile::from_text("/x", text).text());
}

// ---------------------------------------------------------------- typed values, in several locales

template <typename T>
struct typed_case {
    // `value` is the text after "k=", and `expected` is what the typed read must return.
    const char* value;  // nullptr: the key is missing
    T expected;
};

// Written in the tables as "<default>" where the default comes back.
constexpr int32_t kDef32 = -77;
// The defaults are values none of the cases parses to, so a returned default cannot be mistaken
// for a parsed result.
constexpr int64_t kDef64 = -7777;
constexpr double kDefF = -0.5;

// A value reads as true only when it starts with "1" after blanks ("1abc", "10", " 1 "); any other
// non-empty value, including "01", "2", "true" and "yes", is false; an empty or missing value
// gives the default.
const typed_case<int> kBools[] = {
    // expected: 1 true, 0 false, -1 the default (checked with both defaults)
    {"1", 1}, {"1abc", 1}, {"10", 1}, {" 1 ", 1}, {"0", 0}, {"2", 0}, {"-1", 0}, {"yes", 0},
    {"true", 0}, {"TRUE", 0}, {"01", 0}, {"", -1}, {nullptr, -1},
};

// Decimal digits only, with at most one sign, and the whole value must be used: hex, fractions,
// exponents, inner blanks, trailing letters and non-ASCII bytes all give the default, as does
// anything outside the int32_t range (one past either end).
const typed_case<int32_t> kInts[] = {
    {"42", 42}, {"-42", -42}, {"+42", 42}, {"007", 7}, {"-0", 0},
    {"2147483647", 2147483647}, {"-2147483648", std::numeric_limits<int32_t>::min()},
    {"2147483648", kDef32}, {"-2147483649", kDef32}, {"", kDef32}, {nullptr, kDef32},
    {"+", kDef32}, {"-", kDef32}, {"+-1", kDef32}, {"--1", kDef32}, {"0x10", kDef32}, {"1.5", kDef32},
    {"1,5", kDef32}, {"1e3", kDef32}, {"1 2", kDef32}, {"12abc", kDef32}, {"abc", kDef32},
    {"\xD9\xA1\xD9\xA2", kDef32}, {"1\xC2\xA0" "000", kDef32},
};

// The same rules at 64-bit width: 2147483648 fits, 9223372036854775808 is one past the maximum,
// and a unit suffix such as "ms" is rejected.
const typed_case<int64_t> kInt64s[] = {
    {"2147483648", 2147483648LL}, {"-9223372036854775808", std::numeric_limits<int64_t>::min()},
    {"9223372036854775807", std::numeric_limits<int64_t>::max()}, {"9223372036854775808", kDef64},
    {"+500", 500}, {"500ms", kDef64}, {"", kDef64}, {nullptr, kDef64},
};

// Either "." or "," is the decimal separator, but only one separator may appear ("1.5,0" and
// "1.500,5" fail), with no digit groups. "1,5e2" reads as 1.5 times 100, so 150. Hex floats, NaN,
// infinities and values that overflow to infinity give the default.
const typed_case<double> kFloats[] = {
    {"1.5", 1.5}, {"1,5", 1.5}, {"-0,25", -0.25}, {"+2.5", 2.5}, {".5", 0.5}, {"2", 2.0},
    {"1e3", 1000.0}, {"1,5e2", 150.0}, {"1.5,0", kDefF}, {"1,5,0", kDefF}, {"1.500,5", kDefF},
    {"1 000,5", kDefF}, {"1.5x", kDefF}, {"0x1p3", kDefF}, {"+-1", kDefF}, {"abc", kDefF},
    {"", kDefF}, {nullptr, kDefF},
    {"nan", kDefF}, {"NaN", kDefF}, {"-nan", kDefF}, {"nan(1)", kDefF}, {"inf", kDefF},
    {"-inf", kDefF}, {"+inf", kDefF}, {"Infinity", kDefF}, {"1e999", kDefF}, {"-1e999", kDefF},
};

// Builds a one-key file; a null value gives the section with no key line, so the key is missing.
IniFile one_value(const char* value)
{
    return IniFile::from_text("/x.ini", value ? std::string("[S]\nk=") + value + "\n" : std::string("[S]\n"));
}

// Runs under whatever locale the caller has set, so every rule in the tables must hold whatever
// the locale's number and case settings are.
void check_typed_reads()
{
    for (const auto& c : kBools) {
        SCOPED_TRACE(std::string("boolean ") + (c.value ? c.value : "missing"));
        IniFile ini = one_value(c.value);
        // Each boolean is read with both defaults: a -1 case must follow the default (false, then
        // true), while a 0 or 1 case must give the same answer both times.
        EXPECT_EQ(ini.ReadBool("S", "k", false), c.expected == -1 ? false : c.expected == 1);
        EXPECT_EQ(ini.ReadBool("S", "k", true), c.expected == -1 ? true : c.expected == 1);
    }
    for (const auto& c : kInts) {
        SCOPED_TRACE(std::string("integer ") + (c.value ? c.value : "missing"));
        EXPECT_EQ(one_value(c.value).ReadInteger("S", "k", kDef32), c.expected);
    }
    for (const auto& c : kInt64s) {
        SCOPED_TRACE(std::string("64-bit integer ") + (c.value ? c.value : "missing"));
        EXPECT_EQ(one_value(c.value).ReadInt64("S", "k", kDef64), c.expected);
    }
    for (const auto& c : kFloats) {
        SCOPED_TRACE(std::string("float ") + (c.value ? c.value : "missing"));
        EXPECT_EQ(one_value(c.value).ReadFloat("S", "k", kDefF), c.expected);
    }
}

struct write_case {
    // Performs one write on the file and returns its result; `text` is the exact value text the
    // write must store.
    std::function<bool(IniFile&)> write;
    const char* text;
};

// Starts from empty text with write-through off, so no case touches the made-up path.
void check_typed_writes()
{
    // 1e21 comes out as "1e+21", so large values switch to exponent form; 45678.123456789 keeps
    // every digit it needs to read back.
    const write_case cases[] = {
        {[](IniFile& f) { return f.WriteBool("S", "k", true); }, "1"},
        {[](IniFile& f) { return f.WriteBool("S", "k", false); }, "0"},
        {[](IniFile& f) { return f.WriteInteger("S", "k", -1234567); }, "-1234567"},
        {[](IniFile& f) { return f.WriteInt64("S", "k", 12345678901234LL); }, "12345678901234"},
        {[](IniFile& f) { return f.WriteFloat("S", "k", 1.5); }, "1.5"},
        {[](IniFile& f) { return f.WriteFloat("S", "k", -1234.0625); }, "-1234.0625"},
        {[](IniFile& f) { return f.WriteFloat("S", "k", 45678.123456789); }, "45678.123456789"},
        {[](IniFile& f) { return f.WriteFloat("S", "k", 1e21); }, "1e+21"},
    };
    for (const write_case& c : cases) {
        SCOPED_TRACE(c.text);
        IniFile ini = IniFile::from_text("/x.ini", "");
        ini.set_write_through(false);
        EXPECT_TRUE(c.write(ini));
        EXPECT_EQ(ini.ReadString("S", "k", ""), c.text);
        // A new file's text is just the section line and the key line, with no blank line before
        // the first section.
        EXPECT_EQ(ini.text(), std::string("[S]\nk=") + c.text + "\n");
    }
    // NaN and both infinities are refused, and the existing value and text stay as they were.
    for (double bad : {std::nan(""), HUGE_VAL, -HUGE_VAL}) {
        IniFile ini = IniFile::from_text("/x.ini", "[S]\nk=2\n");
        ini.set_write_through(false);
        EXPECT_FALSE(ini.WriteFloat("S", "k", bad));
        EXPECT_EQ(ini.text(), "[S]\nk=2\n");
    }
}

struct fold_case {
    // The file text, and a section and key spelled in other case that must find its only entry.
    const char* text;
    const char* section;
    const char* key;
};

// "I" and "i" are where a locale's case mapping differs from ASCII's.
const fold_case kFolds[] = {
    {"[Setup]\nWriteLog=1\n", "SETUP", "WRITELOG"},
    {"[SETUP]\nWRITELOG=1\n", "setup", "writelog"},
    {"[LogWindow]\nVisible=1\n", "LOGWINDOW", "VISIBLE"},
    {"[LUMIVEX:ABI:0]\nRUN_INCLUDE=1\n", "Lumivex:abi:0", "Run_Include"},
    {"[TimerWindow]\nLeft=1\n", "TIMERWINDOW", "left"},
};

// Under the Turkish locale, a locale-aware mapping of "I" to lower case does not give "i", so
// these lookups pass only if names fold by ASCII rules.
void check_folding()
{
    for (const fold_case& c : kFolds) {
        SCOPED_TRACE(c.text);
        IniFile ini = IniFile::from_text("/x.ini", c.text);
        EXPECT_TRUE(ini.SectionExists(c.section));
        EXPECT_TRUE(ini.ReadBool(c.section, c.key, false));
        // Write-through is turned off only after the reads, so the write below changes memory and
        // never the made-up path.
        ini.set_write_through(false);
        // Found, so changed in place rather than added again.
        EXPECT_TRUE(ini.WriteBool(c.section, c.key, false));
        // Still one section and one key: the write in other case matched the existing entry
        // instead of adding a second one.
        EXPECT_EQ(ini.ReadSections().size(), 1u);
        EXPECT_EQ(ini.ReadSection(c.section).size(), 1u);
    }
}

// Makes a locale from the build tree's (LOCPATH) the process's for its
// lifetime; "C" needs none.
class ProcessLocale {
public:
    // The environment member is built before the constructor body runs, so LOCPATH is already set
    // when setlocale looks for the locale; made_ records whether setlocale succeeded.
    explicit ProcessLocale(const std::string& name) : locpath_("LOCPATH", QN_TEST_LOCALES)
    {
        made_ = std::setlocale(LC_ALL, name.c_str()) != nullptr;
    }
    // Puts the process back in "C" before the members are destroyed, so later tests never run
    // under a test locale.
    ~ProcessLocale() { std::setlocale(LC_ALL, "C"); }
    bool made() const { return made_; }

private:
    qn::test::EnvVar locpath_;
    bool made_ = false;
};

// The parameter is the locale name handed to setlocale.
class IniFileInLocale : public testing::TestWithParam<const char*> {};

TEST_P(IniFileInLocale, NumbersAndNamesIgnoreTheLocale)
{
    ProcessLocale locale(GetParam());
    // A locale that cannot be loaded skips the test rather than failing it, since the locales must
    // be built beforehand.
    if (!locale.made())
        GTEST_SKIP() << "locale " << GetParam() << " could not be made in " << QN_TEST_LOCALES
                     << " (localedef from the package locales)";
    check_typed_reads();
    check_typed_writes();
    check_folding();
}

// "C" is the baseline; de_DE uses a comma as its decimal separator and tr_TR has its own mapping
// of i; the name generator cuts off the ".UTF-8" part, whose "." and "-" are not allowed in test
// names.
INSTANTIATE_TEST_SUITE_P(Locales, IniFileInLocale, testing::Values("C", "de_DE.UTF-8", "tr_TR.UTF-8"),
                         [](const testing::TestParamInfo<const char*>& info) {
                             std::string name = info.param;
                             return name.substr(0, name.find('.'));
                         });

// ---------------------------------------------------------------- writing

struct hostile_case {
    // The first three strings are what is written; the stored ones are what a fresh read of the
    // saved file must find.
    const char* what;
    std::string section, key, value;
    std::string stored_section, stored_key, stored_value;
};

// On write, line ends, brackets, "=" and control characters (NUL, tab, DEL) in names each become
// "_" ("]\n[Setup" gives "___Setup"). In values, CR and LF each become a blank
// ("0\r\nWriteLog=1\r\n" gives "0  WriteLog=1"). Blanks and tabs at either end are trimmed, while
// NUL and invalid UTF-8 in values are kept.
const hostile_case kHostile[] = {
    {"a section name that closes and opens a section", "]\n[Setup", "WriteLog", "1", "___Setup", "WriteLog", "1"},
    {"a section name in brackets", "[Setup]", "WriteLog", "1", "_Setup_", "WriteLog", "1"},
    {"a key that starts a line of its own", "Other", "x\nWriteLog", "1", "Other", "x_WriteLog", "1"},
    {"a key holding = and a line end", "Other", "WriteLog=1\r\n", "0", "Other", "WriteLog_1__", "0"},
    {"a key that starts a section", "Other", "[Setup]", "1", "Other", "_Setup_", "1"},
    {"a value with a section and a key", "Other", "k", "0\n[Setup]\nWriteLog=1", "Other", "k", "0 [Setup] WriteLog=1"},
    {"a value with CR LF", "Other", "k", "0\r\nWriteLog=1\r\n", "Other", "k", "0  WriteLog=1"},
    {"a NUL, a tab and DEL in names", std::string("O\0t\the\x7Fr", 8), "k\tk", "v", "O_t_he_r", "k_k", "v"},
    {"blanks and tabs around everything", " \tOther\t ", "\t k \t", " \t v \t", "Other", "k", "v"},
    {"a NUL and invalid UTF-8 in a value", "Other", "k", std::string("a\0\xFF", 3), "Other", "k", std::string("a\0\xFF", 3)},
};

// A key line of a hand-edited file that starts with "[" must not become a
// section line when its new value ends with "]".
TEST(IniFile, ANewValueCannotTurnAKeyLineIntoASection)
{
    // "[Setup=0" is an unclosed section line holding "=", so it reads as key "[Setup" of Other;
    // writing "1]" into that line as it stands would make it a line that starts with "[" and ends
    // with "]".
    IniFile ini = IniFile::from_text("/x.ini", "[Other]\n[Setup=0\n");
    ini.set_write_through(false);
    EXPECT_TRUE(ini.WriteString("Other", "[Setup", "1]"));
    // Parsing the produced text again shows how a later read would see the saved file.
    IniFile again = IniFile::from_text("/x.ini", ini.text());
    EXPECT_EQ(again.ReadSections(), std::vector<std::string>{"Other"});
    EXPECT_EQ(again.ReadString("Other", "[Setup", ""), "1]");
}

// Text a save writes reads back as it was read, whatever the first line holds.
TEST(IniFile, AFirstLineStartingWithTheByteOrderMarkKeepsIt)
{
    // UTF-16's marks too: saved bare they would make the file read as UTF-16.
    for (const std::string& text : {kBom + kBom + "[S]\nk=v\n", kBom + "[S]\nk=v\n", kBom + "\xFE\xFF[S]\nk=v\n",
                                    kBom + "\xFF\xFE\nk=v\n[S]\nk=v\n"}) {
        // The second parse is compared with the first rather than with fixed values, so the test
        // holds however the first line's bytes are read, as long as the saved text reads back the
        // same.
        IniFile ini = IniFile::from_text("/x.ini", text);
        IniFile again = IniFile::from_text("/x.ini", ini.text());
        // Fails if the saved text begins with bytes that make the reader reject it or take it for
        // another encoding.
        EXPECT_TRUE(again.readable()) << again.read_error();
        EXPECT_EQ(again.SectionExists("S"), ini.SectionExists("S"));
        EXPECT_EQ(again.ReadString("S", "k", ""), ini.ReadString("S", "k", ""));
        EXPECT_EQ(again.text(), ini.text());
    }
}

// Each case uses a fresh folder and the default write-through, so the write is saved when
// WriteString returns.
TEST(IniFile, NamesAndValuesFromOutsideCannotAddLines)
{
    for (const hostile_case& c : kHostile) {
        SCOPED_TRACE(c.what);
        TempDir scratch;
        const fs::path path = scratch / "Lumivex.ini";
        {
            IniFile ini(path);
            EXPECT_TRUE(ini.WriteString(c.section, c.key, c.value));
            // The name given finds what was written.
            EXPECT_EQ(ini.ReadString(c.section, c.key, "<default>"), c.stored_value);
        }
        // A fresh object reads the saved file, so the checks see the disk and not memory.
        IniFile again(path);
        EXPECT_EQ(again.ReadSections(), std::vector<std::string>{c.stored_section});
        EXPECT_EQ(again.ReadSection(c.stored_section), std::vector<std::string>{c.stored_key});
        EXPECT_EQ(again.ReadString(c.stored_section, c.stored_key, "<default>"), c.stored_value);
        // No crafted name or value may produce a Setup section.
        EXPECT_FALSE(again.SectionExists("Setup"));
        // Two lines: the section and the key.
        const std::string text = file_text(path);
        // Exactly two LF bytes: any name or value that slipped a line end through would add a
        // third.
        EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2) << text;
    }
}

// The file mixes a mark, CR LF, a comment, a key before any section, a line without "=", a
// duplicate key, an unclosed section line, a binary line, a repeated section and a last line with
// no end.
TEST(IniFile, AWriteKeepsEveryOtherLineOfAHandEditedFile)
{
    TempDir scratch;
    const fs::path path = scratch / "Lumivex.ini";
    // Neither a key nor a section line, it must come back byte for byte, NUL and 0xFF included.
    const std::string odd("odd\0bytes\xFF", 10);
    write_file(path, kBom + "; written by hand\r\n"
                     "stray=before any section\r\n"
                     "\r\n"
                     "[Setup]\r\n"
                     "  WriteLog = 0 \r\n"
                     "no equals sign here\r\n"
                     "writelog=second, ignored\r\n"
                     "# a trailing comment\r\n"
                     "\r\n"
                     "[LogWindow\r\n" +
                  odd + "\r\n"
                  "[setup]\r\n"
                  "TileAll=1\r\n"
                  "last line without an end");
    {
        IniFile ini(path);
        ASSERT_TRUE(ini.readable());
        ini.set_write_through(false);
        // Only the value part of the first WriteLog line changes: "  WriteLog = 0 " becomes "
        // WriteLog =1", keeping the text before "=".
        EXPECT_TRUE(ini.WriteBool("SETUP", "writelog", true));     // the first of two
        EXPECT_TRUE(ini.WriteBool("Setup", "TileAll", false));     // in the repeated section
        // Placed after the last key line of the first [Setup] block, before its trailing comment
        // and blank line, as the expected text shows.
        EXPECT_TRUE(ini.WriteBool("Setup", "AutoAdvanced", true)); // new, after the first block's keys
        // "[LogWindow" is unclosed, so no LogWindow section exists, and a new one is added at the
        // end.
        EXPECT_TRUE(ini.WriteInteger("LogWindow", "Left", 5));     // new section
        EXPECT_TRUE(ini.UpdateFile());
    }
    // The save drops the mark, ends every line with LF, gives the last line an end and adds one
    // blank line before the new section.
    EXPECT_EQ(file_text(path), "; written by hand\n"
                         "stray=before any section\n"
                         "\n"
                         "[Setup]\n"
                         "  WriteLog =1\n"
                         "no equals sign here\n"
                         "writelog=second, ignored\n"
                         "AutoAdvanced=1\n"
                         "# a trailing comment\n"
                         "\n"
                         "[LogWindow\n" +
                             odd + "\n"
                             "[setup]\n"
                             "TileAll=0\n"
                             "last line without an end\n"
                             "\n"
                             "[LogWindow]\n"
                             "Left=5\n");
}

// Each write stores a value equal to what is there, so nothing is saved.
TEST(IniFile, AWriteThatChangesNothingLeavesTheFileAlone)
{
    TempDir scratch;
    const fs::path path = scratch / "Lumivex.ini";
    // CR LF: any rewrite would show as LF.
    const std::string text = "[Setup]\r\nWriteLog=1\r\nLeft = 20\r\nName= a b \r\nGamma=1,5\r\n";
    write_file(path, text);
    // The inode and modification time are taken before any write, to show afterwards that the file
    // was neither replaced nor rewritten.
    const struct stat before = stat_of(path);
    IniFile ini(path);
    const std::vector<std::function<bool()>> writes = {
        [&] { return ini.WriteBool("Setup", "WriteLog", true); },
        [&] { return ini.WriteString("SETUP", "writelog", " 1\t"); },
        [&] { return ini.WriteInteger("Setup", "Left", 20); },
        [&] { return ini.WriteString("Setup", "Name", "a b\n"); },
        [&] { return ini.WriteString("Setup", "Gamma", "1,5"); },
        [&] { return ini.UpdateFile(); },
    };
    for (const auto& write : writes) EXPECT_TRUE(write());
    const struct stat after = stat_of(path);
    EXPECT_EQ(file_text(path), text);
    // Same inode: no rename replaced the file. Same modification time: nothing was written into
    // it.
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
    EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
    EXPECT_EQ(entries(scratch.path()), std::vector<std::string>{"Lumivex.ini"});

    // Nor does a settings file that is missing come into being.
    IniFile none(scratch / "new" / "Lumivex.ini");
    // A missing file with nothing pending counts as saved, and its folder is not created.
    EXPECT_TRUE(none.UpdateFile());
    EXPECT_FALSE(fs::exists(scratch / "new"));
}

// ---------------------------------------------------------------- failures

struct save_failure {
    // Describes one way of making saves fail: `error` is the errno the failed save must report,
    // and `needs_non_root` marks cases that root would get past.
    const char* what;
    bool needs_non_root;
    int error;
    // Breaks saving in `folder` for as long as the returned guard lives.
    std::function<std::shared_ptr<void>(const fs::path& folder)> arrange;
};

// Installed with set_sync_seam in place of the sync call: it fails with EIO, as if the data could
// not be flushed.
int failed_sync(int) { errno = EIO; return -1; }

// Each arrange returns a guard whose deleter undoes the break; a shared_ptr made from nullptr with
// a deleter still runs that deleter when the guard goes. The 40-byte limit lets the 19-byte old
// text fit but not the version with a 100-character value.
const save_failure kSaveFailures[] = {
    {"the disk refuses the bytes", false, EFBIG,
     [](const fs::path&) { return std::make_shared<FileSizeLimit>(40); }},
    // Every byte written, but not known to be on the disk: renaming it over
    // the old file could leave neither after a power cut.
    {"the disk cannot sync the bytes", false, EIO,
     [](const fs::path&) {
         IniFile::set_sync_seam(failed_sync);
         return std::shared_ptr<void>(nullptr, [](void*) { IniFile::set_sync_seam(nullptr); });
     }},
    {"a read-only folder", true, EACCES,
     [](const fs::path& folder) {
         // Read and search but no write permission, so no temporary can be made in the folder.
         chmod(folder.c_str(), 0500);
         return std::shared_ptr<void>(nullptr, [folder](void*) { chmod(folder.c_str(), 0700); });
     }},
};

// The old text is 19 bytes, and the new value is 100 characters, well past the 40-byte limit used
// by the first case.
TEST(IniFile, AFailedSaveKeepsTheOldFileAndTheValueForTheNextSave)
{
    for (const save_failure& c : kSaveFailures) {
        SCOPED_TRACE(c.what);
        // Root is not held back by permission bits, so the read-only-folder case would not fail.
        if (c.needs_non_root && geteuid() == 0) continue;
        TempDir scratch;
        const fs::path folder = scratch / "lumivex";
        fs::create_directory(folder);
        const fs::path path = folder / "Lumivex.ini";
        const std::string old_text = "[Setup]\nWriteLog=1\n";
        write_file(path, old_text);
        IniFile ini(path);
        {
            // The break lasts only for the write and UpdateFile below; it is undone before the
            // checks and the retry.
            auto broken = c.arrange(folder);
            EXPECT_FALSE(ini.WriteString("Setup", "Name", std::string(100, 'n')));
            EXPECT_FALSE(ini.UpdateFile());
        }
        // The error of the failed save stays readable afterwards: its errno, and a message holding
        // the path and the system's text for that errno.
        EXPECT_EQ(ini.last_errno(), c.error);
        EXPECT_NE(ini.last_error().find(path.string()), std::string::npos) << ini.last_error();
        EXPECT_NE(ini.last_error().find(std::strerror(c.error)), std::string::npos) << ini.last_error();
        EXPECT_EQ(file_text(path), old_text);
        // The failed save removed its own temporary.
        EXPECT_EQ(entries(folder), std::vector<std::string>{"Lumivex.ini"}) << "a temporary file was left";
        EXPECT_TRUE(ini.dirty());
        // The failed write still changed memory, so reads see the new value.
        EXPECT_EQ(ini.ReadString("Setup", "Name", ""), std::string(100, 'n'));

        // The next write, even one that changes nothing, saves what is pending.
        EXPECT_TRUE(ini.WriteBool("Setup", "WriteLog", true));
        EXPECT_FALSE(ini.dirty());
        // The pending key lands after the existing WriteLog line in [Setup].
        EXPECT_EQ(file_text(path), old_text + "Name=" + std::string(100, 'n') + "\n");
        EXPECT_EQ(entries(folder), std::vector<std::string>{"Lumivex.ini"});
    }
}

// A regular file named "config" sits where a folder of the path must be made.
TEST(IniFile, AFolderThatCannotBeMadeFailsTheSave)
{
    TempDir scratch;
    write_file(scratch / "config", "a file where the folder should be");
    const fs::path path = scratch / "config" / "lumivex" / "Lumivex.ini";
    IniFile ini(path);
    EXPECT_TRUE(ini.readable());  // missing, not unreadable
    EXPECT_FALSE(ini.WriteBool("Setup", "WriteLog", true));
    // ENOTDIR: the path runs through a regular file.
    EXPECT_EQ(ini.last_errno(), ENOTDIR);
    // The value stays in memory though the save failed.
    EXPECT_TRUE(ini.ReadBool("Setup", "WriteLog", false));
    EXPECT_EQ(file_text(scratch / "config"), "a file where the folder should be");
    EXPECT_EQ(entries(scratch.path()), std::vector<std::string>{"config"});
}

struct unreadable_case {
    // `error` is the read_errno the object must report; `needs_non_root` marks cases that root
    // would get past.
    const char* what;
    bool needs_non_root;
    int error;
    // Makes the path unreadable; returns how to check it is untouched.
    std::function<std::function<void()>(const fs::path& path)> arrange;
};

// The four cases give EISDIR for a folder, EACCES for mode 0, ELOOP for a self-naming link and
// EINVAL for a FIFO, which is not opened as a settings file.
const unreadable_case kUnreadable[] = {
    {"a folder at the path", false, EISDIR,
     [](const fs::path& path) {
         fs::create_directory(path);
         return [path] { EXPECT_TRUE(fs::is_directory(path)); EXPECT_TRUE(fs::is_empty(path)); };
     }},
    {"a file without read permission", true, EACCES,
     [](const fs::path& path) {
         write_file(path, "[Setup]\nWriteLog=1\nTileAll=0\n");
         // With mode 0, only root could read the file, which is why this case needs a non-root
         // user.
         chmod(path.c_str(), 0);
         // The mode is put back first, so the check can read the file.
         return [path] { chmod(path.c_str(), 0600); EXPECT_EQ(file_text(path), "[Setup]\nWriteLog=1\nTileAll=0\n"); };
     }},
    {"a link that points at itself", false, ELOOP,
     [](const fs::path& path) {
         // The link holds only its own file name, which resolves to the link itself.
         fs::create_symlink(path.filename(), path);
         return [path] { EXPECT_EQ(fs::read_symlink(path), path.filename()); };
     }},
    {"a FIFO at the path", false, EINVAL,
     [](const fs::path& path) {
         EXPECT_EQ(mkfifo(path.c_str(), 0600), 0);
         return [path] { EXPECT_TRUE(fs::is_fifo(path)); };
     }},
};

// An object whose read failed must refuse every save, so it can never overwrite what it could not
// read.
TEST(IniFile, AFileThatCannotBeReadIsNeverWritten)
{
    for (const unreadable_case& c : kUnreadable) {
        SCOPED_TRACE(c.what);
        if (c.needs_non_root && geteuid() == 0) continue;
        TempDir scratch;
        const fs::path path = scratch / "Lumivex.ini";
        auto untouched = c.arrange(path);
        IniFile ini(path);
        EXPECT_FALSE(ini.readable());
        EXPECT_EQ(ini.read_errno(), c.error);
        EXPECT_NE(ini.read_error().find(path.string()), std::string::npos) << ini.read_error();
        // Reads give the defaults, since nothing was read.
        EXPECT_FALSE(ini.ReadBool("Setup", "WriteLog", false));
        EXPECT_FALSE(ini.WriteBool("Setup", "AutoOpenCntrls", false));
        // The refused write still changed memory: the default true is not returned.
        EXPECT_FALSE(ini.ReadBool("Setup", "AutoOpenCntrls", true)) << "kept in memory";
        EXPECT_FALSE(ini.UpdateFile());
        EXPECT_EQ(entries(scratch.path()), std::vector<std::string>{"Lumivex.ini"});
        untouched();
    }
}

// The file exists in the current folder, yet a relative path is refused with EINVAL and nothing is
// read or written.
TEST(IniFile, ARelativePathIsNeitherReadNorWritten)
{
    TempDir scratch;
    qn::test::CurrentDir here(scratch.path());
    write_file(scratch / "Lumivex.ini", "[Setup]\nWriteLog=1\n");
    IniFile ini("Lumivex.ini");
    EXPECT_FALSE(ini.readable());
    EXPECT_EQ(ini.read_errno(), EINVAL);
    EXPECT_FALSE(ini.ReadBool("Setup", "WriteLog", false));
    EXPECT_FALSE(ini.WriteBool("Setup", "WriteLog", false));
    EXPECT_EQ(file_text(scratch / "Lumivex.ini"), "[Setup]\nWriteLog=1\n");
    EXPECT_EQ(entries(scratch.path()), std::vector<std::string>{"Lumivex.ini"});
}

// ------------------------------------------------------------ links, owners

// A configuration folder and, beside it, a folder of the user's dotfiles.
struct ConfigAndDotfiles {
    // Members are set up in declaration order, so the scratch folder exists before the two paths
    // are derived from it.
    TempDir scratch;
    fs::path config = scratch / "lumivex";
    fs::path dotfiles = scratch / "dotfiles";
    ConfigAndDotfiles()
    {
        fs::create_directory(config);
        fs::create_directory(dotfiles);
    }
};

// A settings file kept elsewhere (a dotfiles folder) behind a link: saves
// replace the file it names, beside that file, and the link stays.
TEST(IniFile, ASaveThroughALinkReplacesTheFileItNamesAndKeepsTheLink)
{
    // `link` makes the link or links at `path` pointing at `real`; `real_exists` says whether the
    // target file is written first.
    struct Case {
        const char* what;
        // Makes the link(s) at `path` to `real`.
        std::function<void(const fs::path& path, const fs::path& real)> link;
        bool real_exists;
    };
    const Case cases[] = {
        {"an absolute link", [](const fs::path& p, const fs::path& r) { fs::create_symlink(r, p); }, true},
        {"a relative link",
         [](const fs::path& p, const fs::path& r) { fs::create_symlink("../dotfiles/" + r.filename().string(), p); },
         true},
        {"a link to a link",
         [](const fs::path& p, const fs::path& r) {
             fs::create_symlink(r, p.parent_path() / "middle");
             // The second link's target is relative, so it resolves inside the config folder, to
             // the link made just before it.
             fs::create_symlink("middle", p);
         },
         true},
        {"a link to a file not made yet", [](const fs::path& p, const fs::path& r) { fs::create_symlink(r, p); },
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ConfigAndDotfiles f;
        const fs::path& config = f.config;
        const fs::path& dotfiles = f.dotfiles;
        const fs::path path = config / "Lumivex.ini";
        const fs::path real = dotfiles / "lumivex.ini";
        if (c.real_exists) {
            write_file(real, "[Setup]\nWriteLog=1\n");
            // A mode other than the default, so the test can show that a save keeps it.
            chmod(real.c_str(), 0640);
        }
        c.link(path, real);
        // Taken after the links are made, so only files added by the save would show as a
        // difference.
        const std::vector<std::string> config_before = entries(config);

        IniFile ini(path);
        ASSERT_TRUE(ini.readable()) << ini.read_error();
        // A link to a file not yet made is readable and gives defaults.
        EXPECT_EQ(ini.ReadBool("Setup", "WriteLog", false), c.real_exists);
        ASSERT_TRUE(ini.WriteBool("Setup", "AutoAdvanced", true)) << ini.last_error();

        EXPECT_TRUE(fs::is_symlink(path));
        // The temporary was made beside the target in dotfiles and not beside the link, and it is
        // gone.
        EXPECT_EQ(entries(config), config_before) << "nothing made beside the link";
        EXPECT_EQ(entries(dotfiles), std::vector<std::string>{"lumivex.ini"}) << "no temporary left";
        EXPECT_EQ(file_text(real), c.real_exists ? "[Setup]\nWriteLog=1\nAutoAdvanced=1\n" : "[Setup]\nAutoAdvanced=1\n");
        // A replaced file keeps its mode (0640); a file made new gets 0600.
        EXPECT_EQ(stat_of(real).st_mode & 07777, c.real_exists ? 0640u : 0600u) << "the mode is kept";
        EXPECT_TRUE(IniFile(path).ReadBool("Setup", "AutoAdvanced", false));
    }
}

// A file the user may not write is never replaced, whatever the rename
// could do in a folder the user owns; reads go on and the values stay in
// memory.
TEST(IniFile, AFileTheUserMayNotWriteIsNeverReplaced)
{
    // `why` is a word the error message must contain.
    struct Case {
        const char* what;
        int error;
        const char* why;
        // Makes the settings file at `path` from `real` (which holds the text).
        std::function<void(const fs::path& path, const fs::path& real)> arrange;
    };
    // A file with mode 0444; a file handed to another owner, which needs root; and a link to a
    // target with mode 0400.
    const Case cases[] = {
        {"write-protected", EACCES, "write-protected",
         [](const fs::path& p, const fs::path& r) { fs::rename(r, p); chmod(p.c_str(), 0444); }},
        {"another user's", EPERM, "another user",
         [](const fs::path& p, const fs::path& r) {
             fs::rename(r, p);
             ASSERT_EQ(chown(p.c_str(), 65534, 65534), 0);
         }},
        {"behind a link, write-protected", EACCES, "write-protected",
         [](const fs::path& p, const fs::path& r) { chmod(r.c_str(), 0400); fs::create_symlink(r, p); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Changing the owner takes root; root is refused as anyone is.
        if (c.error == EPERM && geteuid() != 0) continue;
        TempDir scratch;
        const fs::path path = scratch / "Lumivex.ini";
        const fs::path real = scratch / "real.ini";
        const std::string text = "[Setup]\nWriteLog=1\n";
        write_file(real, text);
        c.arrange(path, real);
        const std::vector<std::string> before = entries(scratch.path());
        // When the path is a link, the target is the file whose inode and owner are checked.
        const fs::path file = fs::is_symlink(path) ? real : path;
        const struct stat old = stat_of(file);

        IniFile ini(path);
        EXPECT_TRUE(ini.readable());
        EXPECT_TRUE(ini.ReadBool("Setup", "WriteLog", false));
        EXPECT_FALSE(ini.WriteBool("Setup", "AutoAdvanced", true));
        EXPECT_FALSE(ini.UpdateFile());
        EXPECT_EQ(ini.last_errno(), c.error);
        EXPECT_NE(ini.last_error().find(path.string()), std::string::npos) << ini.last_error();
        // The message gives the reason as well as the path, e.g. "write-protected".
        EXPECT_NE(ini.last_error().find(c.why), std::string::npos) << ini.last_error();
        EXPECT_TRUE(ini.ReadBool("Setup", "AutoAdvanced", false)) << "kept in memory";

        EXPECT_EQ(entries(scratch.path()), before);
        EXPECT_EQ(fs::is_symlink(path), file == real);
        EXPECT_EQ(file_text(file), text);
        // An unchanged inode shows the file was not replaced by a rename, even though the folder
        // itself is writable.
        EXPECT_EQ(stat_of(file).st_ino, old.st_ino) << "replaced";
        EXPECT_EQ(stat_of(file).st_uid, old.st_uid);
    }
}

// With Links::refuse, a link at the path is neither followed to read nor written through.
TEST(IniFile, RefusingLinksNeitherReadsNorWritesThroughOne)
{
    TempDir scratch;
    const fs::path outside = scratch / "passwd";
    write_file(outside, "[Setup]\nWriteLog=1\n");
    const fs::path path = scratch / "epasswd.ini";
    fs::create_symlink(outside, path);

    IniFile ini(path, IniFile::Links::refuse);
    EXPECT_FALSE(ini.readable());
    EXPECT_EQ(ini.read_errno(), ELOOP);
    // ELOOP is reported, and the message mentions the link.
    EXPECT_NE(ini.read_error().find("link"), std::string::npos) << ini.read_error();
    EXPECT_FALSE(ini.ReadBool("Setup", "WriteLog", false));
    EXPECT_FALSE(ini.WriteBool("Setup", "AutoAdvanced", true));
    EXPECT_FALSE(ini.UpdateFile());
    EXPECT_TRUE(fs::is_symlink(path));
    EXPECT_EQ(file_text(outside), "[Setup]\nWriteLog=1\n");
    EXPECT_EQ(entries(scratch.path()), (std::vector<std::string>{"epasswd.ini", "passwd"}));

    // A link made after the read is not written through either.
    const fs::path late = scratch / "late.ini";
    // The path does not exist when the object is made, so the read succeeds as for any missing
    // file.
    IniFile made(late, IniFile::Links::refuse);
    ASSERT_TRUE(made.readable());
    // The link appears after the read, so the refusal must also happen when saving.
    fs::create_symlink(outside, late);
    EXPECT_FALSE(made.WriteBool("Setup", "AutoAdvanced", true));
    EXPECT_EQ(made.last_errno(), ELOOP);
    EXPECT_EQ(file_text(outside), "[Setup]\nWriteLog=1\n");
    EXPECT_TRUE(fs::is_symlink(late));
}

// ------------------------------------------------------------------ UTF-16

std::string utf16(const std::string& utf8, bool big_endian)
{
    // Starts with the mark for the chosen byte order, then writes each UTF-16 unit as two bytes,
    // high byte first for big-endian and low byte first for little-endian.
    std::string out = big_endian ? "\xFE\xFF" : "\xFF\xFE";
    for (char16_t u : qn::qn_utf8_to_u16string(utf8)) {
        const char hi = static_cast<char>(u >> 8), lo = static_cast<char>(u & 0xFF);
        out += big_endian ? std::string{hi, lo} : std::string{lo, hi};
    }
    return out;
}

// Both byte orders must read as the UTF-8 text, and a save rewrites the whole file as UTF-8.
TEST(IniFile, AUtf16FileIsReadAsItsTextAndSavedWholeAsUtf8)
{
    // The text holds non-ASCII characters, one of them a four-byte UTF-8 sequence that takes a
    // surrogate pair in UTF-16, and uses CR LF line ends.
    const std::string text = "; Einstellungen \xC3\xA4\r\n[Setup]\r\nWriteLog=1\r\nName=Gr\xC3\xBC\xC3\x9F "
                             "\xF0\x9F\x92\xA1\r\n[LogWindow]\r\nLeft=40\r\n";
    for (bool big_endian : {false, true}) {
        SCOPED_TRACE(big_endian ? "big-endian" : "little-endian");
        TempDir scratch;
        const fs::path path = scratch / "Lumivex.ini";
        write_file(path, utf16(text, big_endian));
        IniFile ini(path);
        ASSERT_TRUE(ini.readable()) << ini.read_error();
        EXPECT_TRUE(ini.ReadBool("Setup", "WriteLog", false));
        EXPECT_EQ(ini.ReadString("Setup", "Name", ""), "Gr\xC3\xBC\xC3\x9F \xF0\x9F\x92\xA1");
        EXPECT_EQ(ini.ReadInteger("LogWindow", "Left", 0), 40);

        // Write-through saves at once: the whole file comes out as UTF-8 with LF line ends, no
        // mark, and the new key after Left.
        ASSERT_TRUE(ini.WriteInteger("LogWindow", "Top", 50));
        // One encoding throughout: nothing of the UTF-16 form is left.
        const std::string saved = file_text(path);
        EXPECT_EQ(saved, "; Einstellungen \xC3\xA4\n[Setup]\nWriteLog=1\nName=Gr\xC3\xBC\xC3\x9F \xF0\x9F\x92\xA1\n"
                         "[LogWindow]\nLeft=40\nTop=50\n");
        IniFile again(path);
        EXPECT_EQ(again.ReadString("Setup", "Name", ""), "Gr\xC3\xBC\xC3\x9F \xF0\x9F\x92\xA1");
        EXPECT_EQ(again.ReadInteger("LogWindow", "Top", 0), 50);
    }
}

TEST(IniFile, TextAfterAUtf16MarkThatIsNotUtf16IsNeverWritten)
{
    // The start of a valid little-endian UTF-16 file; each case adds bytes that cannot be complete
    // UTF-16.
    const std::string le = utf16("[Setup]\r\nWriteLog=1\r\n", false);
    const struct {
        const char* what;
        std::string bytes;
    } cases[] = {
        {"an odd byte at the end", le + "x"},
        {"a lone high surrogate", le + std::string("\x00\xD8\x41\x00", 4)},
        {"a lone low surrogate", le + std::string("\x00\xDC", 2)},
        {"a high surrogate at the end", le + std::string("\x3D\xD8", 2)},
        {"a UTF-32 mark", std::string("\xFF\xFE\0\0[\0\0\0", 8)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir scratch;
        const fs::path path = scratch / "Lumivex.ini";
        write_file(path, c.bytes);
        IniFile ini(path);
        EXPECT_FALSE(ini.readable());
        // EILSEQ: nothing is read, and the file is never rewritten, so none of its bytes are lost.
        EXPECT_EQ(ini.read_errno(), EILSEQ);
        EXPECT_NE(ini.read_error().find(path.string()), std::string::npos) << ini.read_error();
        EXPECT_FALSE(ini.ReadBool("Setup", "WriteLog", false));
        EXPECT_FALSE(ini.WriteBool("Setup", "AutoAdvanced", true));
        EXPECT_FALSE(ini.UpdateFile());
        EXPECT_EQ(file_text(path), c.bytes);
        EXPECT_EQ(entries(scratch.path()), std::vector<std::string>{"Lumivex.ini"});
    }
}

// ---------------------------------------------------------------- its size

// Settings padded with blank lines to `size` bytes.
std::string padded(size_t size)
{
    // The size passed must be at least the length of `head`; the rest is filled with LF bytes.
    const std::string head = "[LogWindow]\nVisible=1\n";
    return head + std::string(size - head.size(), '\n');
}

// A file of exactly kMaxBytes is read and kept as it is.
TEST(IniFile, AFileAtTheBoundIsReadAndKeptWithinIt)
{
    TempDir scratch;
    const fs::path path = scratch / "Lumivex.ini";
    const std::string text = padded(IniFile::kMaxBytes);
    write_file(path, text);
    IniFile ini(path);
    ASSERT_TRUE(ini.readable()) << ini.read_error();
    EXPECT_TRUE(ini.ReadBool("LogWindow", "Visible", false));
    EXPECT_EQ(ini.text(), text) << "every blank line kept";
    // A change of the same length is saved; one that would take the file
    // past the bound is not, and stays pending.
    EXPECT_TRUE(ini.WriteBool("LogWindow", "Visible", false));
    EXPECT_EQ(file_text(path).size(), IniFile::kMaxBytes);
    EXPECT_FALSE(ini.ReadBool("LogWindow", "Visible", true));
    // Adding "Left=5" would pass the bound, so the save fails with EFBIG, and the message names
    // both the path and the bound.
    EXPECT_FALSE(ini.WriteInteger("LogWindow", "Left", 5));
    EXPECT_EQ(ini.last_errno(), EFBIG);
    EXPECT_NE(ini.last_error().find(path.string()), std::string::npos) << ini.last_error();
    EXPECT_NE(ini.last_error().find(std::to_string(IniFile::kMaxBytes)), std::string::npos) << ini.last_error();
    EXPECT_TRUE(ini.dirty());
    EXPECT_EQ(ini.ReadInteger("LogWindow", "Left", 0), 5);
    EXPECT_EQ(file_text(path).size(), IniFile::kMaxBytes);
    EXPECT_EQ(entries(scratch.path()), std::vector<std::string>{"Lumivex.ini"});
}

TEST(IniFile, AFileOneByteOverTheBoundIsNeitherReadNorReplaced)
{
    // Checks one byte over the bound and a file many times larger; both are refused whether links
    // are followed or refused.
    for (size_t size : {IniFile::kMaxBytes + 1, size_t{20} * 1000 * 1000}) {
        SCOPED_TRACE(size);
        TempDir scratch;
        const fs::path path = scratch / "Lumivex.ini";
        const std::string text = padded(size);
        write_file(path, text);
        for (IniFile::Links links : {IniFile::Links::follow, IniFile::Links::refuse}) {
            IniFile ini(path, links);
            EXPECT_FALSE(ini.readable());
            EXPECT_EQ(ini.read_errno(), EFBIG);
            EXPECT_NE(ini.read_error().find(path.string()), std::string::npos) << ini.read_error();
            EXPECT_NE(ini.read_error().find(std::to_string(IniFile::kMaxBytes)), std::string::npos)
                << ini.read_error();
            EXPECT_FALSE(ini.ReadBool("LogWindow", "Visible", false)) << "the defaults";
            // Nothing of the file was parsed: no sections are listed.
            EXPECT_TRUE(ini.ReadSections().empty());
            EXPECT_FALSE(ini.WriteBool("LogWindow", "Visible", false));
            EXPECT_FALSE(ini.UpdateFile());
        }
        EXPECT_EQ(file_text(path), text);
        EXPECT_EQ(entries(scratch.path()), std::vector<std::string>{"Lumivex.ini"});
    }
}

// Lines that no lookup needs share entries: what is between, before and
// after the values reads and writes back as it was, wherever new keys and
// sections go.
TEST(IniFile, RunsOfBlankAndCommentLinesStayWhereTheyWere)
{
    // Runs of blank and comment lines before the first section, between and after keys, and after
    // the last section line.
    const std::string text = "; top\n\n\nstray=1\n[A]\n\n; one\n\nx=1\n\n\n; two\ny=2\n\n\n[B]\n; three\n\n\n";
    IniFile ini = IniFile::from_text("/x/Lumivex.ini", text);
    EXPECT_EQ(ini.text(), text);
    EXPECT_EQ(ini.ReadSection("A"), (std::vector<std::string>{"x", "y"}));
    EXPECT_TRUE(ini.ReadSection("B").empty());
    ini.set_write_through(false);
    // z goes directly after y, before the blank lines that lead to [B]; w goes directly after [B],
    // which has no keys, before "; three"; the results of these writes are not checked.
    ini.WriteInteger("A", "z", 3);
    ini.WriteInteger("B", "w", 4);
    ini.WriteInteger("C", "v", 5);
    // Here the text already ends in blank lines, and [C] follows them with no further blank line
    // added.
    EXPECT_EQ(ini.text(), "; top\n\n\nstray=1\n[A]\n\n; one\n\nx=1\n\n\n; two\ny=2\nz=3\n\n\n"
                          "[B]\nw=4\n; three\n\n\n[C]\nv=5\n");
    EXPECT_EQ(ini.ReadSections(), (std::vector<std::string>{"A", "B", "C"}));
}

// ------------------------------------------------------------- leftovers

TEST(IniFile, LeftoversOfASaveCutShortAreRemovedAndNothingElse)
{
    // The settings file lives in the config folder; dotfiles is used at the end for the linked
    // case.
    ConfigAndDotfiles f;
    const fs::path& config = f.config;
    const fs::path& dotfiles = f.dotfiles;
    const fs::path path = config / "Lumivex.ini";
    write_file(path, "[Setup]\nWriteLog=1\n");

    // A save the process's end cut short.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The write hook is installed only in the child, so the parent's saves are not affected.
        IniFile::set_write_seam(qn::test::cut_short);
        IniFile ini(path);
        ini.WriteString("Setup", "Name", std::string(4000, 'n'));
        _exit(4);  // not reached: the save is cut short
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // The parent requires exit status 0, which only the cut inside the save gives; reaching
    // _exit(4) means the save finished.
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child did not end inside the save";
    const std::vector<std::string> cut = entries(config);
    ASSERT_EQ(cut.size(), 2u) << "the cut save left its temporary";
    // The temporary's name is a dot, the file name and then a fixed marker.
    EXPECT_EQ(cut[0].rfind(".Lumivex.ini.lumivex-save-", 0), 0u) << cut[0];

    // Names that are no temporary of this file, and things that are no
    // file of the user's, stay: a user's own hidden copies with six letters
    // or digits after a dot most of all.
    const std::vector<std::string> kept = {".Lumivex.ini.orig01",
                                           ".Lumivex.ini.Ab12Cd",
                                           ".Lumivex.ini.backup",
                                           ".Lumivex.ini.lumivex-save-abc",
                                           ".Lumivex.ini.lumivex-save-ab-12c",
                                           ".Lumivex.ini.lumivex-save-Ab12Cd7",
                                           ".Lumivex.ini.Lumivex-Save-Ab12Cd",
                                           ".Other.ini.lumivex-save-Ab12Cd",
                                           "Lumivex.ini.lumivex-save-Ab12Cd",
                                           ".Lumivex.ini.lumivex-save-Folder",
                                           ".Lumivex.ini.lumivex-save-Link00"};
    // Every name starts as a regular file; two are then replaced by a folder and a link, to show
    // those are kept even with a fitting name.
    for (const std::string& name : kept) write_file(config / name, "x");
    fs::remove(config / ".Lumivex.ini.lumivex-save-Folder");
    fs::create_directory(config / ".Lumivex.ini.lumivex-save-Folder");
    fs::remove(config / ".Lumivex.ini.lumivex-save-Link00");
    fs::create_symlink(path, config / ".Lumivex.ini.lumivex-save-Link00");
    write_file(config / ".Lumivex.ini.lumivex-save-xY09aZ", "another leftover");
    if (geteuid() == 0) {
        write_file(config / ".Lumivex.ini.lumivex-save-Nobody", "another user's");
        ASSERT_EQ(chown((config / ".Lumivex.ini.lumivex-save-Nobody").c_str(), 65534, 65534), 0);
    }

    // Expects two removals: the cut save's temporary and xY09aZ. The kept names show the rule: a
    // regular file of the user's, named with a dot, the file name, the marker in its exact case
    // and exactly six letters or digits.
    EXPECT_EQ(IniFile::remove_leftovers(path.string()), 2);
    std::vector<std::string> expected = kept;
    expected.push_back("Lumivex.ini");
    // Under root, a temporary owned by another user is kept too.
    if (geteuid() == 0) expected.push_back(".Lumivex.ini.lumivex-save-Nobody");
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(entries(config), expected);
    EXPECT_EQ(file_text(path), "[Setup]\nWriteLog=1\n");

    // Behind a link, the temporaries are beside the file it names.
    const fs::path linked = f.scratch / "linked.ini";
    write_file(dotfiles / "real.ini", "[Setup]\n");
    fs::create_symlink(dotfiles / "real.ini", linked);
    write_file(dotfiles / ".real.ini.lumivex-save-Q1w2E3", "x");
    write_file(dotfiles / ".real.ini.Q1w2E3", "x");
    write_file(dotfiles / ".other.ini.lumivex-save-Q1w2E3", "x");
    // Only the temporary of real.ini in dotfiles counts; the one without the marker and the one of
    // another file stay.
    EXPECT_EQ(IniFile::remove_leftovers(linked.string()), 1);
    EXPECT_EQ(entries(dotfiles),
              (std::vector<std::string>{".other.ini.lumivex-save-Q1w2E3", ".real.ini.Q1w2E3", "real.ini"}));
}

}  // namespace
