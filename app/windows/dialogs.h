// The program's boxes: one small interface that shows them, so that tests can
// script the answers and nothing in CI waits on a dialog.
//
// Texts are plain text whatever they hold (device and file text reach boxes).
// The program's own implementation shows a QMessageBox; on the offscreen
// platform it writes the caption and the text to standard error and takes
// the default button.
#pragma once

#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "qn_api.h"

class QDialog;
class QMessageBox;
class QWidget;

namespace lumivex {

// The caption of the program's own boxes.
inline constexpr const char* kBoxCaption = "Lumivex";

enum class TBoxButton { Ok, Cancel, Yes, No };

// A box's kind, shown as its icon; a confirmation asks with the question
// icon.
enum class TBoxIcon { None, Information, Warning, Error, Question };

struct TBox {
    std::string caption = kBoxCaption;
    std::string text;
    std::vector<TBoxButton> buttons{TBoxButton::Ok};
    TBoxButton default_button = TBoxButton::Ok;
    TBoxIcon icon = TBoxIcon::None;
    // The window the box belongs to, or nullptr: the box stands in front of
    // it, also when that window stays on top of others.
    QWidget* owner = nullptr;
};

// A line of text to enter; `text` is the default and, after an entry, the
// entry.
struct TInput {
    std::string caption;
    std::string prompt;
    std::string text;
    // The most characters the entry takes; 0 for any number.
    int max_length = 0;
    // The entry takes printable ASCII only (codes 32 to 126): "OK" is
    // disabled while the text holds anything else.
    bool printable_ascii = false;
};

// A question answered by one of its own buttons.
struct TQuestion {
    std::string caption;
    std::string text;
    std::vector<std::string> buttons;
};

class TDialogs {
public:
    virtual ~TDialogs() = default;
    // Modal; returns the button that closed the box.
    virtual TBoxButton ShowBox(const TBox& box) = 0;
    // Modal; true with the entry in input.text, false (input unchanged) when
    // cancelled, closed or escaped.
    virtual bool InputQuery(TInput& input) = 0;
    // Modal; the index of the chosen button, -1 when closed or escaped
    // without a choice.
    virtual int AskQuestion(const TQuestion& question) = 0;
};

// Replaces the implementation (nullptr: the program's own); returns the one
// it replaced. GUI thread only.
TDialogs* SetDialogs(TDialogs* dialogs);

// GUI thread only: shows the box through the current implementation.
TBoxButton ShowBox(const TBox& box);
// A box with the one button OK.
void ShowMessage(TBoxIcon icon, const std::string& text, const std::string& caption = kBoxCaption,
                 QWidget* owner = nullptr);
// The message box the program's own implementation shows for `box`, not yet
// shown.
std::unique_ptr<QMessageBox> MakeMessageBox(const TBox& box);
bool InputQuery(TInput& input);
int AskQuestion(const TQuestion& question);
// The program's own input and question dialogs, built and not shown: the
// entry is the input dialog's line edit, the chosen button's index the
// question's result less one. Tests look at them on the offscreen platform,
// where InputQuery and AskQuestion show none.
std::unique_ptr<QDialog> MakeInputDialog(const TInput& input);
std::unique_ptr<QDialog> MakeQuestionDialog(const TQuestion& question);
// Boxes open at the moment (a box may run timers in its own event loop).
int BoxesOpen();

// The engine libraries' box sink: a box on the GUI thread; from another
// thread the box is handed to the GUI thread and the sender goes on.
void InstallBoxSink();
void EngineBoxSink(qn::p_qn engine, qn::p_qn_str msg, qn::p_qn_str caption);

// What a guard shows for an exception that reached a handler of ours.
std::string ExceptionText(const std::exception& e);

// Runs a handler so that no exception unwinds into Qt: an engine exception
// or any other std::exception becomes a box, anything else a box saying so.
template <class F>
void Guarded(F&& handler) noexcept
{
    try {
        handler();
    } catch (const std::exception& e) {
        try {
            ShowMessage(TBoxIcon::Error, ExceptionText(e));
        } catch (...) {
        }
    } catch (...) {
        try {
            ShowMessage(TBoxIcon::Error, "An unknown exception reached the Lumivex control software.");
        } catch (...) {
        }
    }
}

}  // namespace lumivex
