// The window of one LED channel: a narrow strip with the menu button, the
// level slider and the on/off indicator, and an advanced panel with the
// channel's wavelength, name, filter, level and switches. Every control the
// user changes sends its command for this channel at once; the controller
// window's status polling brings the controls back in line with the device.
//
// The controller window creates one per present channel and owns it; it
// hears from the window by its signals. GUI thread only.
#pragma once

#include <QAction>
#include <QButtonGroup>
#include <QCheckBox>
#include <QDoubleSpinBox>
#include <QFrame>
#include <QGroupBox>
#include <QLabel>
#include <QMenu>
#include <QPointer>
#include <QPushButton>
#include <QTimer>
#include <QWidget>
#include <QWindow>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "comport_ctrl.h"
#include "main_hub.h"
#include "qn_api.h"
#include "slider.h"
#include "tiling.h"
#include "window_bounds.h"

namespace lumivex {

// The main window's tiling request: the window of (device, channel) moved by
// (dLeft, dTop) or changed its height to `Height`.
using TTileRequest =
    std::function<void(PLumivex Device, int32_t Channel, int32_t dLeft, int32_t dTop, int32_t Height)>;

// Widths shared by every channel window of the program: with the advanced
// panel closed and open.
inline constexpr int32_t MinNormalWidth = 28;
extern int32_t NormalWidth;
extern int32_t AdvancedWidth;

// The channel name as shown: the record's bytes up to the first zero (at most
// kLEDNameChars), decoded as UTF-8 with replacement characters.
QString ChannelName(const TLED& LED);
// Whether a light source keeps `text` as it is: printable ASCII, at most
// kLEDNameChars characters.
bool StorableChannelName(const std::string& text);
// A dialog's number: blanks around, an optional sign, decimal digits, the
// whole text, within lo..hi. false for anything else.
bool ParseDialogNumber(const std::string& text, int32_t lo, int32_t hi, int32_t& value);

class TfLEDCtrl : public QWidget, public TTileWindow {
    Q_OBJECT
public:
    // Creates the window hidden, switches the channel into control mode and
    // on (0x0054, 0x0048) and refreshes it. `owner` (may be nullptr) deletes
    // the window when it goes, if it has not done so itself. `hub` (may be
    // nullptr) is the main window.
    TfLEDCtrl(QObject* owner, qn::p_qn engine, PLumivex device, int32_t channel, TTileRequest tileRequest,
              TMainHub* hub);
    // FormDestroy: touches no record.
    ~TfLEDCtrl() override;

    // Called by the controller window and the tiling.
    void RefreshAll();
    void RefreshStatus();
    void SetShown(bool shown);
    void SetSuppressed(bool suppressed);
    void ShowIfAllowed();
    void TileTo(PLumivex device, int32_t channel, int32_t left, int32_t top, int32_t width,
                int32_t height) override;
    // Shown and not yet exposed since: its frame is not known yet.
    bool AwaitingExposure() const { return Place.AwaitingExposure(); }

    // What the tiling reads.
    bool TileVisible() const override { return isVisible(); }
    int32_t TileFrameLeft() const override { return x(); }
    int32_t TileFrameTop() const override { return y(); }
    int32_t TileFrameWidth() const override { return frameGeometry().width(); }
    int32_t TileClientHeight() const override { return height(); }
    int32_t TileSavedLeft() const override { return SavedLeft; }
    int32_t TileSavedTop() const override { return SavedTop; }
    // The port is gone: from now on the window's controls take no input.
    void SetCommFailed();
    // Before the owner deletes the window later: it lets go of the device
    // (nothing is sent, written or refreshed from now on) and hides.
    void TearDown();

    // Display colour, texts.
    void UpdateLEDColour();
    void UpdateNameText();
    void UpdateFilterText();

    // The advanced panel.
    void OpenAdvanced();
    void CloseAdvanced();
    void SetAdvanced(bool open, bool notify);
    bool IsAdvanced() const { return AdvancedOpen; }

    // Handlers.
    void iMenuBtnMouseDown(const QPoint& globalPos);
    void Button1Click();
    void miAdvClick();
    void miCntrlClick();
    void miONClick();
    void cbVUSBChange();
    void cbUSBOnChange();
    void ulOnMouseDown(Qt::MouseButton button);
    void miCalClick();
    void miTimersClick();
    void miControllerClick();
    void miHideClick();
    void fseSetChange();
    void SliderChange(double value);
    void rgScaleClick();
    void rgBoostClick();
    void rgHighGainClick();
    void Label8DblClick();
    void lWaveDblClick();
    void lNameDblClick();
    void lFiltCntrDblClick();
    void lFiltBWDblClick();
    void lFiltTypDblClick();
    void AutoAdvanedOffTimer();
    void pSliderMouseWheel(int step);
    // The user-input hook: a mouse move anywhere in the application.
    void AppUserInput();

    // Components.
    QFrame* pBackground;
    QWidget* pMain;
    QWidget* pMenu;
    QLabel* iMenuBtn;
    QWidget* pSlider;
    QWidget* pLEDOn;
    QFrame* pAdv;
    QPushButton* Button1;
    QLabel* lWave;
    QLabel* lName;
    QLabel* lFilt;
    QLabel* lFiltCntr;
    QLabel* lFiltTyp;
    QLabel* lFiltBW;
    QCheckBox* cbVUSB;
    QDoubleSpinBox* fseSet;
    QLabel* Label8;
    QCheckBox* cbUSBOn;
    QGroupBox* rgScale;
    QGroupBox* rgBoost;
    QGroupBox* rgHighGain;
    QButtonGroup* rgScaleButtons;
    QButtonGroup* rgBoostButtons;
    QButtonGroup* rgHighGainButtons;
    QMenu* pmMain;
    QAction* miCntrl;
    QAction* miON;
    QAction* miAdv;
    QAction* miTimers;
    QAction* miController;
    QAction* miCal;
    QAction* N1;
    QAction* miHide;
    QTimer* AutoAdvanedOff;

    // State.
    PLumivex Device = nullptr;
    int32_t Channel = 0;
    PLED LED = nullptr;
    qn::p_qn Engine = nullptr;
    TMainHub* Hub = nullptr;
    TTileRequest TileRequest;
    std::string Section;
    double Gamma = 1.0;
    TColour Colour = clNoColourYet;
    TLEDIndicator Indicator;
    TSlider Slider;
    bool Updating = false;
    bool Built = false;
    bool CommFailed = false;
    // The channel's first commands (USB control, on) went through.
    bool SetUp = false;
    bool Shown = false;
    bool Suppressed = false;
    int32_t SavedLeft = 0, SavedTop = 0, SavedHeight = 0, SavedWidth = 0;
    bool AdvancedOpen = false;
    // pMain's width.
    int32_t MainWidth = MinNormalWidth;
    // No filter fitted: a double click on the centre asks for the type.
    bool FilterNone = false;
    // RefreshStatus calls so far.
    uint64_t StatusRefreshes = 0;

signals:
    // The user renamed the channel: its controller window's tab follows.
    void renamed(lumivex::PLED LED);
    // "Controller...": the controller window is wanted in front.
    void controllerWanted();

protected:
    void showEvent(QShowEvent* event) override;      // FormShow
    void hideEvent(QHideEvent* event) override;      // FormHide
    void closeEvent(QCloseEvent* event) override;    // FormClose
    void moveEvent(QMoveEvent* event) override;      // FormChangeBounds
    void resizeEvent(QResizeEvent* event) override;  // FormChangeBounds
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    // The window's making, in steps.
    void BuildLayout();
    void CreateStrip();
    // The drawn controls' panels, which hand their events to Slider and
    // Indicator.
    QWidget* CreateSliderPanel();
    QWidget* CreateIndicatorPanel();
    void CreateAdvancedPanel();
    void CreateRadioGroups();
    void CreateMenus();
    // The section's widths and advanced panel.
    void ReadSettings();

    void LayoutPanels();
    void FormShow();
    void FormHide();
    void FormChangeBounds(bool spontaneous);
    void Exposed();
    void TakeSavedBounds();
    // Moves and resizes the program makes itself: no bounds change of the
    // user's.
    void PlaceQuietly(const QPoint& at, int height);
    void UpdateMenuCaption();
    QAction* MenuItem() const;
    void SetCheckQuietly(QAction* action, bool checked);
    void SetCheckQuietly(QCheckBox* box, bool checked);
    void FilterTypeDialog();
    // "Brightness Control" and "LED On Request": each a menu item and a
    // check box that follow each other, a flag of the channel record and its
    // command. The one the user changed sends, unless the window cannot.
    struct TSwitch {
        QAction* Item;
        QCheckBox* Box;
        int64_t TLED::*Flag;
        bool (*Command)(PLED);
    };
    TSwitch ControlSwitch() const;
    TSwitch OnSwitch() const;
    void MenuSwitched(const TSwitch& s);
    void BoxSwitched(const TSwitch& s);
    // After a modal dialog: the window still has its device and it has not
    // failed.
    bool StillUsable() const;
    // A number of lo..hi asked for with the input dialog; nothing when the
    // dialog is cancelled, its answer is no such number, or the window is no
    // longer usable after it.
    std::optional<int32_t> AskNumber(const char* caption, const char* prompt, int64_t value, int32_t lo, int32_t hi);
    void WriteInteger(const char* key, int32_t value);
    void WriteBool(const char* key, bool value);

    QObject* UserInputHook = nullptr;
    bool Restoring = false;
    bool TornDown = false;
    // The window manager takes a shown window in before exposing it; until
    // then positions it reports are passing ones.
    TWindowPlace Place;
    // When a tiling run last moved the window (steady clock, ms).
    int64_t TiledAtMs = INT64_MIN / 2;
};

}  // namespace lumivex
