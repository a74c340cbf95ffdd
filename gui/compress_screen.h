// The compress screen: input and output paths, the tier, the options panel
// (password and recovery record), the log and the action row that starts
// and follows the compression. Its state is the file-level statics below,
// which GoCompress fills when the screen is entered. UI thread only.
#pragma once

#include <imgui.h>

#include <string>

extern int g_tier;            // index into kTierNames
extern bool g_encrypt;        // the password box is ticked
extern char g_pw[256];        // the password and its repetition, wiped on
extern char g_pw_again[256];  // entering the screen and on leaving it
extern int g_recovery;        // index into kRecoveryPercents
extern bool g_options_open;   // kept when the screen is left

// Draws one frame of the screen at `origin`, `width` × `height`.
void DrawCompress(ImVec2 origin, float width, float height);

// The text on the options header's right: "Password" or "No password",
// then ", recovery N%" when a record is chosen.
std::string OptionsSummary(bool encrypt, int recovery);

// Both paths are given, and a ticked password box holds a password typed
// the same twice.
bool CompressReady();
