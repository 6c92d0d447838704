#pragma once

// Command 40020 of the hop context menu: the hop under the menu is ignored or enabled again.
void ToggleHopIgnored();
