// The real program, started as a user starts it: its command line, the
// single-instance lock, a runtime folder it must refuse and an engine that
// does not start. Each start gets folders of its own; a start counts as
// running once its log file exists ([Setup] "WriteLog" is on).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "child_process.h"
#include "ini_file.h"
#include "qn_test_paths.h"

namespace {

using namespace qn::test;
namespace fs = std::filesystem;

constexpr int64_t kWaitMs = 60000;

// One user's session: a private runtime folder and a configuration folder
// whose settings turn the log file on.
class Session {
public:
    Session()
    {
        fs::create_directory(runtime());
        chmod(runtime().c_str(), 0700);
        fs::create_directories(config());
        std::ofstream(config() / "Lumivex.ini") << "[Setup]\nWriteLog=1\n";
    }
    fs::path runtime() const { return scratch / "run"; }
    fs::path config_home() const { return scratch / "config"; }
    fs::path config() const { return config_home() / "lumivex"; }
    fs::path log() const { return config() / "LumiLog.txt"; }
    EnvChanges env() const
    {
        return {{"QT_QPA_PLATFORM", "offscreen"},
                {"DBUS_SESSION_BUS_ADDRESS", "disabled:"},
                {"XDG_RUNTIME_DIR", runtime().string()},
                {"XDG_CONFIG_HOME", config_home().string()}};
    }
    std::unique_ptr<Child> start(const std::vector<std::string>& args = {}, EnvChanges extra = {}) const
    {
        EnvChanges changes = env();
        for (auto& [k, v] : extra) changes[k] = v;
        return std::make_unique<Child>(LUMIVEX_PROGRAM, args, changes);
    }
    // Running: its log file exists (a fresh start truncates an old one, so
    // the test removes it first).
    bool running(Child& child) const
    {
        return wait_for_file(log(), [](const std::optional<std::string>& text) { return text.has_value(); }, kWaitMs,
                             &child);
    }

    TempDir scratch;
};

std::vector<std::string> names_in(const fs::path& folder)
{
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename());
    return names;
}

// Whether the runtime folder holds an instance lock, for whatever settings.
bool holds_a_lock(const fs::path& run)
{
    const std::vector<std::string> names = names_in(run);
    return std::any_of(names.begin(), names.end(),
                       [](const std::string& name) { return name.rfind("Lumivex Instance Mutex.", 0) == 0; });
}

TEST(Program, CommandWords)
{
    {
        SCOPED_TRACE("install as the third word: a box, 0, no lock, no settings");
        Session s;
        fs::remove_all(s.config());
        auto child = s.start({"a", "b", "install"});
        EXPECT_EQ(child->wait(kWaitMs), 0);
        EXPECT_NE(child->err().find("\n Lumivex Install. \n"), std::string::npos) << child->err();
        EXPECT_TRUE(names_in(s.runtime()).empty());
        EXPECT_FALSE(fs::exists(s.config()));
    }
    for (const char* word : {"Install", "boot", "start", "desk"}) {
        SCOPED_TRACE(word);
        Session s;
        auto child = s.start({word});
        EXPECT_TRUE(s.running(*child)) << child->err();
        EXPECT_TRUE(child->running());
        EXPECT_EQ(child->err().find("Lumivex Install."), std::string::npos);
        child->terminate();
    }
}

// A display it cannot reach, or a platform plugin that cannot load, ends the
// program with the message and 1, as no display at all does, before the
// instance lock: never an abort.
TEST(Program, WithoutAReachableDesktopItEndsWithTheMessage)
{
    const std::string message = "The Lumivex control software needs an X11 desktop session.\n";
    // A display number no server listens on here.
    int free_display = 1999;
    while (fs::exists("/tmp/.X11-unix/X" + std::to_string(free_display))) ++free_display;
    const std::string unreachable = ":" + std::to_string(free_display);
    struct Case {
        const char* what;
        EnvChanges env;
        bool only_the_message;
    };
    const Case cases[] = {
        {"no display", {{"QT_QPA_PLATFORM", std::nullopt}, {"DISPLAY", std::nullopt}}, true},
        {"a display no server answers", {{"QT_QPA_PLATFORM", std::nullopt}, {"DISPLAY", unreachable}}, true},
        {"a display of junk bytes", {{"QT_QPA_PLATFORM", std::nullopt}, {"DISPLAY", "\x01\xff:z\x7f"}}, true},
        {"X11 asked for, no server", {{"QT_QPA_PLATFORM", "xcb"}, {"DISPLAY", unreachable}}, true},
        {"a platform plugin that is not there", {{"QT_QPA_PLATFORM", "nowhere"}}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Session s;
        auto child = s.start({}, c.env);
        EXPECT_EQ(child->wait(kWaitMs), 1);
        const std::string& err = child->err();
        if (c.only_the_message) {
            EXPECT_EQ(err, message);
        } else {
            ASSERT_GE(err.size(), message.size()) << err;
            EXPECT_EQ(err.substr(err.size() - message.size()), message) << err;
        }
        EXPECT_TRUE(names_in(s.runtime()).empty());
        EXPECT_FALSE(fs::exists(s.log()));
    }
}

TEST(Program, ASecondStartEndsWith183AndTheFirstRunsOn)
{
    Session s;
    // The first makes an old log empty; only then is the test's line added.
    std::ofstream(s.log()) << "0 - left by an earlier run\n";
    auto first = s.start();
    ASSERT_TRUE(wait_for_file(
        s.log(), [](const std::optional<std::string>& text) { return text && text->find("earlier") == std::string::npos; },
        kWaitMs, first.get()))
        << first->err();
    // Anything a second instance truncated would be gone.
    std::ofstream(s.log(), std::ios::app) << "1 - written by the test\n";
    auto second = s.start();
    EXPECT_EQ(second->wait(kWaitMs), 183);
    EXPECT_NE(second->err().find("\nThe Lumivex control software is already running.\n"), std::string::npos)
        << second->err();
    EXPECT_TRUE(first->running());
    EXPECT_NE(file_text(s.log()).find("1 - written by the test"), std::string::npos);
    first->terminate();

    // Once it has ended the next start succeeds.
    fs::remove(s.log());
    auto third = s.start();
    EXPECT_TRUE(s.running(*third)) << third->err();
    third->terminate();
}

TEST(Program, OfTwoStartedAtOnceExactlyOneRuns)
{
    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE(round);
        Session s;
        std::array<std::unique_ptr<Child>, 2> two{s.start(), s.start()};
        // One of them ends at once with 183; the other runs.
        int ended = -1;
        int64_t deadline = now_ms() + kWaitMs;
        while (ended < 0 && now_ms() < deadline) {
            pollfd p[2] = {{two[0]->pidfd(), POLLIN, 0}, {two[1]->pidfd(), POLLIN, 0}};
            ::poll(p, 2, static_cast<int>(deadline - now_ms()));
            for (int i = 0; i < 2; ++i)
                if (p[i].revents & POLLIN) ended = i;
        }
        ASSERT_GE(ended, 0) << "neither ended";
        EXPECT_EQ(two[ended]->wait(kWaitMs), 183);
        Child& runner = *two[1 - ended];
        EXPECT_TRUE(s.running(runner)) << runner.err();
        EXPECT_TRUE(runner.running());
        runner.terminate();
    }
}

// One user's settings under one HOME, and two starts whose environments
// differ as a desktop's autostart, a shell through ssh or su and a launcher's
// do: two that share the settings file never run together. The second ends
// with 183 and the first runs on, its log untouched (a second instance
// would have emptied it).
TEST(Program, TwoStartsThatShareTheSettingsNeverRunTogether)
{
    auto user = [](const fs::path& home, std::optional<std::string> runtime) {
        return EnvChanges{{"QT_QPA_PLATFORM", "offscreen"},
                          {"DBUS_SESSION_BUS_ADDRESS", "disabled:"},
                          {"HOME", home.string()},
                          {"XDG_RUNTIME_DIR", std::move(runtime)},
                          {"XDG_CONFIG_HOME", std::nullopt},
                          {"XDG_CACHE_HOME", std::nullopt}};
    };
    auto with = [](EnvChanges env, const char* name, const std::string& value) {
        env[name] = value;
        return env;
    };
    struct Case {
        const char* what;
        std::function<std::array<EnvChanges, 2>(const fs::path& scratch)> starts;
    };
    const Case cases[] = {
        {"with XDG_RUNTIME_DIR, then without",
         [&](const fs::path& t) {
             return std::array{user(t / "home", (t / "run").string()), user(t / "home", std::nullopt)};
         }},
        {"without XDG_RUNTIME_DIR, then with",
         [&](const fs::path& t) {
             return std::array{user(t / "home", std::nullopt), user(t / "home", (t / "run").string())};
         }},
        {"two runtime folders",
         [&](const fs::path& t) {
             return std::array{user(t / "home", (t / "run").string()), user(t / "home", (t / "run2").string())};
         }},
        {"XDG_CONFIG_HOME named, then left to HOME",
         [&](const fs::path& t) {
             return std::array{with(user(t / "home", (t / "run").string()), "XDG_CONFIG_HOME",
                                    (t / "home" / ".config").string()),
                               user(t / "home", std::nullopt)};
         }},
        {"HOME named through a link",
         [&](const fs::path& t) {
             return std::array{user(t / "home", (t / "run").string()), user(t / "home-link", std::nullopt)};
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir scratch;
        for (const char* run : {"run", "run2"}) {
            fs::create_directory(scratch / run);
            chmod((scratch / run).c_str(), 0700);
        }
        const fs::path config = scratch / "home" / ".config" / "lumivex";
        fs::create_directories(config);
        fs::create_directory_symlink(scratch / "home", scratch / "home-link");
        std::ofstream(config / "Lumivex.ini") << "[Setup]\nWriteLog=1\n";
        const fs::path log = config / "LumiLog.txt";
        const std::array<EnvChanges, 2> env = c.starts(scratch.path());

        // The first makes an old log empty; only then is the test's line added.
        std::ofstream(log) << "0 - left by an earlier run\n";
        Child first(LUMIVEX_PROGRAM, {}, env[0]);
        ASSERT_TRUE(wait_for_file(
            log, [](const std::optional<std::string>& text) { return text && text->find("earlier") == std::string::npos; },
            kWaitMs, &first))
            << first.err();
        std::ofstream(log, std::ios::app) << "1 - written by the test\n";
        Child second(LUMIVEX_PROGRAM, {}, env[1]);
        const bool emptied = wait_for_file(
            log, [](const std::optional<std::string>& text) { return !text || text->find("by the test") == std::string::npos; },
            kWaitMs, &second);
        EXPECT_FALSE(emptied) << "the second start ran beside the first";
        if (emptied) {
            second.terminate();
        } else {
            EXPECT_EQ(second.wait(kWaitMs), 183) << second.err();
            EXPECT_NE(second.err().find("\nThe Lumivex control software is already running.\n"), std::string::npos)
                << second.err();
        }
        EXPECT_TRUE(first.running());
        EXPECT_TRUE(fs::exists(config / "Lumivex Instance Mutex."));
        first.terminate();
    }
}

// Where the settings' file system refuses locks, the runtime folder holds
// the lock, and the log says so, once.
TEST(Program, WhereTheSettingsTakeNoLockTheRuntimeFolderHoldsItAndTheLogSaysSo)
{
    Session s;
    const char* preloaded = std::getenv("LD_PRELOAD");
    const EnvChanges refusing{
        {"LD_PRELOAD", std::string(preloaded ? preloaded : "") + (preloaded ? ":" : "") + QN_LOCK_REFUSER},
        {"QN_REFUSE_LOCKS_UNDER", s.config().string()}};
    const std::string note = "The instance lock is kept in the runtime folder " + s.runtime().string() + " because " +
                             (s.config() / "Lumivex Instance Mutex.").string() +
                             " cannot be locked (No locks available): a start with another runtime folder is not "
                             "kept from running.";
    auto first = s.start({}, refusing);
    ASSERT_TRUE(wait_for_file(
        s.log(), [&](const std::optional<std::string>& text) { return text && text->find(note) != std::string::npos; },
        kWaitMs, first.get()))
        << first->err();
    auto second = s.start({}, refusing);
    EXPECT_EQ(second->wait(kWaitMs), 183) << second->err();
    EXPECT_TRUE(first->running());
    const std::string text = file_text(s.log());
    EXPECT_EQ(text.find(note), text.rfind(note)) << text;
    EXPECT_TRUE(holds_a_lock(s.runtime()));
    first->terminate();
}

// A start whose lock beside the settings fails for a while (here: their file
// system refuses locks to it alone) meets a copy that holds that lock, in the
// runtime folder: the two never run together on one settings file.
TEST(Program, AStartThatCannotLockBesideTheSettingsMeetsTheCopyThatDid)
{
    Session s;
    const char* preloaded = std::getenv("LD_PRELOAD");
    auto first = s.start();
    ASSERT_TRUE(s.running(*first)) << first->err();
    auto second = s.start({}, {{"LD_PRELOAD", std::string(preloaded ? preloaded : "") + (preloaded ? ":" : "") + QN_LOCK_REFUSER},
                               {"QN_REFUSE_LOCKS_UNDER", s.config().string()}});
    EXPECT_EQ(second->wait(kWaitMs), 183) << second->err();
    EXPECT_NE(second->err().find("\nThe Lumivex control software is already running.\n"), std::string::npos)
        << second->err();
    EXPECT_TRUE(first->running());
    first->terminate();
}

// The program started as another user (root ignores the modes these tests
// set), with the folders given and no cache folder.
std::unique_ptr<Child> start_as(uid_t user, const fs::path& home, const fs::path& config_home,
                                std::optional<std::string> runtime)
{
    const std::string as_user = std::to_string(user);
    return std::make_unique<Child>("/usr/bin/setpriv",
                                   std::vector<std::string>{"--reuid=" + as_user, "--regid=" + as_user, "--clear-groups",
                                                            LUMIVEX_PROGRAM},
                                   EnvChanges{{"QT_QPA_PLATFORM", "offscreen"},
                                              {"DBUS_SESSION_BUS_ADDRESS", "disabled:"},
                                              {"XDG_RUNTIME_DIR", std::move(runtime)},
                                              {"XDG_CACHE_HOME", std::nullopt},
                                              {"HOME", home.string()},
                                              {"XDG_CONFIG_HOME", config_home.string()}});
}

// A settings folder the user may not enter (mode 000, or another user's
// 0700, as a start through sudo that kept HOME leaves it) does not stop the
// start: the lock lies in the runtime folder, where a second start meets it.
// Run as a user of its own, for whom root's folder is another user's.
TEST(Program, ASettingsFolderTheUserMayNotEnterDoesNotStopTheStart)
{
    if (geteuid() != 0) GTEST_SKIP() << "needs root to act as two users";
    const uid_t user = 65534;
    struct Case {
        const char* what;
        bool roots;
        mode_t mode;
    };
    const Case cases[] = {{"mode 000", false, 0}, {"another user's, 0700", true, 0700}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Session s;
        const fs::path home = s.scratch / "home";
        fs::create_directory(home);
        for (const auto& e : fs::recursive_directory_iterator(s.scratch.path()))
            ASSERT_EQ(lchown(e.path().c_str(), user, user), 0) << e.path();
        ASSERT_EQ(chown(s.scratch.path().c_str(), user, user), 0);
        if (c.roots) {
            ASSERT_EQ(chown(s.config().c_str(), 0, 0), 0);
        }
        ASSERT_EQ(chmod(s.config().c_str(), c.mode), 0);
        auto start = [&] { return start_as(user, home, s.config_home(), s.runtime().string()); };
        auto first = start();
        EXPECT_TRUE(wait_for_file(
            s.runtime() / "Lumivex Instance Mutex.", [&](const std::optional<std::string>&) { return holds_a_lock(s.runtime()); },
            kWaitMs, first.get()))
            << first->err();
        auto second = start();
        EXPECT_EQ(second->wait(kWaitMs), 183) << second->err();
        EXPECT_TRUE(first->running()) << first->err();
        EXPECT_EQ(first->terminate(), 0) << first->err();
        chmod(s.config().c_str(), 0700);
    }
}

// Nothing at the lock's name is followed or trusted: the start ends with the
// mutex box, which says what stands there.
TEST(Program, WhatStandsAtTheLocksNameEndsTheStartWithTheMutexBox)
{
    struct Case {
        const char* what;
        std::function<void(const fs::path& lock)> plant;
        const char* why;
        bool needs_root;
    };
    const Case cases[] = {
        {"a link", [](const fs::path& lock) { fs::create_symlink(lock.parent_path() / "elsewhere", lock); },
         " is a link", false},
        {"a folder", [](const fs::path& lock) { fs::create_directory(lock); }, " is a folder", false},
        {"a FIFO", [](const fs::path& lock) { ASSERT_EQ(mkfifo(lock.c_str(), 0600), 0); }, " is not a regular file",
         false},
        {"another user's file",
         [](const fs::path& lock) {
             std::ofstream(lock) << "";
             ASSERT_EQ(chown(lock.c_str(), 65534, 65534), 0);
             ASSERT_EQ(chmod(lock.c_str(), 0600), 0);
         },
         " belongs to another user (uid 65534)", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.needs_root && geteuid() != 0) continue;
        Session s;
        const fs::path lock = s.config() / "Lumivex Instance Mutex.";
        c.plant(lock);
        auto child = s.start();
        EXPECT_EQ(child->wait(kWaitMs), 255);
        EXPECT_NE(child->err().find("\nThe Lumivex control software cannot create an instance mutex.\n" +
                                    lock.string() + c.why + "\n"),
                  std::string::npos)
            << child->err();
        EXPECT_FALSE(fs::exists(s.log()));
        EXPECT_FALSE(fs::exists(s.config() / "elsewhere"));
    }
}

// The runtime folder no longer holds the lock: one the program may not
// trust turns messaging between processes off (the engine's log says why),
// and the program runs and keeps a second start out.
TEST(Program, ARuntimeFolderItMayNotTrustDoesNotStopTheStart)
{
    struct Case {
        const char* what;
        std::function<void(const fs::path& run)> prepare;
    };
    const Case cases[] = {
        {"a file", [](const fs::path& run) { fs::remove(run); std::ofstream(run) << "x"; }},
        {"open to others", [](const fs::path& run) { chmod(run.c_str(), 0755); }},
        {"another user's", [](const fs::path& run) { ASSERT_EQ(chown(run.c_str(), 65534, 65534), 0); }},
        {"a link to a private folder", [](const fs::path& run) {
             fs::remove(run);
             fs::create_directory(run.string() + ".real");
             chmod((run.string() + ".real").c_str(), 0700);
             fs::create_directory_symlink(run.string() + ".real", run);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (std::string(c.what) == "another user's" && geteuid() != 0) continue;
        Session s;
        c.prepare(s.runtime());
        auto child = s.start();
        EXPECT_TRUE(s.running(*child)) << child->err();
        auto second = s.start();
        EXPECT_EQ(second->wait(kWaitMs), 183) << second->err();
        EXPECT_TRUE(child->running());
        // Nothing of it went into the folder.
        if (fs::is_directory(s.runtime())) {
            EXPECT_TRUE(names_in(s.runtime()).empty());
        }
        child->terminate();
    }
}

// Without XDG_RUNTIME_DIR the runtime folder is one only its user can make,
// in the user's own cache folder: a folder another user made under the old
// name in /tmp (as any user can) does not keep the program from starting.
// Run as a user of its own, for whom root is that other user.
TEST(Program, WithoutXdgRuntimeDirAFolderAnotherUserMadeInTmpDoesNotStopIt)
{
    if (geteuid() != 0) GTEST_SKIP() << "needs root to act as two users";
    // A user that has no taken folder in /tmp; root makes it first.
    struct TakenInTmp {
        uid_t uid = 0;
        fs::path folder;
        TakenInTmp()
        {
            for (uid_t u = 61000 + static_cast<uid_t>(getpid() % 2000); u < 65000; ++u) {
                const fs::path f = "/tmp/quenor-" + std::to_string(u);
                if (mkdir(f.c_str(), 0700) == 0) {
                    uid = u;
                    folder = f;
                    return;
                }
            }
        }
        ~TakenInTmp()
        {
            if (!folder.empty()) rmdir(folder.c_str());
        }
    } taken;
    ASSERT_NE(taken.uid, 0u) << "no free uid";
    Session s;
    const fs::path home = s.scratch / "home";
    fs::create_directory(home);
    for (const auto& e : fs::recursive_directory_iterator(s.scratch.path()))
        ASSERT_EQ(lchown(e.path().c_str(), taken.uid, taken.uid), 0) << e.path();
    ASSERT_EQ(chown(s.scratch.path().c_str(), taken.uid, taken.uid), 0);
    auto start = [&] { return start_as(taken.uid, home, s.config_home(), std::nullopt); };
    auto first = start();
    ASSERT_TRUE(s.running(*first)) << first->err();
    // The runtime folder is in the user's own cache folder.
    const fs::path cache = home / ".cache";
    ASSERT_TRUE(fs::is_directory(cache));
    const std::vector<std::string> names = names_in(cache);
    ASSERT_EQ(names.size(), 1u);
    EXPECT_EQ(names[0].rfind("quenor-", 0), 0u) << names[0];
    struct stat st {};
    ASSERT_EQ(lstat((cache / names[0]).c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, taken.uid);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    EXPECT_TRUE(fs::exists(s.config() / "Lumivex Instance Mutex."));
    auto second = start();
    EXPECT_EQ(second->wait(kWaitMs), 183) << second->err();
    EXPECT_EQ(first->terminate(), 0) << first->err();
    EXPECT_TRUE(fs::is_empty(taken.folder)) << "the other user's folder was used";
}

TEST(Program, AnEngineThatDoesNotStartEndsWithItsErrors)
{
    Session s;
    TempDir no_modules;
    chmod(no_modules.path().c_str(), 0700);
    auto child = s.start({}, {{"QN_MODULE_DIR", no_modules.str()}});
    EXPECT_EQ(child->wait(kWaitMs), 255);
    const std::string& err = child->err();
    size_t box = err.find("\nThe Lumivex control software cannot start its engine.\n");
    ASSERT_NE(box, std::string::npos) << err;
    // The engine's own errors follow the sentence.
    EXPECT_NE(err.find("system", box), std::string::npos) << err;
    EXPECT_FALSE(fs::exists(s.log()));
}

// ------------------------------------------------------------ the user's files

// Up: without a notification area (offscreen) the log window shows at once,
// which stores "Visible" in the settings file `ini`.
bool up(Child& child, const fs::path& ini)
{
    return wait_for_file(
        ini, [](const std::optional<std::string>& text) { return text && text->find("Visible=1") != std::string::npos; },
        kWaitMs, &child);
}

TEST(Program, AFifoAtTheLogsPlaceDoesNotHoldTheStart)
{
    Session s;
    ASSERT_EQ(mkfifo(s.log().c_str(), 0600), 0);
    const int64_t started = now_ms();
    auto child = s.start();
    ASSERT_TRUE(up(*child, s.config() / "Lumivex.ini")) << child->err();
    std::printf("[ figure   ] up %lld ms after its start with a FIFO at the log's place\n",
                static_cast<long long>(now_ms() - started));
    // It holds the lock and answers a second start.
    auto second = s.start();
    EXPECT_EQ(second->wait(kWaitMs), 183) << second->err();
    EXPECT_TRUE(child->running());
    EXPECT_TRUE(fs::is_fifo(s.log()));
    child->terminate();
}

TEST(Program, ALogLinkedToAnotherFileLeavesThatFileAlone)
{
    Session s;
    const fs::path notes = s.scratch / "notes.txt";
    std::ofstream(notes) << "the user's own notes\n";
    fs::create_symlink(notes, s.log());
    auto child = s.start();
    ASSERT_TRUE(up(*child, s.config() / "Lumivex.ini")) << child->err();
    EXPECT_EQ(file_text(notes), "the user's own notes\n");
    EXPECT_TRUE(fs::is_symlink(s.log()));
    child->terminate();
}

TEST(Program, HugeStoredBoundsAreStoredWithinTheScreen)
{
    Session s;
    std::ofstream(s.config() / "Lumivex.ini") << "[Setup]\nWriteLog=1\n[LogWindow]\nVisible=1\nLeft=2147483647\n"
                                                 "Top=2147483647\nWidth=40000\nHeight=40000\n";
    auto child = s.start();
    // The offscreen screen is 800 pixels wide.
    auto within = [](const std::optional<std::string>& text) {
        if (!text) return false;
        const qn::platform::IniFile ini = qn::platform::IniFile::from_text("/x.ini", *text);
        const int left = ini.ReadInteger("LogWindow", "Left", -1), width = ini.ReadInteger("LogWindow", "Width", -1);
        return left >= 0 && width > 0 && int64_t{left} + width <= 800;
    };
    EXPECT_TRUE(wait_for_file(s.config() / "Lumivex.ini", within, kWaitMs, child.get()))
        << file_text(s.config() / "Lumivex.ini") << child->err();
    child->terminate();
}

TEST(Program, ASettingsFileKeptBehindALinkStaysALink)
{
    Session s;
    const fs::path dotfiles = s.scratch / "dotfiles";
    fs::create_directory(dotfiles);
    const fs::path real = dotfiles / "lumivex.ini";
    fs::rename(s.config() / "Lumivex.ini", real);
    fs::create_symlink(real, s.config() / "Lumivex.ini");
    auto child = s.start();
    ASSERT_TRUE(up(*child, real)) << child->err();
    EXPECT_TRUE(fs::is_symlink(s.config() / "Lumivex.ini"));
    EXPECT_NE(file_text(real).find("WriteLog=1"), std::string::npos);
    EXPECT_EQ(names_in(dotfiles), std::vector<std::string>{"lumivex.ini"});
    child->terminate();
}

// A run killed in the middle of saves leaves their temporaries; the next
// start removes them, and only them: the user's own hidden copies stay.
TEST(Program, AfterAKillTheNextStartLeavesNoTemporary)
{
    Session s;
    auto first = s.start();
    ASSERT_TRUE(up(*first, s.config() / "Lumivex.ini")) << first->err();
    const fs::path timers = s.config() / "Timers";
    fs::create_directories(timers);
    // What saves cut short leave.
    std::ofstream(s.config() / ".Lumivex.ini.lumivex-save-Ab12Cd") << "[Setup]\nWriteLo";
    std::ofstream(timers / ".Blue.ini.lumivex-save-Xy98Zw") << "[LUMIVEX:1]\nCYC";
    // The user's.
    std::ofstream(s.config() / ".Lumivex.ini.orig01") << "[Setup]\nWriteLog=1\n";
    std::ofstream(timers / ".Blue.ini.backup") << "[LUMIVEX:1]\nCYCLE_TIME=5\n";
    ::kill(first->pid(), SIGKILL);
    EXPECT_EQ(first->wait(kWaitMs), 128 + SIGKILL);

    fs::remove(s.log());
    auto second = s.start();
    ASSERT_TRUE(s.running(*second)) << second->err();
    auto sorted = [](std::vector<std::string> v) {
        std::sort(v.begin(), v.end());
        return v;
    };
    EXPECT_EQ(sorted(names_in(s.config())),
              (std::vector<std::string>{".Lumivex.ini.orig01", "LumiLog.txt", "Lumivex Instance Mutex.", "Lumivex.ini",
                                        "Timers"}));
    EXPECT_EQ(names_in(timers), std::vector<std::string>{".Blue.ini.backup"});
    EXPECT_EQ(file_text(timers / ".Blue.ini.backup"), "[LUMIVEX:1]\nCYCLE_TIME=5\n");
    second->terminate();
}

}  // namespace
