#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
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

using qn::platform::lock_call;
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

// NFS takes no exclusive lock on a file opened for reading: flock fails with
// EBADF there.
int nfs_flock(int fd, int operation)
{
    if ((fcntl(fd, F_GETFL) & O_ACCMODE) == O_RDONLY) {
        errno = EBADF;
        return -1;
    }
    return flock(fd, operation);
}

// A folder this user may not write to holds only a lock file already there;
// one the user may not enter (mode 000, or another user's 0700, as a start
// through sudo that kept HOME leaves it) holds none. Where it holds none the
// lock is not_here, never failed: the program's lock then lies in the runtime
// folder, and its note says why. Root enters and writes anywhere: a child
// takes the lock as another user, for whom the scratch folders are made.
TEST(InstanceLock, AFolderTheUserMayNotEnterOrWriteToLeavesTheLockElsewhere)
{
    const uid_t user = geteuid() == 0 ? 65534 : geteuid();
    struct Case {
        const char* what;
        mode_t folder_mode;
        bool others_folder;  // root's, which only root can make
        int file_mode;       // the user's lock file there; -1 for none
        lock_call call;
        instance_lock_result result;
        int error;
        const char* reason;  // after the lock file's path
    };
    const Case cases[] = {
        {"read-only, no lock file", 0555, false, -1, ::flock, instance_lock_result::not_here, EACCES,
         " cannot be made (Permission denied)"},
        {"read-only, the user's lock file", 0555, false, 0400, ::flock, instance_lock_result::taken, 0, ""},
        {"read-only on NFS, the user's lock file", 0555, false, 0400, nfs_flock, instance_lock_result::not_here,
         EBADF, " cannot be locked (Bad file descriptor)"},
        {"mode 000", 0, false, 0600, ::flock, instance_lock_result::not_here, EACCES,
         " cannot be opened (Permission denied)"},
        {"another user's, 0700", 0700, true, -1, ::flock, instance_lock_result::not_here, EACCES,
         " cannot be opened (Permission denied)"},
        {"the user's lock file that the user may not open", 0500, false, 0, ::flock,
         instance_lock_result::not_here, EACCES, " cannot be opened (Permission denied)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.others_folder && geteuid() != 0) continue;
        TempDir scratch;
        const fs::path folder = scratch / "config", run = scratch / "run";
        fs::create_directory(folder);
        fs::create_directory(run);
        const fs::path lock = folder / kInstanceLockName;
        if (c.file_mode >= 0) {
            std::ofstream(lock) << "";
            ASSERT_EQ(chown(lock.c_str(), user, user), 0);
            ASSERT_EQ(chmod(lock.c_str(), static_cast<mode_t>(c.file_mode)), 0);
        }
        for (const fs::path& f : {scratch.path(), run, folder}) {
            if (f == folder && c.others_folder) continue;
            ASSERT_EQ(chown(f.c_str(), user, user), 0);
        }
        ASSERT_EQ(chmod(run.c_str(), 0700), 0);
        ASSERT_EQ(chmod(folder.c_str(), c.folder_mode), 0);
        int report[2];
        ASSERT_EQ(pipe(report), 0);
        pid_t pid = fork();
        if (pid == 0) {
            close(report[0]);
            if (geteuid() == 0 && (setresgid(user, user, user) != 0 || setresuid(user, user, user) != 0)) _exit(100);
            unique_fd fd;
            int error = 0;
            std::string why;
            const instance_lock_result result = take_instance_lock(folder.string(), &fd, &error, &why, c.call);
            // Held: a second take in this process meets it.
            unique_fd second;
            if (result == instance_lock_result::taken &&
                take_instance_lock(folder.string(), &second, &error, nullptr, c.call) !=
                    instance_lock_result::already_running)
                _exit(101);
            fd.reset();
            const qn::platform::program_lock program = qn::platform::take_program_lock(
                folder.string(), [&](std::string*) { return run.string(); }, c.call);
            const std::string said = std::to_string(static_cast<int>(result)) + " " + std::to_string(error) + " " +
                                     std::to_string(static_cast<int>(program.result)) + "\n" + why + "\n" +
                                     program.note;
            if (write(report[1], said.data(), said.size()) != static_cast<ssize_t>(said.size())) _exit(102);
            _exit(0);
        }
        close(report[1]);
        std::string said;
        char buffer[1024];
        for (ssize_t n; (n = read(report[0], buffer, sizeof buffer)) > 0;) said.append(buffer, static_cast<size_t>(n));
        close(report[0]);
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        chmod(folder.c_str(), 0700);
        ASSERT_TRUE(WIFEXITED(status));
        ASSERT_EQ(WEXITSTATUS(status), 0);
        int result = -1, error = -1, program_result = -1;
        ASSERT_EQ(std::sscanf(said.c_str(), "%d %d %d", &result, &error, &program_result), 3) << said;
        EXPECT_EQ(static_cast<instance_lock_result>(result), c.result);
        EXPECT_EQ(error, c.error);
        // The program runs in every case, its lock beside the settings only
        // where it could be taken there; the note says why it is not.
        EXPECT_EQ(static_cast<instance_lock_result>(program_result), instance_lock_result::taken);
        const std::string reason = c.reason[0] != '\0' ? lock.string() + c.reason : "";
        const std::string note =
            reason.empty() ? "" :
                             "The instance lock is kept in the runtime folder " + run.string() + " because " + reason +
                                 ": a start with another runtime folder is not kept from running.";
        EXPECT_EQ(said.substr(said.find('\n') + 1), reason + "\n" + note);
        // Nothing was made where it could not be; the runtime folder's lock
        // for these settings is taken in every case.
        EXPECT_EQ(fs::exists(lock), c.file_mode >= 0);
        EXPECT_TRUE(fs::exists(run / qn::platform::runtime_lock_name(folder.string())));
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

// A name that is no absolute path fails; a folder that is missing cannot
// hold the lock, and another may.
TEST(InstanceLock, FailsWithoutAUsableFolder)
{
    TempDir scratch;
    const struct {
        std::string folder;
        instance_lock_result result;
        int error;
    } cases[] = {{"", instance_lock_result::failed, EINVAL},
                 {"run", instance_lock_result::failed, EINVAL},
                 {(scratch / "missing").string(), instance_lock_result::not_here, ENOENT}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.folder);
        unique_fd fd;
        int error = 0;
        EXPECT_EQ(take_instance_lock(c.folder, &fd, &error), c.result);
        EXPECT_EQ(error, c.error);
        EXPECT_EQ(fd.get(), -1);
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

// A settings folder and a runtime folder, each of which may refuse locks.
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
    // Whether `lock` holds the lock file `name` in `folder`.
    static bool holds(const qn::platform::program_lock& lock, const fs::path& folder, const std::string& name)
    {
        struct stat there {};
        if (stat((folder / name).c_str(), &there) != 0) return false;
        for (const unique_fd* fd : {&lock.lock, &lock.runtime}) {
            struct stat held {};
            if (*fd && fstat(fd->get(), &held) == 0 && held.st_ino == there.st_ino && held.st_dev == there.st_dev)
                return true;
        }
        return false;
    }
    // The settings' lock, and the runtime folder's for them.
    bool beside(const qn::platform::program_lock& lock) const { return holds(lock, config(), kInstanceLockName); }
    bool in_run(const qn::platform::program_lock& lock, const std::string& config_folder) const
    {
        return holds(lock, run(), qn::platform::runtime_lock_name(config_folder));
    }

    TempDir scratch;
    bool runtime_exists = true;
    int runtime_asked = 0;
};

TEST_F(ProgramLock, LiesBesideTheSettingsOrWhereTheyTakeNoneInTheRuntimeFolder)
{
    enum class where { both, run, none };
    struct Case {
        const char* what;
        bool config_given;
        int refusal;  // flock's errno in the settings folder
        bool link_planted;
        bool runtime;
        bool run_refuses;  // the runtime folder refuses locks as the settings folder does
        instance_lock_result result;
        where held;
        // What the note (taken) or the reason (failed) holds; "" for none.
        std::string says;
    };
    const std::string lock_there = (config() / kInstanceLockName).string();
    const Case cases[] = {
        {"beside the settings, and in the runtime folder", true, 0, false, true, false, instance_lock_result::taken,
         where::both, ""},
        {"no locks there (ENOLCK)", true, ENOLCK, false, true, false, instance_lock_result::taken, where::run,
         "The instance lock is kept in the runtime folder " + run().string() + " because " + lock_there +
             " cannot be locked (No locks available): a start with another runtime folder is not kept from running."},
        {"no locks there (ENOTSUP)", true, ENOTSUP, false, true, false, instance_lock_result::taken, where::run,
         lock_there + " cannot be locked (" + std::strerror(ENOTSUP) + ")"},
        {"no locks there (ENOSYS)", true, ENOSYS, false, true, false, instance_lock_result::taken, where::run,
         lock_there + " cannot be locked (" + std::strerror(ENOSYS) + ")"},
        {"no configuration folder", false, 0, false, true, false, instance_lock_result::taken, where::run,
         "because there is no configuration folder:"},
        {"no locks there and no runtime folder", true, ENOLCK, false, false, false, instance_lock_result::failed,
         where::none,
         lock_there + " cannot be locked (No locks available), and there is no runtime folder: no runtime folder here"},
        {"no locks on a file opened for reading (EBADF)", true, EBADF, false, true, false, instance_lock_result::taken,
         where::run, lock_there + " cannot be locked (Bad file descriptor)"},
        {"another failure of the lock", true, EIO, false, true, false, instance_lock_result::taken, where::run,
         lock_there + " cannot be locked (Input/output error)"},
        {"no locks in either folder", true, ENOLCK, false, true, true, instance_lock_result::failed, where::none,
         lock_there + " cannot be locked (No locks available), and " +
             (run() / qn::platform::runtime_lock_name(config().string() + "/")).string() +
             " cannot be locked (No locks available)"},
        // Only a file planted at the name stops the start.
        {"a link at the name", true, 0, true, true, false, instance_lock_result::failed, where::none,
         lock_there + " is a link"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string config_folder = c.config_given ? config().string() + "/" : "";
        fs::remove(config() / kInstanceLockName);
        for (const auto& entry : fs::directory_iterator(run())) fs::remove(entry.path());
        if (c.link_planted) fs::create_symlink(scratch / "elsewhere", config() / kInstanceLockName);
        // The last case's folder takes no lock in either folder.
        g_refusing = c.run_refuses ? scratch.str() : config().string();
        g_refusal = c.refusal;
        runtime_exists = c.runtime;
        runtime_asked = 0;
        qn::platform::program_lock lock = take(config_folder);
        EXPECT_EQ(lock.result, c.result);
        EXPECT_EQ(beside(lock), c.held == where::both);
        EXPECT_EQ(in_run(lock, config_folder), c.held != where::none);
        // Only what is planted beside the settings keeps it from the runtime folder.
        EXPECT_EQ(runtime_asked, c.link_planted ? 0 : 1);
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

// A second start on the same settings meets the first wherever each had to
// take its lock: also when a passing failure beside the settings (EIO, or
// ENOLCK from a server) met only one of them.
TEST_F(ProgramLock, ASecondTakeMeetsTheFirst)
{
    const struct {
        int first, second;  // flock's errno beside the settings for each, 0 for none
    } cases[] = {{0, 0}, {ENOLCK, ENOLCK}, {0, EIO}, {EIO, 0}, {ENOLCK, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.first) + ", then " + std::to_string(c.second));
        g_refusing = config().string();
        g_refusal = c.first;
        qn::platform::program_lock first = take(config().string());
        ASSERT_EQ(first.result, instance_lock_result::taken);
        g_refusal = c.second;
        qn::platform::program_lock second = take(config().string());
        EXPECT_EQ(second.result, instance_lock_result::already_running);
        EXPECT_FALSE(second.lock);
        EXPECT_FALSE(second.runtime);
        EXPECT_EQ(second.note, "");
        first = {};
        EXPECT_EQ(take(config().string()).result, instance_lock_result::taken);
    }
}

// Starts on other settings that share the runtime folder do not meet there.
TEST_F(ProgramLock, OtherSettingsInTheSameRuntimeFolderRunBeside)
{
    const fs::path other = scratch / "other config";
    fs::create_directory(other);
    qn::platform::program_lock first = take(config().string());
    ASSERT_EQ(first.result, instance_lock_result::taken);
    EXPECT_TRUE(in_run(first, config().string()));
    qn::platform::program_lock second = take(other.string());
    EXPECT_EQ(second.result, instance_lock_result::taken);
    EXPECT_TRUE(in_run(second, other.string()));
}

}  // namespace
