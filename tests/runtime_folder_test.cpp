#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <functional>

#include "qn_runtime_folder.h"
#include "qn_test_paths.h"

namespace {

using qn::test::TempDir;
namespace fs = std::filesystem;

mode_t mode_of(const fs::path& p)
{
    struct stat st {};
    EXPECT_EQ(lstat(p.c_str(), &st), 0);
    return st.st_mode & 07777;
}

struct folder_case {
    const char* what;
    // Prepares <scratch>/run and returns the XDG value to pass (or nullptr).
    std::function<const char*(const fs::path& run)> prepare;
    bool needs_root;
    bool fallback;  // the folder used is <scratch>/quenor-<uid>
    int error;      // 0: accepted
};

const folder_case kCases[] = {
    {"a private XDG folder", [](const fs::path& run) { fs::create_directory(run); chmod(run.c_str(), 0700); return "<run>"; }, false, false, 0},
    {"a missing XDG folder is made private", [](const fs::path&) { return "<run>"; }, false, false, 0},
    {"a trailing slash", [](const fs::path& run) { fs::create_directory(run); chmod(run.c_str(), 0700); return "<run>/"; }, false, false, 0},
    {"no XDG value", [](const fs::path&) { return static_cast<const char*>(nullptr); }, false, true, 0},
    {"an empty XDG value", [](const fs::path&) { return ""; }, false, true, 0},
    {"a relative XDG value", [](const fs::path&) { return "run"; }, false, true, 0},
    {"an XDG folder others may read", [](const fs::path& run) { fs::create_directory(run); chmod(run.c_str(), 0755); return "<run>"; }, false, false, EACCES},
    {"an XDG folder with the sticky bit", [](const fs::path& run) { fs::create_directory(run); chmod(run.c_str(), 01700); return "<run>"; }, false, false, EACCES},
    {"an XDG link to a private folder", [](const fs::path& run) {
         fs::create_directory(run.string() + ".real"); chmod((run.string() + ".real").c_str(), 0700);
         fs::create_directory_symlink(run.string() + ".real", run); return "<run>"; }, false, false, ENOTDIR},
    {"an XDG value naming a file", [](const fs::path& run) { std::ofstream(run) << "x"; chmod(run.c_str(), 0700); return "<run>"; }, false, false, ENOTDIR},
    {"another user's XDG folder", [](const fs::path& run) {
         fs::create_directory(run); chmod(run.c_str(), 0700);
         EXPECT_EQ(chown(run.c_str(), 65534, 65534), 0); return "<run>"; }, true, false, EACCES},
};

TEST(RuntimeFolder, IsUsedOnlyWhenPrivateAndOurs)
{
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.what);
        if (c.needs_root && geteuid() != 0) continue;
        TempDir scratch;
        fs::path run = scratch / "run";
        const char* raw = c.prepare(run);
        std::string xdg;
        if (raw != nullptr) {
            xdg = raw;
            if (xdg.rfind("<run>", 0) == 0) xdg = run.string() + xdg.substr(5);
        }
        errno = 0;
        std::string got = qn::platform::runtime_folder(raw ? xdg.c_str() : nullptr, scratch.str());
        fs::path expected = c.fallback ? scratch / ("quenor-" + std::to_string(geteuid())) : run;
        if (c.error != 0) {
            EXPECT_EQ(got, "");
            EXPECT_EQ(errno, c.error);
            continue;
        }
        EXPECT_EQ(got, expected.string());
        EXPECT_EQ(mode_of(expected), 0700u);
    }
}

TEST(RuntimeFolder, AFallbackFolderOthersMayEnterIsRefusedNotRepaired)
{
    TempDir scratch;
    fs::path folder = scratch / ("quenor-" + std::to_string(geteuid()));
    fs::create_directory(folder);
    chmod(folder.c_str(), 0777);
    EXPECT_EQ(qn::platform::runtime_folder(nullptr, scratch.str()), "");
    EXPECT_EQ(errno, EACCES);
    EXPECT_EQ(mode_of(folder), 0777u);
}

TEST(RuntimeFolder, AFallbackBaseThatCannotHoldTheFolderFails)
{
    TempDir scratch;
    EXPECT_EQ(qn::platform::runtime_folder(nullptr, (scratch / "missing" / "deeper").string()), "");
    EXPECT_EQ(errno, ENOENT);
}

}  // namespace
