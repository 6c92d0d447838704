// What both programs say, and the status they end with, when there is no display to open the window on.
#pragma once

inline constexpr char NO_DISPLAY_MESSAGE[]
    = "hopwarden: no display to open the window on; use hopwarden --report TARGET in a terminal\n";
inline constexpr int NO_DISPLAY_STATUS = 1;
