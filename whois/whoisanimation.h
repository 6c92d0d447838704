// The animation control of the WhoIs window: a clip's frames played into the control's picture.
//
// A clip is a numbered resource of frames of one size shown at a fixed pace; the control opens it,
// plays a range of its frames a number of times or without end, and stops. UI thread only.
#pragma once

#include "platform/wintypes.h"

// The WhoIs window's clip: six frames of 48 x 48 pixels, 202 ms a frame.
inline constexpr int IDR_WHOIS_CLIP = 137;

inline constexpr int CLIP_PLAY_FOREVER = -1;
inline constexpr int CLIP_LAST_FRAME = -1;

// Opens the clip in the control and shows its first frame; clip 0 closes the open clip and leaves the
// control empty. False for a clip that does not exist or a control that is no picture.
bool OpenClip(HWND control, int clip);

// Plays frames from to to (CLIP_LAST_FRAME: the clip's last) repeat times, or without end with
// CLIP_PLAY_FOREVER. A play that ends shows its first frame again. False when no clip is open or the
// range is empty.
bool PlayClip(HWND control, int repeat, int from, int to);

// Stops the play at the frame it shows.
void StopClip(HWND control);

// The frame the control shows, -1 without an open clip; whether a play is running.
int ClipFrame(HWND control);
bool IsClipPlaying(HWND control);

// The clip's frame count and the time a frame stays, 0 for a clip that does not exist.
int ClipFrameCount(int clip);
int ClipFramePeriod(int clip);
