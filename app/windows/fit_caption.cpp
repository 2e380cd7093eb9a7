/*
 * Widens controls to fit their captions and keeps labels on one row from overlapping. CaptionWidth
 * measures a push button from its text and style metrics, and any other widget from its size hint.
 * The Grow functions only ever widen a control. FollowOnRow ties a follower label to a leader
 * through dynamic properties, and Place then keeps the follower just right of the leader, though
 * never left of its own first x. Call KeepRow after a label's text or size changes.
 */
#include "fit_caption.h"

#include <QFontMetrics>
#include <QLabel>
#include <QPushButton>
#include <QStyle>
#include <QStyleOptionButton>
#include <QVariant>

#include <algorithm>

namespace lumivex {

namespace {

// Dynamic property names: a follower's leader, a leader's follower, and the x the follower had
// when linked.
const char* const kRowLeader = "qnRowLeader";
const char* const kRowFollower = "qnRowFollower";
const char* const kRowX = "qnRowX";

QLabel* LabelAt(const QObject* holder, const char* property)
{
    return qobject_cast<QLabel*>(holder->property(property).value<QObject*>());
}

void Place(QLabel* follower)
{
    const QLabel* leader = LabelAt(follower, kRowLeader);
    if (leader == nullptr) return;
    const QString before = leader->text();
    const QString after = follower->text();
    // The gap is one space width unless a text is empty or a space already meets the other text.
    const bool spaced = before.isEmpty() || after.isEmpty() || before.endsWith(' ') || after.startsWith(' ');
    const int gap = spaced ? 0 : follower->fontMetrics().horizontalAdvance(QLatin1Char(' '));
    // Example: leader at x 10, width 50, space advance 4, first x 55: max(55, 64) puts the
    // follower at 64.
    const int x = std::max(follower->property(kRowX).toInt(), leader->x() + leader->width() + gap);
    follower->move(x, follower->y());
}

}  // namespace

int CaptionWidth(const QWidget* control)
{
    if (const auto* button = qobject_cast<const QPushButton*>(control)) {
        QStyleOptionButton opt;
        opt.initFrom(button);
        opt.text = button->text();
        if (button->autoDefault()) opt.features |= QStyleOptionButton::AutoDefaultButton;
        const QStyle* style = button->style();
        // Text with the mnemonic ampersand hidden, plus the style's button margin and a frame on
        // each side.
        int width = button->fontMetrics().size(Qt::TextShowMnemonic, opt.text).width() +
                    style->pixelMetric(QStyle::PM_ButtonMargin, &opt, button) +
                    2 * style->pixelMetric(QStyle::PM_DefaultFrameWidth, &opt, button);
        if (button->autoDefault()) width += 2 * style->pixelMetric(QStyle::PM_ButtonDefaultIndicator, &opt, button);
        return width;
    }
    return control->sizeHint().width();
}

int GrowToCaption(QWidget* control)
{
    const int need = CaptionWidth(control);
    if (need > control->width()) control->resize(need, control->height());
    return control->x() + control->width();
}

void GrowLeftToCaption(QWidget* control)
{
    const int need = CaptionWidth(control);
    if (need <= control->width()) return;
    const int right = control->x() + control->width();
    control->setGeometry(right - need, control->y(), need, control->height());
}

void FollowOnRow(QLabel* follower, QLabel* leader)
{
    follower->setProperty(kRowLeader, QVariant::fromValue<QObject*>(leader));
    // This first x is the follower's floor, so it moves back there when the leader shrinks.
    follower->setProperty(kRowX, follower->x());
    leader->setProperty(kRowFollower, QVariant::fromValue<QObject*>(follower));
    Place(follower);
}

void KeepRow(QLabel* label)
{
    // The label moves first, because its follower is placed from the label's new right edge.
    Place(label);
    if (QLabel* follower = LabelAt(label, kRowFollower)) Place(follower);
}

int TitleWidth(const QWidget* window)
{
    // Bars draw the title bold and centred, clear of the icon on one side
    // and the buttons on the other: about four squares of the title's
    // height on either side.
    QFont bold = window->font();
    bold.setBold(true);
    const QFontMetrics fm(bold);
    return fm.horizontalAdvance(window->windowTitle()) + 2 * 4 * fm.height();
}

// The minimum width is only ever raised, never lowered.
void FitTitle(QWidget* window) { window->setMinimumWidth(std::max(window->minimumWidth(), TitleWidth(window))); }

}  // namespace lumivex
