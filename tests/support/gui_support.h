// Stand-ins for the program's windows tests: boxes answered from a script, a
// tray icon that records, and a scratch configuration folder.
#pragma once

#include <gtest/gtest.h>

#include <QApplication>
#include <QPlainTextEdit>
#include <QTest>
#include <QTimer>

#include <algorithm>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "dialogs.h"
#include "gui_mailbox.h"
#include "qn_test_paths.h"
#include "tray.h"

namespace lumivex::test {

namespace fs = std::filesystem;

// The kind of every box the program shows, by its caption (and the start of
// its text where one caption serves several kinds); the first row that fits
// holds.
struct BoxKind {
    const char* caption;
    const char* text_start;
    TBoxIcon icon;
    bool caption_is_start = false;
};
inline const BoxKind kBoxKinds[] = {
    {"Confimation", "", TBoxIcon::Question},
    {"Hardware Display Mode.", "", TBoxIcon::Information},
    {"Overwrite Configuration?", "", TBoxIcon::Question},
    {"Load Timer Configuration.", "", TBoxIcon::Question},
    {"Delete Timer Configuration.", "", TBoxIcon::Question},
    {"No Name Specified!", "", TBoxIcon::Information},
    {"Lumivex.", "", TBoxIcon::Warning},
    {"Error.", "", TBoxIcon::Error},
    {"Lumivex File Creation Error.", "", TBoxIcon::Error},
    {kBoxCaption, "Terminal Error: ", TBoxIcon::Error},
    {kBoxCaption, "The Lumivex control software cannot start its engine.", TBoxIcon::Error},
    {kBoxCaption, "The Lumivex control software cannot create an instance mutex.", TBoxIcon::Error},
    // Notifications that ask for attention, the program's path, the start.
    {kBoxCaption, "", TBoxIcon::Information},
    // The engine libraries' boxes are information boxes.
    {"Core library error demaded focus, ", "", TBoxIcon::Information, true},
    {"System error message.", "", TBoxIcon::Information},
    {"QN error before initialisation. ", "", TBoxIcon::Information},
    {"String resource load error.", "", TBoxIcon::Information},
    {"Quenor core.", "", TBoxIcon::Information},
    {"Quenor core error.", "", TBoxIcon::Information},
    {"qn_messages error", "", TBoxIcon::Information},
};

inline std::optional<TBoxIcon> ExpectedBoxIcon(const TBox& box)
{
    auto starts = [](const std::string& s, const char* start) { return s.rfind(start, 0) == 0; };
    for (const BoxKind& k : kBoxKinds)
        if ((k.caption_is_start ? starts(box.caption, k.caption) : box.caption == k.caption) &&
            starts(box.text, k.text_start))
            return k.icon;
    return std::nullopt;
}

// Answers every box from a script (the default button when it runs out) and
// keeps what was shown, while it exists. Every box it is shown must be of
// the kind the table above gives it.
class ScriptedDialogs : public TDialogs {
public:
    ScriptedDialogs() : previous_(SetDialogs(this)) {}
    ~ScriptedDialogs() override { SetDialogs(previous_); }
    ScriptedDialogs(const ScriptedDialogs&) = delete;
    ScriptedDialogs& operator=(const ScriptedDialogs&) = delete;

    TBoxButton ShowBox(const TBox& box) override
    {
        const std::optional<TBoxIcon> kind = ExpectedBoxIcon(box);
        if (!kind) ADD_FAILURE() << "a box of no known kind: \"" << box.caption << "\" " << box.text;
        else EXPECT_EQ(static_cast<int>(box.icon), static_cast<int>(*kind))
            << "the icon of \"" << box.caption << "\" " << box.text;
        shown.push_back(box);
        if (on_box) on_box(box);
        if (answers.empty()) return box.default_button;
        TBoxButton answer = answers.front();
        answers.pop_front();
        return answer;
    }
    bool InputQuery(TInput& input) override
    {
        inputs_shown.push_back(input);
        if (on_input) on_input(input);
        if (inputs.empty()) return false;
        std::optional<std::string> answer = inputs.front();
        inputs.pop_front();
        if (!answer) return false;
        input.text = *answer;
        return true;
    }
    int AskQuestion(const TQuestion& question) override
    {
        questions_shown.push_back(question);
        if (on_question) on_question(question);
        if (choices.empty()) return -1;
        int choice = choices.front();
        choices.pop_front();
        return choice;
    }
    std::vector<std::string> texts() const
    {
        std::vector<std::string> out;
        for (const TBox& b : shown) out.push_back(b.text);
        return out;
    }

    std::vector<TBox> shown;
    std::deque<TBoxButton> answers;
    // Runs while the box is "open" (a nested event loop, a check).
    std::function<void(const TBox&)> on_box;

    // Inputs: an entry, or nullopt for Cancel (also when the script ran out).
    std::vector<TInput> inputs_shown;
    std::deque<std::optional<std::string>> inputs;
    std::function<void(const TInput&)> on_input;
    // Questions: a button's index, or -1 for closed (also when the script ran
    // out).
    std::vector<TQuestion> questions_shown;
    std::deque<int> choices;
    std::function<void(const TQuestion&)> on_question;

private:
    TDialogs* previous_;
};

// Witnesses for "nothing happened": each returns once something has run that
// would have come after the fault's first trace, true when it came within
// `ms`.

// `times` timeouts of `timer`. Its own handlers, connected before, have run
// for each of them by then.
inline bool timeouts_pass(QTimer* timer, int times, int ms)
{
    auto seen = std::make_shared<int>(0);
    QMetaObject::Connection c = QObject::connect(timer, &QTimer::timeout, [seen] { ++*seen; });
    const bool passed = QTest::qWaitFor([&] { return *seen >= times; }, ms);
    QObject::disconnect(c);
    return passed;
}

// `times` ticks of a timer of our own at `interval_ms`: a timer of that
// interval that was running already has fired at least `times` - 1 times.
inline bool intervals_pass(int interval_ms, int times, int ms)
{
    QTimer witness;
    witness.setTimerType(Qt::PreciseTimer);
    witness.setInterval(interval_ms);
    witness.start();
    return timeouts_pass(&witness, times, ms);
}

// Everything posted so far has been handled: the event queue (with the
// window system's events queued before it) and the program's mailbox.
inline bool events_handled(int ms)
{
    auto posted = std::make_shared<bool>(false);
    auto mailed = std::make_shared<bool>(false);
    QMetaObject::invokeMethod(qApp, [posted] { *posted = true; }, Qt::QueuedConnection);
    PostToGui([mailed] { *mailed = true; });
    return QTest::qWaitFor([&] { return *posted && *mailed; }, ms);
}

// What the recording tray saw; shared with the test, which does not own the
// icon.
struct TrayRecord {
    bool available = true;
    bool visible = false;
    QString hint;
    std::vector<std::pair<QString, QString>> balloons;  // title, text
    std::vector<std::thread::id> balloon_threads;
    std::function<void()>* click = nullptr;
};

class RecordingTray : public TTray {
public:
    explicit RecordingTray(std::shared_ptr<TrayRecord> record) : record_(std::move(record))
    {
        record_->click = &OnClick;
    }
    ~RecordingTray() override { record_->click = nullptr; }
    bool Available() override { return record_->available; }
    void SetVisible(bool visible) override { record_->visible = visible; }
    bool Visible() const override { return record_->visible; }
    void SetIcon(const QIcon&) override {}
    void SetHint(const QString& hint) override { record_->hint = hint; }
    void SetMenu(QMenu*) override {}
    void ShowBalloon(const QString& title, const QString& text) override
    {
        record_->balloons.emplace_back(title, text);
        record_->balloon_threads.push_back(std::this_thread::get_id());
    }

private:
    std::shared_ptr<TrayRecord> record_;
};

// Every tray icon made while it exists records into `record`.
class FakeTray {
public:
    FakeTray() : record(std::make_shared<TrayRecord>())
    {
        auto r = record;
        previous_ = SetTrayMaker([r] { return std::make_unique<RecordingTray>(r); });
    }
    ~FakeTray() { SetTrayMaker(previous_); }
    FakeTray(const FakeTray&) = delete;
    FakeTray& operator=(const FakeTray&) = delete;

    std::vector<std::string> balloon_texts() const
    {
        std::vector<std::string> out;
        for (const auto& b : record->balloons) out.push_back(b.second.toStdString());
        return out;
    }

    std::shared_ptr<TrayRecord> record;

private:
    TTrayMaker previous_;
};

// The running program's file name without extension, as the engine names
// its configuration folder.
inline std::string program_stem()
{
    std::string name = fs::read_symlink("/proc/self/exe").filename().string();
    size_t dot = name.rfind('.');
    if (dot != std::string::npos && dot > 0) name.erase(dot);
    return name;
}

// A scratch $XDG_CONFIG_HOME; the program's folder in it is named after the
// running test program, as the engine names it.
class ConfigHome {
public:
    ConfigHome() : env_("XDG_CONFIG_HOME", scratch_.str()) {}
    fs::path folder() const { return scratch_ / program_stem(); }
    fs::path ini() const { return folder() / "Lumivex.ini"; }
    fs::path log() const { return folder() / "LumiLog.txt"; }
    void write_ini(const std::string& text) const
    {
        fs::create_directories(folder());
        std::ofstream(ini(), std::ios::binary) << text;
    }
    const qn::test::TempDir& scratch() const { return scratch_; }

private:
    qn::test::TempDir scratch_;
    qn::test::EnvVar env_;
};

inline std::string read_file(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

inline std::vector<std::string> split_lines(const std::string& text)
{
    std::vector<std::string> lines;
    std::string line;
    std::istringstream in(text);
    while (std::getline(in, line)) lines.push_back(line);
    return lines;
}

inline std::vector<std::string> memo_lines(const QPlainTextEdit* memo)
{
    return split_lines(memo->toPlainText().toStdString());
}

// The log window shows the newest line on top; these read it oldest first.
inline std::vector<std::string> memo_lines_in_order(const QPlainTextEdit* memo)
{
    auto lines = memo_lines(memo);
    std::reverse(lines.begin(), lines.end());
    return lines;
}

// The lines, oldest first, from the first that starts with `from`.
inline std::vector<std::string> memo_lines_from(const QPlainTextEdit* memo, const std::string& from)
{
    auto lines = memo_lines_in_order(memo);
    auto at = std::find_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.rfind(from, 0) == 0; });
    return std::vector<std::string>(at, lines.end());
}

}  // namespace lumivex::test
