// The About window: a modal card over the full window with the product's
// name, version, build and web address, and, where the platform has a
// large-pages setting, the Memory pages row with its explanatory window.
// Drawn every frame outside task mode; it shows only while open, and opens
// on the frame after the title bar's help button set `g_show_about`.
#pragma once

#include <string>

// The product's web address and its page about large memory pages.
inline constexpr char kWebsite[] = "https://marvane-kav.example.org";
inline constexpr char kLargePagesHelp[] = "https://marvane-kav.example.org/large-pages";

// "1.1.5" becomes "1.1.5.0": ".0" is appended until the text holds three
// dots.
std::string BuildText(const std::string& version);

void DrawAbout();
