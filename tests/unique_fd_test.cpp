// The owned descriptor: closed once, by its last owner, never by one it was
// handed on from; and giving it up leaves errno as the failure set it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <utility>

#include "qn_unique_fd.h"

namespace {

using qn::platform::unique_fd;

bool is_open(int fd) { return fcntl(fd, F_GETFD) != -1; }

int new_descriptor()
{
    int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    EXPECT_GE(fd, 0);
    return fd;
}

TEST(UniqueFd, MovingHandsTheDescriptorOnAndOnlyTheLastOwnerClosesIt)
{
    const int fd = new_descriptor();
    unique_fd last;
    {
        unique_fd first(fd);
        unique_fd second(std::move(first));
        EXPECT_FALSE(first);
        last = std::move(second);
        EXPECT_FALSE(second);
    }
    EXPECT_TRUE(is_open(fd));
    EXPECT_EQ(last.get(), fd);
    last.reset();
    EXPECT_FALSE(is_open(fd));
    EXPECT_FALSE(last);
}

TEST(UniqueFd, TakingAnotherDescriptorClosesTheOneHeld)
{
    const int a = new_descriptor(), b = new_descriptor();
    unique_fd owner(a);
    owner = unique_fd(b);
    EXPECT_FALSE(is_open(a));
    EXPECT_TRUE(is_open(b));
    owner.reset(new_descriptor());
    EXPECT_FALSE(is_open(b));
}

TEST(UniqueFd, ReleasedDescriptorStaysOpen)
{
    const int fd = new_descriptor();
    {
        unique_fd owner(fd);
        EXPECT_EQ(owner.release(), fd);
    }
    EXPECT_TRUE(is_open(fd));
    close(fd);
}

// A close whose result matters (a file's last write) is asked for; the
// descriptor is given up either way, and a failure says why.
TEST(UniqueFd, CloseReportsItsResultAndGivesTheDescriptorUp)
{
    const int fd = new_descriptor();
    unique_fd owner(fd);
    EXPECT_TRUE(owner.close());
    EXPECT_FALSE(owner);
    EXPECT_FALSE(is_open(fd));
    EXPECT_TRUE(owner.close()) << "nothing held, nothing to fail";

    unique_fd bad(INT_MAX);
    errno = 0;
    EXPECT_FALSE(bad.close());
    EXPECT_EQ(errno, EBADF);
    EXPECT_FALSE(bad);
}

// Even a close that fails: INT_MAX is open in no process.
TEST(UniqueFd, ClosingKeepsErrno)
{
    unique_fd owner(INT_MAX);
    errno = EADDRINUSE;
    owner.reset();
    EXPECT_EQ(errno, EADDRINUSE);
    {
        unique_fd going(INT_MAX);
        errno = ENAMETOOLONG;
    }
    EXPECT_EQ(errno, ENAMETOOLONG);
}

}  // namespace
