#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <functional>

#include "instance_lock.h"
#include "qn_test_paths.h"

namespace qn::platform {
inline void PrintTo(instance_lock_result r, std::ostream* os)
{
    static const char* const names[] = {"taken", "already_running", "failed", "not_here"};
    *os << names[static_cast<int>(r)];
}
}  // namespace qn::platform

namespace {

using qn::platform::instance_lock_result;
using qn::platform::kInstanceLockName;
using qn::platform::take_instance_lock;
using qn::platform::unique_fd;
using qn::test::TempDir;
namespace fs = std::filesystem;

// The result of a take in a child process of its own.
instance_lock_result take_in_child(const std::string& folder)
{
    pid_t pid = fork();
    if (pid == 0) {
        unique_fd fd;
        int error = 0;
        _exit(static_cast<int>(take_instance_lock(folder, &fd, &error)));
    }
    int status = 0;
    EXPECT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status));
    return static_cast<instance_lock_result>(WEXITSTATUS(status));
}

// A process that takes the lock, reports the result and holds the lock
// until released.
class Holder {
public:
    explicit Holder(const std::string& folder)
    {
        int report[2], release[2];
        EXPECT_EQ(pipe(report), 0);
        EXPECT_EQ(pipe(release), 0);
        pid_ = fork();
        if (pid_ == 0) {
            close(report[0]);
            close(release[1]);
            unique_fd fd;
            int error = 0;
            char result = static_cast<char>(take_instance_lock(folder, &fd, &error));
            if (write(report[1], &result, 1) != 1) _exit(2);
            char ignored;
            while (read(release[0], &ignored, 1) > 0) {
            }
            _exit(0);
        }
        close(report[1]);
        close(release[0]);
        release_ = release[1];
        char result = -1;
        EXPECT_EQ(read(report[0], &result, 1), 1);
        close(report[0]);
        result_ = static_cast<instance_lock_result>(result);
    }
    ~Holder() { end(); }
    instance_lock_result result() const { return result_; }
    // Ends the process and waits for it.
    void end()
    {
        if (pid_ <= 0) return;
        close(release_);
        int status = 0;
        EXPECT_EQ(waitpid(pid_, &status, 0), pid_);
        pid_ = -1;
    }

private:
    pid_t pid_ = -1;
    int release_ = -1;
    instance_lock_result result_ = instance_lock_result::failed;
};

TEST(InstanceLock, IsHeldByOneProcessUntilItEnds)
{
    TempDir run;
    const fs::path lock = run / kInstanceLockName;
    {
        Holder first(run.str());
        ASSERT_EQ(first.result(), instance_lock_result::taken);
        EXPECT_EQ(take_in_child(run.str()), instance_lock_result::already_running);
        unique_fd fd;
        int error = 0;
        EXPECT_EQ(take_instance_lock(run.str(), &fd, &error), instance_lock_result::already_running);
        EXPECT_EQ(fd.get(), -1);
        first.end();
    }
    // The file stays: removing it would let two processes lock two files.
    struct stat st {};
    ASSERT_EQ(lstat(lock.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0600u);

    unique_fd fd;
    int error = 0;
    ASSERT_EQ(take_instance_lock(run.str(), &fd, &error), instance_lock_result::taken);
    EXPECT_GE(fd.get(), 0);
    EXPECT_EQ(fcntl(fd.get(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
    EXPECT_EQ(take_in_child(run.str()), instance_lock_result::already_running);
    fd.reset();
    EXPECT_EQ(take_in_child(run.str()), instance_lock_result::taken);
}

struct planted_case {
    const char* what;
    int error;
    // How the failure names what stands at the lock's name.
    const char* why;
    // Puts something at `lock`; returns how to check it was left alone.
    std::function<std::function<void()>(const fs::path& lock, const fs::path& elsewhere)> plant;
    bool needs_root = false;
};

const planted_case kPlanted[] = {
    {"a link to a file elsewhere", ELOOP, " is a link",
     [](const fs::path& lock, const fs::path& elsewhere) {
         std::ofstream(elsewhere) << "keep";
         fs::create_symlink(elsewhere, lock);
         return [elsewhere] { EXPECT_EQ(fs::file_size(elsewhere), 4u); };
     }},
    {"a link to nothing yet", ELOOP, " is a link",
     [](const fs::path& lock, const fs::path& elsewhere) {
         fs::create_symlink(elsewhere, lock);
         return [elsewhere] { EXPECT_FALSE(fs::exists(elsewhere)); };
     }},
    {"a folder", EISDIR, " is a folder",
     [](const fs::path& lock, const fs::path&) {
         fs::create_directory(lock);
         return [lock] { EXPECT_TRUE(fs::is_directory(lock)); };
     }},
    {"a FIFO", EINVAL, " is not a regular file",
     [](const fs::path& lock, const fs::path&) {
         EXPECT_EQ(mkfifo(lock.c_str(), 0600), 0);
         return [lock] { EXPECT_TRUE(fs::is_fifo(lock)); };
     }},
    // Such a file (left by a start through sudo, say) could be locked by
    // its owner against this user, who would only hear that the program
    // runs: the failure names it instead.
    {"another user's file we may not open", EACCES, " belongs to another user (uid 65534)",
     [](const fs::path& lock, const fs::path&) {
         std::ofstream(lock) << "";
         EXPECT_EQ(chown(lock.c_str(), 65534, 65534), 0);
         EXPECT_EQ(chmod(lock.c_str(), 0600), 0);
         return [lock] { EXPECT_EQ(fs::file_size(lock), 0u); };
     },
     true},
    {"another user's file open to all", EACCES, " belongs to another user (uid 65534)",
     [](const fs::path& lock, const fs::path&) {
         std::ofstream(lock) << "";
         EXPECT_EQ(chown(lock.c_str(), 65534, 65534), 0);
         EXPECT_EQ(chmod(lock.c_str(), 0666), 0);
         return [lock] {
             struct stat st {};
             ASSERT_EQ(lstat(lock.c_str(), &st), 0);
             EXPECT_EQ(st.st_mode & 07777, 0666u);
         };
     },
     true},
};

TEST(InstanceLock, FailsOnWhatIsPlantedAtItsName)
{
    for (const planted_case& c : kPlanted) {
        SCOPED_TRACE(c.what);
        // Root opens any file: only root can be the user another user's file
        // is planted for. A plain user cannot plant one.
        if (c.needs_root && geteuid() != 0) continue;
        TempDir scratch;
        fs::create_directory(scratch / "run");
        const fs::path lock = scratch / "run" / kInstanceLockName;
        auto untouched = c.plant(lock, scratch / "elsewhere");
        unique_fd fd;
        int error = 0;
        std::string why;
        EXPECT_EQ(take_instance_lock((scratch / "run").string(), &fd, &error, &why), instance_lock_result::failed);
        EXPECT_EQ(error, c.error);
        EXPECT_EQ(why, lock.string() + c.why);
        EXPECT_EQ(fd.get(), -1);
        untouched();
    }
}

// In a folder this user may not write to, a lock file already there still
// takes the lock; without one the folder cannot hold it (not_here), and
// nothing is made there. Root writes anywhere: a child takes the lock as
// another user, for whom the scratch folder is made.
TEST(InstanceLock, AFolderThatMayNotBeWrittenToHoldsOnlyALockFileAlreadyThere)
{
    struct Case {
        const char* what;
        bool file_there;
        instance_lock_result result;
    };
    const Case cases[] = {
        {"no lock file", false, instance_lock_result::not_here},
        {"a lock file of the user's, read-only", true, instance_lock_result::taken},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir scratch;
        const fs::path folder = scratch / "config";
        fs::create_directory(folder);
        const fs::path lock = folder / kInstanceLockName;
        if (c.file_there) {
            std::ofstream(lock) << "";
            ASSERT_EQ(chmod(lock.c_str(), 0400), 0);
        }
        const uid_t user = geteuid() == 0 ? 65534 : geteuid();
        ASSERT_EQ(chown(scratch.path().c_str(), user, user), 0);
        ASSERT_EQ(chown(folder.c_str(), user, user), 0);
        if (c.file_there) {
            ASSERT_EQ(chown(lock.c_str(), user, user), 0);
        }
        ASSERT_EQ(chmod(folder.c_str(), 0555), 0);
        pid_t pid = fork();
        if (pid == 0) {
            if (geteuid() == 0 && (setresgid(user, user, user) != 0 || setresuid(user, user, user) != 0)) _exit(100);
            unique_fd fd;
            int error = 0;
            const instance_lock_result result = take_instance_lock(folder.string(), &fd, &error);
            // Held: a second take in this process meets it.
            unique_fd second;
            if (result == instance_lock_result::taken &&
                take_instance_lock(folder.string(), &second, &error) != instance_lock_result::already_running)
                _exit(101);
            if (result == instance_lock_result::not_here && error != EACCES) _exit(102);
            _exit(static_cast<int>(result));
        }
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), static_cast<int>(c.result));
        EXPECT_EQ(fs::exists(lock), c.file_there);
        chmod(folder.c_str(), 0700);
    }
}

// A lock file of ours that others may open is made private before it is
// locked; the folder's name may end in "/".
TEST(InstanceLock, AFileOfOursOpenToOthersBecomesPrivate)
{
    TempDir run;
    const fs::path lock = run / kInstanceLockName;
    std::ofstream(lock) << "";
    ASSERT_EQ(chmod(lock.c_str(), 0666), 0);
    unique_fd fd;
    int error = 0;
    ASSERT_EQ(take_instance_lock(run.str() + "/", &fd, &error), instance_lock_result::taken);
    struct stat st {};
    ASSERT_EQ(lstat(lock.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(take_in_child(run.str()), instance_lock_result::already_running);
}

TEST(InstanceLock, FailsWithoutAUsableFolder)
{
    TempDir scratch;
    const struct {
        std::string folder;
        int error;
    } cases[] = {{"", EINVAL}, {"run", EINVAL}, {(scratch / "missing").string(), ENOENT}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.folder);
        unique_fd fd;
        int error = 0;
        EXPECT_EQ(take_instance_lock(c.folder, &fd, &error), instance_lock_result::failed);
        EXPECT_EQ(error, c.error);
    }
}

// ------------------------------------------------------- the program's lock

// A file system that refuses locks: flock fails with g_refusal on files
// under g_refusing.
std::string g_refusing;
int g_refusal = 0;

int refusing_flock(int fd, int operation)
{
    std::error_code ignored;
    const std::string path = fs::read_symlink("/proc/self/fd/" + std::to_string(fd), ignored).string();
    if (g_refusal != 0 && !g_refusing.empty() && path.rfind(g_refusing + "/", 0) == 0) {
        errno = g_refusal;
        return -1;
    }
    return flock(fd, operation);
}

// A settings folder and a runtime folder; the runtime folder is asked for
// only where the lock cannot lie beside the settings.
class ProgramLock : public ::testing::Test {
protected:
    void SetUp() override
    {
        fs::create_directory(config());
        fs::create_directory(run());
    }
    void TearDown() override
    {
        g_refusing.clear();
        g_refusal = 0;
    }
    fs::path config() const { return scratch / "config"; }
    fs::path run() const { return scratch / "run"; }
    qn::platform::program_lock take(const std::string& config_folder)
    {
        return qn::platform::take_program_lock(
            config_folder,
            [this](std::string* why) {
                ++runtime_asked;
                if (!runtime_exists) *why = "no runtime folder here";
                return runtime_exists ? run().string() : std::string();
            },
            refusing_flock);
    }
    // Whether `lock` holds the lock file in `folder`.
    static bool holds(const qn::platform::program_lock& lock, const fs::path& folder)
    {
        struct stat held {}, there {};
        return lock.lock && fstat(lock.lock.get(), &held) == 0 &&
               stat((folder / kInstanceLockName).c_str(), &there) == 0 && held.st_ino == there.st_ino &&
               held.st_dev == there.st_dev;
    }

    TempDir scratch;
    bool runtime_exists = true;
    int runtime_asked = 0;
};

TEST_F(ProgramLock, LiesBesideTheSettingsAndElsewhereOnlyWhereTheirFileSystemRefusesLocks)
{
    enum class where { config, run, none };
    struct Case {
        const char* what;
        bool config_given;
        int refusal;  // flock's errno in the settings folder
        bool link_planted;
        bool runtime;
        instance_lock_result result;
        where held;
        // What the note (taken) or the reason (failed) holds; "" for none.
        std::string says;
    };
    const std::string lock_there = (config() / kInstanceLockName).string();
    const Case cases[] = {
        {"beside the settings", true, 0, false, true, instance_lock_result::taken, where::config, ""},
        {"no locks there (ENOLCK)", true, ENOLCK, false, true, instance_lock_result::taken, where::run,
         "The instance lock is kept in the runtime folder " + run().string() + " because " + lock_there +
             " cannot be locked (No locks available): a start with another runtime folder is not kept from running."},
        {"no locks there (ENOTSUP)", true, ENOTSUP, false, true, instance_lock_result::taken, where::run,
         lock_there + " cannot be locked (" + std::strerror(ENOTSUP) + ")"},
        {"no locks there (ENOSYS)", true, ENOSYS, false, true, instance_lock_result::taken, where::run,
         lock_there + " cannot be locked (" + std::strerror(ENOSYS) + ")"},
        {"no configuration folder", false, 0, false, true, instance_lock_result::taken, where::run,
         "because there is no configuration folder:"},
        {"no locks there and no runtime folder", true, ENOLCK, false, false, instance_lock_result::failed,
         where::none,
         lock_there + " cannot be locked (No locks available), and there is no runtime folder: no runtime folder here"},
        // Neither a fault of the file system nor a file planted at the name
        // sends the lock where another start would not look.
        {"another failure of the lock", true, EIO, false, true, instance_lock_result::failed, where::none,
         lock_there + " cannot be locked (Input/output error)"},
        {"a link at the name", true, 0, true, true, instance_lock_result::failed, where::none,
         lock_there + " is a link"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove(config() / kInstanceLockName);
        fs::remove(run() / kInstanceLockName);
        if (c.link_planted) fs::create_symlink(scratch / "elsewhere", config() / kInstanceLockName);
        g_refusing = config().string();
        g_refusal = c.refusal;
        runtime_exists = c.runtime;
        runtime_asked = 0;
        qn::platform::program_lock lock = take(c.config_given ? config().string() + "/" : "");
        EXPECT_EQ(lock.result, c.result);
        EXPECT_EQ(holds(lock, config()), c.held == where::config);
        EXPECT_EQ(holds(lock, run()), c.held == where::run);
        const bool kept_beside = c.held == where::config || (c.result == instance_lock_result::failed && c.runtime);
        EXPECT_EQ(runtime_asked, kept_beside ? 0 : 1);
        const std::string& said = c.result == instance_lock_result::failed ? lock.why : lock.note;
        if (c.says.empty()) {
            EXPECT_EQ(said, "");
        } else {
            EXPECT_NE(said.find(c.says), std::string::npos) << said;
        }
        if (c.result == instance_lock_result::taken) {
            EXPECT_EQ(lock.why, "");
        }
        EXPECT_FALSE(fs::exists(scratch / "elsewhere"));
    }
}

// A second start finds the first's lock wherever the first had to take it.
TEST_F(ProgramLock, ASecondTakeMeetsTheFirst)
{
    for (int refusal : {0, ENOLCK}) {
        SCOPED_TRACE(refusal);
        g_refusing = config().string();
        g_refusal = refusal;
        qn::platform::program_lock first = take(config().string());
        ASSERT_EQ(first.result, instance_lock_result::taken);
        qn::platform::program_lock second = take(config().string());
        EXPECT_EQ(second.result, instance_lock_result::already_running);
        EXPECT_FALSE(second.lock);
        EXPECT_EQ(second.note, "");
        first.lock.reset();
        EXPECT_EQ(take(config().string()).result, instance_lock_result::taken);
    }
}

}  // namespace
