// The arithmetic of the window tiling: channel windows side by side in rows,
// one pixel apart, one top and one height, moved together. The windows are
// seen through TTileWindow, so the layout runs without any window system.
//
// Left and top are the frame's outer corner; the width is the frame's outer
// width; the height is the client height.
#pragma once

#include <cstdint>
#include <vector>

namespace lumivex {

struct TLumivex;
using PLumivex = TLumivex*;

// What the tiling reads of and does to one channel window.
class TTileWindow {
public:
    virtual bool TileVisible() const = 0;
    virtual int32_t TileFrameLeft() const = 0;
    virtual int32_t TileFrameTop() const = 0;
    virtual int32_t TileFrameWidth() const = 0;
    virtual int32_t TileClientHeight() const = 0;
    // The corner as last stored by the window.
    virtual int32_t TileSavedLeft() const = 0;
    virtual int32_t TileSavedTop() const = 0;
    // Unless (device, channel) is the window's own: its frame to (left, top),
    // its client height to `height`; `width` is only remembered.
    virtual void TileTo(PLumivex device, int32_t channel, int32_t left, int32_t top, int32_t width,
                        int32_t height) = 0;

protected:
    ~TTileWindow() = default;
};

// A controller with a controller window: its record and its channel
// windows in channel order (nullptr where it has none).
struct TTileRow {
    PLumivex Record = nullptr;
    std::vector<TTileWindow*> Channels;
};

struct TTilePoint {
    int64_t x = 0;
    int64_t y = 0;
};

// "Tile All" wins over "Tile Controller".
enum class TTileMode { None, Controller, All };
TTileMode TileModeOf(bool tileAll, bool tileByCntrlr);

// The window that asked for the run; it stays where the user put it. A run
// nobody asked for has no record and channel -1.
struct TTileAsker {
    PLumivex Record = nullptr;
    int32_t Channel = -1;
};

// Positions as the X server keeps them (16 bits).
inline constexpr int64_t kTileMinPos = -32768;
inline constexpr int64_t kTileMaxPos = 32767;
int32_t ClampTilePos(int64_t v);

namespace tiling {

TTileWindow* FirstVisibleChannel(const TTileRow& row);
// Saved corner of the first visible channel window, -1 without one.
int32_t TileLeft(const TTileRow& row);
int32_t TileTop(const TTileRow& row);
// Behind the row's last window: the first one's left plus every visible
// window's width + 1; -1 without a visible window.
int64_t RowRight(const TTileRow& row);
// Lays out the row from (x, y); a height of -1 becomes the first visible
// window's.
void TileChannelsAt(const TTileRow& row, TTileAsker asker, int64_t x, int64_t y, int32_t& height);
// Where the one row starts: the first controller's saved corner ((-1, -1)
// when it shows no channel window; (0, 0) without controllers). A run for a
// moved window starts from the first controller that shows one.
TTilePoint TileOrigin(const std::vector<TTileRow>& rows, bool forMovedWindow);
void TileController(const TTileRow& row, TTileAsker asker, int64_t x, int64_t y, int32_t& height);
// Every row in order; continuous: one line, else each row where it stands,
// `gap` apart. A row without visible windows leaves x alone.
void TileControllers(const std::vector<TTileRow>& rows, TTileAsker asker, int64_t x, int64_t y, int32_t height,
                     int32_t gap, bool continuous);
// One run: with a record, that controller's row (or, in "Tile All", the one
// row) moves by (dLeft, dTop) and takes the height; without, everything is
// laid out again.
void Retile(const std::vector<TTileRow>& rows, TTileMode mode, PLumivex record, int32_t channel, int32_t dLeft,
            int32_t dTop, int32_t height);

}  // namespace tiling

}  // namespace lumivex
