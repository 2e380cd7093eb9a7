/*
 * Tests qn::platform::runtime_folder, which picks a private per-user folder from a runtime_places
 * record (XDG_RUNTIME_DIR, XDG_CACHE_HOME, HOME and host) or, in its no-argument form, from the
 * process environment. Each case builds folders inside a TempDir and fills runtime_places with
 * char pointers into strings that must outlive the call. It then checks the returned path, errno,
 * the reason text and the folder's mode. A refused folder must give an empty result, set errno, be
 * named in the reason and keep its mode. An accepted folder must end up exactly 0700.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <functional>

#include "qn_runtime_folder.h"
#include "qn_test_paths.h"

namespace {

using qn::platform::runtime_places;
using qn::test::EnvVar;
using qn::test::TempDir;
namespace fs = std::filesystem;

// Returns only the permission, setuid, setgid and sticky bits (mask 07777). It uses lstat, so a
// symlink reports its own mode, not its target's. A failed lstat fails the test and yields 0 from
// the zeroed stat.
mode_t mode_of(const fs::path& p)
{
    struct stat st {};
    EXPECT_EQ(lstat(p.c_str(), &st), 0);
    return st.st_mode & 07777;
}

// Makes p and any missing parents, then sets only p itself to 0700; parents keep their default
// mode.
void private_folder_at(const fs::path& p)
{
    fs::create_directories(p);
    chmod(p.c_str(), 0700);
}

// One row of the first table: how to set up the scratch folders, and what runtime_folder must then
// return.
struct folder_case {
    const char* what;
    // Prepares <scratch>/run (or the fallback <scratch>/home/.cache/quenor-host)
    // and returns the XDG_RUNTIME_DIR value to pass (or nullptr).
    std::function<const char*(const fs::path& run, const fs::path& fallback)> prepare;
    // Rows that chown to uid and gid 65534 need root, and are skipped without it.
    bool needs_root;
    bool fallback;  // the folder used is <scratch>/home/.cache/quenor-host
    int error;      // 0: accepted
};

// Rows return "<run>" as a placeholder that the loop swaps for the real run path. Rows that return
// nullptr, "" or a relative "run" must all fall back to the home cache folder.
const folder_case kCases[] = {
    {"a private XDG folder", [](const fs::path& run, const fs::path&) { private_folder_at(run); return "<run>"; }, false, false, 0},
    {"a missing XDG folder is made private", [](const fs::path&, const fs::path&) { return "<run>"; }, false, false, 0},
    {"a trailing slash", [](const fs::path& run, const fs::path&) { private_folder_at(run); return "<run>/"; }, false, false, 0},
    {"no XDG value", [](const fs::path&, const fs::path&) { return static_cast<const char*>(nullptr); }, false, true, 0},
    {"an empty XDG value", [](const fs::path&, const fs::path&) { return ""; }, false, true, 0},
    {"a relative XDG value", [](const fs::path&, const fs::path&) { return "run"; }, false, true, 0},
    {"an XDG folder others may read", [](const fs::path& run, const fs::path&) { fs::create_directory(run); chmod(run.c_str(), 0755); return "<run>"; }, false, false, EACCES},
    {"an XDG folder with the sticky bit", [](const fs::path& run, const fs::path&) { fs::create_directory(run); chmod(run.c_str(), 01700); return "<run>"; }, false, false, EACCES},
    {"an XDG link to a private folder", [](const fs::path& run, const fs::path&) {
         // The real private folder is run.real and run is a link to it. The link must be refused
         // with ENOTDIR, not followed.
         private_folder_at(run.string() + ".real");
         fs::create_directory_symlink(run.string() + ".real", run); return "<run>"; }, false, false, ENOTDIR},
    {"an XDG value naming a file", [](const fs::path& run, const fs::path&) { std::ofstream(run) << "x"; chmod(run.c_str(), 0700); return "<run>"; }, false, false, ENOTDIR},
    {"another user's XDG folder", [](const fs::path& run, const fs::path&) {
         private_folder_at(run);
         // Hands the folder to uid and gid 65534, so it is no longer owned by the running user.
         EXPECT_EQ(chown(run.c_str(), 65534, 65534), 0); return "<run>"; }, true, false, EACCES},
    {"a fallback folder already there", [](const fs::path&, const fs::path& fallback) {
         private_folder_at(fallback); return static_cast<const char*>(nullptr); }, false, true, 0},
    {"a fallback folder others may enter", [](const fs::path&, const fs::path& fallback) {
         // Mode 0777 lets other users enter; this must be refused with EACCES and not repaired.
         fs::create_directories(fallback); chmod(fallback.c_str(), 0777); return static_cast<const char*>(nullptr); }, false, true, EACCES},
    {"a fallback folder that is a link", [](const fs::path&, const fs::path& fallback) {
         private_folder_at(fallback.string() + ".real");
         fs::create_directory_symlink(fallback.string() + ".real", fallback); return static_cast<const char*>(nullptr); }, false, true, ENOTDIR},
    {"another user's fallback folder", [](const fs::path&, const fs::path& fallback) {
         private_folder_at(fallback);
         EXPECT_EQ(chown(fallback.c_str(), 65534, 65534), 0); return static_cast<const char*>(nullptr); }, true, true, EACCES},
};

TEST(RuntimeFolder, IsUsedOnlyWhenPrivateAndOurs)
{
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.what);
        // chown to another uid needs privilege, so these rows are skipped rather than failed.
        if (c.needs_root && geteuid() != 0) continue;
        TempDir scratch;
        const fs::path run = scratch / "run";
        const fs::path home = scratch / "home";
        fs::create_directory(home);
        // The fallback name is "quenor-" plus the host, and places.host is set to "host" below.
        const fs::path fallback = home / ".cache" / "quenor-host";
        const char* raw = c.prepare(run, fallback);
        std::string xdg;
        if (raw != nullptr) {
            xdg = raw;
            // Replaces a leading "<run>" (5 characters) and keeps any suffix. For example,
            // "<run>/" with a run path of /t/run becomes "/t/run/".
            if (xdg.rfind("<run>", 0) == 0) xdg = run.string() + xdg.substr(5);
        }
        runtime_places places;
        // places holds only pointers, so xdg and home_text must live until the call below.
        places.xdg_runtime_dir = raw ? xdg.c_str() : nullptr;
        const std::string home_text = home.string();
        places.home = home_text.c_str();
        places.host = "host";
        // Cleared so that the errno check sees only what runtime_folder set.
        errno = 0;
        const fs::path expected = c.fallback ? fallback : run;
        // symlink_status counts a link as existing. The value is 0 when nothing is there yet.
        const mode_t mode_before = fs::exists(fs::symlink_status(expected)) ? mode_of(expected) : 0;
        std::string why;
        const std::string got = qn::platform::runtime_folder(places, &why);
        if (c.error != 0) {
            EXPECT_EQ(got, "");
            EXPECT_EQ(errno, c.error);
            EXPECT_NE(why.find(expected.string()), std::string::npos) << why;
            // A refused folder must not have been chmodded into shape.
            EXPECT_EQ(mode_of(expected), mode_before) << "refused, not repaired";
            continue;
        }
        EXPECT_EQ(got, expected.string());
        // Accepted folders, including one the call had to make, end at exactly 0700.
        EXPECT_EQ(mode_of(expected), 0700u);
    }
}

// Without XDG_RUNTIME_DIR the folder is in the user's own cache folder,
// which no other user can make first.
TEST(RuntimeFolder, TheFallbackIsInTheUsersOwnCacheFolder)
{
    struct Case {
        const char* what;
        const char* cache;  // XDG_CACHE_HOME, "<s>" standing for the scratch folder
        const char* home;
        const char* host;
        const char* expected;  // empty: none
        int error;
    };
    // A host name has '/' and ' ' turned into '_', so "a/../b c" becomes "a_.._b_c". An empty host
    // or ".." becomes "localhost". A relative XDG_CACHE_HOME is ignored in favour of HOME. No
    // usable home gives ENOENT, and a HOME that is a file gives ENOTDIR.
    const Case cases[] = {
        {"HOME/.cache, made 0700", nullptr, "<s>/home", "lab-pc.example", "<s>/home/.cache/quenor-lab-pc.example", 0},
        {"HOME with trailing slashes", nullptr, "<s>/home//", "pc", "<s>/home/.cache/quenor-pc", 0},
        {"XDG_CACHE_HOME first, its parents made", "<s>/cache/deeper", "<s>/home", "pc", "<s>/cache/deeper/quenor-pc", 0},
        {"a relative XDG_CACHE_HOME is not used", "cache", "<s>/home", "pc", "<s>/home/.cache/quenor-pc", 0},
        {"a host name that is no file name", nullptr, "<s>/home", "a/../b c", "<s>/home/.cache/quenor-a_.._b_c", 0},
        {"no host name", nullptr, "<s>/home", "", "<s>/home/.cache/quenor-localhost", 0},
        {"a host name of dots", nullptr, "<s>/home", "..", "<s>/home/.cache/quenor-localhost", 0},
        {"no home and no cache folder", nullptr, nullptr, "pc", "", ENOENT},
        {"a relative home", nullptr, "home", "pc", "", ENOENT},
        {"a cache folder that cannot be made", nullptr, "<s>/file", "pc", "", ENOTDIR},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir scratch;
        fs::create_directory(scratch / "home");
        // This regular file serves as HOME in the ENOTDIR row.
        std::ofstream(scratch / "file") << "x";
        auto in = [&](const char* text) -> std::string {
            std::string s = text;
            // Replaces a leading "<s>" (3 characters) with the scratch path.
            if (s.rfind("<s>", 0) == 0) s = scratch.str() + s.substr(3);
            return s;
        };
        // These strings keep the text alive through the call; they stay empty when the row's field
        // is null.
        const std::string cache = c.cache ? in(c.cache) : "", home = c.home ? in(c.home) : "";
        runtime_places places;
        places.xdg_cache_home = c.cache ? cache.c_str() : nullptr;
        places.home = c.home ? home.c_str() : nullptr;
        places.host = c.host;
        errno = 0;
        std::string why;
        const std::string got = qn::platform::runtime_folder(places, &why);
        if (c.error != 0) {
            EXPECT_EQ(got, "");
            EXPECT_EQ(errno, c.error);
            EXPECT_FALSE(why.empty());
            continue;
        }
        EXPECT_EQ(got, in(c.expected));
        EXPECT_EQ(mode_of(got), 0700u);
        // The parent must be 0700 too: HOME/.cache or the deepest XDG_CACHE_HOME folder, which the
        // call creates.
        EXPECT_EQ(mode_of(fs::path(got).parent_path()), 0700u) << "the cache folder, made for us";
    }
}

// The process's own environment: the instance lock and the message layer
// call this one.
TEST(RuntimeFolder, FromTheEnvironmentWithoutXdgRuntimeDir)
{
    TempDir scratch;
    // With no XDG_RUNTIME_DIR or XDG_CACHE_HOME and HOME set to the scratch folder, the result
    // must sit under scratch/.cache.
    EnvVar run("XDG_RUNTIME_DIR", std::nullopt);
    EnvVar cache("XDG_CACHE_HOME", std::nullopt);
    EnvVar home("HOME", scratch.str());
    const std::string got = qn::platform::runtime_folder();
    ASSERT_NE(got, "");
    EXPECT_EQ(fs::path(got).parent_path(), scratch / ".cache");
    // The host part depends on the machine, so only the prefix is checked.
    EXPECT_EQ(fs::path(got).filename().string().rfind("quenor-", 0), 0u) << got;
    EXPECT_EQ(mode_of(scratch / ".cache"), 0700u) << "made for us";
    // A second call accepts the existing 0700 folder and returns the same path.
    EXPECT_EQ(qn::platform::runtime_folder(), got) << "the same each time";
}

}  // namespace
