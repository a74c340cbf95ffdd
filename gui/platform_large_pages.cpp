#include "gui/large_pages.h"
#include "gui/large_pages_outcome.h"
#include "gui/platform.h"

namespace plat {

bool HasLargePages() { return false; }
bool LargePagesOn() { return false; }
bool CanChangeLargePages() { return false; }
bool IsStorePackage() { return false; }
const char* LargePagesNote() { return nullptr; }

// There is no tool to run here, so no change can be made from here.
void ChangeLargePages(bool) { ShowMessage(kCannotChangeMessage, false); }

}  // namespace plat
