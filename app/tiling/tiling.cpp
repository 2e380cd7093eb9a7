/*
 * Lays out channel windows in rows through the TTileWindow interface, so no window system is
 * touched here. Retile picks the layout by mode, TileControllers walks the rows, and
 * TileChannelsAt sets each visible window one frame width plus one pixel after the one before. The
 * height is passed by reference, so a -1 is replaced by the first visible window's client height
 * and that value carries on to every later window and row. The running x stays in 64 bits and is
 * narrowed to the 16-bit range only when handed to TileTo.
 */
#include "tiling.h"

#include <algorithm>

namespace lumivex {

TTileMode TileModeOf(bool tileAll, bool tileByCntrlr)
{
    if (tileAll) return TTileMode::All;
    return tileByCntrlr ? TTileMode::Controller : TTileMode::None;
}

// Example: 40000 becomes 32767 and -40000 becomes -32768, so a long row piles its last windows up
// at the edge.
int32_t ClampTilePos(int64_t v) { return static_cast<int32_t>(std::clamp(v, kTileMinPos, kTileMaxPos)); }

namespace tiling {

TTileWindow* FirstVisibleChannel(const TTileRow& row)
{
    for (TTileWindow* w : row.Channels)
        if (w && w->TileVisible()) return w;
    return nullptr;
}

int32_t TileLeft(const TTileRow& row)
{
    const TTileWindow* w = FirstVisibleChannel(row);
    return w ? w->TileSavedLeft() : -1;
}

int32_t TileTop(const TTileRow& row)
{
    const TTileWindow* w = FirstVisibleChannel(row);
    return w ? w->TileSavedTop() : -1;
}

// Example: first frame left 10, visible widths 100 and 200 gives 10 + 101 + 201 = 312.
int64_t RowRight(const TTileRow& row)
{
    const TTileWindow* first = FirstVisibleChannel(row);
    if (first == nullptr) return -1;
    int64_t right = first->TileFrameLeft();
    for (TTileWindow* w : row.Channels)
        if (w && w->TileVisible()) right += int64_t{w->TileFrameWidth()} + 1;
    return right;
}

void TileChannelsAt(const TTileRow& row, TTileAsker asker, int64_t x, int64_t y, int32_t& height)
{
    for (TTileWindow* w : row.Channels) {
        if (w == nullptr || !w->TileVisible()) continue;
        if (height == -1) height = w->TileClientHeight();
        const int64_t cell = int64_t{w->TileFrameWidth()} + 1;
        // The asker's own window ignores the move, but x still steps past it so the others keep
        // their spacing; the width is capped because width + 1 can exceed INT32_MAX.
        w->TileTo(asker.Record, asker.Channel, ClampTilePos(x), ClampTilePos(y),
                  static_cast<int32_t>(std::min<int64_t>(cell, INT32_MAX)), height);
        x += cell;
    }
}

TTilePoint TileOrigin(const std::vector<TTileRow>& rows, bool forMovedWindow)
{
    // A moved window skips leading rows that show nothing, which would give (-1, -1).
    if (forMovedWindow)
        for (const TTileRow& row : rows)
            if (FirstVisibleChannel(row)) return {TileLeft(row), TileTop(row)};
    if (rows.empty()) return {0, 0};
    return {TileLeft(rows.front()), TileTop(rows.front())};
}

void TileController(const TTileRow& row, TTileAsker asker, int64_t x, int64_t y, int32_t& height)
{
    TileChannelsAt(row, asker, x, y, height);
}

void TileControllers(const std::vector<TTileRow>& rows, TTileAsker asker, int64_t x, int64_t y, int32_t height,
                     int32_t gap, bool continuous)
{
    for (const TTileRow& row : rows) {
        const TTileWindow* first = FirstVisibleChannel(row);
        // Each row restarts at its first visible window's current frame corner; a row with none
        // keeps x and y and places nothing.
        if (!continuous && first) {
            x = first->TileFrameLeft();
            y = first->TileFrameTop();
        }
        TileController(row, asker, x, y, height);
        if (first) x = RowRight(row) + gap;
    }
}

void Retile(const std::vector<TTileRow>& rows, TTileMode mode, PLumivex record, int32_t channel, int32_t dLeft,
            int32_t dTop, int32_t height)
{
    // Without a record the channel is -1, so no window is skipped.
    const TTileAsker asker{record, record ? channel : -1};
    switch (mode) {
    case TTileMode::All: {
        const TTilePoint o = TileOrigin(rows, record != nullptr);
        // A run nobody asked for passes -1, so the first visible window sets the height for all.
        if (record == nullptr) TileControllers(rows, asker, o.x, o.y, -1, 0, true);
        else TileControllers(rows, asker, o.x + dLeft, o.y + dTop, height, 0, true);
        break;
    }
    case TTileMode::Controller:
        if (record == nullptr) {
            const TTilePoint o = TileOrigin(rows, false);
            TileControllers(rows, asker, o.x, o.y, -1, 20, false);
        } else {
            for (const TTileRow& row : rows) {
                // Only the asker's row moves, from its saved corner by the offsets; h exists
                // because TileController takes the height by reference.
                if (row.Record != record) continue;
                int32_t h = height;
                TileController(row, asker, int64_t{TileLeft(row)} + dLeft, int64_t{TileTop(row)} + dTop, h);
                break;
            }
        }
        break;
    case TTileMode::None: break;
    }
}

}  // namespace tiling

}  // namespace lumivex
