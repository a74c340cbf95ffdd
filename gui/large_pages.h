// The large-pages setting as the graphical program sees it. This platform
// has no such setting: the About window shows no Memory pages row, nothing
// asks about it at start-up, and a change asked for anyway ends in the
// message that says how the setting is made elsewhere. UI thread only.
#pragma once

namespace plat {

bool HasLargePages();        // a large-pages setting exists here
bool LargePagesOn();         // this process may use large pages
bool CanChangeLargePages();  // the large-pages tool lies beside the program
bool IsStorePackage();       // the program runs as a packaged app
// The note that stands in for the measured state after a change in this
// run; null before any change.
const char* LargePagesNote();
// Asks for the setting to be turned on or off and reports the outcome as a
// note or a message.
void ChangeLargePages(bool on);

}  // namespace plat
