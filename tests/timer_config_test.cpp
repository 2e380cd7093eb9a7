// Timer configuration files over two controllers' records: the saved text,
// loading hand-written files, listing, deleting, refused names and saves
// that fail or are cut short.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <clocale>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "file_bytes.h"
#include "ini_write_faults.h"
#include "qn_test_paths.h"
#include "timer_config.h"

namespace {

using namespace lumivex;
using qn::platform::IniFile;
using qn::test::FileSizeLimit;
using qn::test::file_text;
using qn::test::write_file;
using qn::test::cut_short;
using qn::test::full_disk;
using qn::test::TempDir;
namespace fs = std::filesystem;

// Builds a std::string from a character array literal, keeping embedded NUL bytes that a C-string
// constructor would stop at; N counts the terminating NUL, so N - 1 drops only that one, e.g.
// bytes("\0a") has N = 3 and gives two bytes.
template <size_t N>
std::string bytes(const char (&s)[N])
{
    return std::string(s, N - 1);
}

// Every entry under `root` with its kind, content and modification time
// (for folders only with `folder_times`: a temporary file made and removed
// again changes its folder's).
std::map<std::string, std::string> snapshot(const fs::path& root, bool folder_times = true)
{
    std::map<std::string, std::string> all;
    auto add = [&](const fs::path& p) {
        struct stat st {};
        // lstat describes a link itself rather than what it names, so a link's target can change
        // without this entry changing, and a link shows up with its own mode.
        lstat(p.c_str(), &st);
        std::string what = std::to_string(st.st_mode);
        // Leaving out folder times lets a save make and remove a temporary file without breaking
        // the comparison, while file times and contents still count.
        if (folder_times || !S_ISDIR(st.st_mode))
            what += "@" + std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec);
        // Only regular files get their text read; links, folders and pipes are compared by mode
        // and time alone.
        if (S_ISREG(st.st_mode)) what += ":" + file_text(p);
        // Keys are relative to the root's parent, so the root appears under its own name, e.g.
        // "lumivex", and its entries as "lumivex/Timers/...".
        all[fs::relative(p, root.parent_path()).string()] = what;
    };
    add(root);
    for (const auto& e : fs::recursive_directory_iterator(root)) add(e.path());
    return all;
}

// File names of one folder, not descending into subfolders, sorted by byte value, so "Blue.INI"
// comes before "blue.ini".
std::vector<std::string> entries(const fs::path& folder)
{
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
}

// Sets the three fields of one timer of a pair that the configuration file stores as ENAB, ON and
// OFF.
void set_pair(TLxTmr& t, int64_t enabled, uint16_t on, uint16_t off)
{
    t.Enabled = enabled;
    t.OnTime = on;
    t.OffTime = off;
}

// Two connected controllers. A: channels 0, 1 and 3 present of 4, outputs 0
// and 1 of 4, continuous cycles of 500 ms. B: channels 0 and 1 of 2, no
// outputs, external trigger, a serial text with blanks around it.
struct Controllers {
    TLumivex a, b;
    // The use-aux and run-include flags live outside the controller records;
    // TTimerConfigController entries point at them, and saves and loads read and write them
    // through those pointers.
    bool a_use_aux = true, a_run_include = false;
    bool b_use_aux = false, b_run_include = true;

    Controllers()
    {
        std::strcpy(a.SerialText, "0042");
        a.ChannelCount = 4;
        a.AuxCount = 4;
        a.CycleTime = 500;
        a.DoCycle = true;
        // Channel 2 is left absent, so its timers below must not reach the file.
        for (int i : {0, 1, 3}) a.LEDs[i].Present = true;
        for (int i : {0, 1}) a.Aux[i].Present = true;
        // These values are the ones kSectionA spells out; each set_pair here matches one channel's
        // ENAB, ON and OFF keys there.
        set_pair(a.LEDs[0].Timers[0], 1, 0, 250);
        set_pair(a.LEDs[0].Timers[1], 0, 100, 9999);
        set_pair(a.LEDs[1].Timers[0], 1, 10, 20);
        set_pair(a.LEDs[1].Timers[1], 1, 30, 40);
        set_pair(a.LEDs[3].Timers[0], 0, 0, 0);
        set_pair(a.LEDs[3].Timers[1], 1, 7, 8);
        set_pair(a.Aux[0].Timers[0], 1, 1, 2);
        set_pair(a.Aux[0].Timers[1], 0, 3, 4);
        set_pair(a.Aux[1].Timers[0], 0, 5, 6);
        set_pair(a.Aux[1].Timers[1], 1, 9000, 9001);
        // Absent: never written nor read.
        set_pair(a.LEDs[2].Timers[0], 1, 1111, 2222);
        set_pair(a.Aux[3].Timers[0], 1, 3333, 4444);

        // The blanks around the serial text must vanish from the section name, which kSectionB
        // gives as "LUMIVEX:SN 7".
        std::strcpy(b.SerialText, " SN 7\t");
        b.ChannelCount = 2;
        b.AuxCount = 0;
        b.CycleTime = 9999;
        b.DoCycle = false;
        for (int i : {0, 1}) b.LEDs[i].Present = true;
        set_pair(b.LEDs[0].Timers[0], 1, 600, 700);
        set_pair(b.LEDs[1].Timers[1], 1, 800, 900);
        // Beyond the counts although marked present.
        b.LEDs[2].Present = true;
        b.Aux[0].Present = true;
    }
    // Each controller entry handed out by both(), only_a() or only_b() holds pointers into this
    // object, so the object must outlive those vectors.
    Controllers(const Controllers&) = delete;

    std::vector<TTimerConfigController> both()
    {
        // A comes first, and the saved file keeps that order: A's section is written before B's.
        return {{&a, &a_use_aux, &a_run_include}, {&b, &b_use_aux, &b_run_include}};
    }
    std::vector<TTimerConfigController> only_a() { return {{&a, &a_use_aux, &a_run_include}}; }
    std::vector<TTimerConfigController> only_b() { return {{&b, &b_use_aux, &b_run_include}}; }
};

// For each channel that is below the count and present, the six keys go in the order ENAB1, ENAB2,
// ON1, ON2, OFF1, OFF2, so L2 and A3 never appear; the four controller-wide keys come first.
const std::string kSectionA =
    "[LUMIVEX:0042]\n"
    "CYCLE_TIME=500\n"
    "USE_AUX=1\n"
    "RUN_INCLUDE=0\n"
    "D0_CYCLE=1\n"
    "L0:ENAB1=1\nL0:ENAB2=0\nL0:ON1=0\nL0:ON2=100\nL0:OFF1=250\nL0:OFF2=9999\n"
    "L1:ENAB1=1\nL1:ENAB2=1\nL1:ON1=10\nL1:ON2=30\nL1:OFF1=20\nL1:OFF2=40\n"
    "L3:ENAB1=0\nL3:ENAB2=1\nL3:ON1=0\nL3:ON2=7\nL3:OFF1=0\nL3:OFF2=8\n"
    "A0:ENAB1=1\nA0:ENAB2=0\nA0:ON1=1\nA0:ON2=3\nA0:OFF1=2\nA0:OFF2=4\n"
    "A1:ENAB1=0\nA1:ENAB2=1\nA1:ON1=5\nA1:ON2=9000\nA1:OFF1=6\nA1:OFF2=9001\n";

// B's AuxCount of 0 leaves out every output key even though Aux[0] is present, and L2 is left out
// by the channel count of 2; timers the fixture never sets appear as 0.
const std::string kSectionB =
    "[LUMIVEX:SN 7]\n"
    "CYCLE_TIME=9999\n"
    "USE_AUX=0\n"
    "RUN_INCLUDE=1\n"
    "D0_CYCLE=0\n"
    "L0:ENAB1=1\nL0:ENAB2=0\nL0:ON1=600\nL0:ON2=0\nL0:OFF1=700\nL0:OFF2=0\n"
    "L1:ENAB1=0\nL1:ENAB2=1\nL1:ON1=0\nL1:ON2=800\nL1:OFF1=0\nL1:OFF2=900\n";

// The INFO section as a save writes it; with an empty creation time the CREATE_WRITE_TIME line is
// left out, as in a file that existed before its first save.
std::string info(const std::string& created, const std::string& last)
{
    return "[INFO]\n" + (created.empty() ? "" : "CREATE_WRITE_TIME=" + created + "\n") + "LAST_WRITE_TIME=" + last +
           "\n";
}

// A configuration folder inside a local configuration folder that holds the
// settings file too.
struct Folders {
    TempDir scratch;
    fs::path config = scratch / "lumivex";
    fs::path settings = config / "Lumivex.ini";
    // The timer folder as MakeTimerConfigFolder returns it, with a trailing slash, so file() and
    // the calls under test take it as given.
    std::string timers;

    Folders()
    {
        // MakeTimerConfigFolder runs first; the folder it leaves behind lies inside config, so
        // config exists when the settings file is written next to it.
        timers = MakeTimerConfigFolder(config.string());
        write_file(settings, "[Setup]\nWriteLog=1\n");
    }
    fs::path file(const std::string& name) const { return fs::path(timers) / name; }
};

// ---------------------------------------------------------------- saving

TEST(TimerConfigSave, WritesSectionsAndKeysInOrder)
{
    Folders f;
    // The returned path ends in a slash, e.g. ".../lumivex/Timers/".
    EXPECT_EQ(f.timers, (f.config / "Timers").string() + "/");
    EXPECT_TRUE(fs::is_directory(f.timers));
    Controllers c;
    std::string error;
    // On the first save of a new file, the one time given is written as both the creation and the
    // last write time.
    ASSERT_TRUE(SaveTimerConfig(f.timers, "Both.ini", c.both(), 45678.4375, &error)) << error;
    // INFO, a blank line, A's section, a blank line, then B's section, with nothing after the last
    // key.
    EXPECT_EQ(file_text(f.file("Both.ini")), info("45678.4375", "45678.4375") + "\n" + kSectionA + "\n" + kSectionB);

    // Again: the creation time stays, the rest is written anew.
    c.a.CycleTime = 750;
    ASSERT_TRUE(SaveTimerConfig(f.timers, "Both.ini", c.both(), 45679.5, &error)) << error;
    std::string a = kSectionA;
    // 14 is the length of "CYCLE_TIME=500", so only the value changes.
    a.replace(a.find("CYCLE_TIME=500"), 14, "CYCLE_TIME=750");
    EXPECT_EQ(file_text(f.file("Both.ini")), info("45678.4375", "45679.5") + "\n" + a + "\n" + kSectionB);
}

TEST(TimerConfigSave, ControllersSavedApartShareTheFileAndUnknownLinesStay)
{
    Folders f;
    Controllers c;
    // An existing file with a comment, an unrelated section and A's section holding a key the
    // saver does not know.
    write_file(f.file("Mixed.ini"), "; kept\n[Other]\nx=1\n\n[LUMIVEX:0042]\nMY_KEY=2\n");
    // Saving A alone into this file adds INFO without a creation time, since the file already
    // existed; the second save, for B alone, moves LAST_WRITE_TIME on to 2.
    ASSERT_TRUE(SaveTimerConfig(f.timers, "Mixed.ini", c.only_a(), 1.0));
    ASSERT_TRUE(SaveTimerConfig(f.timers, "Mixed.ini", c.only_b(), 2.0));
    // A's keys join its section, after the key already there.
    EXPECT_EQ(file_text(f.file("Mixed.ini")), "; kept\n[Other]\nx=1\n\n[LUMIVEX:0042]\nMY_KEY=2\n" +
                                            kSectionA.substr(kSectionA.find('\n') + 1) + "\n" + info("", "2") + "\n" +
                                            kSectionB);

    // Loading it sets both.
    Controllers other;
    // Values unlike the file's, so the checks below can only pass if the load wrote them.
    other.a.CycleTime = other.b.CycleTime = 1;
    other.a_use_aux = other.b_run_include = false;
    // One file holds both sections, and one load fills each controller from the section named
    // after its serial text.
    ASSERT_EQ(LoadTimerConfig(f.timers, "Mixed.ini", other.both()), TLoadResult::Loaded);
    EXPECT_EQ(other.a.CycleTime, 500u);
    EXPECT_EQ(other.b.CycleTime, 9999u);
    EXPECT_TRUE(other.a_use_aux);
    EXPECT_TRUE(other.b_run_include);
}

TEST(TimerConfigSave, TimesAreGeneralFifteenDigitsWithAPointInAnyLocale)
{
    struct {
        double days;
        const char* text;
    } cases[] = {{45678.4375, "45678.4375"}, {45678.123456789012, "45678.123456789"}, {0, "0"},
                 {-1.25, "-1.25"}, {1e20, "1e+20"}, {NAN, "0"}, {INFINITY, "0"}};
    // Points the C library at the test locales so that the comma locale can be made.
    qn::test::EnvVar locpath("LOCPATH", QN_TEST_LOCALES);
    for (const char* locale : {"C", "de_DE.UTF-8"}) {
        SCOPED_TRACE(locale);
        // A comma locale only where one could be made.
        if (std::setlocale(LC_ALL, locale) == nullptr) continue;
        for (const auto& t : cases) EXPECT_EQ(TimerConfigTimeText(t.days), t.text);
        Folders f;
        Controllers c;
        ASSERT_TRUE(SaveTimerConfig(f.timers, "t.ini", c.only_b(), 0.5));
        // Only the INFO part is compared; it must use a point even under a locale whose decimal
        // separator is a comma.
        EXPECT_EQ(file_text(f.file("t.ini")).substr(0, info("0.5", "0.5").size()), info("0.5", "0.5"));
    }
    // Later tests expect the C locale again.
    std::setlocale(LC_ALL, "C");
}

TEST(TimerConfigSave, ASavedNameFindsItsFileWhateverTheCase)
{
    Folders f;
    Controllers c;
    write_file(f.file("Blue.INI"), "[Other]\nx=1\n");
    write_file(f.file("red.ini"), "");

    struct {
        const char* name;
        const char* file;
        bool exists;
    } cases[] = {{"blue", "Blue.INI", true}, {"BLUE", "Blue.INI", true}, {"red", "red.ini", true},
                 {"Red", "red.ini", true},   {"green", "green.ini", false}, {"Blue.INI", "Blue.INI.ini", false}};
    for (const auto& t : cases) {
        SCOPED_TRACE(t.name);
        const std::optional<TSaveTarget> target = FindSaveTarget(f.timers, t.name);
        ASSERT_TRUE(target);
        EXPECT_EQ(target->FileName, t.file);
        EXPECT_EQ(target->Exists, t.exists);
    }

    // The exact spelling wins over another case.
    write_file(f.file("blue.ini"), "");
    EXPECT_EQ(FindSaveTarget(f.timers, "blue")->FileName, "blue.ini");
    EXPECT_EQ(FindSaveTarget(f.timers, "BLUE")->FileName, "Blue.INI");

    // Saving under the found name adds to the existing file, whose [Other] section stays at the
    // front, and makes no file of another case.
    ASSERT_TRUE(SaveTimerConfig(f.timers, FindSaveTarget(f.timers, "BLUE")->FileName, c.only_a(), 3.0));
    EXPECT_EQ(file_text(f.file("Blue.INI")).substr(0, 12), "[Other]\nx=1\n");
    EXPECT_EQ(entries(f.timers), (std::vector<std::string>{"Blue.INI", "blue.ini", "red.ini"}));
}

// ---------------------------------------------------------------- names

TEST(TimerConfigNames, NamesThatLeaveTheFolderOrMakeNoFileAreRefusedTouchingNothing)
{
    Folders f;
    write_file(f.file("kept.ini"), "[INFO]\nLAST_WRITE_TIME=1\n");
    // Taken with folder times, so even a temporary file made and removed again would show.
    const std::map<std::string, std::string> before = snapshot(f.config);
    Controllers c;
    // Path separators of both kinds, absolute paths, dot names, colons, control characters,
    // wildcard and quoting characters, tabs and an embedded NUL are all refused.
    const std::string refused[] = {"../Lumivex", "..\\Lumivex", "a/b",   "/tmp/x", "..", ".",
                                   "a:b",        std::string("x\x01"),  "x\n", "x\x7F", "a*b", "a?b",
                                   "a\"b",       "a<b",                  "a>b", "a|b",   "tab\there",
                                   std::string("nul\0", 4)};
    for (const std::string& name : refused) {
        SCOPED_TRACE(name);
        EXPECT_EQ(CheckConfigName(name), TConfigName::Refused);
        EXPECT_FALSE(FindSaveTarget(f.timers, name));
    }
    // An empty name is reported apart from refused ones, but it still finds no target.
    EXPECT_EQ(CheckConfigName(""), TConfigName::Empty);
    EXPECT_FALSE(FindSaveTarget(f.timers, ""));

    // File names that are not one path component reach no file either.
    for (const std::string file : {"../Lumivex.ini", "..", ".", "", "a/b.ini", "/tmp/x.ini"}) {
        SCOPED_TRACE(file);
        std::string error;
        EXPECT_FALSE(SaveTimerConfig(f.timers, file, c.both(), 1.0, &error));
        EXPECT_FALSE(error.empty());
        EXPECT_EQ(LoadTimerConfig(f.timers, file, c.both()), TLoadResult::Missing);
        EXPECT_FALSE(DeleteTimerConfig(f.timers, file));
    }
    EXPECT_EQ(snapshot(f.config), before);
}

TEST(TimerConfigNames, OtherNamesAreUsedAsTyped)
{
    Folders f;
    Controllers c;
    // Blanks, non-ASCII letters, leading dots, an inner ".ini" and leading or trailing blanks are
    // all kept as typed, with ".ini" added.
    for (const std::string name : {"a b", "é", ".x", "a.ini", "...", " lead", "trail "}) {
        SCOPED_TRACE(name);
        ASSERT_EQ(CheckConfigName(name), TConfigName::Valid);
        const std::optional<TSaveTarget> target = FindSaveTarget(f.timers, name);
        ASSERT_TRUE(target);
        EXPECT_EQ(target->FileName, name + ".ini");
        ASSERT_TRUE(SaveTimerConfig(f.timers, target->FileName, c.only_a(), 1.0));
        EXPECT_TRUE(fs::is_regular_file(f.file(name + ".ini")));
    }
    std::vector<std::string> names;
    for (const TTimerConfigEntry& e : ListTimerConfigs(f.timers)) names.push_back(e.Name);
    // The listed name drops only the last ".ini", so "a.ini.ini" lists as "a.ini"; the order
    // follows the names' bytes, a blank before a dot, and "é" last with its non-ASCII bytes.
    EXPECT_EQ(names, (std::vector<std::string>{" lead", "...", ".x", "a b", "a.ini", "trail ", "é"}));
}

// The list shows regular files only: under a name whose file is anything
// else a save would go without the overwrite question, through a link to
// whatever it names.
TEST(TimerConfigNames, ANameWhoseFileIsNoRegularFileIsRefusedTouchingNothing)
{
    Folders f;
    const fs::path outside = f.scratch / "passwd";
    // A regular file outside the timer folder, reached only through the link below.
    write_file(outside, "root:x:0:0:root:/root:/bin/bash\n");
    fs::create_symlink(outside, f.file("epasswd.ini"));
    fs::create_symlink(f.scratch / "none", f.file("dangling.ini"));
    fs::create_directory(f.file("folder.ini"));
    // A pipe would block a read or take a write without the file ever being regular.
    ASSERT_EQ(mkfifo(f.file("pipe.ini").c_str(), 0600), 0);
    const fs::path configuration = f.scratch / "configuration";
    write_file(configuration, "[LUMIVEX:0042]\nCYCLE_TIME=42\n");
    // A readable configuration outside the folder, with a cycle time unlike A's, reached through a
    // link.
    fs::create_symlink(configuration, f.file("linked.ini"));
    // The whole scratch tree, so writes through a link to files outside the timer folder would
    // also show.
    const std::map<std::string, std::string> before = snapshot(f.scratch.path(), false);
    Controllers c;
    for (const std::string name : {"epasswd", "dangling", "folder", "pipe"}) {
        SCOPED_TRACE(name);
        // The name itself passes; the refusal comes from the kind of file it names.
        EXPECT_EQ(CheckConfigName(name), TConfigName::Valid);
        EXPECT_FALSE(FindSaveTarget(f.timers, name));
        std::string error;
        // Passing the file name directly, without FindSaveTarget, is refused too.
        EXPECT_FALSE(SaveTimerConfig(f.timers, name + ".ini", c.both(), 1.0, &error));
        EXPECT_FALSE(error.empty());
    }
    // Nor is one read through a link.
    const uint32_t cycle = c.a.CycleTime;
    // Reading through the link is refused as Unreadable, and A keeps its cycle time rather than
    // taking 42.
    EXPECT_EQ(LoadTimerConfig(f.timers, "linked.ini", c.both()), TLoadResult::Unreadable);
    EXPECT_EQ(c.a.CycleTime, cycle);
    EXPECT_EQ(snapshot(f.scratch.path(), false), before);
}

TEST(TimerConfigSave, AWriteProtectedFileIsLeftAsItIs)
{
    Folders f;
    Controllers c;
    ASSERT_TRUE(SaveTimerConfig(f.timers, "kept.ini", c.only_a(), 1.0));
    // Read-only for everyone: the save must refuse rather than replace the file.
    chmod(f.file("kept.ini").c_str(), 0444);
    const std::map<std::string, std::string> before = snapshot(f.config, false);
    std::string error;
    EXPECT_FALSE(SaveTimerConfig(f.timers, "kept.ini", c.both(), 2.0, &error));
    // The error text names the reason, so a user can tell this case from a full disk.
    EXPECT_NE(error.find("write-protected"), std::string::npos) << error;
    EXPECT_EQ(snapshot(f.config, false), before);
}

// ---------------------------------------------------------------- listing

TEST(TimerConfigList, RegularIniFilesInAnyCaseSortedWithoutRegardToCase)
{
    Folders f;
    // Among these, only names ending in ".ini" in some case with something before it are listed;
    // "c.txt", the bare "ini", the backup "x.ini~" and the hidden copy with an extra suffix are
    // not.
    for (const char* name : {"b.ini", "A.INI", ".hidden.ini", "Zeta.Ini", "a.ini.ini", "c.txt", "ini", "x.ini~",
                             ".b.ini.Ab12Cd"})
        write_file(f.file(name), "");
    fs::create_directory(f.file("folder.ini"));
    // A link to a listed regular file is still left out, like the folder and the pipe.
    fs::create_symlink(f.file("b.ini"), f.file("link.ini"));
    mkfifo(f.file("pipe.ini").c_str(), 0600);

    // The order ignores case, so "A" sits between ".hidden" and "a.ini", and "Zeta" comes after
    // "b".
    EXPECT_EQ(ListTimerConfigs(f.timers), (std::vector<TTimerConfigEntry>{{".hidden", ".hidden.ini"},
                                                                          {"A", "A.INI"},
                                                                          {"a.ini", "a.ini.ini"},
                                                                          {"b", "b.ini"},
                                                                          {"Zeta", "Zeta.Ini"}}));
    // Listed names load and delete by their real file names.
    Controllers c;
    // The empty "A.INI" gets a section so that the load has something to set.
    write_file(f.file("A.INI"), "[LUMIVEX:0042]\nCYCLE_TIME=42\n");
    EXPECT_EQ(LoadTimerConfig(f.timers, "A.INI", c.both()), TLoadResult::Loaded);
    EXPECT_EQ(c.a.CycleTime, 42u);
    EXPECT_TRUE(DeleteTimerConfig(f.timers, "A.INI"));
    // Five entries less the deleted one.
    EXPECT_EQ(ListTimerConfigs(f.timers).size(), 4u);

    // A folder that does not exist lists nothing and raises nothing.
    EXPECT_TRUE(ListTimerConfigs((f.scratch / "none").string()).empty());
}

TEST(TimerConfigList, DeleteRemovesAnExistingFileOnly)
{
    Folders f;
    write_file(f.file("x.ini"), "");
    EXPECT_TRUE(DeleteTimerConfig(f.timers, "x.ini"));
    EXPECT_FALSE(fs::exists(f.file("x.ini")));
    // Removed meanwhile by someone else: nothing to do.
    EXPECT_FALSE(DeleteTimerConfig(f.timers, "x.ini"));
    EXPECT_EQ(entries(f.timers), std::vector<std::string>{});
}

// ---------------------------------------------------------------- loading

TEST(TimerConfigLoad, HandWrittenFilesInTheOriginalForms)
{
    const std::string bom = "\xEF\xBB\xBF";
    struct {
        const char* what;
        std::string text;
        // Expected A after loading over the fixture's values.
        uint32_t cycle;
        bool do_cycle, use_aux, run_include;
        int64_t l0_enab1, l0_enab2;
        uint16_t l0_on1, l0_off1, l0_on2, l0_off2;
    } cases[] = {
        {"CR LF behind a byte-order mark",
         bom + "[INFO]\r\nLAST_WRITE_TIME=45678,5\r\n\r\n[LUMIVEX:0042]\r\nCYCLE_TIME=250\r\nUSE_AUX=0\r\n"
               "RUN_INCLUDE=1\r\nD0_CYCLE=0\r\nL0:ENAB1=0\r\nL0:ENAB2=1\r\nL0:ON1=11\r\nL0:ON2=12\r\n"
               "L0:OFF1=13\r\nL0:OFF2=14\r\n",
         250, false, false, true, 0, 1, 11, 13, 12, 14},
        {"other case in sections and keys", "[lumivex:0042]\ncycle_time=300\nl0:enab2=1\nL0:on2=5\n", 300, true, true,
         false, 1, 1, 0, 250, 5, 9999},
        {"no section of A: everything kept", "[LUMIVEX:0043]\nCYCLE_TIME=1\n", 500, true, true, false, 1, 0, 0, 250,
         100, 9999},
        {"Booleans: 10 is true, true is false, empty keeps",
         "[LUMIVEX:0042]\nD0_CYCLE=true\nUSE_AUX=\nRUN_INCLUDE=10\nL0:ENAB1=\nL0:ENAB2=10\n", 500, false, true, true,
         1, 1, 0, 250, 100, 9999},
        {"times beyond what the device takes are limited",
         "[LUMIVEX:0042]\nCYCLE_TIME=25500\nL0:ON1=25500\nL0:OFF1=-5\nL0:ON2=65537\nL0:OFF2=99999999999\n", 9999,
         true, true, false, 1, 0, 9999, 0, 9999, 9999},
        {"what is not a whole number keeps the time",
         "[LUMIVEX:0042]\nCYCLE_TIME=1e3\nL0:ON1=x\nL0:OFF1=\nL0:ON2=12.5\nL0:OFF2=99999999999999999999\n", 500,
         true, true, false, 1, 0, 0, 250, 100, 9999},
        {"duplicates: the first wins", "[LUMIVEX:0042]\nCYCLE_TIME=7\nCYCLE_TIME=8\n[LUMIVEX:0042]\nCYCLE_TIME=9\n", 7,
         true, true, false, 1, 0, 0, 250, 100, 9999},
        {"garbage and NUL bytes around", bytes("\0\xFF[[x\n[LUMIVEX:0042]\nCYCLE_TIME=+8\n\0=\n"), 8, true,
         true, false, 1, 0, 0, 250, 100, 9999},
    };
    for (const auto& t : cases) {
        SCOPED_TRACE(t.what);
        Folders f;
        write_file(f.file("hand.ini"), t.text);
        Controllers c;
        ASSERT_EQ(LoadTimerConfig(f.timers, "hand.ini", c.both()), TLoadResult::Loaded);
        EXPECT_EQ(c.a.CycleTime, t.cycle);
        EXPECT_EQ(c.a.DoCycle, t.do_cycle);
        EXPECT_EQ(c.a_use_aux, t.use_aux);
        EXPECT_EQ(c.a_run_include, t.run_include);
        // A reference to A's two channel-0 timers, so the checks below name each timer of the
        // pair.
        const TLxTmr(&l0)[2] = c.a.LEDs[0].Timers;
        EXPECT_EQ(l0[0].Enabled, t.l0_enab1);
        EXPECT_EQ(l0[1].Enabled, t.l0_enab2);
        EXPECT_EQ(l0[0].OnTime, t.l0_on1);
        EXPECT_EQ(l0[0].OffTime, t.l0_off1);
        EXPECT_EQ(l0[1].OnTime, t.l0_on2);
        EXPECT_EQ(l0[1].OffTime, t.l0_off2);
        // B has no section in any of these.
        EXPECT_EQ(c.b.CycleTime, 9999u);
        EXPECT_FALSE(c.b.DoCycle);
        EXPECT_EQ(c.b.LEDs[0].Timers[0].OnTime, 600);
    }
}

TEST(TimerConfigLoad, ASavedFileLoadsBackIntoOtherRecordsLeavingAbsentOutputsAlone)
{
    Folders f;
    Controllers saved;
    ASSERT_TRUE(SaveTimerConfig(f.timers, "s.ini", saved.both(), 1.0));

    Controllers loaded;
    // Every timer of both controllers gets values no save writes, and the flags are flipped, so
    // any value the load sets or leaves unset shows.
    for (TLumivex* L : {&loaded.a, &loaded.b}) {
        L->CycleTime = 1;
        L->DoCycle = !L->DoCycle;
        for (TLED& led : L->LEDs)
            for (TLxTmr& t : led.Timers) set_pair(t, 5, 4321, 4321);
        for (TAux& aux : L->Aux)
            for (TLxTmr& t : aux.Timers) set_pair(t, 5, 4321, 4321);
    }
    loaded.a_use_aux = !loaded.a_use_aux;
    loaded.b_run_include = !loaded.b_run_include;
    ASSERT_EQ(LoadTimerConfig(f.timers, "s.ini", loaded.both()), TLoadResult::Loaded);

    auto same = [](const TLxTmr& x, const TLxTmr& y) {
        return x.Enabled == y.Enabled && x.OnTime == y.OnTime && x.OffTime == y.OffTime;
    };
    // Only the last three fields matter here, since same() compares just Enabled, OnTime and
    // OffTime.
    const TLxTmr untouched{nullptr, 0, false, 5, 4321, 4321};
    for (auto [from, to] : {std::pair{&saved.a, &loaded.a}, std::pair{&saved.b, &loaded.b}}) {
        EXPECT_EQ(to->CycleTime, from->CycleTime);
        EXPECT_EQ(to->DoCycle, from->DoCycle);
        for (int i = 0; i < 4; ++i)
            for (int p = 0; p < 2; ++p) {
                SCOPED_TRACE(std::to_string(i) + "." + std::to_string(p));
                // A timer is loaded only if its index is below the count and it is present; B's
                // LEDs[2] and Aux[0], though present, stay untouched.
                const bool led = i < channel_count(*from) && from->LEDs[i].Present;
                const bool aux = i < aux_count(*from) && from->Aux[i].Present;
                EXPECT_TRUE(same(to->LEDs[i].Timers[p], led ? from->LEDs[i].Timers[p] : untouched));
                EXPECT_TRUE(same(to->Aux[i].Timers[p], aux ? from->Aux[i].Timers[p] : untouched));
            }
    }
    EXPECT_EQ(loaded.a_use_aux, saved.a_use_aux);
    EXPECT_EQ(loaded.b_run_include, saved.b_run_include);
}

TEST(TimerConfigLoad, MissingAndUnreadableFilesLoadNothing)
{
    Folders f;
    Controllers c;
    fs::create_directory(f.file("folder.ini"));
    // A file that does not exist and a folder that does not exist both report Missing; a folder
    // standing where the file should be reports Unreadable.
    EXPECT_EQ(LoadTimerConfig(f.timers, "none.ini", c.both()), TLoadResult::Missing);
    EXPECT_EQ(LoadTimerConfig(f.timers, "folder.ini", c.both()), TLoadResult::Unreadable);
    EXPECT_EQ(LoadTimerConfig((f.scratch / "gone").string(), "x.ini", c.both()), TLoadResult::Missing);
    // None of these loads changed A.
    EXPECT_EQ(c.a.CycleTime, 500u);
}

// The same bound as the settings file's: a larger file is neither loaded
// nor saved over; one at the bound loads.
TEST(TimerConfigLoad, AFileLargerThanTheBoundIsNeitherLoadedNorReplaced)
{
    Folders f;
    Controllers c;
    const std::string head = "[LUMIVEX:0042]\nCYCLE_TIME=321\n";
    // Filled with newlines to exactly kMaxBytes bytes; over.ini is one byte more.
    const std::string at_bound = head + std::string(IniFile::kMaxBytes - head.size(), '\n');
    write_file(f.file("at.ini"), at_bound);
    write_file(f.file("over.ini"), at_bound + "\n");
    const std::map<std::string, std::string> before = snapshot(f.config, false);

    // Even the first bytes of the file over the bound are not applied.
    EXPECT_EQ(LoadTimerConfig(f.timers, "over.ini", c.both()), TLoadResult::Unreadable);
    EXPECT_EQ(c.a.CycleTime, 500u);
    std::string error;
    EXPECT_FALSE(SaveTimerConfig(f.timers, "over.ini", c.both(), 2.0, &error));
    // The error names the bound in bytes.
    EXPECT_NE(error.find(std::to_string(IniFile::kMaxBytes)), std::string::npos) << error;
    EXPECT_EQ(snapshot(f.config, false), before);

    // Exactly kMaxBytes still loads, so the bound itself is allowed.
    EXPECT_EQ(LoadTimerConfig(f.timers, "at.ini", c.both()), TLoadResult::Loaded);
    EXPECT_EQ(c.a.CycleTime, 321u);
}

// ---------------------------------------------------------------- failures

struct SeamGuard {
    // Installs a write seam for as long as the guard lives, and the destructor clears it again so
    // later saves write normally.
    explicit SeamGuard(IniFile::WriteSeam seam) { IniFile::set_write_seam(seam); }
    ~SeamGuard() { IniFile::set_write_seam(nullptr); }
};

TEST(TimerConfigFailure, AFailedSaveLeavesThePreviousFileAsItWas)
{
    struct {
        const char* what;
        int error;
        // Returns the fault as a shared_ptr<void>, so a seam guard and a file-size limit both end
        // when the pointer is released.
        std::function<std::shared_ptr<void>()> arrange;
    } cases[] = {
        {"the disk is full", ENOSPC, [] { return std::make_shared<SeamGuard>(full_disk); }},
        {"the file may not grow", EFBIG, [] { return std::make_shared<FileSizeLimit>(100); }},
    };
    for (const auto& t : cases) {
        SCOPED_TRACE(t.what);
        Folders f;
        Controllers c;
        // The first save runs before any fault is arranged, so there is a good previous file to
        // keep.
        ASSERT_TRUE(SaveTimerConfig(f.timers, "cfg.ini", c.only_a(), 1.0));
        const std::string old_text = file_text(f.file("cfg.ini"));
        const auto before = snapshot(f.config, false);
        // A new value, so that a save that got through would change the file.
        c.a.CycleTime = 1;
        std::string error;
        {
            auto broken = t.arrange();
            EXPECT_FALSE(SaveTimerConfig(f.timers, "cfg.ini", c.both(), 2.0, &error));
        }
        // The error carries the system's text for the failing errno.
        EXPECT_NE(error.find(std::strerror(t.error)), std::string::npos) << error;
        EXPECT_EQ(file_text(f.file("cfg.ini")), old_text);
        EXPECT_EQ(snapshot(f.config, false), before) << "a temporary file was left or a file changed";
        // A new file that cannot be written leaves nothing.
        {
            auto broken = t.arrange();
            EXPECT_FALSE(SaveTimerConfig(f.timers, "new.ini", c.both(), 2.0));
        }
        EXPECT_EQ(snapshot(f.config, false), before);
    }
}

TEST(TimerConfigFailure, ASaveCutShortKeepsThePreviousFileAndTheList)
{
    Folders f;
    Controllers c;
    ASSERT_TRUE(SaveTimerConfig(f.timers, "cfg.ini", c.only_a(), 1.0));
    const std::string old_text = file_text(f.file("cfg.ini"));
    const std::vector<TTimerConfigEntry> list = ListTimerConfigs(f.timers);

    // The cut-short save ends the process inside the save, so it runs in a child while the parent
    // checks what is left on disk.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        IniFile::set_write_seam(cut_short);
        c.a.CycleTime = 1;
        SaveTimerConfig(f.timers, "cfg.ini", c.both(), 2.0);
        _exit(4);  // not reached: the save is cut short
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    // An exit status of 4 would mean the save returned instead of being cut short.
    ASSERT_EQ(WEXITSTATUS(status), 0) << "the child did not end inside the save";

    EXPECT_EQ(file_text(f.file("cfg.ini")), old_text);
    // The half-written temporary file does not appear in the list.
    EXPECT_EQ(ListTimerConfigs(f.timers), list);
    // The half-written temporary file is there, under a name never listed.
    const std::vector<std::string> names = entries(f.timers);
    // Only the temporary file and cfg.ini; the temporary one sorts first because its name starts
    // with a dot.
    ASSERT_EQ(names.size(), 2u);
    EXPECT_EQ(names[1], "cfg.ini");
    // rfind with a start of 0 tests for a prefix.
    EXPECT_EQ(names[0].rfind(".cfg.ini.lumivex-save-", 0), 0u) << names[0];

    // At the next start it goes; files of other names stay, a user's own
    // hidden copies among them.
    const std::vector<std::string> others = {".Blue.ini.backup", ".cfg.ini.Ab12Cd", ".cfg.ini.lumivex-save-Ab12",
                                             ".notes.txt.lumivex-save-Ab12Cd", "cfg.ini.lumivex-save-Ab12Cd"};
    for (const std::string& other : others) write_file(f.file(other), "x");
    // Exactly one file is removed: the half-written save.
    EXPECT_EQ(RemoveTimerConfigLeftovers(f.timers), 1);
    std::vector<std::string> expected = others;
    expected.push_back("cfg.ini");
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(entries(f.timers), expected);
    // Removing leftovers does not touch the configuration itself.
    EXPECT_EQ(file_text(f.file("cfg.ini")), old_text);
}

// ---------------------------------------------------------------- sections

TEST(TimerConfigSection, TheSerialTextUpToItsEndWithoutBlanksAround)
{
    struct {
        std::string serial;
        std::string section;
    } cases[] = {{"0042", "LUMIVEX:0042"},
                 {" \t SN 7 \r\n", "LUMIVEX:SN 7"},
                 {std::string("ab\0cd", 5), "LUMIVEX:ab"},
                 {std::string(33, 'x'), "LUMIVEX:" + std::string(32, 'x')},
                 {"", "LUMIVEX:"},
                 {"\x7F" "a\x01", "LUMIVEX:a"}};
    for (const auto& t : cases) {
        SCOPED_TRACE(t.section);
        TLumivex L;
        // At most sizeof SerialText bytes are copied, so a serial longer than the field is cut
        // before TimerConfigSection sees it.
        std::memcpy(L.SerialText, t.serial.data(), std::min<size_t>(t.serial.size(), sizeof L.SerialText));
        EXPECT_EQ(TimerConfigSection(L), t.section);
    }
}

}  // namespace
