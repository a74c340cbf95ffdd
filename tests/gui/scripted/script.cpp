// The hooks of the scripted test build: runs the script named by
// MKAV_GUI_SCRIPT frame by frame, feeds its input into the library, answers
// dialogs from its queue and prints every record to standard output, one
// line each, for the test that reads it.
//
// Commands, one a line ('#' starts a comment):
//   frames N            let N frames pass before the next command
//   move X Y | down | up        the mouse (window pixels, left button)
//   mouse real          the window system's mouse from now on: the script
//                       no longer sets the pointer and the buttons
//   hold FILE           prints "hold FILE" and keeps the frame from ending
//                       until FILE exists, so that all input sent meanwhile
//                       arrives before the next frame
//   rest FILE           the script stops driving frames: they come only as
//                       the program asks for them (input, a job's changes),
//                       and the script goes on at the first one after FILE
//                       exists; meanwhile "job-ended" is printed as each job
//                       ends, at once, from a thread of its own
//   watch               "job-ended" is printed as each job ends from now on,
//                       as "rest" has it
//   popups              prints "popup NAME" for every open popup, then
//                       "popups-end"
//   key enter|backspace the key goes down for one frame
//   drop X Y PATH       drops PATH with the pointer at (X, Y)
//   want W H            a screen asks for the window size W × H
//   shot FILE           this frame as presented, into FILE (binary PPM); the
//                       script goes on with the next frame
//   text X Y TEXT       from now on every frame draws TEXT (UTF-8) as it is
//                       stored, with no reordering, in the font, size and
//                       colour of the preview's rows, its top-left at (X, Y),
//                       over everything else
//   report              prints "window X Y W H resizable=R title=T screen=S"
//   gallery on|off      the widget gallery replaces the application, or no more
//   answer open|save|folder PATH, answer cancel|yes|no   queued dialog answers
//   dialogs system      file dialogs from now on are the system's programs'
//   ask open|save|folder|confirm|message TEXT   calls the dialog, prints the outcome
//   stuck-job DIR       a job that ignores cancellation, its temporary paths in DIR
//   cooperative-job     a job that stops when asked
//   presents            prints "presents whole=W field=F": the frames presented
//                       since the last such command, drawn whole and drawn
//                       only inside the field being edited
//   idle MS             the script stops driving frames for MS milliseconds:
//                       they come only as the program asks for them; then it
//                       wakes the loop and goes on at the next frame
//   drawn               prints "drawn N": the frames the loop drew since the
//                       last such command, this one's included
//   type TEXT           types TEXT (UTF-8) into the focused field
//   post TEXT           TEXT (UTF-8) reaches the window as the window system
//                       delivers typed text, through the loop's event queue
//   wait-idle           waits until no job runs
//   wait-progress F     waits until the job's progress reaches F (0..1) or it ends
//   log                 prints every log line as "log LINE", then "log-end"
//   convert SRC DST [PASSWORD]   starts the convert job at tier 1
//   state               prints "state in=IN out=OUT tier=T recovery=R encrypt=E"
//   wait-preview        waits until no archive listing is loading
//   dec-state           prints "dec in=IN out=OUT"
//   task                prints "task state=S index=I done=D failed=F skipped=K
//                       existing=E damaged=N" of the task window, then
//                       "question TEXT" at the replace prompt
//   wait-task S         waits until the task window is in state S
//   screen N            the full window shows screen N (3 or more: none)
//   close               asks the window to close
// The window is asked to close when the script ends.
//
// MKAV_GUI_WRITE_GATE="F FILE" holds every extraction once it has written
// the part F (0..1) of its bytes into files, until FILE exists: the screen
// is then read at a known amount of work done. MKAV_GUI_LIST_GATE=FILE
// holds every listing of an archive of ours until FILE exists.
#include <imgui.h>
#include <imgui_internal.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/files/archive_file.h"
#include "gui/app.h"
#include "gui/archive_preview.h"
#include "gui/compress_screen.h"
#include "gui/imgui_shims.h"
#include "gui/job_controller.h"
#include "gui/platform.h"
#include "gui/secret_text.h"
#include "gui/task.h"
#include "gui/task_window.h"
#include "gui/test_hooks.h"
#include "gui/widgets.h"
#include "tests/gui/scripted/gallery.h"
#include "tests/gui/scripted/script_host.h"

namespace testhooks {
namespace {

std::deque<std::string> g_script;
int g_wait = 0;
ImVec2 g_mouse(-FLT_MAX, -FLT_MAX);
bool g_down = false;
bool g_real_mouse = false;
ImGuiKey g_key = ImGuiKey_COUNT;  // a key held down for one frame; ImGuiKey_COUNT for none
bool g_gallery = false;
std::string g_shot;
std::deque<std::string> g_answers;
bool g_system_dialogs = false;
std::atomic<bool> g_idle{false};  // the script rests for a stretch ("idle")
int g_drawn = 0;                  // frames drawn since the last "drawn"
std::string g_typed;
std::function<bool()> g_until;  // the script waits until it holds
std::string g_rest;             // the script rests until this file exists
int g_whole = 0, g_field = 0;   // frames presented since the last "presents"
struct Text {
  ImVec2 pos;
  std::string text;
};
std::vector<Text> g_texts;      // drawn over every frame

void Print(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

std::string Rest(std::istringstream& in) {
  std::string rest;
  std::getline(in >> std::ws, rest);
  return rest;
}

void Report() { Print(WindowFacts() + " screen=" + std::to_string(g_screen)); }

void Ask(const std::string& kind, const std::string& text) {
  const auto chosen = [&](const std::string& path) { Print(kind + " -> " + path); };
  if (kind == "open") {
    plat::PickFile({{"All Files", "*.*"}}, chosen);
  } else if (kind == "save") {
    plat::PickSave({{"Marvane KAV Archives", "*.kav"}}, "kav", chosen);
  } else if (kind == "folder") {
    plat::PickFolder(text.c_str(), chosen);
  } else if (kind == "confirm") {
    plat::Confirm(text, [] { Print("confirm -> yes"); });
  } else if (kind == "message") {
    plat::ShowMessage(text, true);
  }
  Print(kind + " done");
}

// A job whose temporary paths exist (the engine's ".partial" file among
// them, held as the engine holds it) and that never looks at cancellation.
void StuckJob(const std::string& dir) {
  namespace fs = std::filesystem;
  const std::string staging = dir + "/.mkav-extract-1";
  // Never destroyed: the job never ends. Kept in a static, where a leak
  // check still finds it.
  [[maybe_unused]] static auto* sink = new mkav::FileArchiveSink(dir + "/x.kav");
  fs::create_directories(staging + "/sub");
  std::ofstream(staging + "/sub/file") << "staged";
  fs::create_symlink(dir + "/outside", staging + "/link");
  g_app.begin_job();
  g_app.set_partial({staging});
  g_app.run_job([] {
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
  });
}

// Sleeps until `path` exists; the hang guard of the driver ends a wait
// that never ends.
void Hold(const std::string& path) {
  Print("hold " + path);
  while (!std::filesystem::exists(path)) std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

// Prints "job-ended" as each job ends, from the moment the script first
// rests: the test takes its time from there, whether frames come or not.
void WatchJobEnds() {
  static bool watching = false;
  if (watching) return;
  watching = true;
  std::thread([] {
    bool ended = g_app.finished;
    for (;;) {
      const bool now = g_app.finished;
      if (now && !ended) Print("job-ended");
      ended = now;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }).detach();
}

void CooperativeJob() {
  g_app.begin_job();
  g_app.run_job([] {
    while (!g_app.cancel) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    g_app.fail_job(kCancelledText);
  });
}

void Run(const std::string& line) {
  std::istringstream in(line);
  std::string command;
  in >> command;
  if (command.empty() || command[0] == '#') return;
  if (command == "frames") {
    in >> g_wait;
  } else if (command == "move") {
    in >> g_mouse.x >> g_mouse.y;
  } else if (command == "down" || command == "up") {
    g_down = command == "down";
  } else if (command == "mouse") {
    std::string what;
    in >> what;
    g_real_mouse = what == "real";
  } else if (command == "hold") {
    Hold(Rest(in));
  } else if (command == "rest") {
    g_rest = Rest(in);
    WatchJobEnds();
  } else if (command == "watch") {
    WatchJobEnds();
  } else if (command == "popups") {
    for (const ImGuiPopupData& popup : ImGui::GetCurrentContext()->OpenPopupStack) {
      Print(std::string("popup ") + (popup.Window != nullptr ? popup.Window->Name : "?"));
    }
    Print("popups-end");
  } else if (command == "key") {
    std::string name;
    in >> name;
    g_key = name == "backspace" ? ImGuiKey_Backspace : ImGuiKey_Enter;
  } else if (command == "drop") {
    float x = 0, y = 0;
    in >> x >> y;
    DropOnWindow(x, y, Rest(in));
  } else if (command == "want") {
    int w = 0, h = 0;
    in >> w >> h;
    app::WantSize(w, h);
  } else if (command == "shot") {
    g_shot = Rest(in);
    g_wait = 1;  // the frame is captured as this command left it
  } else if (command == "text") {
    Text text;
    in >> text.pos.x >> text.pos.y;
    text.text = Rest(in);
    g_texts.push_back(text);
  } else if (command == "report") {
    Report();
  } else if (command == "gallery") {
    std::string state;
    in >> state;
    g_gallery = state == "on";
  } else if (command == "answer") {
    g_answers.push_back(Rest(in));
  } else if (command == "dialogs") {
    g_system_dialogs = Rest(in) == "system";
  } else if (command == "ask") {
    std::string kind;
    in >> kind;
    Ask(kind, Rest(in));
  } else if (command == "stuck-job") {
    StuckJob(Rest(in));
  } else if (command == "cooperative-job") {
    CooperativeJob();
  } else if (command == "presents") {
    Print("presents whole=" + std::to_string(g_whole) + " field=" + std::to_string(g_field));
    g_whole = g_field = 0;
  } else if (command == "idle") {
    int ms = 0;
    in >> ms;
    g_idle = true;
    std::thread([ms] {
      std::this_thread::sleep_for(std::chrono::milliseconds(ms));
      g_idle = false;
      plat::WakeLoop();
    }).detach();
  } else if (command == "drawn") {
    Print("drawn " + std::to_string(g_drawn));
    g_drawn = 0;
  } else if (command == "type") {
    g_typed = Rest(in);
  } else if (command == "post") {
    PostText(Rest(in));
  } else if (command == "wait-idle") {
    g_until = [] { return !g_app.busy; };
  } else if (command == "wait-preview") {
    g_until = [] { return !g_app.loading; };
  } else if (command == "dec-state") {
    Print(std::string("dec in=") + g_dec_in + " out=" + g_dec_out);
  } else if (command == "wait-progress") {
    float f = 1;
    in >> f;
    g_until = [f] { return !g_app.busy || g_app.fraction() >= f; };
  } else if (command == "log") {
    std::lock_guard<std::mutex> lock(g_app.log_mutex);
    for (const std::string& entry : g_app.lines) Print("log " + entry);
    Print("log-end");
  } else if (command == "convert") {
    std::string source, target, password;
    in >> source >> target >> password;
    g_app.begin_job();
    g_app.start_convert(source, target, 0, plat::SecretText(password), 1);
  } else if (command == "state") {
    Print(std::string("state in=") + g_comp_in + " out=" + g_comp_out + " tier=" + std::to_string(g_tier) +
          " recovery=" + std::to_string(g_recovery) + " encrypt=" + (g_encrypt ? "1" : "0"));
  } else if (command == "task") {
    Print("task state=" + std::to_string(g_task.state) + " index=" + std::to_string(g_task.index) +
          " done=" + std::to_string(g_task.done_count) + " failed=" + std::to_string(g_task.failed_count) +
          " skipped=" + std::to_string(g_task.skipped_count) + " existing=" + std::to_string(g_task.existing) +
          " damaged=" + std::to_string(g_task.damaged.size()));
    if (g_task.state == kTaskReplace) Print("question " + TaskReplaceQuestion(1000));
  } else if (command == "wait-task") {
    int state = 0;
    in >> state;
    g_until = [state] { return g_task.state == state; };
  } else if (command == "screen") {
    in >> g_screen;
  } else if (command == "close") {
    plat::Close();
  } else {
    Print("unknown command: " + line);
    plat::Close();
  }
}

}  // namespace

void Start() {
  if (const char* gate = std::getenv("MKAV_GUI_WRITE_GATE")) {
    std::istringstream words(gate);
    double part = 1;
    words >> part;
    const std::string file = Rest(words);
    g_app.write_gate = [part, file](mkav::u64 written) {
      const mkav::u64 total = g_app.total;
      if (total == 0 || double(written) < part * double(total)) return;
      while (!std::filesystem::exists(file)) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    };
  }
  if (const char* gate = std::getenv("MKAV_GUI_LIST_GATE")) {
    const std::string file = gate;
    g_app.list_archive = [file](ArchivePreview& preview, const std::string& password) {
      while (!std::filesystem::exists(file)) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      KavApp::ListKav(preview, password);
    };
  }
  const char* path = std::getenv("MKAV_GUI_SCRIPT");
  std::ifstream in(path != nullptr ? path : "");
  for (std::string line; std::getline(in, line);) g_script.push_back(line);
  g_script.push_back("close");
}

void BeforeFrame() {
  ImGuiIO& io = ImGui::GetIO();
  ++g_drawn;
  if (g_wait > 0) {
    --g_wait;
  }
  // The back end maps each key to its own code, the same on every frame.
  io.KeysDown[io.KeyMap[ImGuiKey_Enter]] = false;
  io.KeysDown[io.KeyMap[ImGuiKey_Backspace]] = false;
  if (g_until && g_until()) g_until = nullptr;
  if (!g_rest.empty() && std::filesystem::exists(g_rest)) g_rest.clear();
  while (g_wait == 0 && !g_until && g_rest.empty() && !g_idle && !g_script.empty()) {
    const std::string line = g_script.front();
    g_script.pop_front();
    Run(line);
  }
  if (!g_real_mouse) {
    io.MousePos = g_mouse;
    io.MouseDown[0] = g_down;
  }
  if (g_key != ImGuiKey_COUNT) io.KeysDown[io.KeyMap[g_key]] = true;
  g_key = ImGuiKey_COUNT;
  if (!g_typed.empty()) io.AddInputCharactersUTF8(g_typed.c_str());
  g_typed.clear();
}

bool DrawFrame() {
  for (const Text& text : g_texts) {
    ui::DrawText(ImGui::GetForegroundDrawList(), ui::g_regular, 15.5f, text.pos, ui::kText, text.text.c_str());
  }
  if (g_gallery) gallery::Draw();
  return g_gallery;
}

bool Driving() {
  if (!g_rest.empty() || g_idle) return false;
  return !g_script.empty() || g_wait > 0 || g_until != nullptr || !g_shot.empty();
}

bool MustPresent() { return !g_shot.empty(); }

void Presenting(int width, int height, bool whole) {
  ++(whole ? g_whole : g_field);
  if (g_shot.empty()) return;
  const std::vector<unsigned char> pixels = ReadBackBuffer(width, height);
  std::ofstream out(g_shot, std::ios::binary);
  out << "P6\n" << width << " " << height << "\n255\n";
  out.write(reinterpret_cast<const char*>(pixels.data()), std::streamsize(pixels.size()));
  Print("shot " + g_shot);
  g_shot.clear();
}

bool AnswerPath(const std::string& kind, std::string* path) {
  Print("dialog " + kind);
  if (g_answers.empty()) return false;
  std::istringstream in(g_answers.front());
  g_answers.pop_front();
  std::string answer_kind;
  in >> answer_kind;
  *path = Rest(in);
  return answer_kind == kind;
}

bool SystemDialogs() { return g_system_dialogs; }

bool AnswerYes(const std::string& text) {
  Print("confirm " + text);
  if (g_answers.empty()) return false;
  const std::string answer = g_answers.front();
  g_answers.pop_front();
  return answer == "yes";
}

void ShowMessage(const std::string& text, bool error) {
  Print(std::string(error ? "error " : "message ") + text);
}

}  // namespace testhooks
