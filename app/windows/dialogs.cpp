/*
 * Shows the program's boxes, line entries and questions through a replaceable implementation. The
 * free functions ShowBox, InputQuery and AskQuestion count each open box and forward to the
 * current TDialogs, which is the Qt one unless SetDialogs installed another. The Qt implementation
 * builds its dialog with MakeMessageBox, MakeInputDialog or MakeQuestionDialog and runs it
 * modally; each dialog is made to stay on top when another visible window does. On the offscreen
 * platform it prints the caption and text to standard error and answers at once. The engine's box
 * sink turns engine messages into information boxes on the GUI thread.
 */
#include "dialogs.h"

#include <QApplication>
#include <QDialog>
#include <QHBoxLayout>
#include <QDialogButtonBox>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QRegularExpression>
#include <QRegularExpressionValidator>
#include <QVBoxLayout>

#include <algorithm>
#include <cstdio>

#include "fit_caption.h"
#include "gui_mailbox.h"

namespace lumivex {
namespace {

QMessageBox::StandardButton ToQt(TBoxButton b)
{
    switch (b) {
    case TBoxButton::Ok: return QMessageBox::Ok;
    case TBoxButton::Cancel: return QMessageBox::Cancel;
    case TBoxButton::Yes: return QMessageBox::Yes;
    case TBoxButton::No: return QMessageBox::No;
    }
    // Reached only for a value outside the four enumerators, such as one made by a cast.
    return QMessageBox::Ok;
}

QMessageBox::Icon ToQt(TBoxIcon i)
{
    switch (i) {
    case TBoxIcon::None: return QMessageBox::NoIcon;
    case TBoxIcon::Information: return QMessageBox::Information;
    case TBoxIcon::Warning: return QMessageBox::Warning;
    case TBoxIcon::Error: return QMessageBox::Critical;
    case TBoxIcon::Question: return QMessageBox::Question;
    }
    return QMessageBox::NoIcon;
}

// With no application object, or on the offscreen platform, nothing modal may be run, so the
// callers print and answer at once.
bool Offscreen() { return qApp == nullptr || QGuiApplication::platformName() == QLatin1String("offscreen"); }

class QtDialogs : public TDialogs {
public:
    TBoxButton ShowBox(const TBox& box) override
    {
        if (Offscreen()) {
            std::fprintf(stderr, "%s\n%s\n", box.caption.c_str(), box.text.c_str());
            std::fflush(stderr);
            return box.default_button;
        }
        std::unique_ptr<QMessageBox> owned = MakeMessageBox(box);
        // The box is a child of box.owner, so deleting the owner during exec deletes the box too;
        // the QPointer then reads null.
        const QPointer<QMessageBox> dialog = owned.get();
        int pressed = dialog->exec();
        // Gone with its owner while it was open: not ours to delete.
        if (dialog == nullptr) (void)owned.release();
        // exec returns the StandardButton value of the pressed button, which is matched against
        // the box's own buttons.
        for (TBoxButton b : box.buttons)
            if (pressed == ToQt(b)) return b;
        // Closed by the window manager: Escape's button, else the default.
        for (TBoxButton b : box.buttons)
            if (b == TBoxButton::Cancel || b == TBoxButton::No) return b;
        return box.default_button;
    }

    bool InputQuery(TInput& input) override
    {
        if (Offscreen()) {
            std::fprintf(stderr, "%s\n%s\n", input.caption.c_str(), input.prompt.c_str());
            std::fflush(stderr);
            return false;
        }
        std::unique_ptr<QDialog> dialog = MakeInputDialog(input);
        // On reject, input.text keeps its default, as the interface promises.
        if (dialog->exec() != QDialog::Accepted) return false;
        // The one QLineEdit MakeInputDialog put in the dialog holds the entry.
        input.text = dialog->findChild<QLineEdit*>()->text().toStdString();
        return true;
    }

    int AskQuestion(const TQuestion& question) override
    {
        if (Offscreen()) {
            std::fprintf(stderr, "%s\n%s\n", question.caption.c_str(), question.text.c_str());
            std::fflush(stderr);
            return -1;
        }
        const int result = MakeQuestionDialog(question)->exec();
        // Buttons close with their index plus one; Escape and the close button reject with 0.
        // Example: three buttons, the second clicked, gives done(2), and 2 lies in 1..3, so the
        // result is 1; a rejection gives 0, so -1.
        return result >= 1 && result <= static_cast<int>(question.buttons.size()) ? result - 1 : -1;
    }
};

// A window of ours that stays on top of others (the About window, the
// splash) would cover a box that does not, and the box, being modal, would
// block it. Every box then stays on top too; it comes later, so it stands in
// front.
void StandInFront(QWidget* dialog, const QWidget* owner)
{
    auto stays_on_top = [](const QWidget* w) { return w->windowFlags().testFlag(Qt::WindowStaysOnTopHint); };
    const QWidgetList windows = QApplication::topLevelWidgets();
    // The owner's window counts even when it is not listed as visible; the dialog itself is left
    // out of the scan.
    const bool on_top = (owner != nullptr && stays_on_top(owner->window())) ||
                        std::any_of(windows.begin(), windows.end(), [&](const QWidget* w) {
                            return w != dialog && w->isVisible() && stays_on_top(w);
                        });
    if (on_top) dialog->setWindowFlag(Qt::WindowStaysOnTopHint, true);
}

QtDialogs g_qt_dialogs;
TDialogs* g_dialogs = &g_qt_dialogs;
// Nested boxes each add one, so a box opened inside another's event loop makes it 2.
int g_boxes_open = 0;

}  // namespace

std::unique_ptr<QDialog> MakeInputDialog(const TInput& input)
{
    // Made without a parent: the caller's unique_ptr is its only owner.
    auto dialog = std::make_unique<QDialog>();
    dialog->setWindowTitle(QString::fromStdString(input.caption));
    auto* layout = new QVBoxLayout(dialog.get());
    auto* prompt = new QLabel(dialog.get());
    prompt->setTextFormat(Qt::PlainText);
    prompt->setText(QString::fromStdString(input.prompt));
    layout->addWidget(prompt);
    auto* edit = new QLineEdit(QString::fromStdString(input.text), dialog.get());
    // 0 or less leaves QLineEdit's own length limit.
    if (input.max_length > 0) edit->setMaxLength(input.max_length);
    // Selected, so the first keystroke replaces the default text.
    edit->selectAll();
    layout->addWidget(edit);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, dialog.get());
    QObject::connect(buttons, &QDialogButtonBox::accepted, dialog.get(), &QDialog::accept);
    QObject::connect(buttons, &QDialogButtonBox::rejected, dialog.get(), &QDialog::reject);
    layout->addWidget(buttons);
    if (input.printable_ascii) {
        // Typing and pasting take nothing else; a default text with other
        // characters (a name a light source sent) must be mended before OK.
        static const QRegularExpression printable(QStringLiteral("[\\x20-\\x7E]*"));
        edit->setValidator(new QRegularExpressionValidator(printable, edit));
        QPushButton* ok = buttons->button(QDialogButtonBox::Ok);
        auto follow = [edit, ok] { ok->setEnabled(edit->hasAcceptableInput()); };
        QObject::connect(edit, &QLineEdit::textChanged, ok, follow);
        // Run once now: the default text was set before the connection, so textChanged never
        // reported it.
        follow();
    }
    FitTitle(dialog.get());
    StandInFront(dialog.get(), nullptr);
    return dialog;
}

// A message box with buttons of its own ignores both the close button and
// Escape; this dialog rejects on both.
std::unique_ptr<QDialog> MakeQuestionDialog(const TQuestion& question)
{
    auto dialog = std::make_unique<QDialog>();
    QDialog* d = dialog.get();
    d->setWindowTitle(QString::fromStdString(question.caption));
    auto* layout = new QVBoxLayout(d);
    auto* text = new QLabel(d);
    text->setTextFormat(Qt::PlainText);
    text->setText(QString::fromStdString(question.text));
    layout->addWidget(text);
    auto* row = new QHBoxLayout;
    layout->addLayout(row);
    for (size_t i = 0; i < question.buttons.size(); ++i) {
        auto* button = new QPushButton(QString::fromStdString(question.buttons[i]), d);
        // A focused button does not become the default, so Return picks no answer by itself.
        button->setAutoDefault(false);
        // Codes start at 1 because 0 is QDialog::Rejected, the result of Escape and the close
        // button.
        const int code = static_cast<int>(i) + 1;
        QObject::connect(button, &QPushButton::clicked, d, [d, code] { d->done(code); });
        row->addWidget(button);
    }
    FitTitle(d);
    StandInFront(d, nullptr);
    return dialog;
}

TDialogs* SetDialogs(TDialogs* dialogs)
{
    // The Qt implementation is reported as nullptr, the same value that selects it, so passing the
    // returned value back restores the earlier state.
    TDialogs* previous = g_dialogs == &g_qt_dialogs ? nullptr : g_dialogs;
    g_dialogs = dialogs ? dialogs : &g_qt_dialogs;
    return previous;
}

std::unique_ptr<QMessageBox> MakeMessageBox(const TBox& box)
{
    // Parented to box.owner, which may be nullptr; StandInFront checks that owner's window as well
    // as every visible one.
    auto dialog = std::make_unique<QMessageBox>(box.owner);
    StandInFront(dialog.get(), box.owner);
    dialog->setWindowTitle(QString::fromStdString(box.caption));
    dialog->setIcon(ToQt(box.icon));
    dialog->setTextFormat(Qt::PlainText);
    dialog->setText(QString::fromStdString(box.text));
    QMessageBox::StandardButtons buttons;
    for (TBoxButton b : box.buttons) buttons |= ToQt(b);
    dialog->setStandardButtons(buttons);
    dialog->setDefaultButton(ToQt(box.default_button));
    return dialog;
}

namespace {
// Counts a box for as long as it is open.
struct OpenBox {
    // Scoped, so the count drops again even when the box's handler throws.
    OpenBox() { ++g_boxes_open; }
    ~OpenBox() { --g_boxes_open; }
};
}  // namespace

TBoxButton ShowBox(const TBox& box)
{
    OpenBox open;
    return g_dialogs->ShowBox(box);
}

bool InputQuery(TInput& input)
{
    OpenBox open;
    return g_dialogs->InputQuery(input);
}

int AskQuestion(const TQuestion& question)
{
    OpenBox open;
    return g_dialogs->AskQuestion(question);
}

void ShowMessage(TBoxIcon icon, const std::string& text, const std::string& caption, QWidget* owner)
{
    TBox box;
    box.caption = caption;
    box.text = text;
    box.icon = icon;
    box.owner = owner;
    ShowBox(box);
}

int BoxesOpen() { return g_boxes_open; }

void EngineBoxSink(qn::p_qn, qn::p_qn_str msg, qn::p_qn_str caption)
{
    // A null message or caption shows as an empty text.
    std::string text = msg ? msg : "";
    std::string title = caption ? caption : "";
    // On the GUI thread the box is shown at once, with no exception let out to the engine;
    // elsewhere, copies of both texts are posted, and the sender does not wait for the box.
    if (OnGuiThread() && qApp != nullptr) {
        Guarded([&] { ShowMessage(TBoxIcon::Information, text, title); });
        return;
    }
    PostToGui([text, title] { ShowMessage(TBoxIcon::Information, text, title); });
}

void InstallBoxSink() { qn_platform_box_install(EngineBoxSink); }

std::string ExceptionText(const std::exception& e)
{
    const char* what = e.what();
    // A null or empty what() would leave the box blank, so it shows "Exception" instead.
    return what != nullptr && what[0] != '\0' ? what : "Exception";
}

}  // namespace lumivex
