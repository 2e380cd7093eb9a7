// The channel window's drawn controls without their window: the slider's
// layout, levels, colours, texts and mouse handling, and what the indicator
// and the slider paint, checked pixel by pixel on the offscreen platform with
// Fusion and a fixed palette. No golden images; the slider's text column is
// left out of every pixel check.
#include <gtest/gtest.h>

#include <QApplication>
#include <QFont>
#include <QFontMetrics>
#include <QPainter>
#include <QStyleFactory>
#include <QWheelEvent>
#include <QWidget>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <vector>

#include "colours.h"
#include "ini_file.h"
#include "slider.h"

// The distribution's Qt is not instrumented: ThreadSanitizer sees its
// interceptor calls (its glyph threads, here) but none of its locks.
extern "C" __attribute__((visibility("default"))) const char* __tsan_default_suppressions()
{
    return "called_from_lib:libQt6Core.so.6\n"
           "called_from_lib:libQt6Gui.so.6\n"
           "called_from_lib:libQt6Widgets.so.6\n";
}

namespace lumivex {
namespace {

using qn::platform::IniFile;

// Window colour shared by the palette and the pixel checks. The panel background, the LED's face
// and the pixels around the frame's corners are compared with it exactly.
const QColor kWindow(212, 208, 200);
// Dark role: expected on the frame's top and left edges and on the thumb's lower edge.
const QColor kDark(96, 80, 64);
// Light role: expected on the frame's bottom and right edges and on the thumb's tip and left edge.
const QColor kLight(250, 248, 240);

// QPalette(window) derives every role from one colour. Window, Dark and Light are then set on top,
// so the three colours the pixel tests compare with are exact. The argument lets a test vary the
// button face.
QPalette FixedPalette(QColor window = kWindow)
{
    QPalette p(window);
    p.setColor(QPalette::Window, window);
    p.setColor(QPalette::Dark, kDark);
    p.setColor(QPalette::Light, kLight);
    return p;
}

class QtEnvironment : public ::testing::Environment {
public:
    void SetUp() override
    {
        // The last argument 0 keeps any value already in the environment, so a run can still pick
        // another platform. Offscreen needs no display.
        setenv("QT_QPA_PLATFORM", "offscreen", 0);
        setenv("DBUS_SESSION_BUS_ADDRESS", "disabled:", 0);
        // Static because QApplication keeps a reference to argc and uses argv for its whole life.
        // Both must outlive app_.
        static int argc = 1;
        static char name[] = "slider_test";
        static char* argv[] = {name, nullptr};
        // One application for the whole run, made before any test builds a QWidget.
        app_ = std::make_unique<QApplication>(argc, argv);
        // Fusion, the fixed palette and a pixel-sized font make the drawn colours and text metrics
        // the same on every desktop.
        QApplication::setStyle(QStyleFactory::create("Fusion"));
        QApplication::setPalette(FixedPalette());
        QFont font;
        font.setPixelSize(10);
        QApplication::setFont(font);
    }
    // Runs after every test, when no test-owned widget is left, so the application goes last.
    void TearDown() override { app_.reset(); }

private:
    std::unique_ptr<QApplication> app_;
};
// Registration happens during static initialisation. gtest owns the environment; the constant only
// forces the call.
const auto* const kQt = ::testing::AddGlobalTestEnvironment(new QtEnvironment);

// A caller-owned engine filled by the core's populate request: the colour
// services the slider calls.
class Engine {
public:
    // The record is heap-allocated and owned here. The slider gets only the raw pointer from
    // get().
    Engine() : record_(std::make_unique<qn::_s_qn_ctrl_set_1_1>())
    {
        // Zeroes the whole record first, so every field the populate request does not set reads as
        // zero or null.
        std::memset(static_cast<void*>(record_.get()), 0, sizeof(qn::_s_qn_ctrl_set_1_1));
        record_->version = qn::QN_CTRL_SET_VERSION;
        record_->name = "slider test";
        // EXPECT rather than ASSERT, so a failed populate is reported but the object is still
        // built.
        EXPECT_EQ(module_control(record_.get(), nullptr, qn::QN_MOD_CMD_POPULATE, nullptr, 0, 0), qn::QN_OK);
    }
    ~Engine()
    {
        // term is called only when populate filled it, and it is given the record itself.
        if (record_->mem.term) record_->mem.term(record_.get());
    }
    // Ownership stays with the Engine, so it must outlive every slider call that was given this
    // pointer.
    qn::p_qn get() const { return record_.get(); }

private:
    std::unique_ptr<qn::_s_qn_ctrl_set_1_1> record_;
};

// A settings object with no keys and a path that is never read. Sliders built with it keep their
// defaults: both percent flags off.
IniFile NoSettings() { return IniFile::from_text("/nonexistent/Lumivex.ini", ""); }

// A slider on a panel of the channel window's size, never shown.
struct SliderOnPanel {
    // The defaults are the channel strip's size. The panel is sized before InitSlider because the
    // layout is taken from the panel's size.
    explicit SliderOnPanel(int w = 28, int h = 295, const IniFile& settings = NoSettings())
    {
        panel.resize(w, h);
        // Records each level the slider reports, in order. The mouse tests read these; the
        // slider's own levels are not changed by the callback.
        InitSlider(slider, &panel, [this](TSlider&, double v) { changes.push_back(v); }, settings);
    }
    // What the panel shows: its background, then the slider.
    QImage Paint()
    {
        // Filled with the panel's window colour first, so any pixel the slider leaves unpainted
        // reads as kWindow.
        QImage image(panel.size(), QImage::Format_ARGB32);
        image.fill(panel.palette().color(QPalette::Window));
        QPainter p(&image);
        PaintSlider(slider, p);
        return image;
    }
    QWidget panel;
    TSlider slider;
    std::vector<double> changes;
};

// ------------------------------------------------------------ colours ---

TEST(Colours, ValuesAndSystemColours)
{
    const QPalette palette = FixedPalette();
    // Byte order of a TColour: red in the lowest byte, so 0x00336699 is red 0x99, green 0x66, blue
    // 0x33.
    EXPECT_EQ(ToQColor(0x00336699, palette), QColor(0x99, 0x66, 0x33));
    EXPECT_EQ(FromQColor(QColor(0x99, 0x66, 0x33)), 0x00336699u);
    EXPECT_EQ(ToQColor(clRed, palette), QColor(255, 0, 0));
    // System colour constants map to palette roles: button face to Window, shadow to Dark,
    // highlight to Light.
    EXPECT_EQ(ToQColor(clBtnFace, palette), kWindow);
    EXPECT_EQ(ToQColor(clBtnShadow, palette), kDark);
    EXPECT_EQ(ToQColor(clBtnHighlight, palette), kLight);
    // No colour yet, and the other value below, map to an invalid QColor rather than to black.
    EXPECT_FALSE(ToQColor(clNoColourYet, palette).isValid());
    EXPECT_FALSE(ToQColor(0x80000005, palette).isValid());
}

TEST(Colours, DarkenRoundsHalvesAwayFromZero)
{
    // Every expected output equals the input less the amount input × percent / 100, with that
    // amount rounded half away from zero. For example, 255 at 50 % loses round(127.5) = 128 and
    // keeps 127; 3 at 50 % loses 2 and keeps 1.
    struct Case {
        int in, percent, out;
    };
    const Case cases[] = {
        {255, 50, 127}, {1, 50, 0}, {3, 50, 1}, {5, 50, 2}, {0, 50, 0},
        {200, 0, 200}, {200, 100, 0}, {255, 55, 115}, {99, 25, 74},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.in << " at " << c.percent << " %");
        // The input is fully transparent, yet every expected result is opaque: darkening yields
        // alpha 255.
        const QColor d = DarkenColour(QColor(c.in, c.in, c.in, 0), c.percent);
        EXPECT_EQ(d, QColor(c.out, c.out, c.out, 255));
    }
}

// ------------------------------------------------------- slider logic ---

TEST(SliderLogic, LayoutOfTheChannelStrip)
{
    // Worked layout for 28 × 295. The frame sits on the margin lines at x 4 and 24 and y 5 and
    // 290. The track starts one pixel inside: TrackLeft = 4 + 1, TrackRight = 28 − 4 − 1 = 23 and
    // TrackBottom = 295 − 5 − 1 = 289, giving 18 × 283.
    SliderOnPanel s;
    const TSlider& t = s.slider;
    EXPECT_EQ(t.Width, 28);
    EXPECT_EQ(t.Height, 295);
    EXPECT_EQ(t.MarginLeft, 4);
    EXPECT_EQ(t.MarginRight, 4);
    EXPECT_EQ(t.MarginTop, 5);
    EXPECT_EQ(t.MarginBottom, 5);
    EXPECT_EQ(t.TrackLeft, 5);
    EXPECT_EQ(t.TrackRight, 23);
    EXPECT_EQ(t.TrackTop, 6);
    EXPECT_EQ(t.TrackBottom, 289);
    EXPECT_EQ(t.TrackWidth, 18);
    EXPECT_EQ(t.TrackHeight, 283);
    EXPECT_EQ(t.ZeroY, 289);
    EXPECT_EQ(t.FullY, 6);
    // Contains takes the left and top edges but not the right and bottom ones: (22, 288) is
    // inside, while column 23 and row 289 are not.
    EXPECT_TRUE(t.TrackRect.Contains(5, 6));
    EXPECT_TRUE(t.TrackRect.Contains(22, 288));
    EXPECT_FALSE(t.TrackRect.Contains(23, 100));
    EXPECT_FALSE(t.TrackRect.Contains(10, 289));
    const int text = QFontMetrics(s.panel.font()).size(0, "Unnamed").height();
    // The text's height is centred across the track width. It is clamped so the text never starts
    // left of TrackLeft.
    EXPECT_EQ(t.TextX, 5 + std::max((18 - text) / 2, 0));
    EXPECT_EQ(t.Name, "Unnamed");
    EXPECT_FALSE(t.Enabled);
    EXPECT_EQ(t.Colour, clNoColourYet);
    // DrawnWrite starts at 99999.0, a level no paint has drawn yet.
    EXPECT_EQ(t.DrawnWrite, 99999.0);

    // A wider panel: margins a tenth of the width.
    s.panel.resize(60, 400);
    // The layout does not follow the panel by itself; ResizeSlider reads the panel's new size. At
    // 60 × 400: TrackRight = 60 − 6 − 1 = 53 and TrackBottom = 400 − 6 − 1 = 393.
    ResizeSlider(s.slider);
    EXPECT_EQ(t.MarginLeft, 6);
    EXPECT_EQ(t.MarginTop, 6);
    EXPECT_EQ(t.TrackLeft, 7);
    EXPECT_EQ(t.TrackRight, 53);
    EXPECT_EQ(t.TrackTop, 7);
    EXPECT_EQ(t.TrackBottom, 393);
    // The same size again lays out nothing.
    s.slider.DrawnWrite = 1.0;
    ResizeSlider(s.slider);
    EXPECT_EQ(t.DrawnWrite, 1.0);
}

TEST(SliderLogic, PercentAtARow)
{
    SliderOnPanel s;
    struct Case {
        int y;
        double percent;
    };
    // Percent = (ZeroY − y) / (ZeroY − FullY) × 100, rounded to a tenth and not clamped. Row 148
    // gives 141 / 283 = 49.82 → 49.8; row 300 gives −11 / 283 → −3.9.
    const Case cases[] = {
        {289, 0.0}, {6, 100.0}, {148, 49.8}, {147, 50.2}, {0, 102.1}, {300, -3.9}, {-1000, 455.5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.y);
        EXPECT_DOUBLE_EQ(SliderPercentAt(s.slider, c.y), c.percent);
    }
    // A panel too low for a track.
    SliderOnPanel flat(28, 12);
    // A 12-pixel panel leaves ZeroY equal to FullY. The division is skipped and every row gives 0.
    ASSERT_EQ(flat.slider.ZeroY, flat.slider.FullY);
    EXPECT_EQ(SliderPercentAt(flat.slider, 3), 0.0);
    EXPECT_EQ(SliderPercentAt(flat.slider, flat.slider.ZeroY), 0.0);
}

TEST(SliderLogic, ColourGivesDarkColourAndTextColourThroughTheEngine)
{
    // Declared before the slider, so the engine is destroyed after it.
    Engine engine;
    SliderOnPanel s;
    struct Case {
        TColour colour;
        TColour dark;
        TColour text;
    };
    // DarkColour keeps 55 % of each component (255 → 140, 179 → 98). The text colour comes from
    // the engine's brightness: black on white and yellow, white on the others.
    const Case cases[] = {
        {clRed, RGBToColour(140, 0, 0), clWhite},
        {clWhite, RGBToColour(140, 140, 140), clBlack},
        // 10 x 0.55 = 5.5 rounds to 6, 30 x 0.55 = 16.5 to 16.
        {RGBToColour(10, 30, 0), RGBToColour(6, 16, 0), clWhite},
        {RGBToColour(0, 179, 255), RGBToColour(0, 98, 140), clWhite},
        {RGBToColour(0, 255, 0), RGBToColour(0, 140, 0), clWhite},
        {RGBToColour(255, 255, 0), RGBToColour(140, 140, 0), clBlack},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.colour);
        SetSliderColour(s.slider, c.colour, engine.get());
        EXPECT_EQ(s.slider.Colour, c.colour);
        EXPECT_EQ(s.slider.DarkColour, c.dark);
        EXPECT_EQ(s.slider.TextColour, c.text);
    }
}

// Counts calls across tests; the test that uses it resets it first, so repeated runs still count
// from zero.
int g_brightness_calls = 0;
// Answers 200 for any colour, so the result shows whether the text colour follows the slot.
int64_t BrightStub(qn::p_qn, uint64_t, uint64_t, uint64_t, qn::p_qn_real b)
{
    ++g_brightness_calls;
    *b = 200;
    return qn::QN_OK;
}

TEST(SliderLogic, BrightnessComesFromTheEngineSlotOncePerChange)
{
    Engine engine;
    // Replaced after populate, so SetSliderColour reaches the stub instead of what populate put
    // there.
    engine.get()->sys.rgb_to_brightness = BrightStub;
    g_brightness_calls = 0;
    SliderOnPanel s;
    SetSliderColour(s.slider, clRed, engine.get());
    EXPECT_EQ(g_brightness_calls, 1);
    EXPECT_EQ(s.slider.TextColour, clBlack) << "the slot's answer decides";
    // Setting the colour the slider already has skips the engine entirely.
    SetSliderColour(s.slider, clRed, engine.get());
    EXPECT_EQ(g_brightness_calls, 1) << "no change, no call";
}

TEST(SliderLogic, EmptyColourIsAGreyFromTheButtonFaceWithin100To150)
{
    struct Case {
        QColor face;
        int grey;
    };
    // Every case agrees with the middle one of the three components, clamped to 100..150. For
    // example, 90, 200, 140 gives 140, and 200, 208, 212 gives 208, clamped to 150.
    const Case cases[] = {
        {QColor(212, 208, 200), 150}, {QColor(30, 30, 30), 100}, {QColor(120, 130, 125), 125},
        {QColor(130, 120, 110), 120}, {QColor(90, 200, 140), 140}, {QColor(140, 140, 20), 140},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.face.name().toStdString());
        QWidget panel;
        panel.setPalette(FixedPalette(c.face));
        panel.resize(28, 295);
        TSlider slider;
        // A null change callback is accepted.
        InitSlider(slider, &panel, nullptr, NoSettings());
        EXPECT_EQ(slider.EmptyColour, RGBToColour(c.grey, c.grey, c.grey));
    }
}

TEST(SliderLogic, Texts)
{
    struct Case {
        bool enabled, showRead, showWrite;
        const char* text;
    };
    // The first number is the written level, the second the read one. Enabled always shows the
    // written level and adds the read one if showRead; disabled always shows the read level and
    // puts the written one before it if showWrite. The name is followed by two spaces, and each
    // level has one decimal and a percent sign.
    const Case cases[] = {
        {true, false, false, "LED  45.3%"},
        {true, true, false, "LED  45.3%  12.0%"},
        {true, false, true, "LED  45.3%"},
        {true, true, true, "LED  45.3%  12.0%"},
        {false, false, false, "LED  12.0%"},
        {false, true, false, "LED  12.0%"},
        {false, false, true, "LED  45.3%  12.0%"},
        {false, true, true, "LED  45.3%  12.0%"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(SliderText("LED", c.enabled, c.showRead, c.showWrite, 45.3, 12.0), c.text);
    }
    // Never the locale's decimal separator.
    QLocale::setDefault(QLocale(QLocale::German));
    EXPECT_EQ(SliderText("x", true, false, false, 0.05, 0), "x  0.1%");
    QLocale::setDefault(QLocale::c());
}

TEST(SliderLogic, SettingsChooseTheLevelsShownAndAReadAbove100ShowsAsFull)
{
    // ShowReadPercent=1 under [Setup] turns on the read level; ShowWritePercent stays off as it is
    // absent.
    const IniFile settings = IniFile::from_text("/nonexistent/Lumivex.ini", "[Setup]\nShowReadPercent=1\n");
    SliderOnPanel s(28, 295, settings);
    EXPECT_TRUE(s.slider.ShowReadPercent);
    EXPECT_FALSE(s.slider.ShowWritePercent);
    SetSliderName(s.slider, "Blue");
    SetSliderEnabled(s.slider, true);
    SetSliderValues(s.slider, 45.3, 120.0);
    // The text is checked only after a paint.
    s.Paint();
    EXPECT_EQ(s.slider.Text, "Blue  45.3%  100.0%");
    // ReadFill is the count of empty rows above the bar. A read of 120 is clamped to 100, so there
    // are none and the text shows 100.0%.
    EXPECT_EQ(s.slider.ReadFill, 0);
    // An empty name is shown as "Unnamed".
    SetSliderName(s.slider, "");
    EXPECT_EQ(s.slider.Name, "Unnamed");
    // After a rename the text holds the name alone.
    EXPECT_EQ(s.slider.Text, "Unnamed");
}

TEST(SliderLogic, TheBarAndItsTextMoveOnlyAfterAboutHalfAPercent)
{
    SliderOnPanel s;
    SetSliderEnabled(s.slider, true);
    SetSliderValues(s.slider, 30.0, 50.0);
    s.Paint();
    const int fill = s.slider.ReadFill;
    EXPECT_EQ(fill, 142);  // round(0.5 x 283) with the half to even
    EXPECT_EQ(s.slider.Text, "Unnamed  30.0%");
    // Turned on directly between paints, so the next text also carries the read level.
    s.slider.ShowReadPercent = true;

    // 0.3 is above the 0.01 threshold, so ReadValue takes it. The drawn level stays 50, though, as
    // do the fill and the text, which shows the drawn level.
    SetSliderValues(s.slider, 30.0, 50.3);
    EXPECT_EQ(s.slider.ReadValue, 50.3);
    s.Paint();
    EXPECT_EQ(s.slider.ReadFill, fill);
    EXPECT_EQ(s.slider.DrawnRead, 50.0);
    EXPECT_EQ(s.slider.Text, "Unnamed  30.0%  50.0%");

    SetSliderValues(s.slider, 30.0, 50.6);
    s.Paint();
    EXPECT_EQ(s.slider.DrawnRead, 50.6);
    // 50.6 is drawn: round(0.494 × 283) = round(139.8) = 140 empty rows.
    EXPECT_EQ(s.slider.ReadFill, 140);
    EXPECT_EQ(s.slider.Text, "Unnamed  30.0%  50.6%");

    // Changes of 0.01 or less are not taken at all.
    SetSliderValues(s.slider, 30.005, 50.595);
    // Both moves are 0.005, at most 0.01, so neither value is stored.
    EXPECT_EQ(s.slider.WriteValue, 30.0);
    EXPECT_EQ(s.slider.ReadValue, 50.6);
    // The thumb's row follows every written change above 0.01.
    SetSliderValues(s.slider, 30.02, 50.6);
    // WriteY = TrackTop + round((100 − written) / 100 × 283). Both 30 and 30.02 give 6 + 198 =
    // 204, so DrawnWrite moves but the row does not.
    const int row = s.slider.WriteY;
    s.Paint();
    EXPECT_EQ(s.slider.DrawnWrite, 30.02);
    EXPECT_EQ(s.slider.WriteY, row);
    SetSliderValues(s.slider, 100.0, 50.6);
    s.Paint();
    EXPECT_EQ(s.slider.WriteY, 6);
}

// Levels far outside 0..100 give rows far outside the track, never an
// integer conversion that does not fit (the sanitizer build checks those).
TEST(SliderLogic, LevelsWithoutBoundsPaint)
{
    const double inf = std::numeric_limits<double>::infinity();
    // Rows and fills are expected to stop at ±2^20. This holds even for ±1e300, infinities and
    // levels such as −5e9, whose row would not fit an int.
    const int far = 1 << 20;
    SliderOnPanel s;
    SetSliderEnabled(s.slider, true);
    struct Case {
        double write, read;
        int writeY, readFill;
    };
    // A read of infinity clamps to a full bar (fill 0). A read of −1e300 gives the largest fill,
    // not the track height.
    const Case cases[] = {
        {1e300, -1e300, -far, far},
        {-inf, inf, far, 0},
        {-5e9, 50, far, 142},
        {3e9, 50, -far, 142},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.write << ", " << c.read);
        SetSliderValues(s.slider, c.write, c.read);
        s.Paint();
        EXPECT_EQ(s.slider.WriteY, c.writeY);
        EXPECT_EQ(s.slider.ReadFill, c.readFill);
    }
}

struct MouseSlider : SliderOnPanel {
    MouseSlider()
    {
        SetSliderEnabled(slider, true);
        SetSliderValues(slider, 50.0, 50.0);
        // The row comes from the paint: 50 % gives WriteY 148, so the thumb spans rows 143..153
        // and columns 3..19.
        Paint();  // places the thumb
    }
};

TEST(SliderMouse, TrackClicksStepByATenthTowardsTheClick)
{
    MouseSlider s;
    ASSERT_EQ(s.slider.WriteY, 148);
    // Each press is preceded by a move to the same point, so the hover state matches the press
    // point. Column 21 is right of the thumb but inside the track.
    SliderMouseMove(s.slider, 21, 40);
    EXPECT_TRUE(s.slider.OverTrack);
    EXPECT_FALSE(s.slider.OverThumb);
    EXPECT_EQ(s.panel.cursor().shape(), Qt::CrossCursor);
    SliderMouseDown(s.slider, Qt::LeftButton, 21, 40);
    SliderMouseMove(s.slider, 21, 250);
    SliderMouseDown(s.slider, Qt::LeftButton, 21, 250);
    // A click above the thumb reports the written level + 0.1, and a click below reports − 0.1.
    // The slider's own level is not moved, so the second click steps from 50 again and gives 49.9.
    ASSERT_EQ(s.changes.size(), 2u);
    EXPECT_DOUBLE_EQ(s.changes[0], 50.1);
    EXPECT_DOUBLE_EQ(s.changes[1], 49.9);
    EXPECT_FALSE(s.slider.Dragging);
    // Other buttons do nothing.
    SliderMouseDown(s.slider, Qt::RightButton, 21, 40);
    SliderMouseDown(s.slider, Qt::MiddleButton, 21, 40);
    EXPECT_EQ(s.changes.size(), 2u);
    // Outside the track nothing is hovered.
    SliderMouseMove(s.slider, 1, 1);
    EXPECT_FALSE(s.slider.OverTrack);
    EXPECT_EQ(s.panel.cursor().shape(), Qt::ArrowCursor);
    SliderMouseDown(s.slider, Qt::LeftButton, 1, 1);
    EXPECT_EQ(s.changes.size(), 2u);
}

TEST(SliderMouse, DraggingTheThumbAboveTheTrackGoesBeyond100AndLeavingEndsIt)
{
    MouseSlider s;
    // (8, 148) lies on the thumb's middle row. Hover shows SplitVCursor, and a drag shows
    // SizeVerCursor.
    SliderMouseMove(s.slider, 8, 148);
    EXPECT_TRUE(s.slider.OverThumb);
    EXPECT_EQ(s.panel.cursor().shape(), Qt::SplitVCursor);
    SliderMouseDown(s.slider, Qt::LeftButton, 8, 148);
    EXPECT_TRUE(s.slider.Dragging);
    EXPECT_EQ(s.panel.cursor().shape(), Qt::SizeVerCursor);
    SliderMouseMove(s.slider, 8, 100);
    SliderMouseMove(s.slider, 8, 2);
    ASSERT_EQ(s.changes.size(), 2u);
    // Row 100 gives (289 − 100) / 283 = 66.78 → 66.8. Row 2, above the track, gives about 102.5,
    // which is not clamped.
    EXPECT_DOUBLE_EQ(s.changes[0], 66.8);
    EXPECT_GT(s.changes[1], 100.0);
    // The drag leaves DrawnRead at 99999.0, although the paint in MouseSlider had drawn 50.
    EXPECT_EQ(s.slider.DrawnRead, 99999.0);
    // A move outside the panel (the pressed button holds the mouse) ends it.
    SliderMouseMove(s.slider, 8, -1);
    EXPECT_FALSE(s.slider.Dragging);
    EXPECT_FALSE(s.slider.OverThumb);
    EXPECT_EQ(s.panel.cursor().shape(), Qt::ArrowCursor);
    SliderMouseMove(s.slider, 8, 50);
    EXPECT_EQ(s.changes.size(), 2u);

    // A release ends a drag too; a leave ends one as well.
    SliderMouseMove(s.slider, 8, 148);
    SliderMouseDown(s.slider, Qt::LeftButton, 8, 148);
    SliderMouseUp(s.slider);
    EXPECT_FALSE(s.slider.Dragging);
    // After a release over the thumb, the cursor goes back to the hover shape rather than the
    // arrow.
    EXPECT_EQ(s.panel.cursor().shape(), Qt::SplitVCursor);
    SliderMouseMove(s.slider, 8, 148);
    SliderMouseDown(s.slider, Qt::LeftButton, 8, 148);
    SliderMouseLeave(s.slider);
    EXPECT_FALSE(s.slider.Dragging);
    SliderMouseMove(s.slider, 8, 120);
    EXPECT_EQ(s.changes.size(), 2u);
}

TEST(SliderMouse, DisabledIsInert)
{
    MouseSlider s;
    SliderMouseMove(s.slider, 8, 148);
    SliderMouseDown(s.slider, Qt::LeftButton, 8, 148);
    ASSERT_TRUE(s.slider.Dragging);
    // Disabled mid-drag: the drag is gone by the next move, and neither presses nor moves report
    // anything.
    SetSliderEnabled(s.slider, false);
    SliderMouseMove(s.slider, 8, 20);
    EXPECT_FALSE(s.slider.Dragging);
    SliderMouseDown(s.slider, Qt::LeftButton, 8, 148);
    SliderMouseDown(s.slider, Qt::LeftButton, 21, 40);
    SliderMouseMove(s.slider, 8, 20);
    EXPECT_TRUE(s.changes.empty());
    // Without a panel the slider cannot be switched on.
    TSlider bare;
    // A TSlider never passed to InitSlider has no panel, and enabling it leaves Enabled false.
    SetSliderEnabled(bare, true);
    EXPECT_FALSE(bare.Enabled);
}

TEST(SliderMouse, WheelStepsBySignOncePerEventAndPassesTheEventOn)
{
    struct Case {
        QPoint angle;
        int step;
    };
    // Only the sign of the vertical angle counts: 15 and 480 both give 1. Zero and purely
    // horizontal deltas give 0.
    const Case cases[] = {
        {{0, 120}, 1}, {{0, -120}, -1}, {{0, 15}, 1}, {{0, 480}, 1}, {{0, -1}, -1}, {{0, 0}, 0}, {{120, 0}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.angle.x() << ", " << c.angle.y());
        QWheelEvent e(QPointF(5, 5), QPointF(5, 5), QPoint(), c.angle, Qt::NoButton, Qt::NoModifier,
                      Qt::NoScrollPhase, false);
        // Accepted first, so the check after the call shows SliderWheelStep ignored it, leaving
        // the event to propagate to the parent.
        e.accept();
        EXPECT_EQ(SliderWheelStep(&e), c.step);
        EXPECT_FALSE(e.isAccepted());
    }
}

// ------------------------------------------------------------- pixels ---

int MaxDiff(QRgb a, QRgb b)
{
    // The largest difference over the four channels, alpha included. It serves as the tolerance
    // for antialiased edges.
    return std::max({std::abs(qRed(a) - qRed(b)), std::abs(qGreen(a) - qGreen(b)), std::abs(qBlue(a) - qBlue(b)),
                     std::abs(qAlpha(a) - qAlpha(b))});
}

struct IndicatorOnPanel {
    IndicatorOnPanel()
    {
        // 28 × 30: the LED is drawn in a 28 × 28 square at the top, and the two rows below stay
        // clear.
        panel.resize(28, 30);
        InitLEDIndicator(indicator, &panel);
        ResizeLEDIndicator(indicator);
    }
    ~IndicatorOnPanel() { FreeLEDIndicator(indicator); }
    QImage Paint()
    {
        QImage image(panel.size(), QImage::Format_ARGB32);
        // A transparent start, so any pixel the indicator does not paint has alpha 0.
        image.fill(Qt::transparent);
        QPainter p(&image);
        PaintLEDIndicator(indicator, p);
        return image;
    }
    QWidget panel;
    TLEDIndicator indicator;
};

TEST(IndicatorPixels, LitAndUnlitInThreeColours)
{
    const QColor face = kWindow;
    const TColour colours[] = {clRed, clWhite, RGBToColour(0, 179, 255)};
    for (TColour colour : colours) {
        for (bool lit : {true, false}) {
            SCOPED_TRACE(testing::Message() << std::hex << colour << (lit ? " lit" : " unlit"));
            IndicatorOnPanel led;
            SetLEDIndicatorColour(led.indicator, colour);
            SetLEDIndicatorLit(led.indicator, lit);
            const QImage img = led.Paint();
            EXPECT_EQ(led.indicator.Width, 28);
            for (int y : {28, 29})
                for (int x = 0; x < 28; ++x) ASSERT_EQ(qAlpha(img.pixel(x, y)), 0) << x << ", " << y;
            // The indicator paints its own face behind the LED, so the square's corners match
            // kWindow.
            EXPECT_LE(MaxDiff(img.pixel(0, 0), face.rgba()), 1);
            EXPECT_LE(MaxDiff(img.pixel(27, 27), face.rgba()), 1);
            const QColor c = ToQColor(colour, FixedPalette());
            const QRgb centre = img.pixel(14, 14);
            if (lit) {
                EXPECT_LE(MaxDiff(centre, c.rgba()), 6) << QColor(centre).name().toStdString();
                // When lit, a glow tints column 3 by at least 10. When unlit, the same pixel is
                // exactly the face.
                EXPECT_GE(MaxDiff(img.pixel(3, 14), face.rgba()), 10) << "the glow tints the ring";
                // The LED is round: the corners of its square show only the
                // glow, the face tinted towards the colour.
                for (QPoint corner : {QPoint(7, 7), QPoint(20, 7), QPoint(7, 20), QPoint(20, 20)}) {
                    const QRgb px = img.pixel(corner);
                    for (int shift : {16, 8, 0}) {
                        auto part = [shift](QRgb v) { return static_cast<int>(v >> shift & 0xFF); };
                        // Per channel, the corner must lie between the face and the LED colour,
                        // with one step of slack for rounding.
                        const int lo = std::min(part(face.rgb()), part(c.rgb()));
                        const int hi = std::max(part(face.rgb()), part(c.rgb()));
                        EXPECT_GE(part(px), lo - 1) << corner.x() << ", " << corner.y();
                        EXPECT_LE(part(px), hi + 1) << corner.x() << ", " << corner.y();
                    }
                }
            } else {
                EXPECT_LE(MaxDiff(centre, DarkenColour(c, 50).rgba()), 2) << QColor(centre).name().toStdString();
                EXPECT_EQ(img.pixel(3, 14), face.rgba()) << "no glow";
                // An unlit LED is mirror-symmetric left to right, within one step.
                for (int y = 0; y < 28; ++y)
                    for (int x = 0; x < 14; ++x)
                        ASSERT_LE(MaxDiff(img.pixel(x, y), img.pixel(27 - x, y)), 1) << x << ", " << y;
            }
        }
    }
}

TEST(IndicatorPixels, RenderedOnlyWhenDirty)
{
    IndicatorOnPanel led;
    // A new indicator starts dirty, so the first paint renders into Bitmap and clears the flag.
    EXPECT_TRUE(led.indicator.Dirty);
    const QImage first = led.Paint();
    EXPECT_FALSE(led.indicator.Dirty);
    const qint64 key = led.indicator.Bitmap.cacheKey();
    led.Paint();
    // An unchanged cacheKey shows that Bitmap was reused, not rendered again.
    EXPECT_EQ(led.indicator.Bitmap.cacheKey(), key);
    // Setting what it has already changes nothing.
    SetLEDIndicatorLit(led.indicator, true);
    SetLEDIndicatorColour(led.indicator, clRed);
    // Lit and red are left clean, so a new indicator already starts lit and red.
    EXPECT_FALSE(led.indicator.Dirty);
    led.Paint();
    EXPECT_EQ(led.indicator.Bitmap.cacheKey(), key);
    SetLEDIndicatorLit(led.indicator, false);
    EXPECT_TRUE(led.indicator.Dirty);
    const QImage unlit = led.Paint();
    EXPECT_NE(led.indicator.Bitmap.cacheKey(), key);
    EXPECT_NE(unlit, first);
    SetLEDIndicatorColour(led.indicator, clWhite);
    EXPECT_TRUE(led.indicator.Dirty);
    led.Paint();
    // A resize marks the indicator dirty even at the same size.
    ResizeLEDIndicator(led.indicator);
    EXPECT_TRUE(led.indicator.Dirty);
    EXPECT_EQ(led.indicator.Width, 28);
    EXPECT_EQ(led.indicator.Height, 30);
    // Once freed it draws nothing.
    FreeLEDIndicator(led.indicator);
    const QImage none = led.Paint();
    // Freed, the indicator paints nothing, and the image stays transparent.
    EXPECT_EQ(qAlpha(none.pixel(14, 14)), 0);
}

// Every render is at the panel's own size: a state left and taken again
// paints the very picture of its first paint, whose LED has the ring, body
// and highlight rows the 28 x 30 panel gives (e = 7, body 14 across).
TEST(IndicatorPixels, ALaterPaintOfTheSameStateIsTheFirstPixelForPixel)
{
    const QColor face = kWindow;
    struct Case {
        TColour colour;
        bool lit;
    };
    const Case cases[] = {{clRed, true}, {clRed, false}, {RGBToColour(0, 179, 255), true},
                          {RGBToColour(0, 179, 255), false}, {clWhite, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.colour << (c.lit ? " lit" : " unlit"));
        IndicatorOnPanel led;
        SetLEDIndicatorColour(led.indicator, c.colour);
        SetLEDIndicatorLit(led.indicator, c.lit);
        const QImage first = led.Paint();
        // Away and back, by the lit state and by the colour: two renders more.
        for (int round = 0; round < 2; ++round) {
            SetLEDIndicatorLit(led.indicator, !c.lit);
            led.Paint();
            SetLEDIndicatorLit(led.indicator, c.lit);
            ASSERT_TRUE(led.indicator.Dirty);
            const QImage again = led.Paint();
            ASSERT_EQ(again.size(), first.size());
            for (int y = 0; y < again.height(); ++y)
                for (int x = 0; x < again.width(); ++x)
                    ASSERT_EQ(again.pixel(x, y), first.pixel(x, y)) << "round " << round << " at " << x << ", " << y;
            // The other colour must differ from the case's own: red when the case is white, white
            // otherwise.
            SetLEDIndicatorColour(led.indicator, c.colour == clWhite ? clRed : clWhite);
            led.Paint();
            SetLEDIndicatorColour(led.indicator, c.colour);
        }
        EXPECT_EQ(led.indicator.Bitmap.size(), QSize(28, 30));
        for (int y : {28, 29})
            for (int x = 0; x < 28; ++x) ASSERT_EQ(qAlpha(first.pixel(x, y)), 0) << "bottom rows clear at " << x;
        if (c.lit) continue;

        // Unlit: the face, a ring of 7, a body 14 across in the dark colour,
        // the highlight over its top rows only.
        const QColor dark = DarkenColour(ToQColor(c.colour, FixedPalette()), 50);
        const auto isFace = [&](int x, int y) { return first.pixel(x, y) == face.rgba(); };
        const auto isBody = [&](int x, int y) { return MaxDiff(first.pixel(x, y), dark.rgba()) <= 2; };
        for (int i = 0; i < 28; ++i) {
            // Ring is 7 each side: columns and rows 0..6 and 21..27 show the face. The body edge
            // pixels 7 and 20 are left unchecked for antialiasing.
            const bool ring = i < 7 || i > 20;
            if (ring) {
                EXPECT_TRUE(isFace(i, 15)) << "ring, row 15, x " << i;
                EXPECT_TRUE(isFace(14, i)) << "ring, column 14, y " << i;
            } else if (i >= 8 && i <= 19) {
                EXPECT_TRUE(isBody(i, 15)) << "body, row 15, x " << i;
            }
        }
        for (int y = 15; y <= 19; ++y) EXPECT_TRUE(isBody(14, y)) << "body below the highlight, y " << y;
        for (int y = 8; y <= 10; ++y) {
            const QRgb px = first.pixel(14, y);
            // The highlight rows must be brighter than the dark body by more than 60, summed over
            // red, green and blue.
            EXPECT_GT(qRed(px) + qGreen(px) + qBlue(px), dark.red() + dark.green() + dark.blue() + 60)
                << "highlight, y " << y;
        }
    }
}

TEST(IndicatorPixels, HandCursorWhileOver)
{
    IndicatorOnPanel led;
    led.panel.setCursor(Qt::IBeamCursor);
    // Entering sets the hand. Leaving restores the cursor the panel had before, here the I-beam.
    LEDIndicatorMouseEnter(led.indicator);
    EXPECT_EQ(led.panel.cursor().shape(), Qt::PointingHandCursor);
    LEDIndicatorMouseLeave(led.indicator);
    EXPECT_EQ(led.panel.cursor().shape(), Qt::IBeamCursor);
    // With mouse tracking on, the panel gets move events without a button held.
    EXPECT_TRUE(led.panel.hasMouseTracking());
}

// Where the slider's text may be: its column, from its start upwards over
// its length, with a pixel to spare all round.
bool InText(const SliderOnPanel& s, int x, int y)
{
    const QFontMetrics metrics(s.panel.font());
    // The text runs upwards from 10 rows above TrackBottom, in a column one font height wide
    // starting at TextX.
    const int start = s.slider.TrackBottom - 10;
    return x >= s.slider.TextX - 1 && x <= s.slider.TextX + metrics.height() + 1 &&
           y <= start + 1 && y >= start - metrics.horizontalAdvance(s.slider.Text) - 1;
}

struct PaintedSlider : SliderOnPanel {
    explicit PaintedSlider(bool enabled)
    {
        // Red, with write 80 and read 40. The engine is a member built after the base, so the
        // slider already exists when it is coloured.
        SetSliderColour(slider, clRed, engine.get());
        SetSliderEnabled(slider, enabled);
        SetSliderValues(slider, 80.0, 40.0);
        image = Paint();
    }
    QRgb At(int x, int y) const
    {
        // Fails the test when a check reads a text pixel, since glyph rendering is not pinned
        // down.
        EXPECT_FALSE(InText(*this, x, y)) << x << ", " << y << " is the text's";
        return image.pixel(x, y);
    }
    Engine engine;
    QImage image;
};

TEST(SliderPixels, FrameWithoutItsEndPoints)
{
    PaintedSlider s(true);
    const QRgb shadow = kDark.rgba(), highlight = kLight.rgba(), back = kWindow.rgba();
    for (int x = 4; x <= 23; ++x) {
        EXPECT_EQ(s.At(x, 5), shadow) << x;
        EXPECT_EQ(s.At(x, 290), highlight) << x;
    }
    for (int y = 5; y <= 289; ++y) {
        // Rows 58..68 are the thumb's: WriteY 63 ± 5.
        if (y < 58 || y > 68) {
            EXPECT_EQ(s.At(4, y), shadow) << y;  // else the thumb's
        }
        EXPECT_EQ(s.At(24, y), highlight) << y;
    }
    EXPECT_EQ(s.At(24, 290), back) << "end points are left out";
    EXPECT_EQ(s.At(24, 4), back);
    EXPECT_EQ(s.At(3, 5), back);
    EXPECT_EQ(s.At(4, 291), back);
}

TEST(SliderPixels, EmptyAboveTheBarAndTheBarFromColourToDarkColour)
{
    PaintedSlider s(true);
    // Read 40 leaves round(0.6 × 283) = round(169.8) = 170 empty rows.
    ASSERT_EQ(s.slider.ReadFill, 170);  // round(0.6 x 283)
    const int top = 6 + 170;
    // The empty colour for the kWindow face: its middle component, 208, is clamped to 150.
    const QRgb empty = QColor(150, 150, 150).rgba();
    for (int x : {21, 22}) {
        for (int y = 6; y < top; ++y) ASSERT_EQ(s.At(x, y), empty) << x << ", " << y;
        // The bar runs from Colour at its top row to DarkColour (140, 0, 0) at the track's last
        // row.
        EXPECT_LE(MaxDiff(s.At(x, top), QColor(255, 0, 0).rgba()), 1);
        EXPECT_LE(MaxDiff(s.At(x, 288), QColor(140, 0, 0).rgba()), 1);
        // Darker downwards all the way.
        for (int y = top + 1; y <= 288; ++y) ASSERT_LE(qRed(s.At(x, y)), qRed(s.At(x, y - 1))) << y;
    }
}

TEST(SliderPixels, ThumbPointsAtTheWrittenLevelOnlyWhenEnabled)
{
    PaintedSlider on(true), off(false);
    const int row = on.slider.WriteY;
    ASSERT_EQ(row, 6 + 57);  // round(0.2 x 283)
    const QRgb highlight = kLight.rgba(), face = kWindow.rgba(), shadow = kDark.rgba();
    const QRgb empty = QColor(150, 150, 150).rgba();
    // The thumb runs from 2 pixels left of the track to 4 pixels short of its right edge, and its
    // tip sits on the written row.
    const int R = 23 - 4, L = 5 - 2;
    // The tip, and nothing of the thumb right of it.
    EXPECT_EQ(on.At(R, row), highlight);
    EXPECT_EQ(on.At(R + 1, row), empty);
    EXPECT_EQ(on.At(R + 1, row - 1), empty);
    EXPECT_EQ(on.At(R + 1, row + 1), empty);
    // Its left edge over the frame, the face inside, the lower edge in shadow.
    EXPECT_EQ(on.At(L, row), highlight);
    EXPECT_EQ(on.At(L + 1, row), face);
    EXPECT_EQ(on.At(L + 1, row + 5), shadow);
    EXPECT_EQ(on.At(L + 2, row), shadow);
    EXPECT_EQ(on.slider.ThumbRect.Left, L);
    EXPECT_EQ(on.slider.ThumbRect.Top, row - 5);
    EXPECT_EQ(on.slider.ThumbRect.Right, R);
    EXPECT_EQ(on.slider.ThumbRect.Bottom, row + 5);

    // Disabled: no thumb at all. Column 3 is background, column 4 the frame's shadow and column 5
    // the empty track. The text shows the read level.
    EXPECT_EQ(off.At(R, row), empty);
    EXPECT_EQ(off.At(L, row), kWindow.rgba());
    EXPECT_EQ(off.At(L + 1, row), shadow) << "the frame shows";
    EXPECT_EQ(off.At(L + 2, row), empty);
    EXPECT_EQ(off.slider.Text, "Unnamed  40.0%");
}

TEST(SliderPixels, NoBarBeforeAColourArrives)
{
    SliderOnPanel s;
    // Without SetSliderColour, a read of 100 gives ReadFill 0, yet the track still paints the
    // empty grey.
    SetSliderValues(s.slider, 0.0, 100.0);
    const QImage img = s.Paint();
    EXPECT_EQ(s.slider.ReadFill, 0);
    EXPECT_EQ(img.pixel(22, 100), QColor(150, 150, 150).rgba());
}

}  // namespace
}  // namespace lumivex
