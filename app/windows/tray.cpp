/*
 * Backs TTray with a QSystemTrayIcon that receives each call. One process-wide maker is kept, and
 * MakeTray asks it first so tests can put their own icon in its place.
 */
#include "tray.h"

#include <QSystemTrayIcon>

#include <utility>

namespace lumivex {
namespace {

class QtTray : public TTray {
public:
    QtTray()
    {
        QObject::connect(&icon_, &QSystemTrayIcon::activated, &icon_, [this](QSystemTrayIcon::ActivationReason why) {
            // Only a plain click reaches OnClick; double clicks and context-menu requests are
            // ignored, and so is a click with no handler set.
            if (why == QSystemTrayIcon::Trigger && OnClick) OnClick();
        });
    }
    bool Available() override { return QSystemTrayIcon::isSystemTrayAvailable(); }
    void SetVisible(bool visible) override { icon_.setVisible(visible); }
    bool Visible() const override { return icon_.isVisible(); }
    void SetIcon(const QIcon& icon) override { icon_.setIcon(icon); }
    void SetHint(const QString& hint) override { icon_.setToolTip(hint); }
    void SetMenu(QMenu* menu) override { icon_.setContextMenu(menu); }
    void ShowBalloon(const QString& title, const QString& text) override
    {
        icon_.showMessage(title, text, QSystemTrayIcon::Information);
    }

private:
    QSystemTrayIcon icon_;
};

TTrayMaker& maker()
{
    // A function-local static, built on first use, so the maker exists whichever of MakeTray or
    // SetTrayMaker runs first.
    static TTrayMaker m;
    return m;
}

}  // namespace

std::unique_ptr<TTray> MakeTray()
{
    if (maker()) return maker()();
    return std::make_unique<QtTray>();
}

TTrayMaker SetTrayMaker(TTrayMaker m) { return std::exchange(maker(), std::move(m)); }

}  // namespace lumivex
