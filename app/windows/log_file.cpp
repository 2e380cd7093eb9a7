#include "log_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdint>
#include <ctime>
#include <utility>

#include "qn_error_text.h"

namespace lumivex {

namespace {

// The operating system's millisecond tick count: time since it started.
uint64_t TickCount()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<uint64_t>(now.tv_sec) * 1000u + static_cast<uint64_t>(now.tv_nsec) / 1000000u;
}

}  // namespace

std::string TLogFile::Open(const std::string& path)
{
    Close();
    // As the settings file is read: a FIFO must not hold the start (and the
    // instance lock) until a reader comes, and no link or second name may
    // lead the truncation to another file. Truncated once known to be ours;
    // appended to, so that a line another writer added is never written over.
    qn::platform::unique_fd fd(
        ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0600));
    if (!fd) {
        const int error = errno;
        struct stat st {};
        const bool there = ::lstat(path.c_str(), &st) == 0;
        if (error == ELOOP && there && S_ISLNK(st.st_mode)) return "it is a link";
        if (error == ENXIO && there && !S_ISREG(st.st_mode)) return "it is not a regular file";
        return qn::platform::error_text(error);
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return qn::platform::error_text(errno);
    if (!S_ISREG(st.st_mode)) return "it is not a regular file";
    if (st.st_uid != geteuid()) return "it belongs to another user";
    if (st.st_nlink > 1) return "it has other names (hard links)";
    if (::ftruncate(fd.get(), 0) != 0) return qn::platform::error_text(errno);
    ::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK);
    fd_ = std::move(fd);
    return "";
}

int TLogFile::WriteLine(const std::string& text)
{
    if (!fd_) return EBADF;
    char tick[24];
    auto [end, ec] = std::to_chars(tick, tick + sizeof tick, TickCount());
    std::string line(tick, end);
    line += " - ";
    // One line per sentence: a break inside could start a line of its own.
    for (char c : text) line += c == '\r' || c == '\n' ? ' ' : c;
    line += '\n';
    size_t done = 0;
    while (done < line.size()) {
        ssize_t n = ::write(fd_.get(), line.data() + done, line.size() - done);
        if (n > 0) {
            done += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        const int error = n < 0 ? errno : EIO;
        Close();
        return error;
    }
    return 0;
}

}  // namespace lumivex
