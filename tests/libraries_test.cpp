// Module libraries: install, uninstall and unload through the library list,
// where libraries are looked for, which names reach the loader, and the
// loader slots themselves. The test module libraries record every entry
// point call in one shared list.
#include <dlfcn.h>
#include <gmock/gmock.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <iostream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "qn_test_paths.h"
#include "qn_testrec.h"
#include "test_engine.h"

namespace qn::test {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;

// The test module libraries' own folder, and beneath it the ones that tests
// plant elsewhere.
const fs::path kTestMods = QN_TESTMODS_DIR;
const fs::path kPlanted = kTestMods / "planted";

// Joins the test modules' folder with the file name the engine is expected to look for:
// "testmod_a" gives kTestMods/qn_testmod_a.so.
std::string module_file(const char* name) { return (kTestMods / ("qn_" + std::string(name) + ".so")).string(); }

// One list shared by every test module library; tests clear it just before the step they check, so
// each record belongs to that step.
std::vector<qn_testrec_call>& calls() { return qn_testrec_calls(); }

// Entry point calls only: whether a file is still mapped from an earlier
// case is up to the loader.
std::vector<qn_testrec_call> entry_calls()
{
    std::vector<qn_testrec_call> out;
    for (const qn_testrec_call& c : calls())
        if (c.what.find(" loaded") == std::string::npos) out.push_back(c);
    return out;
}
// An expected record: procedure name and the engine it was given; install calls the terminate
// entry point with nullptr.
qn_testrec_call entry(const std::string& proc, p_qn engine) { return {proc, engine}; }

std::vector<std::string>& notes()
{
    // Static because record_note is a plain function pointer with no captures; SetUp empties it
    // for each test.
    static std::vector<std::string> texts;
    return texts;
}

// The notify procedure SetUp installs; only the message is kept. A null message is stored as
// "(null)", so the note count still equals the call count.
int64_t record_note(p_qn, uint64_t, int64_t, p_qn_str msg)
{
    notes().push_back(msg ? msg : "(null)");
    return 0;
}

// The engine's own close slot, saved by SetUp so recording_close can forward to it and tests can
// call it without being recorded.
f_qn_lib_close g_real_close = nullptr;

std::vector<void*>& closed()
{
    static std::vector<void*> handles;
    return handles;
}

int64_t recording_close(p_qn engine, void* lib)
{
    // The handle is recorded before forwarding, so a close that fails is still counted; the real
    // result is passed back.
    closed().push_back(lib);
    return g_real_close(engine, lib);
}

// One row of the library table as rows() reads it: column 0 the name, 1 the file, 2 the loader
// handle, 3 the terminate entry point.
struct lib_row {
    std::string name;
    std::string file;
    void* handle;
    void* term;
};

// The exact text pushed whenever install or uninstall rejects a name, null included.
constexpr p_qn_str kBadName = "Invalid module library name: a name is 1 to 128 letters, digits or '_'.";

// An engine with the real library manager, looking in the test modules'
// folder; the push slots record (see EngineCase), notifications and unloads
// are recorded too.
class Libraries : public EngineCase {
protected:
    // The base SetUp makes the engine. The lists are emptied last, so nothing done while
    // installing the notifier or swapping the close slot is counted by a test.
    void SetUp() override
    {
        EngineCase::SetUp();
        ASSERT_NE(e->local.lib_install, nullptr);
        e->local.notify_install(e.get(), record_note);
        g_real_close = e->sys.lib_close;
        e->sys.lib_close = recording_close;
        notes().clear();
        closed().clear();
        calls().clear();
    }
    void TearDown() override
    {
        // Unloading comes before the notifier is removed, so terminate notes still land in
        // record_note while the engine exists.
        qn_lib_unload_all(e.get());
        e->local.notify_remove(e.get(), record_note);
        EngineCase::TearDown();
    }

    // Points the engine at the test modules' folder for the fixture's life; tests that need
    // another folder make their own EnvVar in a narrower scope.
    EnvVar module_dir_{"QN_MODULE_DIR", kTestMods.string()};

    p_qn engine() const { return e.get(); }
    int64_t install(p_qn_str name) { return e->local.lib_install(e.get(), name); }
    int64_t uninstall(p_qn_str name) { return e->local.lib_uninstall(e.get(), name); }

    // Reads the engine's library table directly. It returns nothing while the table pointer is
    // null, which is how the table stands after qn_lib_unload_all.
    std::vector<lib_row> rows()
    {
        std::vector<lib_row> out;
        void* table = qn_engine_internal(e.get())->lib_table;
        if (table == nullptr) return out;
        auto& t = e->list.table;
        // Each row is read column by column through the list table slots, in the column order
        // lib_row keeps.
        for (int64_t r = 0; r < static_cast<int64_t>(t.length(e.get(), table)); ++r)
            out.push_back({t.entry_retrieve(e.get(), table, 0, r)->str, t.entry_retrieve(e.get(), table, 1, r)->str,
                           t.entry_retrieve(e.get(), table, 2, r)->ptr, t.entry_retrieve(e.get(), table, 3, r)->ptr});
        return out;
    }
    std::vector<std::string> row_names()
    {
        std::vector<std::string> names;
        for (const lib_row& r : rows()) names.push_back(r.name);
        return names;
    }
};

// ---------------------------------------------------------------- install ---

TEST_F(Libraries, InstallCallsTermWithoutEngineThenInitAndListsTheFile)
{
    ASSERT_EQ(install("testmod_a"), QN_OK);
    // Install calls the terminate entry point first with no engine, then the initiate entry point
    // with the engine.
    EXPECT_EQ(entry_calls(),
              (std::vector<qn_testrec_call>{entry("testmod_a_term", nullptr), entry("testmod_a_init", engine())}));
    std::vector<lib_row> listed = rows();
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].name, "testmod_a");
    EXPECT_EQ(listed[0].file, module_file("testmod_a"));
    // RTLD_NOLOAD gives a handle only if the file is already mapped, so this proves the engine's
    // load is live without loading it again; the dlclose below drops the reference this call
    // added.
    void* handle = dlopen(module_file("testmod_a").c_str(), RTLD_NOW | RTLD_NOLOAD);
    ASSERT_NE(handle, nullptr);
    EXPECT_EQ(listed[0].handle, handle);
    // The terminate column holds the exact address the library exports under that name.
    EXPECT_EQ(listed[0].term, dlsym(handle, "testmod_a_term"));
    dlclose(handle);
    // A successful install pushes nothing.
    EXPECT_THAT(take_pushes(), IsEmpty());
}

TEST_F(Libraries, TheSameFileByAnotherSpellingCallsNothing)
{
    TempDir tmp;
    fs::create_directory_symlink(kTestMods, tmp / "link");
    // Past any fixed path buffer of the same-file test.
    fs::path deep = tmp.path();
    // Six components of 60 letters each put the path well beyond 300 characters, which the assert
    // below checks.
    for (int i = 0; i < 6; ++i) deep /= std::string(60, static_cast<char>('a' + i));
    fs::create_directories(deep);
    fs::create_directory_symlink(kTestMods, deep / "link");
    ASSERT_GT((deep / "link").string().size(), 300u);

    ASSERT_EQ(install("testmod_a"), QN_OK);
    // Each spelling names the folder already used. Reinstalling through any of them must be seen
    // as the same file: no entry point runs, nothing is closed, and there is still one row.
    const std::pair<const char*, std::string> spellings[] = {
        {"again", kTestMods.string()},
        {"dot segments", (kTestMods / "." / ".." / kTestMods.filename()).string() + "/./"},
        {"symbolic link", (tmp / "link").string()},
        {"long path through a link", (deep / "link").string()},
    };
    for (const auto& [what, folder] : spellings) {
        SCOPED_TRACE(what);
        // Scoped to one loop pass, so each spelling replaces the module folder only for its own
        // install.
        EnvVar dir("QN_MODULE_DIR", folder);
        calls().clear();
        EXPECT_EQ(install("testmod_a"), QN_OK);
        // calls() rather than entry_calls(): not even a " loaded" record may appear.
        EXPECT_THAT(calls(), IsEmpty());
        EXPECT_THAT(closed(), IsEmpty());
        EXPECT_EQ(rows().size(), 1u);
    }
    EXPECT_THAT(take_pushes(), IsEmpty());
}

TEST_F(Libraries, MissingEntryPointUnloadsWithoutARow)
{
    // Each library lacks one of the two entry points; the pushed text names the entry point that
    // could not be linked.
    const std::pair<const char*, const char*> cases[] = {
        {"testmod_noinit", "Unable to link to library initiate call - testmod_noinit"},
        {"testmod_noterm", "Unable to link to library terminate call - testmod_noterm"},
    };
    for (const auto& [name, text] : cases) {
        SCOPED_TRACE(name);
        calls().clear();
        closed().clear();
        // Neither entry point runs. The library is closed exactly once, and no row is left for it.
        EXPECT_EQ(install(name), QN_ERR_VALUE);
        EXPECT_EQ(take_pushes(), (std::vector<pushed>{{QN_SYSTEM_ERROR, 0, 0, text}}));
        EXPECT_THAT(entry_calls(), IsEmpty());
        EXPECT_EQ(closed().size(), 1u);
        EXPECT_THAT(rows(), IsEmpty());
    }
}

TEST_F(Libraries, FailingInitGivesItsResultAndKeepsTheRow)
{
    // The initiate entry point's own result becomes install's result, yet the row stays and the
    // library stays open.
    EXPECT_EQ(install("testmod_failinit"), QN_INVALID);
    EXPECT_EQ(entry_calls(), (std::vector<qn_testrec_call>{entry("testmod_failinit_term", nullptr),
                                                           entry("testmod_failinit_init", engine())}));
    EXPECT_EQ(row_names(), std::vector<std::string>{"testmod_failinit"});
    EXPECT_THAT(closed(), IsEmpty());
    EXPECT_THAT(take_pushes(), IsEmpty());
}

TEST_F(Libraries, RefusedRowUnloadsTheLibraryAndSkipsInit)
{
    // Another file under a name already listed: its row is a duplicate.
    TempDir other;
    // A different file with the same name, so its row would duplicate the one already listed.
    fs::copy_file(module_file("testmod_a"), other / "qn_testmod_a.so");
    ASSERT_EQ(install("testmod_a"), QN_OK);
    calls().clear();

    EnvVar dir("QN_MODULE_DIR", other.str());
    // The table's duplicate refusal is returned and pushed. Only the copy's terminate call,
    // without an engine, has run; initiate is skipped and the copy is closed, while the first row
    // still names the original file.
    EXPECT_EQ(install("testmod_a"), QN_CONFLICT);
    EXPECT_EQ(take_pushes(), (std::vector<pushed>{{QN_CONFLICT, 0, QN_RES_TABLE_ADD_DUPLICATE, ""}}));
    EXPECT_EQ(entry_calls(), std::vector<qn_testrec_call>{entry("testmod_a_term", nullptr)});
    EXPECT_EQ(closed().size(), 1u);
    ASSERT_EQ(rows().size(), 1u);
    EXPECT_EQ(rows()[0].file, module_file("testmod_a"));
}

TEST_F(Libraries, NotFoundInTheModuleFolder)
{
    EXPECT_EQ(install("testmod_nothing"), QN_ERR_OPEN);
    // Two pushes: the loader failure with QN_RES_LIB_LOAD, then the engine's own message naming
    // the library.
    EXPECT_EQ(take_pushes(), (std::vector<pushed>{{QN_SYSTEM_ERROR, 0, QN_RES_LIB_LOAD, ""},
                                                  {QN_ERR_OPEN, 0, 0, "Unable to load library testmod_nothing"}}));
    // The loader's own reason reaches the notify procedures.
    ASSERT_EQ(notes().size(), 1u);
    // The note carries the system's wording and the file name that was tried.
    EXPECT_THAT(notes()[0], HasSubstr("System error: "));
    EXPECT_THAT(notes()[0], HasSubstr("qn_testmod_nothing.so"));
    EXPECT_THAT(rows(), IsEmpty());
}

// ------------------------------------------------------ where and what name ---

TEST_F(Libraries, NoTestModuleLiesInTheModuleFolder)
{
    // The core's own folder, as a program that names no other sees it.
    EnvVar dir("QN_MODULE_DIR", std::nullopt);
    // With the variable unset the engine looks only in its program folder, so testmod_a is not
    // found there.
    EXPECT_EQ(install("testmod_a"), QN_ERR_OPEN);
    EXPECT_EQ(take_pushes(), (std::vector<pushed>{{QN_SYSTEM_ERROR, 0, QN_RES_LIB_LOAD, ""},
                                                  {QN_ERR_OPEN, 0, 0, "Unable to load library testmod_a"}}));
    EXPECT_THAT(calls(), IsEmpty());
    // Every regular file among the test modules, planted ones included, must be absent from the
    // program folder; otherwise the expected failure above would not hold.
    for (const fs::directory_entry& test_only : fs::recursive_directory_iterator(kTestMods)) {
        if (!test_only.is_regular_file()) continue;
        EXPECT_FALSE(fs::exists(program_folder() / test_only.path().filename())) << test_only.path();
    }
}

TEST_F(Libraries, PlantedInTheCurrentFolderIsNotLoaded)
{
    TempDir cwd;
    // The library sits only in the current folder. The fixture's module folder holds no
    // qn_planted.so, so a successful load could only come from the current folder.
    fs::copy_file(kPlanted / "qn_planted.so", cwd / "qn_planted.so");
    CurrentDir here(cwd.path());

    EXPECT_EQ(install("planted"), QN_ERR_OPEN);
    EXPECT_EQ(take_pushes(), (std::vector<pushed>{{QN_SYSTEM_ERROR, 0, QN_RES_LIB_LOAD, ""},
                                                  {QN_ERR_OPEN, 0, 0, "Unable to load library planted"}}));

    // A relative module folder would be the current folder again.
    for (const char* relative : {".", "./", "sub/.."}) {
        SCOPED_TRACE(relative);
        EnvVar dir("QN_MODULE_DIR", relative);
        EXPECT_EQ(install("planted"), QN_ERR_NAME);
        EXPECT_EQ(take_pushes(),
                  (std::vector<pushed>{{QN_ERR_NAME, 0, 0, "No absolute module library folder for library planted"}}));
    }
    EXPECT_THAT(calls(), IsEmpty());
    EXPECT_THAT(rows(), IsEmpty());
}

TEST_F(Libraries, BadNamesNeverReachTheLoader)
{
    // Each bad name has a library waiting where its unchecked path would lead.
    TempDir mods;
    EnvVar dir("QN_MODULE_DIR", mods.str());
    const fs::path planted = kPlanted / "qn_planted.so";
    // Each pair is a bad name and the path that "qn_" + name + ".so" would form under mods. The
    // cases are a parent step, a folder step, the empty name, a space, a dot, a non-ASCII letter
    // and 129 characters.
    const std::pair<std::string, fs::path> cases[] = {
        {"../planted", "qn_../planted.so"},
        {"sub/planted", "qn_sub/planted.so"},
        {"", "qn_.so"},
        {"planted ", "qn_planted .so"},
        {"planted.x", "qn_planted.x.so"},
        {"plänted", "qn_plänted.so"},
        {std::string(129, 'p'), "qn_" + std::string(129, 'p') + ".so"},
    };
    for (const auto& [name, where] : cases) {
        SCOPED_TRACE(name);
        // Creates whatever folders that path needs, so a library really waits there.
        fs::create_directories((mods / where).parent_path());
        fs::copy_file(planted, mods / where);
        EXPECT_EQ(install(name.c_str()), QN_ERR_NAME);
        // Uninstall checks names the same way and pushes the same text.
        EXPECT_EQ(uninstall(name.c_str()), QN_ERR_NAME);
        EXPECT_EQ(take_pushes(), (std::vector<pushed>{{QN_ERR_NAME, 0, 0, kBadName}, {QN_ERR_NAME, 0, 0, kBadName}}));
    }
    EXPECT_EQ(install(nullptr), QN_ERR_NAME);
    EXPECT_EQ(take_pushes(), (std::vector<pushed>{{QN_ERR_NAME, 0, 0, kBadName}}));
    // Across all the bad names, no library code ran at all.
    EXPECT_THAT(calls(), IsEmpty());

    // 128 characters is still a name: it is looked for, and not found.
    std::string longest(128, 'p');
    // At the 128-character limit the name passes the check; the not-found path then pushes its
    // usual two entries.
    EXPECT_EQ(install(longest.c_str()), QN_ERR_OPEN);
    EXPECT_EQ(take_pushes().size(), 2u);
}

// ------------------------------------------- what others could have written ---

// Whether gid is this user's own private group: the primary group, named
// after the user, listing no one else.
bool own_private_group(gid_t gid)
{
    // Each lookup that fails, or a primary group other than gid, gives false.
    passwd* user = getpwuid(geteuid());
    if (user == nullptr || user->pw_gid != gid) return false;
    std::string name = user->pw_name;
    group* found = getgrgid(gid);
    if (found == nullptr || name != found->gr_name) return false;
    // Every listed member must be the user; an empty member list also passes.
    for (char** m = found->gr_mem; *m != nullptr; ++m)
        if (name != *m) return false;
    return true;
}

// A group the user may give a file that is not the user's own: any group
// for root, one of the user's other groups otherwise.
std::optional<gid_t> shared_group()
{
    // Root may give a file any group, so a fixed id 65534 is returned without checking the group
    // list.
    if (geteuid() == 0) return 65534;
    // The first call only counts the groups; the second fills them, and the vector is resized to
    // the count actually returned.
    std::vector<gid_t> groups(static_cast<size_t>(getgroups(0, nullptr)));
    groups.resize(static_cast<size_t>(getgroups(static_cast<int>(groups.size()), groups.data())));
    // The first supplementary group that is not the user's own private group.
    for (gid_t g : groups)
        if (!own_private_group(g)) return g;
    return std::nullopt;
}

TEST_F(Libraries, LoadsOnlyWhatNoOtherUserCouldHaveWritten)
{
    const uid_t me = geteuid();
    const gid_t my_group = getegid();
    const std::optional<gid_t> shared = shared_group();
    // Another user id, used only by rows that need root; it differs from the current user's.
    const uid_t other = me != 65534 ? 65534 : 1;
    const std::string other_text = std::to_string(other);
    struct owner {
        std::optional<uid_t> user;  // unset: left as made
        std::optional<gid_t> group;
    };
    struct {
        const char* what;
        mode_t folder_mode;
        owner folder;
        mode_t file_mode;
        owner file;
        // The expected refusal text, which may hold "{}" for the folder.
        std::string refusal;  // after the file's name; "{}" is the folder; empty: loads
    } cases[] = {
        {"private folder, read-only file", 0700, {}, 0400, {}, ""},
        {"usual modes", 0755, {}, 0755, {}, ""},
        {"writable by the user's own private group", 0775, {me, my_group}, 0775, {me, my_group}, ""},
        {"owned by root", 0755, {0, {}}, 0755, {0, {}}, ""},
        {"sticky folder open to all", 01777, {}, 0755, {}, "its folder {} is writable by other users"},
        {"folder open to all", 0757, {}, 0755, {}, "its folder {} is writable by other users"},
        {"folder writable by a shared group", 0775, {{}, shared}, 0755, {},
         "its folder {} is writable by group " + std::to_string(shared.value_or(0)) + ", which is not this user's own"},
        {"folder of another user", 0755, {other, {}}, 0755, {},
         "its folder {} is owned by user " + other_text + ", neither root nor this program's user"},
        {"file writable by all", 0755, {}, 0646, {}, "the file is writable by other users"},
        {"file writable by a shared group", 0755, {}, 0775, {{}, shared},
         "the file is writable by group " + std::to_string(shared.value_or(0)) + ", which is not this user's own"},
        {"file of another user", 0755, {}, 0755, {other, {}},
         "the file is owned by user " + other_text + ", neither root nor this program's user"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Only root can make a file or folder belong to another user, so such rows are skipped for
        // everyone else.
        bool needs_root = (c.folder.user && *c.folder.user != me) || (c.file.user && *c.file.user != me);
        // A row refused for a group needs a group other than the user's private one, so it is
        // skipped when shared_group found none.
        bool needs_group = c.refusal.find("by group") != std::string::npos && !shared;
        if ((needs_root && me != 0) || needs_group) {
            std::cout << "row \"" << c.what << "\" left out: it needs " << (needs_root ? "root" : "a shared group")
                      << "\n";
            continue;
        }
        // Rows expected to load with the user's group writable are valid only if that group is
        // private; the row is skipped otherwise.
        if (c.refusal.empty() && c.folder.group == my_group && !own_private_group(my_group)) {
            std::cout << "row \"" << c.what << "\" left out: this user's group is not a private one\n";
            continue;
        }
        TempDir mods;
        const fs::path file = mods / "qn_testmod_a.so";
        fs::copy_file(module_file("testmod_a"), file);
        // value_or(-1) passes -1 for an unset id, which chown leaves unchanged. The file is set up
        // before its folder.
        ASSERT_EQ(chown(file.c_str(), c.file.user.value_or(-1), c.file.group.value_or(-1)), 0);
        ASSERT_EQ(chmod(file.c_str(), c.file_mode), 0);
        ASSERT_EQ(chown(mods.path().c_str(), c.folder.user.value_or(-1), c.folder.group.value_or(-1)), 0);
        ASSERT_EQ(chmod(mods.path().c_str(), c.folder_mode), 0);
        EnvVar dir("QN_MODULE_DIR", mods.str());
        calls().clear();
        if (c.refusal.empty()) {
            EXPECT_EQ(install("testmod_a"), QN_OK);
            EXPECT_EQ(entry_calls(), (std::vector<qn_testrec_call>{entry("testmod_a_term", nullptr),
                                                                   entry("testmod_a_init", engine())}));
            EXPECT_THAT(take_pushes(), IsEmpty());
        } else {
            std::string why = c.refusal;
            // Only the first "{}" is replaced, by the temporary folder's path.
            if (size_t at = why.find("{}"); at != std::string::npos) why.replace(at, 2, mods.str());
            EXPECT_EQ(install("testmod_a"), QN_ERR_OPEN);
            EXPECT_EQ(take_pushes(), (std::vector<pushed>{
                                         {QN_ERR_OPEN, 0, 0, "Refused to load library " + file.string() + ": " + why + "."},
                                         {QN_ERR_OPEN, 0, 0, "Unable to load library testmod_a"}}));
            // An empty list, " loaded" records included, shows the file was refused before any of
            // its code ran.
            EXPECT_THAT(calls(), IsEmpty()) << "no code of it ran";
        }
        // Unloads between rows, so the next row's install is not taken for a name already listed.
        qn_lib_unload_all(engine());
    }
}

TEST_F(Libraries, LoadsNoFileThroughALinkOrOfAnotherKind)
{
    TempDir mods, open_to_all;
    fs::copy_file(module_file("testmod_a"), open_to_all / "qn_testmod_a.so");
    // Gives the folder every permission bit, so other users can write to it.
    fs::permissions(open_to_all.path(), fs::perms::all);
    // The module folder holds only a link; the refusal must name the real folder of the file it
    // leads to.
    fs::create_symlink(open_to_all / "qn_testmod_a.so", mods / "qn_testmod_a.so");
    // A folder reached through a link is the folder it leads to.
    fs::create_directory_symlink(open_to_all.path(), mods / "linked");
    // A FIFO under a library's file name, to be refused as not a regular file.
    ASSERT_EQ(mkfifo((mods / "qn_testmod_b.so").c_str(), 0600), 0);
    // The folder as the link resolves it, which is what the refusal of the first case names.
    const std::string real_folder = fs::canonical(open_to_all.path()).string();
    struct {
        const char* what;
        fs::path folder;
        const char* name;
        std::string why;
    } cases[] = {
        {"link to a file in a folder open to all", mods.path(), "testmod_a",
         "its folder " + real_folder + " is writable by other users"},
        {"folder linked to one open to all", mods / "linked", "testmod_a",
         "its folder " + (mods / "linked").string() + " is writable by other users"},
        {"FIFO", mods.path(), "testmod_b", "it is not a regular file"},
    };
    alarm(30);  // a FIFO opened for reading waits for a writer
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EnvVar dir("QN_MODULE_DIR", c.folder.string());
        calls().clear();
        const std::string file = (c.folder / ("qn_" + std::string(c.name) + ".so")).string();
        EXPECT_EQ(install(c.name), QN_ERR_OPEN);
        EXPECT_EQ(take_pushes(), (std::vector<pushed>{
                                     {QN_ERR_OPEN, 0, 0, "Refused to load library " + file + ": " + c.why + "."},
                                     {QN_ERR_OPEN, 0, 0, "Unable to load library " + std::string(c.name)}}));
        EXPECT_THAT(calls(), IsEmpty()) << "no code of it ran";
    }
    // Cancels the timer once no case has blocked.
    alarm(0);
    EXPECT_THAT(rows(), IsEmpty());
}

// ------------------------------------------------------ uninstall, unload ---

TEST_F(Libraries, UninstallTerminatesWithTheEngineAndDropsOnlyTheRow)
{
    ASSERT_EQ(install("testmod_a"), QN_OK);
    ASSERT_EQ(install("testmod_b"), QN_OK);
    calls().clear();

    EXPECT_EQ(uninstall("testmod_a"), QN_OK);
    // Uninstall calls the terminate entry point with the engine. The other row stays, and nothing
    // is closed: the library stays loaded.
    EXPECT_EQ(calls(), std::vector<qn_testrec_call>{entry("testmod_a_term", engine())});
    EXPECT_EQ(row_names(), std::vector<std::string>{"testmod_b"});
    EXPECT_THAT(closed(), IsEmpty());

    calls().clear();
    // Uninstalling a name that is no longer listed, or was never listed, returns QN_OK and calls
    // nothing.
    EXPECT_EQ(uninstall("testmod_a"), QN_OK);
    EXPECT_EQ(uninstall("testmod_failinit"), QN_OK);
    EXPECT_THAT(calls(), IsEmpty());
    EXPECT_THAT(take_pushes(), IsEmpty());
}

TEST_F(Libraries, UninstallWithoutTermKeepsTheRowAndItsLibraryLoaded)
{
    ASSERT_EQ(install("testmod_a"), QN_OK);
    // A listed handle whose library lacks the terminate entry point.
    void* other = e->sys.lib_open(engine(), module_file("testmod_noterm").c_str());
    ASSERT_NE(other, nullptr);
    void* table = qn_engine_internal(engine())->lib_table;
    p_qn_datum handle = e->list.table.entry_retrieve(engine(), table, 2, 0);
    void* listed = handle->ptr;
    // Writes through the datum, so the table itself now names the other library for testmod_a.
    handle->ptr = other;
    calls().clear();

    // The terminate lookup fails in the substituted library. The error names the listed name, and
    // nothing runs or closes.
    EXPECT_EQ(uninstall("testmod_a"), QN_ERR_VALUE);
    EXPECT_EQ(take_pushes(),
              (std::vector<pushed>{{QN_SYSTEM_ERROR, 0, 0, "Unable to link to library terminate call - testmod_a"}}));
    EXPECT_EQ(row_names(), std::vector<std::string>{"testmod_a"});
    // Closing it would leave the row naming a handle that is gone.
    EXPECT_THAT(closed(), IsEmpty());
    EXPECT_THAT(entry_calls(), IsEmpty());

    // Restores the row's handle so TearDown's unload closes the right library, then closes the
    // extra one through the slot.
    handle->ptr = listed;
    EXPECT_EQ(e->sys.lib_close(engine(), other), QN_OK);
}

TEST_F(Libraries, UnloadAllGoesFromTheLastRowWithSystemLast)
{
    TempDir mods;
    // The fake system module goes in under the name "system". The other modules are linked from
    // their own folder, which passes the loader's checks.
    fs::copy_file(kPlanted / "qn_testmod_fakesys.so", mods / "qn_system.so");
    for (const char* name : {"testmod_a", "testmod_b", "testmod_failinit"})
        fs::create_symlink(module_file(name), mods / ("qn_" + std::string(name) + ".so"));
    EnvVar dir("QN_MODULE_DIR", mods.str());
    ASSERT_EQ(install("testmod_a"), QN_OK);
    ASSERT_EQ(install("system"), QN_OK);
    ASSERT_EQ(install("testmod_b"), QN_OK);
    // A failing initiate still leaves a row, so this library is unloaded too.
    ASSERT_EQ(install("testmod_failinit"), QN_INVALID);

    std::vector<std::string> order;
    std::vector<void*> handles;
    void* system_handle = nullptr;
    std::vector<lib_row> listed = rows();
    // The expected order is the rows from last to first, with the system row moved to the very
    // end.
    for (auto r = listed.rbegin(); r != listed.rend(); ++r) {
        if (r->name == "system") {
            system_handle = r->handle;
            continue;
        }
        order.push_back(r->name);
        handles.push_back(r->handle);
    }
    order.push_back("system");
    handles.push_back(system_handle);
    ASSERT_EQ(order.size(), 4u);

    calls().clear();
    notes().clear();
    EXPECT_EQ(qn_lib_unload_all(engine()), QN_OK);

    std::vector<qn_testrec_call> expected_calls;
    std::vector<std::string> expected_notes;
    for (const std::string& name : order) {
        expected_calls.push_back(entry(name + "_term", engine()));
        // Each terminate call is preceded by a note with this text.
        expected_notes.push_back("Calling library terminate procedure for library '" + name + "'.");
    }
    EXPECT_EQ(calls(), expected_calls);
    EXPECT_EQ(notes(), expected_notes);
    // Handles are closed in the same order as the terminate calls.
    EXPECT_EQ(closed(), handles);
    // After unloading everything the table itself is gone.
    EXPECT_EQ(qn_engine_internal(engine())->lib_table, nullptr);
    EXPECT_THAT(take_pushes(), IsEmpty());
}

TEST_F(Libraries, UnloadAllEndsWhenTheSystemFileIsGone)
{
    TempDir mods;
    fs::copy_file(kPlanted / "qn_testmod_fakesys.so", mods / "qn_system.so");
    {
        // The inner scope limits the folder to the install; the file is removed only after it has
        // loaded.
        EnvVar dir("QN_MODULE_DIR", mods.str());
        ASSERT_EQ(install("system"), QN_OK);
    }
    fs::remove(mods / "qn_system.so");
    calls().clear();

    alarm(30);  // a row that is never dropped would loop for ever
    // Unloading must still end after one terminate call and one close, even with the system
    // module's file gone.
    EXPECT_EQ(qn_lib_unload_all(engine()), QN_OK);
    alarm(0);
    EXPECT_EQ(calls(), std::vector<qn_testrec_call>{entry("system_term", engine())});
    EXPECT_EQ(closed().size(), 1u);
    EXPECT_THAT(take_pushes(), IsEmpty());
}

TEST_F(Libraries, UnloadAllWithoutLibrariesDoesNothing)
{
    EXPECT_EQ(qn_lib_unload_all(engine()), QN_OK);
    ASSERT_EQ(install("testmod_a"), QN_OK);
    // The second unload finds no table and closes nothing, so the single recorded close is the
    // first unload's.
    EXPECT_EQ(qn_lib_unload_all(engine()), QN_OK);
    EXPECT_EQ(qn_lib_unload_all(engine()), QN_OK);
    EXPECT_EQ(closed().size(), 1u);
}

// ------------------------------------------------------------ loader slots ---

TEST_F(Libraries, OpenLoadsOnlyAbsoluteFilesThatExist)
{
    // The current folder holds the module, so a bare or relative name would reach a real file if
    // it were tried.
    CurrentDir here(kTestMods);
    const std::string missing = (kTestMods / "qn_testmod_nothing.so").string();

    void* lib = e->sys.lib_open(engine(), module_file("testmod_a").c_str());
    ASSERT_NE(lib, nullptr);
    EXPECT_EQ(e->sys.lib_close(engine(), lib), QN_OK);

    struct {
        const char* what;
        std::string file;
        std::vector<pushed> pushes;
    } cases[] = {
        {"empty", "", {}},
        {"bare name", "qn_testmod_a.so", {{QN_ERR_NAME, 0, QN_RES_LIB_NO_FILE, ""}}},
        {"relative", "./qn_testmod_a.so", {{QN_ERR_NAME, 0, QN_RES_LIB_NO_FILE, ""}}},
        {"missing", missing, {{QN_SYSTEM_ERROR, 0, QN_RES_LIB_LOAD, ""}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        calls().clear();
        // The empty name fails without any push. Bare and relative names fail before loading, with
        // QN_RES_LIB_NO_FILE; a missing absolute file fails in the loader, with QN_RES_LIB_LOAD.
        EXPECT_EQ(e->sys.lib_open(engine(), c.file.c_str()), nullptr);
        EXPECT_EQ(take_pushes(), c.pushes);
        EXPECT_THAT(calls(), IsEmpty());
    }

    // Once the system module tests for files, a missing file is not tried.
    e->sys.file_exists = [](p_qn, p_qn_str) -> int64_t { return QN_FALSE; };
    notes().clear();
    EXPECT_EQ(e->sys.lib_open(engine(), missing.c_str()), nullptr);
    EXPECT_EQ(take_pushes(), (std::vector<pushed>{{QN_ERR_NAME, 0, QN_RES_LIB_NO_FILE, ""}}));
    EXPECT_THAT(notes(), IsEmpty());
}

TEST_F(Libraries, ProcFindsOnlyWhatTheLibraryExports)
{
    void* lib = e->sys.lib_open(engine(), module_file("testmod_a").c_str());
    ASSERT_NE(lib, nullptr);
    // A pointer to itself, a value no lookup would return, so it can show that failing lookups
    // leave the result untouched.
    void* marker = &marker;
    void* proc = marker;
    EXPECT_EQ(e->sys.lib_proc(engine(), lib, "testmod_a_missing", &proc), QN_SYSTEM_ERROR);
    EXPECT_EQ(proc, marker);
    // No handle must not mean every library of the process.
    EXPECT_EQ(e->sys.lib_proc(engine(), nullptr, "malloc", &proc), QN_SYSTEM_ERROR);
    EXPECT_EQ(proc, marker);
    EXPECT_EQ(e->sys.lib_proc(engine(), lib, "testmod_a_init", &proc), QN_OK);
    // A successful lookup gives the same address dlsym finds.
    EXPECT_EQ(proc, dlsym(lib, "testmod_a_init"));
    EXPECT_EQ(e->sys.lib_close(engine(), lib), QN_OK);
    EXPECT_THAT(take_pushes(), IsEmpty());

    // The real close, called directly so nothing is recorded, fails on a null handle and pushes
    // QN_RES_LIB_FREE.
    EXPECT_EQ(g_real_close(engine(), nullptr), QN_SYSTEM_ERROR);
    EXPECT_EQ(take_pushes(), (std::vector<pushed>{{QN_SYSTEM_ERROR, 0, QN_RES_LIB_FREE, ""}}));
}

// ----------------------------------------------------------- file absolute ---

TEST_F(Libraries, FileAbsoluteIsLexical)
{
    TempDir cwd;
    CurrentDir here(cwd.path());
    // The current folder as the process reports it, the base that relative inputs are expected to
    // join.
    const std::string base = fs::current_path().string();
    // The results follow from the text alone. Dot steps are removed, repeated slashes are
    // collapsed, a trailing slash is kept, "/.." stays at the root, and a folder that does not
    // exist still resolves.
    const std::pair<const char*, std::string> cases[] = {
        {"/a/./b/../c", "/a/c"},
        {"/a/b/", "/a/b/"},
        {"//a//b", "/a/b"},
        {"/..", "/"},
        {"rel/x.so", base + "/rel/x.so"},
        {"./missing/../y", base + "/y"},
    };
    for (const auto& [in, out] : cases) {
        SCOPED_TRACE(in);
        p_qn_str with_engine = e->sys.file_absolute(engine(), in);
        ASSERT_NE(with_engine, nullptr);
        EXPECT_EQ(std::string(with_engine), out);
        // With no engine the result is the same.
        p_qn_str without = e->sys.file_absolute(nullptr, in);
        ASSERT_NE(without, nullptr);
        EXPECT_EQ(std::string(without), out);
    }
    // An empty name gives null. Only the call with an engine pushes, and its text ends with the
    // empty name.
    EXPECT_EQ(e->sys.file_absolute(engine(), ""), nullptr);
    EXPECT_EQ(take_pushes(), (std::vector<pushed>{{QN_SYSTEM_ERROR, 0, 0, "Absolute path failed on filename "}}));
    EXPECT_EQ(e->sys.file_absolute(nullptr, ""), nullptr);
    EXPECT_THAT(take_pushes(), IsEmpty());
}

TEST_F(Libraries, FileAbsoluteWithoutEngineKeepsOneBufferPerThread)
{
    p_qn_str mine = e->sys.file_absolute(nullptr, "/mine/x");
    const char* theirs = "/theirs/longer/than/mine";
    // Another thread gets a longer result. A buffer shared between threads would then no longer
    // hold "/mine/x".
    std::thread([&] { EXPECT_STREQ(e->sys.file_absolute(nullptr, theirs), theirs); }).join();
    EXPECT_STREQ(mine, "/mine/x");
}

}  // namespace
}  // namespace qn::test
