// Seams through which the scripted test build of the program is driven: it
// answers the dialogs and message boxes, feeds input into frames, draws
// test screens and captures what was presented. Only builds made with
// KAV_GUI_TESTING have them; the program itself has none.
#pragma once

#ifdef KAV_GUI_TESTING

#include <string>

namespace testhooks {

// Once, after the window and the library exist.
void Start();
// Before each frame's NewFrame: runs the script up to its next wait and
// sets the frame's input.
void BeforeFrame();
// Draws the frame in place of the application (a test screen); false when
// the application draws.
bool DrawFrame();
// The script has more to do: frames must keep coming although nothing
// happens in the window.
bool Driving();
// True when this frame must reach the screen even if nothing changed.
bool MustPresent();
// The frame is drawn into the back buffer of `width` × `height` pixels,
// `whole` or only inside the field being edited, and about to be presented.
void Presenting(int width, int height, bool whole);

// A file dialog of `kind` ("open", "save" or "folder"): true with the
// answer, false for cancel.
bool AnswerPath(const std::string& kind, std::string* path);
// A confirmation: true for Yes.
bool AnswerYes(const std::string& text);
// A message box, recorded.
void ShowMessage(const std::string& text, bool error);

}  // namespace testhooks

#endif
