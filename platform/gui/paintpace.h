// Painting at a pace a screen can show: a window whose contents change thousands of times a second (a
// monitoring cycle without pauses) paints at most once per interval. Its contents are never delayed,
// only their painting; a change after a quiet spell paints at once.
#pragma once

class QWidget;

inline constexpr int PAINT_INTERVAL_MS = 40;

// For a top-level window, for as long as it exists.
void PacePainting(QWidget *window, int intervalMs = PAINT_INTERVAL_MS);
