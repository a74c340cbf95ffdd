// The compress screen: input and output paths, the tier, the options panel
// (password and recovery record), the log and the action row that starts
// and follows the compression. Its state is the file-level statics below,
// which GoCompress fills when the screen is entered. UI thread only.
#pragma once

#include <imgui.h>

#include <string>
#include <vector>

extern int g_tier;            // index into kTierNames
extern bool g_encrypt;        // the password box is ticked
extern char g_pw[256];        // the password and its repetition, wiped on
extern char g_pw_again[256];  // entering the screen and on leaving it
extern int g_recovery;        // the recovery record's percent; 0 for none
extern bool g_options_open;   // kept when the screen is left

// Draws one frame of the screen at `origin`, `width` × `height`.
void DrawCompress(ImVec2 origin, float width, float height);

// The text on the options header's right: "Password" or "No password",
// then ", recovery N%" when a record of `recovery` percent is chosen.
std::string OptionsSummary(bool encrypt, int recovery);

// Takes the recovery record's percent for new archives from the settings
// (mkav::RecoveryDefault): the choice, and one of the choices offered as
// long as the screen stays, also where it is none of kRecoveryPercents.
void TakeRecoveryDefault();
// The percents the recovery row offers, ascending: kRecoveryPercents, and
// `saved` in its place when it is none of them.
std::vector<int> RecoveryChoices(int saved);

// Both paths are given, and a ticked password box holds a password typed
// the same twice.
bool CompressReady();
