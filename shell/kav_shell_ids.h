// The two class ids of the Explorer extension: both make the same root
// command; a root of the second steps aside while the packaged edition of
// the product is installed, which brings its own menu.
#pragma once

#include <windows.h>

// {A5D7CCB3-70E5-4703-91C2-38450AC0B294}
inline constexpr CLSID kClassMenu = {
    0xa5d7ccb3, 0x70e5, 0x4703, {0x91, 0xc2, 0x38, 0x45, 0x0a, 0xc0, 0xb2, 0x94}};
// {4D508A83-EB3D-44E8-8132-FA32BC749550}
inline constexpr CLSID kClassMenuUnlessPackaged = {
    0x4d508a83, 0xeb3d, 0x44e8, {0x81, 0x32, 0xfa, 0x32, 0xbc, 0x74, 0x95, 0x50}};
