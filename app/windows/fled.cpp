#include "fled.h"

#include <QApplication>
#include <QCloseEvent>
#include <QCursor>
#include <QLocale>
#include <QMouseEvent>
#include <QPainter>
#include <QPointer>
#include <QRadioButton>
#include <QScopedValueRollback>
#include <QSignalBlocker>
#include <QVBoxLayout>
#include <QWheelEvent>

#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>
#include <cstring>

#include "dialogs.h"
#include "fit_caption.h"
#include "ini_file.h"
#include "widget_helpers.h"
#include "window_bounds.h"

namespace lumivex {

int32_t NormalWidth = MinNormalWidth;
int32_t AdvancedWidth = 143;

namespace {

// A bounds change the window manager reports this soon after a tiling run
// moved the window is its answer to the run (a window kept on screen), not
// the user's.
constexpr int64_t kManagerAnswerMs = 250;

// The designed layout.
constexpr int kClientWidth = 311;
constexpr int kClientHeight = 347;
constexpr int kMenuHeight = 22;
constexpr int kLEDHeight = 30;
constexpr int kAdvWidth = 115;
// Between the groups' right edge and the panel's.
constexpr int kAdvRightMargin = 7;
constexpr int kDesignMainWidth = 28;
constexpr int kMaxStoredWidth = 32767;

const char* const kFilterCaption = "Installed Optcial Filter Property.";

// The hub's settings; without them every read is its default.
const qn::platform::IniFile& SettingsOf(TMainHub* hub)
{
    static const qn::platform::IniFile none = qn::platform::IniFile::from_text("/", "");
    const qn::platform::IniFile* ini = hub ? hub->Settings() : nullptr;
    return ini ? *ini : none;
}

QString Decimal(int64_t v) { return QString::number(v); }

// The two-button groups: a titled box with one radio button per item.
QGroupBox* RadioGroup(QWidget* parent, const char* name, const char* caption, QRect bounds,
                      const char* first, const char* second, QButtonGroup*& group)
{
    auto* box = new QGroupBox(QString::fromLatin1(caption), parent);
    box->setObjectName(QString::fromLatin1(name));
    box->setGeometry(bounds);
    group = new QButtonGroup(box);
    group->setObjectName(QString::fromLatin1(name) + QStringLiteral("Buttons"));
    const char* items[] = {first, second};
    // Wider than designed when its title or a button's caption needs it: the
    // buttons keep their designed margin on the right.
    int right = box->fontMetrics().horizontalAdvance(box->title() + QLatin1Char(' ')) + 8;
    for (int i = 0; i < 2; ++i) {
        auto* button = new QRadioButton(QString::fromLatin1(items[i]), box);
        button->setObjectName(QString::fromLatin1(name) + QString::number(i));
        button->setGeometry(8, 18 + i * 18, bounds.width() - 12, 18);
        right = std::max(right, GrowToCaption(button) + 4);
        group->addButton(button, i);
    }
    if (right > box->width()) box->resize(right, box->height());
    group->button(0)->setChecked(true);
    return box;
}

void SetLabel(QLabel* label, const QString& text)
{
    label->setText(text);
    label->adjustSize();
    KeepRow(label);
}

// The advanced panel is as wide as its controls need at the running font,
// the labels with the widest texts a channel shows in them (the dialogs'
// largest numbers, every filter kind, a default channel name); never
// narrower than designed.
void FitAdvancedPanel(QFrame* panel, const std::array<QLabel*, 5>& labels)
{
    // Wavelength, name, filter centre, filter type, bandwidth.
    const std::array<std::array<const char*, 5>, 2> widest{{
        {"999nm", " Channel4", "998nm ", "Bandpass", "(98nm)."},
        {"White", "Unnamed", "None.", "Shortpass.", ""},
    }};
    std::array<QString, 5> layout;
    for (size_t i = 0; i < labels.size(); ++i) layout[i] = labels[i]->text();
    int right = 0;
    // The groups keep their designed margin; the rest stay inside the frame.
    auto measure = [&] {
        for (const QWidget* w : panel->findChildren<QWidget*>(Qt::FindDirectChildrenOnly))
            right = std::max(right, w->x() + w->width() +
                                        (qobject_cast<const QGroupBox*>(w) ? kAdvRightMargin : panel->frameWidth()));
    };
    for (const auto& texts : widest) {
        for (size_t i = 0; i < labels.size(); ++i) SetLabel(labels[i], QString::fromLatin1(texts[i]));
        measure();
    }
    for (size_t i = 0; i < labels.size(); ++i) SetLabel(labels[i], layout[i]);
    panel->resize(std::max(kAdvWidth, right), panel->height());
}

// Mouse moves anywhere in the application, seen once each: at their window.
class UserInputFilter : public QObject {
public:
    explicit UserInputFilter(TfLEDCtrl* window) : QObject(window), window_(window) {}
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (event->type() == QEvent::MouseMove && watched->isWindowType())
            Guarded([this] { window_->AppUserInput(); });
        return false;
    }

private:
    TfLEDCtrl* window_;
};

}  // namespace

QString ChannelName(const TLED& LED)
{
    return QString::fromUtf8(LED.Name, static_cast<qsizetype>(strnlen(LED.Name, kLEDNameChars)));
}

bool StorableChannelName(const std::string& text)
{
    return text.size() <= static_cast<size_t>(kLEDNameChars) &&
           std::all_of(text.begin(), text.end(), [](char c) { return c >= 0x20 && c <= 0x7E; });
}

bool ParseDialogNumber(const std::string& text, int32_t lo, int32_t hi, int32_t& value)
{
    size_t b = 0, e = text.size();
    while (b < e && std::isspace(static_cast<unsigned char>(text[b]))) ++b;
    while (e > b && std::isspace(static_cast<unsigned char>(text[e - 1]))) --e;
    bool negative = false;
    if (b < e && (text[b] == '+' || text[b] == '-')) negative = text[b++] == '-';
    if (b == e) return false;
    int64_t v = 0;
    for (size_t i = b; i < e; ++i) {
        if (text[i] < '0' || text[i] > '9') return false;
        v = v * 10 + (text[i] - '0');
        if (v > (int64_t{1} << 40)) return false;
    }
    if (negative) v = -v;
    if (v < lo || v > hi) return false;
    value = static_cast<int32_t>(v);
    return true;
}

// ---------------------------------------------------------------- creation

namespace {

// A panel that a drawn control (the level slider, the indicator) paints
// itself on: its paints, resizes and the mouse's events go to the control's
// record through the calls the window sets. A press stays with the panel;
// the other events travel on to its parents, as they do without a call.
class TDrawnPanel : public QWidget {
public:
    explicit TDrawnPanel(QWidget* parent) : QWidget(parent) { setMouseTracking(true); }
    std::function<void(QPainter& painter)> OnPaint;
    std::function<void()> OnResize, OnEnter, OnLeave;
    std::function<void(const QMouseEvent& event)> OnPress, OnMove, OnRelease;
    std::function<void(QWheelEvent& event)> OnWheel;

protected:
    void paintEvent(QPaintEvent*) override
    {
        if (!OnPaint) return;
        Guarded([this] {
            QPainter painter(this);
            OnPaint(painter);
        });
    }
    void resizeEvent(QResizeEvent* event) override
    {
        Call(OnResize);
        QWidget::resizeEvent(event);
    }
    void enterEvent(QEnterEvent* event) override
    {
        Call(OnEnter);
        QWidget::enterEvent(event);
    }
    void leaveEvent(QEvent* event) override
    {
        Call(OnLeave);
        QWidget::leaveEvent(event);
    }
    void mousePressEvent(QMouseEvent* event) override { Call(OnPress, *event); }
    void mouseMoveEvent(QMouseEvent* event) override
    {
        Call(OnMove, *event);
        QWidget::mouseMoveEvent(event);
    }
    void mouseReleaseEvent(QMouseEvent* event) override
    {
        Call(OnRelease, *event);
        QWidget::mouseReleaseEvent(event);
    }
    void wheelEvent(QWheelEvent* event) override
    {
        Call(OnWheel, *event);
        QWidget::wheelEvent(event);
    }

private:
    template <class F, class... Args>
    static void Call(const F& call, Args&... args)
    {
        if (call) Guarded([&] { call(args...); });
    }
};

// The record of a drawn control paints on `panel` and follows its size and
// the mouse's coming and going.
template <class Record>
void DrawOn(TDrawnPanel* panel, Record& record, void (*paint)(Record&, QPainter&), void (*resize)(Record&),
            void (*enter)(Record&), void (*leave)(Record&))
{
    panel->OnPaint = [&record, paint](QPainter& painter) { paint(record, painter); };
    panel->OnResize = [&record, resize] { resize(record); };
    panel->OnEnter = [&record, enter] { enter(record); };
    panel->OnLeave = [&record, leave] { leave(record); };
}

}  // namespace

TfLEDCtrl::TfLEDCtrl(QObject* owner, qn::p_qn engine, PLumivex device, int32_t channel, TTileRequest tileRequest,
                     TMainHub* hub)
    : QWidget(nullptr, Qt::Tool | Qt::CustomizeWindowHint | Qt::WindowTitleHint),
      Hub(hub),
      Place(this, [this] { Guarded([this] { Exposed(); }); })
{
    // Parentless (a parent would tie it to the hidden main window); the
    // owner still takes it along when it goes.
    if (owner) connect(owner, &QObject::destroyed, this, [this] { delete this; });
    BuildLayout();

    // The handlers stay quiet until the window is whole.
    Updating = true;
    Engine = engine;
    setMinimumHeight(height());
    AdvancedWidth = kDesignMainWidth + pAdv->width();
    Built = false;
    Device = device;
    Channel = channel;
    LED = device && channel >= 0 && channel < kChannels ? &device->LEDs[channel] : nullptr;
    TileRequest = std::move(tileRequest);
    CommFailed = false;
    TakeSavedBounds();

    InitLEDIndicator(Indicator, pLEDOn);
    InitSlider(Slider, pSlider, [this](TSlider&, double value) { SliderChange(value); }, SettingsOf(Hub));

    ReadSettings();

    // Mouse moves anywhere for the auto-advanced panel; filters installed
    // later run first.
    UserInputHook = new UserInputFilter(this);
    qApp->installEventFilter(UserInputHook);

    // The settings file gives a finite value or the default.
    Gamma = SettingsOf(Hub).ReadFloat(Section, "Gamma", 1.0);

    pSlider->setToolTip(QStringLiteral("COM%1 LED %2").arg(Device ? Device->ComPort : 0).arg(Channel + 1));

    // From now on the channel's level is this window's: under its control,
    // and on.
    if (LED) {
        LED->LEDOn = 1;
        LED->ControlMode = 1;
        SetUp = SetControlMode(LED);
        SetUp = SetLEDOn(LED) && SetUp;
    }

    RefreshAll();
    Updating = false;
    Built = true;
}

void TfLEDCtrl::ReadSettings()
{
    Section = "Lumivex:";
    if (Device) Section += std::string(Device->SerialText, strnlen(Device->SerialText, sizeof Device->SerialText));
    Section += ":" + std::to_string(Channel);

    // A width no window can have reads as the default.
    auto width_of = [this](const char* key, int32_t def) {
        const int32_t v = SettingsOf(Hub).ReadInteger(Section, key, def);
        return v < MinNormalWidth || v > kMaxStoredWidth ? def : v;
    };
    NormalWidth = width_of("NormalWidth", NormalWidth);
    AdvancedWidth = width_of("AdvancedWidth", AdvancedWidth);

    CloseAdvanced();
    SetAdvanced(SettingsOf(Hub).ReadBool(Section, "Advanced", IsAdvanced()), false);
}

TfLEDCtrl::~TfLEDCtrl()
{
    TornDown = true;
    if (Place.AwaitingExposure() && Hub) Hub->ChannelSettled();
    if (UserInputHook) qApp->removeEventFilter(UserInputHook);
    AutoAdvanedOff->stop();
    FreeLEDIndicator(Indicator);
}

void TfLEDCtrl::BuildLayout()
{
    setObjectName(QStringLiteral("fLEDCtrl"));
    setWindowTitle(QStringLiteral("LED"));
    resize(kClientWidth, kClientHeight);
    CreateStrip();
    CreateAdvancedPanel();
    CreateMenus();
    FitAdvancedPanel(pAdv, {lWave, lName, lFiltCntr, lFiltTyp, lFiltBW});
    AutoAdvanedOff = MakeNamed<QTimer>("AutoAdvanedOff", this);
    AutoAdvanedOff->setInterval(10);
    connect(AutoAdvanedOff, &QTimer::timeout, this, GuardedSlot(this, &TfLEDCtrl::AutoAdvanedOffTimer));
    LayoutPanels();
}

// The narrow strip: the menu button above the slider above the indicator,
// over a background that reads "Busy" where nothing covers it.
void TfLEDCtrl::CreateStrip()
{
    pBackground = MakeNamed<QFrame>("pBackground", this);
    pBackground->setFrameShape(QFrame::NoFrame);
    auto* busy = new QLabel(QStringLiteral("Busy"), pBackground);
    busy->setAlignment(Qt::AlignCenter);
    // The caption fills the panel, whatever its width; the strips cover it.
    auto* caption = new QVBoxLayout(pBackground);
    caption->setContentsMargins(0, 0, 0, 0);
    caption->addWidget(busy);

    pMain = MakeNamed<QWidget>("pMain", pBackground);
    pMain->setAutoFillBackground(true);

    pMenu = MakeNamed<QWidget>("pMenu", pMain);
    iMenuBtn = MakeMenuButton(pMenu, {6, 4}, QString(), this);

    pSlider = CreateSliderPanel();
    pLEDOn = CreateIndicatorPanel();
}

QWidget* TfLEDCtrl::CreateSliderPanel()
{
    auto* panel = MakeNamed<TDrawnPanel>("pSlider", pMain);
    DrawOn(panel, Slider, PaintSlider, ResizeSlider, SliderMouseEnter, SliderMouseLeave);
    panel->OnPress = [this](const QMouseEvent& event) {
        const QPoint p = event.position().toPoint();
        SliderMouseDown(Slider, event.button(), p.x(), p.y());
        if (event.button() == Qt::RightButton) miAdvClick();
    };
    panel->OnMove = [this](const QMouseEvent& event) {
        const QPoint p = event.position().toPoint();
        SliderMouseMove(Slider, p.x(), p.y());
    };
    panel->OnRelease = [this](const QMouseEvent& event) {
        if (event.button() == Qt::LeftButton) SliderMouseUp(Slider);
    };
    panel->OnWheel = [this](QWheelEvent& event) { pSliderMouseWheel(SliderWheelStep(&event)); };
    return panel;
}

QWidget* TfLEDCtrl::CreateIndicatorPanel()
{
    auto* panel = MakeNamed<TDrawnPanel>("pLEDOn", pMain);
    DrawOn(panel, Indicator, PaintLEDIndicator, ResizeLEDIndicator, LEDIndicatorMouseEnter, LEDIndicatorMouseLeave);
    panel->OnPress = [this](const QMouseEvent& event) { ulOnMouseDown(event.button()); };
    return panel;
}

// The channel's wavelength, name and filter (each edited by a double click),
// its level and switches.
void TfLEDCtrl::CreateAdvancedPanel()
{
    pAdv = MakeNamed<QFrame>("pAdv", pBackground);
    pAdv->setFrameStyle(QFrame::Panel | QFrame::Sunken);
    pAdv->setAutoFillBackground(true);
    pAdv->resize(kAdvWidth, kClientHeight);

    Button1 = MakeButton(pAdv, "Button1", QStringLiteral("< Advanced"), this, &TfLEDCtrl::Button1Click);
    Button1->setGeometry(12, 4, 92, 19);
    GrowToCaption(Button1);

    lWave = MakeLabel(pAdv, "lWave", "xxx nm", 8, 28);
    lName = MakeLabel(pAdv, "lName", "(Unnamed )", 48, 28);
    lFilt = MakeLabel(pAdv, "lFilt", "Filter: ", 8, 44);
    lFiltCntr = MakeLabel(pAdv, "lFiltCntr", "xxx nm ", 44, 44);
    lFiltTyp = MakeLabel(pAdv, "lFiltTyp", "xxxxpass ", 7, 64);
    lFiltBW = MakeLabel(pAdv, "lFiltBW", "(xx nm)", 63, 64);
    for (QLabel* l : {lWave, lName, lFilt, lFiltCntr, lFiltTyp, lFiltBW}) l->installEventFilter(this);
    FollowOnRow(lName, lWave);
    FollowOnRow(lFiltCntr, lFilt);
    FollowOnRow(lFiltBW, lFiltTyp);

    cbVUSB = MakeNamed<QCheckBox>("cbVUSB", QStringLiteral("Brightness"), pAdv);
    cbVUSB->move(8, 84);
    cbVUSB->adjustSize();
    connect(cbVUSB, &QCheckBox::toggled, this, GuardedSlot(this, &TfLEDCtrl::cbVUSBChange));

    fseSet = MakeNamed<QDoubleSpinBox>("fseSet", pAdv);
    fseSet->setGeometry(7, 108, 44, 23);
    fseSet->setLocale(QLocale::c());
    fseSet->setDecimals(1);
    fseSet->setSingleStep(0.1);
    fseSet->setRange(0, 100);
    fseSet->setButtonSymbols(QAbstractSpinBox::NoButtons);
    connect(fseSet, &QDoubleSpinBox::valueChanged, this, GuardedSlot(this, &TfLEDCtrl::fseSetChange));

    Label8 = MakeLabel(pAdv, "Label8", "%", 56, 112);
    Label8->installEventFilter(this);

    cbUSBOn = MakeNamed<QCheckBox>("cbUSBOn", QStringLiteral("On"), pAdv);
    cbUSBOn->move(72, 112);
    cbUSBOn->adjustSize();
    connect(cbUSBOn, &QCheckBox::toggled, this, GuardedSlot(this, &TfLEDCtrl::cbUSBOnChange));
    CreateRadioGroups();
}

void TfLEDCtrl::CreateRadioGroups()
{
    // idClicked comes from the user only, so a refresh never echoes.
    rgScale = RadioGroup(pAdv, "rgScale", "Intensity", QRect(8, 140, 100, 60), "Full Range", "Tenth Range",
                         rgScaleButtons);
    rgBoost = RadioGroup(pAdv, "rgBoost", "Drive Current", QRect(8, 216, 100, 60), "Normal", "Boost",
                         rgBoostButtons);
    rgHighGain = RadioGroup(pAdv, "rgHighGain", "Feedback", QRect(8, 276, 100, 64), "Full Range", "Tenth Range",
                            rgHighGainButtons);
    // The column of groups stays even when one of them had to grow.
    const int groups = std::max({rgScale->width(), rgBoost->width(), rgHighGain->width()});
    for (QGroupBox* box : {rgScale, rgBoost, rgHighGain}) box->resize(groups, box->height());
    connect(rgScaleButtons, &QButtonGroup::idClicked, this, GuardedSlot(this, &TfLEDCtrl::rgScaleClick));
    connect(rgBoostButtons, &QButtonGroup::idClicked, this, GuardedSlot(this, &TfLEDCtrl::rgBoostClick));
    connect(rgHighGainButtons, &QButtonGroup::idClicked, this, GuardedSlot(this, &TfLEDCtrl::rgHighGainClick));
}

void TfLEDCtrl::CreateMenus()
{
    pmMain = MakeNamed<QMenu>("pmMain", this);
    auto item = [this](const char* name, const char* caption, bool checkable, void (TfLEDCtrl::*handler)()) {
        QAction* a = AddNamedItem(pmMain, name, QString::fromLatin1(caption), this, handler);
        a->setCheckable(checkable);
        return a;
    };
    miCntrl = item("miCntrl", "Brightness Control", true, &TfLEDCtrl::miCntrlClick);
    miON = item("miON", "LED On Request", true, &TfLEDCtrl::miONClick);
    miAdv = item("miAdv", "Advanced", true, &TfLEDCtrl::miAdvClick);
    miTimers = item("miTimers", "Timers...", false, &TfLEDCtrl::miTimersClick);
    miController = item("miController", "Controller...", false, &TfLEDCtrl::miControllerClick);
    miCal = item("miCal", "Calibrate", false, &TfLEDCtrl::miCalClick);
    N1 = AddNamedSeparator(pmMain, "N1");
    miHide = item("miHide", "Hide Channel", true, &TfLEDCtrl::miHideClick);
}

void TfLEDCtrl::LayoutPanels()
{
    const int w = width(), h = height();
    pBackground->setGeometry(0, 0, w, h);
    pMain->setGeometry(0, 0, MainWidth, h);
    pMenu->setGeometry(0, 0, MainWidth, kMenuHeight);
    pLEDOn->setGeometry(0, h - kLEDHeight, MainWidth, kLEDHeight);
    pSlider->setGeometry(0, kMenuHeight, MainWidth, std::max(h - kMenuHeight - kLEDHeight, 0));
    pAdv->setGeometry(MainWidth, 0, pAdv->width(), h);
}

// ------------------------------------------------- controller's operations

void TfLEDCtrl::SetShown(bool shown)
{
    Shown = shown;
    // "Hide Channel" is checked exactly while the user wants it hidden.
    SetCheckQuietly(miHide, !shown);
    if (shown) ShowIfAllowed();
    else hide();
}

void TfLEDCtrl::SetSuppressed(bool suppressed)
{
    if (suppressed == Suppressed) return;
    Suppressed = suppressed;
    if (suppressed) hide();
    else if (Shown) ShowIfAllowed();
}

void TfLEDCtrl::ShowIfAllowed()
{
    if (Shown && !Suppressed && !TornDown) show();
}

void TfLEDCtrl::TileTo(PLumivex device, int32_t channel, int32_t left, int32_t top, int32_t width, int32_t height)
{
    if (device == Device && channel == Channel) return;
    SavedLeft = left;
    SavedTop = top;
    SavedHeight = height;
    SavedWidth = width;
    TiledAtMs = SteadyMs();
    // The width is held by the window's own limits.
    PlaceQuietly(QPoint(left, top), std::clamp(height, 0, static_cast<int32_t>(kTileMaxPos)));
    FormChangeBounds(false);
    // A window that is hidden or not yet exposed takes no note of its bounds
    // changes: its place is stored here, for its show and its next start.
    if (Built && !TornDown && (!isVisible() || Place.AwaitingExposure())) {
        WriteInteger("Left", left);
        WriteInteger("Top", top);
        WriteInteger("Height", this->height());
    }
}

void TfLEDCtrl::PlaceQuietly(const QPoint& at, int h)
{
    const QScopedValueRollback restoring(Restoring, true);
    Place.MoveTo(at);
    resize(width(), h);
}

void TfLEDCtrl::SetCommFailed()
{
    CommFailed = true;
    // What it would send goes nowhere: the panel and the menu's commands to
    // the light source.
    pBackground->setEnabled(false);
    for (QAction* a : {miCntrl, miON, miCal}) a->setEnabled(false);
}

void TfLEDCtrl::TearDown()
{
    if (TornDown) return;
    TornDown = true;
    CommFailed = true;
    if (UserInputHook) qApp->removeEventFilter(UserInputHook);
    AutoAdvanedOff->stop();
    Device = nullptr;
    LED = nullptr;
    hide();
}

QAction* TfLEDCtrl::MenuItem() const
{
    const TLEDUser* user = LEDUserOf(LED);
    return user ? user->MenuItem : nullptr;
}

void TfLEDCtrl::SetCheckQuietly(QAction* action, bool checked)
{
    const QSignalBlocker block(action);
    action->setChecked(checked);
}

void TfLEDCtrl::SetCheckQuietly(QCheckBox* box, bool checked)
{
    const QSignalBlocker block(box);
    box->setChecked(checked);
}

void TfLEDCtrl::WriteInteger(const char* key, int32_t value)
{
    if (Hub) Hub->IniWriteInteger(Section.c_str(), key, value);
}

void TfLEDCtrl::WriteBool(const char* key, bool value)
{
    if (Hub) Hub->IniWriteBool(Section.c_str(), key, value);
}

// --------------------------------------------------------- window events

void TfLEDCtrl::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    // A restore from the taskbar is no show of the program's.
    if (event->spontaneous()) return;
    Place.Showing();
    Guarded([this] { FormShow(); });
    Place.Shown();
}

void TfLEDCtrl::hideEvent(QHideEvent* event)
{
    QWidget::hideEvent(event);
    Place.Hidden();
    if (Hub) Hub->ChannelSettled();
    if (!event->spontaneous()) Guarded([this] { FormHide(); });
}

// Standing at the corner it was given.
void TfLEDCtrl::Exposed()
{
    TakeSavedBounds();
    if (Hub) Hub->ChannelSettled();
}

void TfLEDCtrl::TakeSavedBounds()
{
    SavedLeft = x();
    SavedTop = y();
    SavedWidth = width();
    SavedHeight = height();
}

void TfLEDCtrl::closeEvent(QCloseEvent* event)
{
    // Closing hides; the window lives as long as its controller window.
    event->accept();
}

void TfLEDCtrl::moveEvent(QMoveEvent* event)
{
    QWidget::moveEvent(event);
    const bool spontaneous = event->spontaneous();
    Guarded([this, spontaneous] { FormChangeBounds(spontaneous); });
}

void TfLEDCtrl::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    LayoutPanels();
    const bool spontaneous = event->spontaneous();
    Guarded([this, spontaneous] { FormChangeBounds(spontaneous); });
}

void TfLEDCtrl::FormShow()
{
    if (TornDown) return;
    const QScopedValueRollback restoring(Restoring, true);
    const qn::platform::IniFile& s = SettingsOf(Hub);
    // Inside the desktop, as a placed window; what it could not hold is
    // stored as shown.
    const TStoredBounds stored = ReadStoredBounds(this, s, Section.c_str(), TKeptBounds::NoWidth);
    Place.MoveTo(stored.Fitted.topLeft());
    resize(width(), std::max(stored.Fitted.height(), minimumHeight()));
    if (Built && Device)
        for (const auto& [key, value] : stored.Restored) WriteInteger(key, value);
    SetAdvanced(s.ReadBool(Section, "Advanced", false), false);
    TakeSavedBounds();
    SetCheckQuietly(miHide, false);
    if (Built && Device)
        if (QAction* item = MenuItem()) item->setChecked(true);
}

void TfLEDCtrl::FormHide()
{
    if (!Built || !Device || TornDown) return;
    WriteBool("Visible", false);
    if (QAction* item = MenuItem()) item->setChecked(false);
}

void TfLEDCtrl::FormChangeBounds(bool spontaneous)
{
    // Only the user's window: a hidden one has no bounds of the user's, the
    // show puts back the stored ones itself, and before exposure the window
    // manager reports passing positions.
    if (!Built || TornDown || Restoring || !isVisible() || Place.AwaitingExposure()) return;
    const int dLeft = x() - SavedLeft, dTop = y() - SavedTop, dHeight = height() - SavedHeight;
    const bool managerAnswer = spontaneous && SteadyMs() - TiledAtMs < kManagerAnswerMs;
    // Asked with the old saved corner still in place: the row moves from it.
    if ((dLeft != 0 || dTop != 0 || dHeight != 0) && !managerAnswer && TileRequest)
        TileRequest(Device, Channel, dLeft, dTop, height());
    if (TornDown) return;
    TakeSavedBounds();
    for (const auto& [key, value] : BoundsToStore(Place, TKeptBounds::NoWidth)) WriteInteger(key, value);
}

bool TfLEDCtrl::eventFilter(QObject* watched, QEvent* event)
{
    bool handled = false;
    Guarded([&] {
        const QEvent::Type t = event->type();
        if (watched == iMenuBtn && t == QEvent::MouseButtonPress) {
            iMenuBtnMouseDown(static_cast<QMouseEvent*>(event)->globalPosition().toPoint());
            handled = true;
        } else if (t == QEvent::MouseButtonDblClick) {
            if (watched == lWave) lWaveDblClick();
            else if (watched == lName) lNameDblClick();
            else if (watched == lFilt || watched == lFiltTyp) lFiltTypDblClick();
            else if (watched == lFiltCntr) lFiltCntrDblClick();
            else if (watched == lFiltBW) lFiltBWDblClick();
            else if (watched == Label8) Label8DblClick();
            else return;
            handled = true;
        }
    });
    return handled || QWidget::eventFilter(watched, event);
}

// ------------------------------------------------------------- advanced

void TfLEDCtrl::OpenAdvanced()
{
    setFixedWidth(AdvancedWidth);
    pAdv->setVisible(true);
    AdvancedOpen = true;
    LayoutPanels();
}

void TfLEDCtrl::CloseAdvanced()
{
    pAdv->setVisible(false);
    AdvancedOpen = false;
    MainWidth = NormalWidth;
    setFixedWidth(NormalWidth);
    LayoutPanels();
}

void TfLEDCtrl::SetAdvanced(bool open, bool notify)
{
    if (open) OpenAdvanced();
    else CloseAdvanced();
    SetCheckQuietly(miAdv, open);
    if (!TornDown && Device) WriteBool("Advanced", open);
    if (notify && TileRequest && !TornDown) TileRequest(Device, Channel, 0, 0, height());
}

void TfLEDCtrl::pSliderMouseWheel(int step)
{
    if (TornDown) return;
    const bool adv = IsAdvanced();
    if (step > 0) {
        ++MainWidth;
        ++AdvancedWidth;
        ++NormalWidth;
    } else if (step < 0) {
        if (NormalWidth <= MinNormalWidth) return;
        --MainWidth;
        --AdvancedWidth;
        --NormalWidth;
    } else {
        return;
    }
    SetAdvanced(adv, false);
    WriteInteger("NormalWidth", NormalWidth);
    WriteInteger("AdvancedWidth", AdvancedWidth);
}

void TfLEDCtrl::AppUserInput()
{
    // Only a window the user can see opens under the cursor.
    if (TornDown || !isVisible() || !Hub || !Hub->AutoAdvancedOn()) return;
    if (!frameGeometry().contains(QCursor::pos())) return;
    SetAdvanced(true, true);
    AutoAdvanedOff->start();
}

void TfLEDCtrl::AutoAdvanedOffTimer()
{
    if (frameGeometry().contains(QCursor::pos())) return;
    AutoAdvanedOff->stop();
    SetAdvanced(false, true);
}

// --------------------------------------------------------------- controls

void TfLEDCtrl::iMenuBtnMouseDown(const QPoint& globalPos) { pmMain->popup(globalPos); }

void TfLEDCtrl::Button1Click() { miAdvClick(); }

void TfLEDCtrl::miAdvClick() { SetAdvanced(!IsAdvanced(), true); }

TfLEDCtrl::TSwitch TfLEDCtrl::ControlSwitch() const { return {miCntrl, cbVUSB, &TLED::ControlMode, SetControlMode}; }

TfLEDCtrl::TSwitch TfLEDCtrl::OnSwitch() const { return {miON, cbUSBOn, &TLED::LEDOn, SetLEDOn}; }

void TfLEDCtrl::MenuSwitched(const TSwitch& s)
{
    // The action has toggled already; doing nothing puts its check back.
    if (CommFailed || Updating || !LED) {
        SetCheckQuietly(s.Item, !s.Item->isChecked());
        return;
    }
    const bool on = s.Item->isChecked();
    SetCheckQuietly(s.Box, on);
    LED->*s.Flag = on ? 1 : 0;
    s.Command(LED);
}

void TfLEDCtrl::BoxSwitched(const TSwitch& s)
{
    // A refresh sets the box itself.
    if (Updating) return;
    if (CommFailed || !LED) {
        SetCheckQuietly(s.Box, !s.Box->isChecked());
        return;
    }
    SetCheckQuietly(s.Item, s.Box->isChecked());
    LED->*s.Flag = s.Box->isChecked() ? 1 : 0;
    s.Command(LED);
}

void TfLEDCtrl::miCntrlClick() { MenuSwitched(ControlSwitch()); }

void TfLEDCtrl::miONClick() { MenuSwitched(OnSwitch()); }

void TfLEDCtrl::cbVUSBChange() { BoxSwitched(ControlSwitch()); }

void TfLEDCtrl::cbUSBOnChange() { BoxSwitched(OnSwitch()); }

void TfLEDCtrl::ulOnMouseDown(Qt::MouseButton button)
{
    if (button == Qt::LeftButton) miON->trigger();
    else if (button == Qt::RightButton) miCntrl->trigger();
}

void TfLEDCtrl::miCalClick()
{
    if (CommFailed || !LED) return;
    Calibrate(LED);
}

void TfLEDCtrl::miTimersClick()
{
    if (Hub) Hub->ShowTimerWindow();
}

void TfLEDCtrl::miControllerClick()
{
    if (Device) emit controllerWanted();
}

void TfLEDCtrl::miHideClick() { SetShown(!miHide->isChecked()); }

void TfLEDCtrl::fseSetChange()
{
    if (CommFailed || !LED) return;
    const double v = fseSet->value();
    if (std::fabs(v - LED->USBPercent) <= 0.05) return;
    LED->USBPercent = v;
    WriteUSBPercent(LED);
}

void TfLEDCtrl::SliderChange(double value)
{
    if (CommFailed || !LED) return;
    LED->USBPercent = value;
    WriteUSBPercent(LED);
}

void TfLEDCtrl::rgScaleClick()
{
    if (!LED) return;
    LED->Scale = rgScaleButtons->checkedId() == 1 ? 1 : 0;
    SetScale(LED);
}

void TfLEDCtrl::rgBoostClick()
{
    if (!LED) return;
    LED->Boost = rgBoostButtons->checkedId() == 1 ? 1 : 0;
    SetBoost(LED);
}

void TfLEDCtrl::rgHighGainClick()
{
    if (!LED) return;
    LED->HighGain = rgHighGainButtons->checkedId() == 1 ? 1 : 0;
    SetHighGain(LED);
}

void TfLEDCtrl::Label8DblClick()
{
    if (!LED) return;
    ReadUSBBits(LED);
    SetLabel(Label8, QStringLiteral("0x") + QStringLiteral("%1").arg(LED->USBBits, 4, 16, QLatin1Char('0')).toUpper());
    Label8->repaint();
    // The "%" comes back after a second; the window keeps running meanwhile.
    QPointer<QLabel> label(Label8);
    QTimer::singleShot(1000, Label8, [label] {
        if (label) SetLabel(label, QStringLiteral("%"));
    });
}

// --------------------------------------------------------------- refresh

void TfLEDCtrl::RefreshAll()
{
    if (CommFailed || !LED) return;
    UpdateNameText();
    UpdateFilterText();
    UpdateLEDColour();
    SetSliderValues(Slider, LED->USBPercent, LED->ReadPercent);
    SetSliderName(Slider, ChannelName(*LED));
    UpdateMenuCaption();
    rgHighGain->setVisible(LED->HighGainAllowed == 1);
    RefreshStatus();
}

void TfLEDCtrl::UpdateMenuCaption()
{
    if (QAction* item = MenuItem()) {
        QString name = ChannelName(*LED);
        // A menu caption's "&" marks a mnemonic.
        name.replace(QLatin1Char('&'), QStringLiteral("&&"));
        item->setText(QStringLiteral("LED%1: ").arg(Channel + 1) + name);
    }
}

void TfLEDCtrl::RefreshStatus()
{
    ++StatusRefreshes;
    if (CommFailed || !LED) return;
    const QScopedValueRollback updating(Updating, true);

    if (LED->Locked == 1) {
        QPalette p = pMenu->palette();
        p.setColor(QPalette::Window, ToQColor(clRed, p));
        pMenu->setPalette(p);
        pMenu->setAutoFillBackground(true);
    } else {
        pMenu->setAutoFillBackground(false);
        pMenu->setPalette(QPalette());
    }
    SetLEDIndicatorLit(Indicator, LED->Ready == 1 && LED->LEDOn == 1);
    miON->setChecked(LED->LEDOn == 1);
    miCntrl->setChecked(LED->ControlMode == 1);
    rgBoostButtons->button(LED->Boost == 1 ? 1 : 0)->setChecked(true);
    rgHighGainButtons->button(LED->HighGain == 1 ? 1 : 0)->setChecked(true);
    rgScaleButtons->button(LED->Scale == 1 ? 1 : 0)->setChecked(true);
    // Setting the value rewrites text being typed even when the value is the
    // same.
    if (std::fabs(fseSet->value() - LED->USBPercent) > 0.05) fseSet->setValue(LED->USBPercent);
    cbUSBOn->setChecked(LED->LEDOn == 1);
    cbVUSB->setChecked(LED->ControlMode == 1);
    miCntrl->setChecked(cbVUSB->isChecked());
    miON->setChecked(cbUSBOn->isChecked());
    SetSliderEnabled(Slider, LED->ControlMode == 1);
    SetSliderValues(Slider, LED->USBPercent, LED->ReadPercent);
}

void TfLEDCtrl::UpdateLEDColour()
{
    if (!LED) return;
    uint64_t r = 0, g = 0, b = 0;
    if (LED->Wavelength == 0) {
        r = g = b = 255;
        setWindowTitle(QStringLiteral("Wt."));
    } else {
        if (Engine && Engine->sys.lambda_to_rgb) Engine->sys.lambda_to_rgb(Engine, LED->Wavelength, Gamma, &r, &g, &b);
        setWindowTitle(Decimal(LED->Wavelength));
    }
    LED->Red = static_cast<uint8_t>(r);
    LED->Green = static_cast<uint8_t>(g);
    LED->Blue = static_cast<uint8_t>(b);
    Colour = RGBToColour(LED->Red, LED->Green, LED->Blue);
    SetSliderColour(Slider, Colour, Engine);
    SetLEDIndicatorColour(Indicator, Colour);
    // The timer window's diagram of the channel follows.
    if (Hub) Hub->ChannelColourChanged(LED);
}

void TfLEDCtrl::UpdateNameText()
{
    if (!LED) return;
    const QString name = QStringLiteral(" ") + ChannelName(*LED);
    SetLabel(lName, name == QStringLiteral(" ") ? QStringLiteral("Unnamed") : name);
    SetLabel(lWave, LED->Wavelength == 0 ? QStringLiteral("White") : Decimal(LED->Wavelength) + QStringLiteral("nm"));
    if (Hub) Hub->ChannelNameChanged(LED);
}

void TfLEDCtrl::UpdateFilterText()
{
    if (!LED) return;
    const TLEDFilter& f = LED->Filter;
    const QString centre = Decimal(f.Centre) + QStringLiteral("nm ");
    FilterNone = f.ShortOpen && f.LongOpen;
    if (FilterNone) {
        SetLabel(lFiltCntr, QStringLiteral("None."));
        SetLabel(lFiltTyp, QString());
        SetLabel(lFiltBW, QString());
    } else if (f.LongOpen) {
        SetLabel(lFiltCntr, centre);
        SetLabel(lFiltTyp, QStringLiteral("Longpass."));
        SetLabel(lFiltBW, QString());
    } else if (f.ShortOpen) {
        SetLabel(lFiltCntr, centre);
        SetLabel(lFiltTyp, QStringLiteral("Shortpass."));
        SetLabel(lFiltBW, QString());
    } else {
        SetLabel(lFiltCntr, centre);
        SetLabel(lFiltTyp, QStringLiteral("Bandpass"));
        SetLabel(lFiltBW, QStringLiteral("(") + Decimal(f.Bandwidth) + QStringLiteral("nm)."));
    }
    if (!f.Valid) {
        // Red until the window is built again.
        QPalette p = lFilt->palette();
        p.setColor(QPalette::WindowText, ToQColor(clRed, p));
        lFilt->setPalette(p);
    }
    lFilt->setToolTip(f.StoredInHead ? QStringLiteral("Stored in memory in LED head.")
                                     : QStringLiteral("Stored in memory in the control box."));
}

// --------------------------------------------------------------- dialogs

bool TfLEDCtrl::StillUsable() const { return !CommFailed && !TornDown && LED != nullptr; }

std::optional<int32_t> TfLEDCtrl::AskNumber(const char* caption, const char* prompt, int64_t value, int32_t lo,
                                             int32_t hi)
{
    QPointer<TfLEDCtrl> self(this);
    TInput input{caption, prompt, std::to_string(value)};
    const bool entered = InputQuery(input);
    // Polling ran meanwhile: the device may have failed or gone.
    if (!self || !StillUsable() || !entered) return std::nullopt;
    int32_t v = 0;
    if (!ParseDialogNumber(input.text, lo, hi, v)) return std::nullopt;
    return v;
}

void TfLEDCtrl::lWaveDblClick()
{
    if (!StillUsable()) return;
    const auto v = AskNumber("Diode Optical Property", "Emission Center Wavelength: ", LED->Wavelength, 0, 999);
    if (!v) return;
    LED->Wavelength = static_cast<uint32_t>(*v);
    WriteWavelength(LED);
    ReadWavelength(LED);
    InvalidateSlider(Slider);
    UpdateNameText();
    UpdateLEDColour();
}

void TfLEDCtrl::lFiltCntrDblClick()
{
    if (!StillUsable()) return;
    if (FilterNone) {
        FilterTypeDialog();
        return;
    }
    const auto v = AskNumber(kFilterCaption, "Centre Wavelength (nm): ", LED->Filter.Centre, 1, 998);
    if (!v) return;
    LED->Filter.Centre = static_cast<uint32_t>(*v);
    WriteFilter(LED);
    ReadFilter(LED);
    UpdateFilterText();
}

void TfLEDCtrl::lFiltBWDblClick()
{
    if (!StillUsable()) return;
    const auto v = AskNumber(kFilterCaption, "Optical Bandwidth (nm): ", LED->Filter.Bandwidth, 1, 98);
    if (!v) return;
    LED->Filter.Bandwidth = static_cast<uint8_t>(*v);
    WriteFilter(LED);
    ReadFilter(LED);
    UpdateFilterText();
}

void TfLEDCtrl::lNameDblClick()
{
    if (!StillUsable()) return;
    QPointer<TfLEDCtrl> self(this);
    // The box takes only what the light source keeps, so that the name it
    // gets is the one typed. The light source pads a name with blanks to its
    // full length: offered with them, the box would be full before a key is
    // typed at its end. It pads the name again.
    std::string name = ChannelName(*LED).toStdString();
    name.erase(name.find_last_not_of(' ') + 1);
    TInput input{"Rename Lumivex Channel.", "Name (up to " + std::to_string(kLEDNameChars) + " ASCII characters):",
                 name, kLEDNameChars, true};
    const bool entered = InputQuery(input);
    if (!self || !StillUsable() || !entered || !StorableChannelName(input.text)) return;
    std::memset(LED->Name, 0, sizeof LED->Name);
    std::memcpy(LED->Name, input.text.data(), input.text.size());
    WriteLEDName(LED);
    ReadLEDName(LED);
    SetSliderName(Slider, ChannelName(*LED));
    if (Hub) Hub->ChannelNameChanged(LED);
    emit renamed(LED);
    UpdateMenuCaption();
    UpdateNameText();
}

void TfLEDCtrl::lFiltTypDblClick()
{
    if (!StillUsable()) return;
    FilterTypeDialog();
}

void TfLEDCtrl::FilterTypeDialog()
{
    QPointer<TfLEDCtrl> self(this);
    const TQuestion question{kFilterCaption, "Select the installed optical filter transmission characteristic.",
                             {"No Filter", "Shortpass", "Longpass", "Bandpass"}};
    const int choice = AskQuestion(question);
    if (!self || !StillUsable()) return;
    TLEDFilter& f = LED->Filter;
    if (choice >= 0 && choice <= 3) {
        // An unset filter reads as centre 1: a type starts it at 500 nm.
        if (choice > 0 && f.Centre == 1) f.Centre = 500;
        f.ShortOpen = choice == 0 || choice == 1;
        f.LongOpen = choice == 0 || choice == 2;
    }
    // Closing without a choice sends the filter unchanged, as a choice does.
    WriteFilter(LED);
    ReadFilter(LED);
    UpdateFilterText();
}

}  // namespace lumivex
