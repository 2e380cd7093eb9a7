#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <functional>

#include "instance_lock.h"
#include "qn_test_paths.h"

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
    // Puts something at `lock`; returns how to check it was left alone.
    std::function<std::function<void()>(const fs::path& lock, const fs::path& elsewhere)> plant;
};

const planted_case kPlanted[] = {
    {"a link to a file elsewhere", ELOOP,
     [](const fs::path& lock, const fs::path& elsewhere) {
         std::ofstream(elsewhere) << "keep";
         fs::create_symlink(elsewhere, lock);
         return [elsewhere] { EXPECT_EQ(fs::file_size(elsewhere), 4u); };
     }},
    {"a link to nothing yet", ELOOP,
     [](const fs::path& lock, const fs::path& elsewhere) {
         fs::create_symlink(elsewhere, lock);
         return [elsewhere] { EXPECT_FALSE(fs::exists(elsewhere)); };
     }},
    {"a folder", EISDIR,
     [](const fs::path& lock, const fs::path&) {
         fs::create_directory(lock);
         return [lock] { EXPECT_TRUE(fs::is_directory(lock)); };
     }},
    {"a FIFO", EINVAL,
     [](const fs::path& lock, const fs::path&) {
         EXPECT_EQ(mkfifo(lock.c_str(), 0600), 0);
         return [lock] { EXPECT_TRUE(fs::is_fifo(lock)); };
     }},
};

TEST(InstanceLock, FailsOnWhatIsPlantedAtItsName)
{
    for (const planted_case& c : kPlanted) {
        SCOPED_TRACE(c.what);
        TempDir scratch;
        fs::create_directory(scratch / "run");
        const fs::path lock = scratch / "run" / kInstanceLockName;
        auto untouched = c.plant(lock, scratch / "elsewhere");
        unique_fd fd;
        int error = 0;
        EXPECT_EQ(take_instance_lock((scratch / "run").string(), &fd, &error), instance_lock_result::failed);
        EXPECT_EQ(error, c.error);
        EXPECT_EQ(fd.get(), -1);
        untouched();
    }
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

}  // namespace
