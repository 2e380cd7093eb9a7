// The system module's program name, user folders, local configuration
// folder and file-name services, through the slots system_init fills. Every
// folder case runs against a scratch HOME.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <optional>
#include <string>

#include "qn_config_folder.h"
#include "qn_test_paths.h"
#include "system_engine.h"

namespace qn::test {
namespace {

using ::testing::IsEmpty;

std::optional<std::string> text_of(p_qn_str s) { return s ? std::optional<std::string>(s) : std::nullopt; }

mode_t mode_of(const std::string& path)
{
    struct stat st{};
    if (stat(path.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
}

bool is_folder(const std::string& path) { return fs::is_directory(path); }

class Folders : public SystemEngineCase {
protected:
    p_qn engine() const { return e.get(); }
    auto& sys() const { return e->sys; }

    TempDir tmp;
    const std::string home = (tmp / "home").string();
    EnvVar home_var{"HOME", home};
    EnvVar config_var{"XDG_CONFIG_HOME", std::nullopt};
    EnvVar data_var{"XDG_DATA_HOME", std::nullopt};
};

// ---------------------------------------------------------- file names ---

TEST_F(Folders, ExtractTheFolderPart)
{
    const struct {
        const char* name;
        const char* with_slash;
        const char* without;
    } cases[] = {
        {"/dir/file.txt", "/dir/", "/dir"},
        {"/file.txt", "/", "/"},
        {"file.txt", "", ""},
        {"/a/b/", "/a/b/", "/a/b"},
        {"dir/file", "dir/", "dir"},
        {"/a//file", "/a//", "/a//"},
        {"", "", ""},
        {nullptr, "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name ? c.name : "NULL");
        EXPECT_EQ(text_of(sys().file_extract_path(engine(), c.name)), c.with_slash);
        EXPECT_EQ(text_of(sys().file_extract_dir(engine(), c.name)), c.without);
    }
}

// CurrentDir moves the working folder into the scratch folder for this test, so relative names
// resolve below it; cwd is read after the move, so it is the form the system itself reports.
TEST_F(Folders, ParentPathIsAbsoluteWithASlash)
{
    CurrentDir here(tmp.path());
    const std::string cwd = fs::current_path().string();
    // Names are made absolute and ".." steps are folded before the last component is dropped, and
    // a trailing slash does not count as a component. For example, "/a/../b/c/d.txt" becomes
    // "/b/c/d.txt", whose parent is "/b/"; "/a/b/" loses "b" and gives "/a/"; "/" stays "/".
    const std::pair<const char*, std::string> cases[] = {
        {"/a/b/", "/a/"},
        {"/a/b/c.txt", "/a/"},
        {"/", "/"},
        {"/a/", "/"},
        {"/a/../b/c/d.txt", "/b/"},
        {"x/y.txt", cwd + "/"},
        {"x/y/z.txt", cwd + "/x/"},
    };
    for (const auto& [name, parent] : cases) {
        SCOPED_TRACE(name);
        EXPECT_EQ(text_of(sys().file_parent_path(engine(), name)), parent);
    }
}

TEST_F(Folders, FileExistsForFilesAndLinksToFiles)
{
    // Five entries cover each case: a plain file, a folder, a link to the file, a link to nothing,
    // and a link to the folder.
    std::ofstream(tmp / "file") << "x";
    fs::create_directory(tmp / "folder");
    fs::create_symlink(tmp / "file", tmp / "link");
    fs::create_symlink(tmp / "gone", tmp / "dangling");
    fs::create_directory_symlink(tmp / "folder", tmp / "folder_link");
    // Links are followed, so only names that end at a regular file count. Dangling links and links
    // to folders are false, and so are the empty and the null name.
    const std::pair<std::optional<std::string>, int64_t> cases[] = {
        {(tmp / "file").string(), QN_TRUE},         {(tmp / "folder").string(), QN_FALSE},
        {(tmp / "link").string(), QN_TRUE},         {(tmp / "dangling").string(), QN_FALSE},
        {(tmp / "folder_link").string(), QN_FALSE}, {(tmp / "missing").string(), QN_FALSE},
        {std::string(), QN_FALSE},                  {std::nullopt, QN_FALSE},
    };
    for (const auto& [name, exists] : cases) {
        SCOPED_TRACE(name.value_or("NULL"));
        EXPECT_EQ(sys().file_exists(engine(), name ? name->c_str() : nullptr), exists);
    }
}

TEST_F(Folders, ProgramNameIsACallerOwnedCopy)
{
    // The caller owns the returned name. The checks below show that it is an unmanaged string,
    // that later string work leaves it unchanged, and that it must be handed back to the memory
    // module.
    p_qn_str name = sys().app_name(engine());
    ASSERT_NE(name, nullptr);
    EXPECT_EQ(std::string(name), fs::read_symlink("/proc/self/exe").string());
    EXPECT_EQ(qn_mem_use_id(engine(), const_cast<char*>(name)), QN_MEM_UNMANAGED_STR);
    const std::string kept = name;
    // Twenty-five number conversions would overwrite the result if app_name handed out a shared
    // scratch buffer; the comparison with kept shows that it does not.
    for (int i = 0; i < 25; ++i) e->str.uint_to_str(engine(), 1000000 + i);
    EXPECT_EQ(std::string(name), kept);
    EXPECT_EQ(e->mem.deallocate(engine(), const_cast<char*>(name)), QN_OK);
}

// An upgrade replaces the program's file while it runs, and /proc/self/exe
// then names the file it was started by with " (deleted)" added: that is
// never the name the program's folders take.
TEST(RunningFileName, IsTheNameTheProgramWasStartedBy)
{
    TempDir tmp;
    const fs::path running = fs::read_symlink("/proc/self/exe");
    std::ofstream(tmp / "other (deleted)") << "another file";
    fs::create_symlink(running, tmp / "really (deleted)");
    // Only one trailing " (deleted)" is stripped, and only when the link does not reach the
    // running file itself. "(deleted)" without a leading space, and the empty name, come back
    // unchanged.
    const struct {
        std::string link;
        std::string name;
    } cases[] = {
        {running.string(), running.string()},
        {(tmp / "lumivex (deleted)").string(), (tmp / "lumivex").string()},
        // A file of that name beside it is not the running one.
        {(tmp / "other (deleted)").string(), (tmp / "other").string()},
        // The running file really is named so.
        {(tmp / "really (deleted)").string(), (tmp / "really (deleted)").string()},
        {(tmp / "twice (deleted) (deleted)").string(), (tmp / "twice (deleted)").string()},
        {"(deleted)", "(deleted)"},
        {"", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.link);
        EXPECT_EQ(platform::running_file_name(c.link), c.name);
    }
}

// ------------------------------------------------------------- folders ---

TEST_F(Folders, ConfigFolderIsPrivateAndNamedAfterTheProgram)
{
    // The folder is named after the running program, which is why "folders_test" appears in the
    // expected paths.
    const std::string config = (tmp / "config").string();
    const std::string in_home = home + "/.config/folders_test/";
    // XDG_CONFIG_HOME is honoured only when it is absolute. Unset, empty and relative values all
    // fall back to HOME/.config.
    const std::pair<std::optional<std::string>, std::string> cases[] = {
        {config, config + "/folders_test/"},
        {std::nullopt, in_home},
        {"", in_home},
        {"relative/config", in_home},
    };
    for (const auto& [xdg, expected] : cases) {
        SCOPED_TRACE(xdg.value_or("unset"));
        // Both bases are removed before each case, so every call has to create the whole chain of
        // folders again.
        fs::remove_all(tmp / "config");
        fs::remove_all(home);
        EnvVar var("XDG_CONFIG_HOME", xdg);
        std::optional<std::string> first = text_of(sys().path_config_local(engine()));
        EXPECT_EQ(first, expected);
        EXPECT_TRUE(is_folder(expected));
        EXPECT_EQ(mode_of(expected), 0700u);
        // For "x/folders_test/", the first parent_path only drops the trailing slash and the
        // second gives "x", so the base folder that was created must also be 0700.
        EXPECT_EQ(mode_of(fs::path(expected).parent_path().parent_path().string()), 0700u);
        // A second call on folders that already exist must return the same text.
        EXPECT_EQ(text_of(sys().path_config_local(engine())), first);
    }
}

TEST_F(Folders, UserFolderIsNeverRelative)
{
    fs::create_directories(home);
    EXPECT_EQ(text_of(sys().path_user(engine())), home + "/");
    {
        EnvVar slash("HOME", home + "/");
        // With or without a trailing slash, HOME yields exactly one trailing slash.
        EXPECT_EQ(text_of(sys().path_user(engine())), home + "/");
    }
    // A relative HOME is not used: the password entry's home is.
    passwd* entry = getpwuid(getuid());
    ASSERT_NE(entry, nullptr);
    for (const std::optional<std::string>& bad : {std::optional<std::string>("relative/home"),
                                                  std::optional<std::string>(""), std::optional<std::string>()}) {
        SCOPED_TRACE(bad.value_or("unset"));
        EnvVar var("HOME", bad);
        // The password entry's folder is given a trailing slash here in the same way that
        // path_user gives one.
        std::string pw_home = entry->pw_dir;
        if (pw_home.back() != '/') pw_home += '/';
        EXPECT_EQ(text_of(sys().path_user(engine())), pw_home);
    }
}

TEST_F(Folders, MenuAndStartupFollowTheXdgBases)
{
    const std::string data = (tmp / "data").string();
    const std::string config = (tmp / "config").string();
    struct {
        const char* what;
        // Both slots are stored through the menu signature, so the startup service takes the same
        // arguments and returns the same kind of result.
        f_qn_sys_path_menu service;
        const char* variable;
        std::optional<std::string> value;
        std::string expected;
    } cases[] = {
        {"menu, XDG_DATA_HOME", e->sys.path_menu, "XDG_DATA_HOME", data, data + "/applications/"},
        {"menu, unset", e->sys.path_menu, "XDG_DATA_HOME", std::nullopt, home + "/.local/share/applications/"},
        {"menu, relative", e->sys.path_menu, "XDG_DATA_HOME", "data", home + "/.local/share/applications/"},
        {"startup, XDG_CONFIG_HOME", e->sys.path_startup, "XDG_CONFIG_HOME", config, config + "/autostart/"},
        {"startup, unset", e->sys.path_startup, "XDG_CONFIG_HOME", std::nullopt, home + "/.config/autostart/"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EnvVar var(c.variable, c.value);
        EXPECT_EQ(text_of(c.service(engine())), c.expected);
        EXPECT_TRUE(is_folder(c.expected));
        EXPECT_EQ(mode_of(c.expected), 0700u);
    }
}

TEST_F(Folders, DesktopAndDocumentsFromUserDirs)
{
    const std::string docs = (tmp / "docs").string();
    struct {
        const char* what;
        std::optional<std::string> user_dirs;
        std::string desktop;
        std::string documents;
    } cases[] = {
        {"no user-dirs.dirs", std::nullopt, home + "/Desktop/", home + "/Documents/"},
        {"home-relative and absolute",
         "# written by xdg-user-dirs-update\n  XDG_DESKTOP_DIR=\"$HOME/Schreib tisch\"\nXDG_DOCUMENTS_DIR=\"" + docs +
             "\"\n",
         home + "/Schreib tisch/", docs + "/"},
        {"relative values are ignored", "XDG_DESKTOP_DIR=\"Desktop2\"\nXDG_DOCUMENTS_DIR=\"$HOMEX/d\"\n",
         home + "/Desktop/", home + "/Documents/"},
        {"escaped quote", "XDG_DESKTOP_DIR=\"$HOME/a\\\"b\"\n", home + "/a\"b/", home + "/Documents/"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // HOME is wiped before each case, so a user-dirs.dirs file or a folder left by the
        // previous case cannot satisfy this one.
        fs::remove_all(home);
        if (c.user_dirs) {
            fs::create_directories(home + "/.config");
            std::ofstream(home + "/.config/user-dirs.dirs") << *c.user_dirs;
        }
        EXPECT_EQ(text_of(sys().path_desktop(engine())), c.desktop);
        EXPECT_EQ(text_of(sys().path_documents(engine())), c.documents);
        // Both folders are created as a side effect of the lookups.
        EXPECT_TRUE(is_folder(c.desktop));
        EXPECT_TRUE(is_folder(c.documents));
    }
}

}  // namespace
}  // namespace qn::test
