// Runs the scripted build of the real program on an X server of its own
// (Xvfb, rendering with Mesa's software driver) and probes what it
// presented: window facts, and colours in rectangles of its screenshots
// (never glyph shapes). Every wait is on frames, files or the process, never
// on the clock; the clock only guards against a hang.
#include <fcntl.h>
#include <sys/ioctl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/container/archive_reader.h"
#include "core/container/decompress.h"
#include "core/container/memory_archive.h"
#include "core/files/archive_file.h"
#include "gui/imgui_shims.h"
#include "tests/gui/headless.h"
#include "tests/gui/scripted/gallery.h"
#include "gui/spawn.h"
#include "tests/support/archive_builder.h"
#include "tests/support/deflate_fixture.h"
#include "tests/support/samples.h"
#include "tests/support/temp_folder.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Lines = std::vector<std::string>;

// Only stops a hang: a scripted run beside a busy machine takes minutes.
constexpr auto kHangGuard = std::chrono::minutes(30);
// Files of 1 MiB in the tree whose compression is followed and cancelled.
constexpr int kBigFiles = 48;

// An X server for one test, on the first free display, with one screen.
class Xvfb {
 public:
  Xvfb(int width, int height) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 3);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    const std::string screen = std::to_string(width) + "x" + std::to_string(height) + "x24";
    std::vector<std::string> words = {"Xvfb", "-displayfd", "3", "-screen", "0", screen, "-nolisten", "tcp"};
    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    if (posix_spawnp(&pid_, "Xvfb", &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    // The server writes its display number once it accepts clients.
    char c;
    std::string number;
    while (read(fds[0], &c, 1) == 1 && c != '\n') number += c;
    close(fds[0]);
    if (!number.empty()) display_ = ":" + number;
  }
  ~Xvfb() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  const std::string& display() const { return display_; }

 private:
  pid_t pid_ = -1;
  std::string display_;
};

struct Rgb {
  int r = 0, g = 0, b = 0;
};

std::ostream& operator<<(std::ostream& out, const Rgb& c) {
  return out << "(" << c.r << "," << c.g << "," << c.b << ")";
}

Rgb Lerp(Rgb a, Rgb b, double t) {
  return {int(std::lround(a.r + (b.r - a.r) * t)), int(std::lround(a.g + (b.g - a.g) * t)),
          int(std::lround(a.b + (b.b - a.b) * t))};
}

// `top` over `under` at alpha a (0..255).
Rgb Over(Rgb top, int a, Rgb under) { return Lerp(under, top, a / 255.0); }

int Distance(Rgb a, Rgb b) {
  return std::max({std::abs(a.r - b.r), std::abs(a.g - b.g), std::abs(a.b - b.b)});
}

int Lightness(Rgb c) { return c.r + c.g + c.b; }

struct Image {
  int width = 0, height = 0;
  std::vector<unsigned char> rgb;
  Rgb At(double x, double y) const {
    const int ix = int(x), iy = int(y);
    const std::size_t i = (std::size_t(iy) * std::size_t(width) + std::size_t(ix)) * 3;
    return {rgb[i], rgb[i + 1], rgb[i + 2]};
  }
  // The pixel of the box (x ± r, y ± r) nearest to `want`.
  Rgb Nearest(double x, double y, int r, Rgb want) const {
    Rgb best = At(x, y);
    for (int dy = -r; dy <= r; ++dy) {
      for (int dx = -r; dx <= r; ++dx) {
        const Rgb c = At(x + dx, y + dy);
        if (Distance(c, want) < Distance(best, want)) best = c;
      }
    }
    return best;
  }
};

Image LoadPpm(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  Image image;
  std::string magic;
  int depth = 0;
  in >> magic >> image.width >> image.height >> depth;
  in.get();
  image.rgb.resize(std::size_t(image.width) * std::size_t(image.height) * 3);
  in.read(reinterpret_cast<char*>(image.rgb.data()), std::streamsize(image.rgb.size()));
  return image;
}

struct Outcome {
  int exit_code = -1;
  Lines out;
  std::string err;
  bool has(const std::string& line) const { return std::find(out.begin(), out.end(), line) != out.end(); }
  std::string find(const std::string& prefix) const {
    for (const std::string& line : out) {
      if (line.rfind(prefix, 0) == 0) return line;
    }
    return std::string();
  }
};

// What a test does while the program holds a frame back ("hold FILE"): it
// gets the lines printed so far and must create FILE to let it go on.
using OnHold = std::function<void(const Lines& printed, const std::string& file)>;

// The complete lines of `path`.
Lines ReadLines(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  Lines lines;
  for (std::size_t at = 0, end; (end = text.find('\n', at)) != std::string::npos; at = end + 1) {
    lines.push_back(text.substr(at, end - at));
  }
  return lines;
}

// Starts `program` with `args` and this process's environment changed by
// `env` (NAME=VALUE sets a variable, NAME alone removes it), its standard
// output and error going to out.txt and err.txt in `folder`. Under the leak
// checker the window system's libraries (D-Bus through SDL, Mesa) report
// allocations they keep for the process's life, so the program runs
// without it; its own code is leak-checked by the headless tests. -1 when
// it cannot be started.
pid_t Spawn(const std::string& program, const Lines& args, const Lines& env, const fs::path& folder) {
  std::vector<std::string> words = {program};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<std::string> all;
  std::string asan = "ASAN_OPTIONS=";
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    if (entry.rfind("ASAN_OPTIONS=", 0) == 0) {
      asan = entry + ":";
    } else {
      all.push_back(entry);
    }
  }
  all.push_back(asan + "detect_leaks=0");
  for (const std::string& e : env) {
    const std::string name = e.substr(0, e.find('=')) + "=";
    std::erase_if(all, [&](const std::string& old) { return old.rfind(name, 0) == 0; });
    if (e.find('=') != std::string::npos) all.push_back(e);
  }
  std::vector<char*> argv, envp;
  for (std::string& w : words) argv.push_back(w.data());
  for (std::string& e : all) envp.push_back(e.data());
  argv.push_back(nullptr);
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  const std::string out = (folder / "out.txt").string(), err = (folder / "err.txt").string();
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  pid_t pid = -1;
  if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

constexpr int kHung = -2;

// The exit code of the process `pid` once it has ended by itself (-1 when
// a signal ended it), calling `each` meanwhile; kHung when `guard` ran out
// and it was ended.
int Finish(pid_t pid, const std::function<void()>& each = nullptr,
           std::chrono::steady_clock::duration guard = kHangGuard) {
  const auto deadline = std::chrono::steady_clock::now() + guard;
  int status = 0;
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (each) each();
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      return kHung;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Runs the scripted program on `x` with `args` and the script; its files
// (script, output, screenshots) live in `folder`. `on_hold` answers each
// "hold" of the script.
Outcome RunScripted(const Xvfb& x, const fs::path& folder, const Lines& args, const std::string& script,
                    const Lines& extra_env = {}, const OnHold& on_hold = nullptr) {
  std::ofstream(folder / "script") << script;
  Lines env = {"DISPLAY=" + x.display(), "MKAV_GUI_SCRIPT=" + (folder / "script").string(), "SDL_VIDEODRIVER=x11"};
  env.insert(env.end(), extra_env.begin(), extra_env.end());
  const std::string out = (folder / "out.txt").string(), err = (folder / "err.txt").string();
  Outcome run;
  const pid_t pid = Spawn(KAV_GUI_SCRIPTED, args, env, folder);
  if (pid < 0) return run;
  std::size_t held = 0;  // the "hold" lines answered
  run.exit_code = Finish(pid, [&] {
    if (!on_hold) return;
    const Lines printed = ReadLines(out);
    std::size_t holds = 0;
    for (const std::string& line : printed) {
      if (line.rfind("hold ", 0) != 0 || holds++ < held) continue;
      on_hold(printed, line.substr(5));
      ++held;
    }
  });
  if (run.exit_code == kHung) ADD_FAILURE() << "the program hung";
  std::ifstream out_in(out);
  for (std::string line; std::getline(out_in, line);) run.out.push_back(line);
  std::ifstream err_in(err);
  std::stringstream err_text;
  err_text << err_in.rdbuf();
  run.err = err_text.str();
  return run;
}

// A script line that moves the mouse and lets the hover settle.
std::string Hover(double x, double y) {
  return "move " + std::to_string(x) + " " + std::to_string(y) + "\nframes 3\n";
}

class XvfbTest : public ::testing::Test {
 protected:
  kavtest::TempFolder root{"gui-xvfb"};
  fs::path At(const std::string& name) const { return root.path() / name; }
};

// One run of the full window on a 1280 × 800 screen serves several tests
// (starting the program is what costs): the title bar with each button
// hovered, the frames the idle window draws, the dialogs, the widget
// gallery, then drops.
namespace full {

constexpr int kWidth = 900, kHeight = 520;
const double kButtons[4] = {kWidth - 48.0, kWidth - 84.0, kWidth - 120.0, kWidth - 162.0};  // close, max, min, help

std::string Script(const fs::path& dir) {
  using namespace gallery;
  const auto shot = [&](const std::string& name) { return "shot " + (dir / name).string() + "\n"; };
  // The background and the title bar are probed with no screen below them.
  std::string script = "frames 5\nreport\nscreen 3\nframes 2\n" + shot("plain.ppm");
  for (int i = 0; i < 4; ++i) script += Hover(kButtons[i] + 8, 14 + 4) + shot("hover" + std::to_string(i) + ".ppm");
  script += "screen 0\n";
  script += "move 2000 2000\nframes 30\ndrawn\nidle 1500\ndrawn\n";
  script +=
      "answer open /data/a.zip\nask open\n"
      "ask open\n"
      "answer save /data/new\nask save\n"
      "answer folder /data/out\nask folder Extract to\n"
      "answer yes\nask confirm Replace it?\n"
      "answer no\nask confirm Replace it?\n"
      "ask message It failed\n";
  script += "gallery on\nframes 3\n" + shot("idle.ppm");
  for (int kind = 0; kind < 3; ++kind) {
    const ImVec2 p = ButtonPos(kind, true);
    script += Hover(p.x + 70, p.y + 30) + shot("gallery-hover" + std::to_string(kind) + ".ppm");
  }
  const ImVec2 field = FieldPos(1);
  script += Hover(field.x + 100, field.y + 17) + "down\nframes 2\nup\nframes 3\nmove 2000 2000\nframes 3\n" +
            shot("editing.ppm");
  // The edited field left alone while its caret blinks, then drawn whole
  // again (a new window size makes every frame whole).
  script += "presents\nframes 240\npresents\n" + shot("editing-idle.ppm") + "presents\n" +
            "want 900 521\nframes 3\nwant 900 520\nframes 3\n" + shot("editing-whole.ppm") + "presents\n";
  script += "gallery off\nframes 2\n";
  script += "drop 700 300 " + (dir / "dir").string() + "\nframes 2\nreport\n" + "drop 100 300 " +
            (dir / "a.kav").string() + "\nframes 2\nreport\n";
  return script;
}

}  // namespace full

class FullWindow : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    folder_ = new kavtest::TempFolder("gui-xvfb-full");
    fs::create_directory(At("dir"));
    std::ofstream(At("a.kav")) << "";
    const Xvfb x(1280, 800);
    ASSERT_FALSE(x.display().empty());
    run_ = new Outcome(RunScripted(x, folder_->path(), {}, full::Script(folder_->path())));
  }
  static void TearDownTestSuite() {
    delete run_;
    delete folder_;
  }
  void SetUp() override { ASSERT_EQ(run_->exit_code, 0) << run_->err; }
  static fs::path At(const std::string& name) { return folder_->path() / name; }
  static const Outcome& Run() { return *run_; }

 private:
  static inline kavtest::TempFolder* folder_ = nullptr;
  static inline Outcome* run_ = nullptr;
};

constexpr Rgb kBgTop{7, 20, 42}, kBgBottom{4, 13, 31}, kShade{0, 4, 14};
constexpr Rgb kText{232, 242, 255}, kCyan{92, 219, 246};

// The background as the program composes it where neither glows nor
// bubbles reach: the gradient with the shades of the top and bottom edges.
Rgb Background(double y, double h) {
  const double t = (y + 0.5) / h;
  Rgb c = Lerp(kBgTop, kBgBottom, t);
  if (t < 0.18) c = Over(kShade, int(std::lround(70 * (1 - t / 0.18))), c);
  if (t > 0.82) c = Over(kShade, int(std::lround(70 * (t - 0.82) / 0.18)), c);
  return c;
}

// Whether (x, y) of a w × h window is clear of the glows, the bubbles and
// the title bar, by the same numbers the program draws with.
bool Clear(double x, double y, double w, double h) {
  struct Circle {
    double x, y, r;
  };
  std::vector<Circle> circles = {{0.10 * w, 0.02 * h, 0.45 * w}, {0.98 * w, 0.98 * h, 0.40 * w},
                                 {0.72 * w, 0.18 * h, 0.22 * w}};
  std::uint32_t state = 12345;
  const auto next = [&] {
    state = state * 1664525u + 1013904223u;
    return double(state >> 8) / 16777216.0;
  };
  for (int i = 0; i < 46; ++i) {
    const double u1 = next(), u2 = next(), u3 = next();
    next();
    circles.push_back({u1 * w, u2 * h, 14 + 52 * u3});
  }
  for (const Circle& c : circles) {
    if (std::hypot(x - c.x, y - c.y) < c.r + 3) return false;
  }
  return y > 70 && x > 4 && y < h - 4 && x < w - 4;
}

TEST_F(FullWindow, BackgroundTitleAndTitleButtons) {
  const int w = full::kWidth, h = full::kHeight;
  const double* buttons = full::kButtons;
  EXPECT_TRUE(Run().has("window 190 140 900 520 resizable=1 title=Marvane KAV screen=0")) << Run().find("window");
  const Image plain = LoadPpm(At("plain.ppm"));
  ASSERT_EQ(plain.width, w);
  ASSERT_EQ(plain.height, h);

  // The background where nothing else is drawn, and the gradient's ends
  // found from two clear rows between the shades.
  std::vector<std::pair<double, double>> clear;
  for (double py = 72; py < h - 5; py += 7) {
    for (double px = 6; px < w - 5; px += 7) {
      if (Clear(px, py, w, h) && Clear(px + 1, py + 1, w, h)) clear.emplace_back(px, py);
    }
  }
  ASSERT_GT(clear.size(), 20u);
  for (const auto& [px, py] : clear) {
    EXPECT_LE(Distance(plain.At(px, py), Background(py, h)), 2) << px << "," << py << " " << plain.At(px, py);
  }
  double y_high = 1e9, y_low = -1;
  Rgb c_high, c_low;
  for (const auto& [px, py] : clear) {
    if (py / h < 0.2 || py / h > 0.8) continue;
    if (py < y_high) y_high = py, c_high = plain.At(px, py);
    if (py > y_low) y_low = py, c_low = plain.At(px, py);
  }
  ASSERT_GT(y_low - y_high, 100);
  const auto end = [&](double y) {
    const double t = (y - (y_high + 0.5)) / (y_low - y_high);
    return Rgb{int(std::lround(c_high.r + (c_low.r - c_high.r) * t)), int(std::lround(c_high.g + (c_low.g - c_high.g) * t)),
               int(std::lround(c_high.b + (c_low.b - c_high.b) * t))};
  };
  EXPECT_LE(Distance(end(0), kBgTop), 1) << end(0);
  EXPECT_LE(Distance(end(h), kBgBottom), 1) << end(h);

  // "KAV" in cyan after "Marvane" in white.
  const auto any = [&](int x0, int x1, int y0, int y1, Rgb want, int tolerance) {
    for (int py = y0; py < y1; ++py) {
      for (int px = x0; px < x1; ++px) {
        if (Distance(plain.At(px, py), want) <= tolerance) return true;
      }
    }
    return false;
  };
  EXPECT_TRUE(any(150, 330, 12, 42, kCyan, 6));
  EXPECT_FALSE(any(76, 140, 12, 42, kCyan, 30));
  EXPECT_TRUE(any(76, 140, 12, 42, kText, 6));

  // Each title button at its place: its glyph, and its fill while hovered.
  for (int i = 0; i < 4; ++i) {
    const Image hover = LoadPpm(At("hover" + std::to_string(i) + ".ppm"));
    const double bx = buttons[i], by = 14;
    const Rgb under = plain.At(bx + 8, by + 4);
    const Rgb fill = i == 0 ? Over({200, 50, 60}, 200, under) : Over({80, 150, 230}, 70, under);
    EXPECT_LE(Distance(hover.At(bx + 8, by + 4), fill), 3) << i << " " << hover.At(bx + 8, by + 4);
    EXPECT_LE(Distance(hover.At(bx - 3, by + 4), plain.At(bx - 3, by + 4)), 1) << i;  // nothing left of it
    // A point of each glyph: the cross's middle, the square's left side, the
    // bar's middle, the top of the question mark's ring.
    const double glyph_at[4][2] = {{0, 0}, {-6.8, 0}, {0, 0}, {0, -10.2}};
    const Rgb glyph = plain.Nearest(bx + 17 + glyph_at[i][0], by + 17 + glyph_at[i][1], 1, kText);
    EXPECT_GT(Lightness(glyph) - Lightness(under), 300) << i << " " << glyph;
  }
}

TEST_F(XvfbTest, TaskModeOpensACompactFixedWindow) {
  const Xvfb x(1280, 800);
  const Outcome run = RunScripted(x, root.path(), {"--task", "test", "a.kav", "b.kav"},
                              "frames 3\nreport\nshot " + At("task.ppm").string() + "\n");
  ASSERT_EQ(run.exit_code, 0) << run.err;
  EXPECT_TRUE(run.has("window 330 155 620 490 resizable=0 title=Marvane KAV - Test archive screen=0"))
      << run.find("window");
  const Image shot = LoadPpm(At("task.ppm"));
  EXPECT_EQ(shot.width, 620);
  EXPECT_EQ(shot.height, 490);
}

TEST_F(XvfbTest, SizeRequestTallerThanTheScreenIsClampedInsideIt) {
  const Xvfb x(1024, 768);
  const Outcome run = RunScripted(x, root.path(), {},
                              "frames 3\nwant 860 956\nframes 5\nreport\nshot " + At("tall.ppm").string() + "\n");
  ASSERT_EQ(run.exit_code, 0) << run.err;
  EXPECT_TRUE(run.has("window 82 0 860 768 resizable=1 title=Marvane KAV screen=0")) << run.find("window");
  const Image shot = LoadPpm(At("tall.ppm"));
  EXPECT_EQ(shot.width, 860);
  EXPECT_EQ(shot.height, 768);
}

TEST_F(FullWindow, GalleryShowsFillsAndEdges) {
  using namespace gallery;
  const ImVec2 field = FieldPos(1);
  const Image idle = LoadPpm(At("idle.ppm"));
  const Image editing = LoadPpm(At("editing.ppm"));
  const Rgb bg = kBgBottom;

  struct Look {
    Rgb top, bottom, edge;
    Rgb disabled_top, disabled_bottom;
  };
  const Look looks[3] = {{{52, 182, 254}, {11, 141, 243}, {120, 214, 255}, {23, 81, 114}, {4, 63, 109}},
                         {{176, 62, 70}, {112, 32, 44}, {240, 120, 120}, {79, 27, 31}, {50, 14, 19}},
                         {{24, 70, 120}, {14, 48, 92}, {70, 150, 230}, {10, 31, 54}, {6, 21, 41}}};
  const auto scaled = [](Rgb c, double f) {
    return Rgb{std::min(255, int(c.r * f)), std::min(255, int(c.g * f)), std::min(255, int(c.b * f))};
  };
  for (int kind = 0; kind < 3; ++kind) {
    const Look& look = looks[kind];
    const Image hover = LoadPpm(At("gallery-hover" + std::to_string(kind) + ".ppm"));
    const ImVec2 on = ButtonPos(kind, true), off = ButtonPos(kind, false);
    const double near_top = 4.5 / 40, near_bottom = 35.5 / 40;
    EXPECT_LE(Distance(idle.At(on.x + 20, on.y + 4), Lerp(look.top, look.bottom, near_top)), 6) << kind;
    EXPECT_LE(Distance(idle.At(on.x + 20, on.y + 35), Lerp(look.top, look.bottom, near_bottom)), 6) << kind;
    EXPECT_LE(Distance(hover.At(on.x + 20, on.y + 4), Lerp(scaled(look.top, 1.12), scaled(look.bottom, 1.12), near_top)), 6)
        << kind;
    EXPECT_LE(Distance(idle.At(off.x + 20, off.y + 4), Lerp(look.disabled_top, look.disabled_bottom, near_top)), 6)
        << kind;
    // The edge at the left side; a glow outside enabled buttons, stronger
    // while hovered, none outside disabled ones.
    const Rgb edge = idle.At(on.x, on.y + 20), fill = idle.At(on.x + 20, on.y + 20);
    EXPECT_LT(Distance(edge, look.edge), Distance(fill, look.edge)) << kind << " " << edge;
    EXPECT_GT(Lightness(hover.At(on.x - 3, on.y + 20)), Lightness(idle.At(on.x - 3, on.y + 20)) + 20) << kind;
    EXPECT_GT(Lightness(idle.At(on.x - 2, on.y + 20)), Lightness(bg)) << kind;
    EXPECT_LE(Distance(idle.At(off.x - 2, off.y + 20), bg), 1) << kind;
  }

  struct SwitchLook {
    Rgb track, knob;
    double knob_x;
  };
  const SwitchLook switches[4] = {{{20, 120, 230}, {255, 255, 255}, 28},
                                  {{8, 28, 56}, {150, 190, 230}, 10},
                                  {{18, 70, 130}, {165, 190, 215}, 28},
                                  {{8, 28, 56}, {60, 92, 128}, 10}};
  for (int i = 0; i < 4; ++i) {
    const ImVec2 p = SwitchPos(i);
    EXPECT_LE(Distance(idle.At(p.x + 19, p.y + 12), switches[i].track), 3) << "switch " << i;
    EXPECT_LE(Distance(idle.At(p.x + switches[i].knob_x, p.y + 12), switches[i].knob), 3) << "switch " << i;
  }
  EXPECT_LE(Distance(idle.At(RadioPos(0).x + 10, RadioPos(0).y + 12), Rgb{255, 255, 255}), 3);
  EXPECT_LE(Distance(idle.At(RadioPos(1).x + 10, RadioPos(1).y + 12), Rgb{8, 28, 56}), 3);
  const Rgb ring = idle.At(RadioPos(0).x + 18, RadioPos(0).y + 12);
  EXPECT_LT(Distance(ring, {140, 215, 255}), Distance(ring, {20, 120, 230})) << ring;

  // Fields: the idle edge, the fill, and the cyan edge and glow while edited.
  const ImVec2 f0 = FieldPos(0);
  const Rgb field_fill = Lerp({2, 33, 65}, {4, 40, 77}, 5.5 / 34);
  EXPECT_LE(Distance(idle.At(f0.x + kFieldWidth - 10, f0.y + 5), field_fill), 4);
  const Rgb idle_edge = idle.At(field.x, field.y + 17), edited_edge = editing.At(field.x, field.y + 17);
  EXPECT_LT(Distance(idle_edge, {33, 100, 154}), Distance(idle_edge, kCyan)) << idle_edge;
  EXPECT_LT(Distance(edited_edge, kCyan), Distance(edited_edge, {33, 100, 154})) << edited_edge;
  EXPECT_GT(Lightness(editing.At(field.x - 2, field.y + 17)), Lightness(idle.At(field.x - 2, field.y + 17)) + 10);

  // Progress bars at 0, 0.5 and 1: track or fill where the fraction says.
  const Rgb green{38, 190, 110};
  const Rgb track = Lerp({13, 48, 86}, {17, 58, 100}, 10.5 / 14);
  EXPECT_LE(Distance(idle.At(BarPos(0).x + 75, BarPos(0).y + 10), track), 4);
  EXPECT_LE(Distance(idle.At(BarPos(1).x + 35, BarPos(1).y + 10), green), 6);
  EXPECT_LE(Distance(idle.At(BarPos(1).x + 120, BarPos(1).y + 10), track), 4);
  EXPECT_LE(Distance(idle.At(BarPos(2).x + 140, BarPos(2).y + 10), green), 6);

  // Every icon has a stroke where its construction puts one, in its colour
  // (lines fall between two pixel columns: a neighbour of the point, mostly
  // covered, is what is looked for).
  const double on_stroke[kIcons][2] = {
      {-0.5, 0},     {0, 0.07},  {-0.36, 0}, {0, 0},      {0, 0},     {0.46, 0},   {0, -0.23},
      {0, 0.18},     {-0.198, 0.198}, {0, -0.38}, {-0.42, 0}, {0.35, 0}, {0.1564, 0}};
  const Rgb amber{255, 200, 0};
  for (int i = 0; i < kIcons; ++i) {
    const ImVec2 c = IconCentre(i);
    const Rgb seen = idle.Nearest(c.x + on_stroke[i][0] * kIconSize, c.y + on_stroke[i][1] * kIconSize, 1, amber);
    EXPECT_LE(Distance(seen, amber), 80) << "icon " << i << " " << seen;
    EXPECT_LE(Distance(idle.At(c.x + 0.7 * kIconSize, c.y + 0.7 * kIconSize), bg), 1) << "icon " << i;
  }
  EXPECT_LE(Distance(idle.Nearest(kGearCentre.x + 0.982 * kGearRadius, kGearCentre.y, 1, amber), amber), 80);
  EXPECT_LE(Distance(idle.Nearest(kGearCentre.x + 0.34 * kGearRadius, kGearCentre.y, 1, amber), amber), 80);
  EXPECT_LE(Distance(idle.Nearest(kSnowflakeCentre.x, kSnowflakeCentre.y - 0.5 * kSnowflakeRadius, 1, amber), amber), 80);

  // The archive page: translucent blue over the background.
  const double s = kArchiveScale;
  const Rgb page = Over(Lerp({120, 200, 255}, {40, 110, 200}, 0.8), 60, bg);
  EXPECT_LE(Distance(idle.At(kArchiveCentre.x - 0.3 * s, kArchiveCentre.y + 0.3 * s), page), 5);

  // The folder's back panel is concave: its notch shows the card, while
  // the panel itself is filled.
  const double fs_ = kFolderScale;
  const double o = kFolderCentre.x - 0.55 * fs_, g = kFolderCentre.y - 0.29 * fs_;
  const Rgb card = idle.At(kCardMin.x + 30, g + 0.055 * fs_);
  EXPECT_LE(Distance(idle.At(o + 0.85 * fs_, g + 0.055 * fs_), card), 3) << idle.At(o + 0.85 * fs_, g + 0.055 * fs_);
  const Rgb panel = Lerp({108, 116, 132}, {40, 66, 94}, 0.18 / 0.68);
  EXPECT_LE(Distance(idle.At(o + 0.6 * fs_, g + 0.18 * fs_), panel), 8) << idle.At(o + 0.6 * fs_, g + 0.18 * fs_);
}

TEST_F(FullWindow, DialogsAndBoxesAnswerFromTheScript) {
  const Lines expected = {"dialog open",   "open -> /data/a.zip",   "open done",         "dialog open",
                          "open done",     "dialog save",           "save -> /data/new.kav", "save done",
                          "dialog folder", "folder -> /data/out",   "folder done",       "confirm Replace it?",
                          "confirm -> yes", "confirm done",         "confirm Replace it?", "confirm done",
                          "error It failed", "message done"};
  const Lines& out = Run().out;
  const auto first = std::find(out.begin(), out.end(), expected.front());
  ASSERT_NE(first, out.end());
  EXPECT_EQ(Lines(first, first + std::min(std::distance(first, out.end()), std::ptrdiff_t(expected.size()))),
            expected);
}

TEST_F(FullWindow, DroppedFilesGoByTheDropPoint) {
  // A folder on the right half stays on the home screen; a file on the left
  // half opens the compress screen, whose size request (860 × 790) is placed
  // inside the 800-high screen.
  Lines windows;
  for (const std::string& line : Run().out) {
    if (line.rfind("window ", 0) == 0) windows.push_back(line);
  }
  EXPECT_EQ(windows, (Lines{"window 190 140 900 520 resizable=1 title=Marvane KAV screen=0",
                            "window 190 140 900 520 resizable=1 title=Marvane KAV screen=0",
                            "window 210 5 860 790 resizable=1 title=Marvane KAV screen=1"}));
}

TEST_F(XvfbTest, ClosingDuringAStuckJobEndsWithCode1AndNoTemporaryPaths) {
  const Xvfb x(1280, 800);
  fs::create_directory(At("outside"));
  std::ofstream(At("outside") / "precious") << "kept";
  const Outcome stuck = RunScripted(x, root.path(), {}, "frames 2\nstuck-job " + root.path().string() + "\nframes 2\nclose\n");
  EXPECT_EQ(stuck.exit_code, 1) << stuck.err;
  EXPECT_FALSE(fs::exists(At("x.kav.partial")));
  EXPECT_FALSE(fs::exists(fs::symlink_status(At(".mkav-extract-1"))));
  EXPECT_TRUE(fs::exists(At("outside") / "precious"));

  const Outcome cooperative = RunScripted(x, root.path(), {}, "frames 2\ncooperative-job\nframes 2\nclose\n");
  EXPECT_EQ(cooperative.exit_code, 0) << cooperative.err;
}

// While the caret blinks in a field nobody types into, only that field is
// drawn again, never the whole window; what it draws there is what a whole
// frame would hold, the caret aside.
TEST_F(FullWindow, ABlinkingCaretRedrawsOnlyItsField) {
  Lines presents;
  for (const std::string& line : Run().out) {
    if (line.rfind("presents ", 0) == 0) presents.push_back(line);
  }
  ASSERT_EQ(presents.size(), 4u);
  const std::string idle = presents[1];
  EXPECT_EQ(idle.rfind("presents whole=0 field=", 0), 0u) << idle;
  EXPECT_GE(std::stoi(idle.substr(idle.find("field=") + 6)), 2) << idle << ": the caret blinks";
  EXPECT_EQ(presents[2], "presents whole=0 field=1");
  EXPECT_EQ(presents[3].rfind("presents whole=", 0), 0u);
  EXPECT_NE(presents[3].rfind("presents whole=0 ", 0), 0u) << presents[3];

  const Image part = LoadPpm(At("editing-idle.ppm")), whole = LoadPpm(At("editing-whole.ppm"));
  ASSERT_EQ(part.width, whole.width);
  ASSERT_EQ(part.height, whole.height);
  const ImVec2 field = gallery::FieldPos(1);
  int lo = part.width, hi = -1;
  for (int y = 0; y < part.height; ++y) {
    for (int x = 0; x < part.width; ++x) {
      if (Distance(part.At(x, y), whole.At(x, y)) == 0) continue;
      EXPECT_TRUE(y > field.y && y < field.y + 34) << x << "," << y << " outside the field's rows";
      lo = std::min(lo, x), hi = std::max(hi, x);
    }
  }
  EXPECT_LE(hi - lo, 2) << "only the caret's column may differ: " << lo << ".." << hi;
}

// Left alone (no input, no job, no caret), the window draws nothing: over
// a stretch of rest it draws only the frames that let the last input's
// effects settle (at most 3) and the one the script's wake at its end asks
// for. Judged by frames drawn, not by time: a window that drew all the time
// would draw one every 1/60 s, however fast the machine.
TEST_F(FullWindow, IdleWindowDrawsNoFrames) {
  Lines drawn;
  for (const std::string& line : Run().out) {
    if (line.rfind("drawn ", 0) == 0) drawn.push_back(line);
  }
  ASSERT_EQ(drawn.size(), 2u);
  EXPECT_LE(std::stoi(drawn[1].substr(6)), 4) << "frames drawn while idle";
}

// The compress screen of the real program, driven by scripts, with what it
// wrote checked by the console program.
namespace compress {

constexpr int kW = 860;
constexpr Rgb kAccent{70, 190, 255}, kGreen{38, 190, 110}, kRed{224, 72, 72};
constexpr Rgb kLogPlain{150, 215, 255}, kLogStamp{110, 190, 255}, kLogDone{110, 230, 160};

// The exit code of mkav with `args`; its output and its errors, each
// appended as it is written, go to `folder`/mkav.txt.
int Mkav(const Lines& args, const fs::path& folder) {
  std::vector<std::string> words = {MKAV_PROGRAM};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  const std::string out = (folder / "mkav.txt").string();
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string ReadAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Every file and folder below `root` with its contents ("" for folders).
std::map<std::string, std::string> Tree(const fs::path& root) {
  std::map<std::string, std::string> tree;
  for (const auto& item : fs::recursive_directory_iterator(root)) {
    const std::string name = fs::relative(item.path(), root).string();
    tree[name] = item.is_directory() ? std::string() : ReadAll(item.path());
  }
  return tree;
}

void Write(const fs::path& path, const kavtest::Bytes& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

// Text, source code, an ELF executable, PNG images, a .gz file, an empty
// and a one-byte file.
void MixedTree(const fs::path& dir) {
  using namespace kavtest;
  const Bytes text(SampleText().begin(), SampleText().begin() + std::min<std::size_t>(SampleText().size(), 200000));
  Write(dir / "notes.txt", text);
  Write(dir / "src/main.cpp", Bytes(SampleSource().begin(), SampleSource().begin() + std::min<std::size_t>(SampleSource().size(), 150000)));
  Write(dir / "bin/tool", SampleElf());
  const Bytes row(3000, 0x41);
  Write(dir / "img/a.png", Png(Deflated(row, {}), 1));
  Write(dir / "img/b.png", Png(Deflated(SampleRandom(2000, 7), {}), 2));
  Write(dir / "notes.txt.gz", GzipMember(text, "notes.txt"));
  Write(dir / "empty", {});
  Write(dir / "one", {'x'});
}

std::string Click(double x, double y) {
  return "move " + std::to_string(x) + " " + std::to_string(y) + "\nframes 2\ndown\nframes 2\nup\nframes 2\n";
}

// The log lines the program printed, without their time stamps.
Lines Log(const Outcome& run, std::size_t from = 0) {
  Lines log;
  std::size_t seen = 0;
  for (const std::string& line : run.out) {
    if (line.rfind("log ", 0) != 0) continue;
    if (seen++ < from) continue;
    const std::string text = line.substr(4);
    log.push_back(text.size() > 11 && text[0] == '[' ? text.substr(11) : text);
  }
  return log;
}

bool Any(const Image& shot, int x0, int x1, int y0, int y1, Rgb want, int tolerance) {
  for (int y = y0; y < y1; ++y) {
    for (int x = x0; x < x1; ++x) {
      if (Distance(shot.At(x, y), want) <= tolerance) return true;
    }
  }
  return false;
}

// How many of 120 points around the progress ring show the arc's colour.
int ArcPoints(const Image& shot, double cy, Rgb col) {
  int n = 0;
  for (int i = 0; i < 120; ++i) {
    const double a = -M_PI / 2 + 2 * M_PI * (i + 0.5) / 120;
    if (Distance(shot.Nearest(40 + 12.6 * std::cos(a), cy + 12.6 * std::sin(a), 1, col), col) <= 40) ++n;
  }
  return n;
}

// The lit length of the progress bar along the row's centre line.
int BarLength(const Image& shot, double cy) {
  int n = 0;
  for (int x = 120; x < kW - 22 - 172 - 80; ++x) {
    if (Distance(shot.At(x, cy), kAccent) <= 60) ++n;
  }
  return n;
}

}  // namespace compress

// Where the recovery radio `i` of the options panel begins: after the
// caption, measured in the program's own font.
double RecoveryRadioX(int i) {
  const guitest::Headless measure;
  return 36 + ui::MeasureText(ui::g_regular, 16.5f, "Recovery record").x + 26 + 74.0 * i;
}

class CompressScreen : public XvfbTest {
 protected:
  Lines Env() const { return {"XDG_CONFIG_HOME=" + At("config").string(), "HOME=" + At("home").string()}; }
};

TEST_F(CompressScreen, OpensWithDefaultsWritesATreeAndAsksBeforeReplacing) {
  using namespace compress;
  const fs::path dir = At("data");
  MixedTree(dir);
  const auto shot = [&](const std::string& name) { return "shot " + At(name).string() + "\n"; };
  std::string script = "frames 5\nreport\nstate\n" + shot("open.ppm") + "log\n";
  script += Click(300, 391) + "frames 3\nreport\n" + Click(300, 391) + "frames 3\nreport\n";
  script += Click(752, 790 - 44) + "wait-idle\nframes 3\n" + shot("done.ppm") + "log\n";
  // Again: the output exists now, and No leaves it.
  script += "answer no\n" + Click(752, 790 - 44) + "frames 3\nstate\n";
  // A path longer than the field is refused, never cut into another path.
  script += "drop 100 300 " + (dir / std::string(2100, 'p')).string() + "\nframes 3\nstate\n";
  const Xvfb x(1280, 1024);
  const Outcome run = RunScripted(x, root.path(), {"--compress", dir.string()}, script, Env());
  ASSERT_EQ(run.exit_code, 0) << run.err;

  Lines windows;
  for (const std::string& line : run.out) {
    if (line.rfind("window ", 0) == 0) windows.push_back(line.substr(0, line.find(" resizable")));
  }
  EXPECT_EQ(windows, (Lines{"window 210 117 860 790", "window 210 34 860 956", "window 210 117 860 790"}));
  EXPECT_TRUE(run.has("state in=" + dir.string() + " out=" + dir.string() + ".kav tier=1 recovery=0 encrypt=0"))
      << run.find("state");
  const Lines all = Log(run);
  const Lines opened(all.begin(), std::find(all.begin(), all.end(), "(*)=------------------------------------------------=(*)"));
  ASSERT_EQ(opened.size(), 2u);
  EXPECT_EQ(Lines(opened.begin(), opened.begin() + 2), (Lines{"Marvane KAV 1.1.5 ready.", "Ready for compression task."}));

  const Image open = LoadPpm(At("open.ppm"));
  ASSERT_EQ(open.width, kW);
  ASSERT_EQ(open.height, 790);
  // The two log lines: stamps and bodies in their colours, nothing below.
  EXPECT_TRUE(Any(open, 36, 110, 432, 448, kLogStamp, 20));
  EXPECT_TRUE(Any(open, 120, 400, 432, 448, kLogPlain, 20));
  EXPECT_TRUE(Any(open, 120, 400, 450, 468, kLogPlain, 20));
  EXPECT_FALSE(Any(open, 120, 400, 472, 490, kLogPlain, 20));
  // "Balanced" is the chosen radio: its white dot.
  const double spacing = (kW - 234) / 4.0;
  EXPECT_LE(Distance(open.At(192 + spacing + 10, 322 + 12), {255, 255, 255}), 30);
  EXPECT_GT(Distance(open.At(192 + 10, 322 + 12), {255, 255, 255}), 100);

  // The compression: its log, its ring, and an archive mkav accepts and
  // restores bit-exactly.
  const Lines log = Log(run, opened.size());
  ASSERT_GE(log.size(), 8u);
  EXPECT_EQ(log[0], "(*)=------------------------------------------------=(*)");
  EXPECT_EQ(log[4], "Compressing " + dir.string());
  EXPECT_EQ(log[5], "Level : -balanced");
  EXPECT_EQ(log[6], "Starting compression...");
  EXPECT_EQ(log[log.size() - 2].rfind("Done: ", 0), 0u) << log[log.size() - 2];
  EXPECT_EQ(log.back(), "Wrote " + dir.string() + ".kav");
  const Image done = LoadPpm(At("done.ppm"));
  EXPECT_EQ(ArcPoints(done, 790 - 44, kGreen), 120);
  EXPECT_TRUE(Any(done, 120, 600, 424, 706, kLogDone, 20));
  EXPECT_FALSE(fs::exists(dir.string() + ".kav.partial"));
  ASSERT_EQ(Mkav({"t", dir.string() + ".kav"}, root.path()), 0) << ReadAll(At("mkav.txt"));
  ASSERT_EQ(Mkav({"d", dir.string() + ".kav", At("out").string()}, root.path()), 0) << ReadAll(At("mkav.txt"));
  EXPECT_EQ(Tree(At("out") / "data"), Tree(dir));

  // No to the replacement: nothing ran, the archive stays.
  const std::string before = ReadAll(dir.string() + ".kav");
  EXPECT_TRUE(run.has("confirm Replace the existing file?"));
  EXPECT_TRUE(run.has(dir.string() + ".kav"));
  EXPECT_EQ(ReadAll(dir.string() + ".kav"), before);

  EXPECT_NE(run.find("error The path is too long (at most 2047 bytes): "), "");
  Lines states;
  for (const std::string& line : run.out) {
    if (line.rfind("state ", 0) == 0) states.push_back(line);
  }
  ASSERT_EQ(states.size(), 3u);
  EXPECT_EQ(states[2], states[0]);
}

TEST_F(CompressScreen, PasswordAndRecoveryRecord) {
  using namespace compress;
  const fs::path dir = At("secret");
  MixedTree(dir);
  const auto shot = [&](const std::string& name) { return "shot " + At(name).string() + "\n"; };
  const int h = 956, cy = h - 44;
  const double f = (kW - 22 - 156 - 20) / 2.0;
  const std::string password = "pässwörd ñ€";
  std::string script = "frames 3\n" + Click(300, 391) + "frames 3\n";
  script += Click(46, 416 + 26) + Click(156 + 100, 416 + 26) + "type " + password + "\nframes 2\n";
  script += Click(166 + f + 100, 416 + 26) + "type pässw\nframes 3\n" + shot("differ.ppm");
  script += "type örd ñ€\nframes 2\n";
  script += Click(RecoveryRadioX(2) + 10, 416 + 124 + 12) + "frames 2\nstate\n";
  script += Click(752, cy) + "wait-idle\nframes 2\nlog\n";
  const Xvfb x(1280, 1024);
  fs::create_directories(At("config"));
  const Outcome run = RunScripted(x, root.path(), {"--compress", dir.string()}, script, Env());
  ASSERT_EQ(run.exit_code, 0) << run.err;

  const Image differ = LoadPpm(At("differ.ppm"));
  ASSERT_EQ(differ.height, h);
  EXPECT_TRUE(Any(differ, int(166 + f + 42), int(166 + f + 200), 416 + 46, 416 + 62, kRed, 30));
  // Compress keeps the disabled fill.
  EXPECT_LE(Distance(differ.At(752, cy - 20 + 4.5), Lerp({23, 81, 114}, {4, 63, 109}, 4.5 / 40)), 6)
      << differ.At(752, cy - 20 + 4.5);

  EXPECT_TRUE(run.find("state").find("recovery=5 encrypt=1") != std::string::npos) << run.find("state");
  const Lines log = Log(run);
  ASSERT_FALSE(log.empty());
  EXPECT_NE(std::find(log.begin(), log.end(), "Level : -balanced, encrypted (AES-256)"), log.end());
  EXPECT_NE(std::find(log.begin(), log.end(), "Adding a 5% recovery record..."), log.end());
  EXPECT_EQ(log.back(), "Wrote " + dir.string() + ".kav");
  ASSERT_EQ(Mkav({"t", "-p" + password, dir.string() + ".kav"}, root.path()), 0) << ReadAll(At("mkav.txt"));
  EXPECT_NE(ReadAll(At("mkav.txt")).find("recovery"), std::string::npos) << ReadAll(At("mkav.txt"));
  EXPECT_NE(Mkav({"t", "-pwrong", dir.string() + ".kav"}, root.path()), 0);
  EXPECT_NE(ReadAll(At("config") / "MarvaneKAV" / "settings.ini").find("recovery=5"), std::string::npos);
}

// A recovery record of a percent the row does not offer, saved in the
// settings (by hand, or as mkav -rr takes any): the screen shows it chosen,
// in its place among the others, and the archive gets it, not the nearest
// size offered.
TEST_F(CompressScreen, ASavedRecoveryRecordOfAnyPercentIsShownAndUsed) {
  using namespace compress;
  const fs::path dir = At("data");
  MixedTree(dir);
  fs::create_directories(At("config/MarvaneKAV"));
  std::ofstream(At("config/MarvaneKAV/settings.ini")) << "recovery=7\n";
  const int h = 956, p = 416;
  std::string script = "frames 3\nstate\n" + Click(300, 391) + "frames 3\nshot " + At("options.ppm").string() + "\n";
  script += Click(752, h - 44) + "wait-idle\nframes 2\nlog\n";
  const Xvfb x(1280, 1024);
  const Outcome run = RunScripted(x, root.path(), {"--compress", dir.string()}, script, Env());
  ASSERT_EQ(run.exit_code, 0) << run.err;
  EXPECT_NE(run.find("state ").find(" recovery=7 "), std::string::npos) << run.find("state ");
  // Off, 3%, 5%, 7%, 10%: the fourth chosen (its white dot), no other.
  const Image options = LoadPpm(At("options.ppm"));
  ASSERT_EQ(options.height, h);
  for (int i = 0; i < 5; ++i) {
    const Rgb dot = options.At(RecoveryRadioX(i) + 10, p + 124 + 12);
    if (i == 3) {
      EXPECT_LE(Distance(dot, {255, 255, 255}), 30) << i << " " << dot;
    } else {
      EXPECT_GT(Distance(dot, {255, 255, 255}), 100) << i << " " << dot;
    }
  }
  const Lines log = Log(run);
  EXPECT_NE(std::find(log.begin(), log.end(), "Adding a 7% recovery record..."), log.end())
      << ::testing::PrintToString(log);
  ASSERT_EQ(Mkav({"t", dir.string() + ".kav"}, root.path()), 0) << ReadAll(At("mkav.txt"));
  EXPECT_NE(ReadAll(At("mkav.txt")).find("recovery record (7%)"), std::string::npos) << ReadAll(At("mkav.txt"));
}

TEST_F(CompressScreen, ProgressThenCancelLeavesTheOlderArchive) {
  using namespace compress;
  // Text the max tier takes seconds over even on many cores.
  const fs::path dir = At("big");
  const kavtest::Bytes& text = kavtest::SampleText();
  for (int i = 0; i < kBigFiles; ++i) {
    kavtest::Bytes part = kavtest::SampleRandom(1 << 20, mkav::u64(i));
    for (std::size_t j = 0; j < part.size(); ++j) part[j] = j % 3 == 0 ? part[j] : text[(j * 7 + std::size_t(i)) % text.size()];
    Write(dir / ("part" + std::to_string(i)), part);
  }
  std::ofstream(dir.string() + ".kav") << "an older archive";
  const auto shot = [&](const std::string& name) { return "shot " + At(name).string() + "\n"; };
  const int cy = 790 - 44;
  std::string script = "frames 3\n" + Click(192 + 2 * (kW - 234) / 4.0 + 10, 322 + 12) + "answer yes\n" +
                       Click(752, cy) + "wait-progress 0.1\n" + shot("early.ppm") + "wait-progress 0.3\n" +
                       shot("later.ppm") + Click(752, cy) + Click(752, cy) + "wait-idle\nframes 3\nlog\n";
  const Xvfb x(1280, 1024);
  const Outcome run = RunScripted(x, root.path(), {"--compress", dir.string()}, script, Env());
  ASSERT_EQ(run.exit_code, 0) << run.err;
  const Lines log = Log(run);
  ASSERT_FALSE(log.empty());
  EXPECT_NE(std::find(log.begin(), log.end(), "Level : -max"), log.end());
  EXPECT_EQ(std::count(log.begin(), log.end(), "Cancelling..."), 1);
  EXPECT_EQ(log.back(), "Cancelled: no archive written");
  EXPECT_EQ(ReadAll(dir.string() + ".kav"), "an older archive");
  EXPECT_FALSE(fs::exists(dir.string() + ".kav.partial"));

  const Image early = LoadPpm(At("early.ppm")), later = LoadPpm(At("later.ppm"));
  const int arc1 = ArcPoints(early, cy, kAccent), arc2 = ArcPoints(later, cy, kAccent);
  EXPECT_GT(arc1, 0);
  EXPECT_GT(arc2, arc1);
  EXPECT_LT(arc2, 120);
  const int bar1 = BarLength(early, cy), bar2 = BarLength(later, cy);
  EXPECT_GT(bar1, 0);
  EXPECT_GT(bar2, bar1);
  for (const Image* shot : {&early, &later}) {
    EXPECT_TRUE(Any(*shot, 150, 500, cy - 29, cy - 13, {110, 215, 200}, 25));  // the size text
    // The Cancel button in the Danger colours, brightened under the pointer.
    EXPECT_LE(Distance(shot->At(690, cy - 20 + 4.5), Lerp({197, 69, 78}, {125, 35, 49}, 4.5 / 40)), 6)
        << shot->At(690, cy - 20 + 4.5);
  }
}

// At the balanced tier a text file is one block of the block-sorting coder,
// which took its seconds without a word: the ring stood at 1 % until the
// block was done. Now the ring moves as the block is coded, while the job
// still runs.
TEST_F(CompressScreen, TheRingMovesWhileATextBlockIsCoded) {
  using namespace compress;
  // 8 MiB of words in random order: one text block the sort takes a while
  // over, far longer than a frame.
  std::vector<std::string> words;
  std::uint32_t state = 7;
  const auto next = [&] { return state = state * 1664525u + 1013904223u; };
  for (int i = 0; i < 20000; ++i) {
    std::string word;
    for (std::uint32_t n = 2 + (next() >> 8) % 8; n > 0; --n) word += char('a' + (next() >> 8) % 26);
    words.push_back(word);
  }
  kavtest::Bytes text;
  while (text.size() < (8u << 20)) {
    const std::string& word = words[(next() >> 8) % words.size()];
    text.insert(text.end(), word.begin(), word.end());
    text.push_back(text.size() % 61 < 8 ? '\n' : ' ');
  }
  Write(At("words/words.txt"), text);
  const int cy = 790 - 44;
  const std::string script = "frames 3\n" + Click(752, cy) + "wait-progress 0.2\nshot " + At("coding.ppm").string() +
                             "\nwait-idle\nframes 2\nlog\n";
  const Xvfb x(1280, 1024);
  const Outcome run = RunScripted(x, root.path(), {"--compress", At("words").string()}, script, Env());
  ASSERT_EQ(run.exit_code, 0) << run.err;
  const Lines log = Log(run);
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.back(), "Wrote " + At("words.kav").string());
  const Image coding = LoadPpm(At("coding.ppm"));
  const int arc = ArcPoints(coding, cy, kAccent);
  EXPECT_GE(arc, 20) << "at least a fifth";
  EXPECT_LT(arc, 120) << "while the block is coded, not once it is done";
  EXPECT_EQ(ArcPoints(coding, cy, kGreen), 0);
}

TEST_F(CompressScreen, ConvertJobMakesCheckedArchives) {
  using namespace compress;
  const kavtest::Bytes text(kavtest::SampleText().begin(), kavtest::SampleText().begin() + 50000);
  Write(At("tree/a.txt"), text);
  Write(At("tree/dir/one"), {'x'});
  ASSERT_EQ(std::system(("cd " + root.path().string() +
                         " && zip -q -r pack.zip tree && tar czf notes.tar.gz tree && zip -q -P right locked.zip tree/a.txt")
                            .c_str()),
            0);
  std::string script = "frames 2\n";
  script += "convert " + At("pack.zip").string() + " " + At("pack.kav").string() + "\nwait-idle\nlog\n";
  script += "convert " + At("notes.tar.gz").string() + " " + At("notes.kav").string() + "\nwait-idle\nlog\n";
  script += "convert " + At("locked.zip").string() + " " + At("locked.kav").string() + " secret\nwait-idle\nlog\n";
  const Xvfb x(1280, 1024);
  const Outcome run = RunScripted(x, root.path(), {}, script, Env());
  ASSERT_EQ(run.exit_code, 0) << run.err;
  const Lines log = Log(run);
  for (const char* name : {"pack", "notes"}) {
    const std::string kav = At(std::string(name) + ".kav").string();
    EXPECT_NE(std::find_if(log.begin(), log.end(),
                           [&](const std::string& line) {
                             return line.rfind("Done: ", 0) == 0 && line.find(", every file checked, in ") != std::string::npos;
                           }),
              log.end());
    EXPECT_NE(std::find(log.begin(), log.end(), "Wrote " + kav), log.end()) << name;
    EXPECT_EQ(Mkav({"t", kav}, root.path()), 0) << ReadAll(At("mkav.txt"));
  }
  EXPECT_EQ(log.back(), "Error: wrong password");
  EXPECT_FALSE(fs::exists(At("locked.kav")));
}

// The About window over the full window: its card where a 520 × 464 popup
// centred on the 900 × 520 window puts it, the version and build texts at
// their widths, nothing in the band of the Memory pages row (no large-pages
// setting here), and the Close button.
TEST_F(XvfbTest, AboutWindowShowsVersionAndBuildWithoutMemoryPagesRow) {
  const std::string script = "frames 5\nshot " + At("before.ppm").string() + "\n" + compress::Click(755, 31) +
                             "frames 3\nshot " + At("about.ppm").string() + "\n" + compress::Click(698 - 154 + 65, 40 + 364 + 12 + 20) +
                             "move 2000 2000\nframes 3\nshot " + At("closed.ppm").string() + "\n";
  const Xvfb x(1280, 800);
  const Outcome run = RunScripted(x, root.path(), {}, script);
  ASSERT_EQ(run.exit_code, 0) << run.err;
  const Image before = LoadPpm(At("before.ppm")), about = LoadPpm(At("about.ppm")),
              closed = LoadPpm(At("closed.ppm"));
  ASSERT_EQ(about.width, 900);
  const int cx = 202, cy = 40, cr = 698, cb = 480;  // the card: the popup inset by 12

  // The card's edge is the brightest line across each side.
  const auto brightest = [&](int x0, int y0, int dx, int dy, int n) {
    int best = 0, at = 0;
    for (int i = 0; i < n; ++i) {
      const int l = Lightness(about.At(x0 + dx * i, y0 + dy * i));
      if (l > best) best = l, at = i;
    }
    return at;
  };
  EXPECT_NEAR(190 + brightest(190, 260, 1, 0, 24), cx, 1);
  EXPECT_NEAR(686 + brightest(686, 260, 1, 0, 24), cr, 1);
  EXPECT_NEAR(28 + brightest(450, 28, 0, 1, 24), cy, 1);
  EXPECT_NEAR(460 + brightest(450, 460, 0, 1, 24), cb, 1);

  // The width of the light pixels of a text row, against the card's fill
  // at the same height left of the rows.
  const auto ink = [&](int x0, int x1, int y0, int y1) {
    int lo = x1, hi = -1;
    for (int y = y0; y < y1; ++y) {
      const int fill = Lightness(about.At(cx + 18, y));
      for (int px = x0; px < x1; ++px) {
        if (Lightness(about.At(px, y)) - fill > 150) lo = std::min(lo, px), hi = std::max(hi, px);
      }
    }
    return hi - lo + 1;
  };
  guitest::Headless fonts;
  EXPECT_NEAR(ink(cx + 124, cr - 20, cy + 128, cy + 148), ui::MeasureText(ui::g_regular, 16, "v1.1.5").x, 3);
  EXPECT_NEAR(ink(cx + 200, cr - 20, cy + 294, cy + 314), ui::MeasureText(ui::g_regular, 15, "1.1.5.0").x, 3);
  EXPECT_TRUE(compress::Any(about, cx + 200, cx + 400, cy + 324, cy + 344, kCyan, 12));  // the web address

  // Where the Memory pages row would be: only the card's fill.
  int worst = 0;
  for (int y = cy + 346; y < cy + 371; ++y) {
    for (int px = cx + 20; px < cr - 20; ++px) worst = std::max(worst, Distance(about.At(px, y), about.At(cx + 18, y)));
  }
  EXPECT_LE(worst, 3);

  // Close brings back the window as it was.
  for (int y = 30; y < 500; y += 37) {
    for (int px = 20; px < 880; px += 41) EXPECT_LE(Distance(closed.At(px, y), before.At(px, y)), 1) << px << "," << y;
  }
}

// Starts `words` on the display of `x` (words[0] looked up on this
// process's PATH), with `path` as the program's PATH (this process's when
// empty) and its standard output into the file `out` when one is named;
// its process id, or -1.
pid_t StartOnDisplay(const Xvfb& x, Lines words, const std::string& path = "", const std::string& out = "") {
  std::vector<char*> argv;
  for (std::string& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  std::vector<std::string> env = {"DISPLAY=" + x.display()};
  if (!path.empty()) {
    env.push_back("PATH=" + path);
  } else if (const char* own = std::getenv("PATH")) {
    env.push_back(std::string("PATH=") + own);
  }
  std::vector<char*> envp;
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Without a file named, the output is dropped: what xdotool's "search" finds.
  posix_spawn_file_actions_addopen(&actions, 1, out.empty() ? "/dev/null" : out.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0644);
  pid_t pid = -1;
  if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

// The exit code of the process `pid`, once it has ended.
int ExitCode(pid_t pid) {
  if (pid < 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Runs xdotool with `words` on the display of `x`; its exit code. Its
// output goes into the file `out` when one is named.
int Xdotool(const Xvfb& x, const Lines& words, const std::string& out = "") {
  Lines all = {"xdotool"};
  all.insert(all.end(), words.begin(), words.end());
  return ExitCode(StartOnDisplay(x, all, "", out));
}

// Clicks that the window system delivers whole between two frames, as a
// tap on a touchpad, a click over a remote session or any click during a
// long frame arrives: the script holds a frame back while xdotool clicks
// with no hold (press and release at once), so both reach the program
// before its next frame. Each click must count, where it happened.
TEST_F(XvfbTest, InstantClicksAreNeverLost) {
  struct Case {
    const char* name;
    bool move_on;  // the pointer moves on before the frame
  };
  // Moved on, the pointer rests on the compress card's drop zone, which
  // opens a popup of its own when clicked.
  const Case cases[] = {{"a click with no hold", false}, {"a click, then the pointer moved on", true}};
  const Xvfb x(1280, 800);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string script = "frames 5\nreport\nmouse real\nhold " + At("go").string() + "\nframes 4\npopups\n";
    fs::remove(At("go"));
    int clicked = -1;
    const OnHold click = [&](const Lines& printed, const std::string& file) {
      int wx = 0, wy = 0;
      for (const std::string& line : printed) {
        if (line.rfind("window ", 0) == 0) std::sscanf(line.c_str(), "window %d %d", &wx, &wy);
      }
      // The help button of the title bar.
      Lines words = {"mousemove", std::to_string(wx + 755), std::to_string(wy + 31), "click", "1"};
      if (c.move_on) words.insert(words.end(), {"mousemove", std::to_string(wx + 230), std::to_string(wy + 360)});
      clicked = Xdotool(x, words);
      std::ofstream(file) << "";
    };
    const Outcome run = RunScripted(x, root.path(), {}, script, {}, click);
    ASSERT_EQ(run.exit_code, 0) << run.err;
    ASSERT_EQ(clicked, 0) << "xdotool (Debian's xdotool) sends the clicks";
    Lines popups;
    for (const std::string& line : run.out) {
      if (line.rfind("popup", 0) == 0) popups.push_back(line);
    }
    EXPECT_EQ(popups, (Lines{"popup About Marvane KAV", "popups-end"}));
  }
}

// A quick Ctrl+A (press and release between two frames, as xdotool sends
// it with no hold, or as a user does while a frame takes long) in the
// output field, then a new path typed at once: the path replaces the old
// one instead of being appended to it.
TEST_F(XvfbTest, AQuickCtrlAThenTypingReplacesAFieldsText) {
  using compress::Click;
  fs::create_directories(At("data"));
  std::ofstream(At("data/a.txt")) << "a";
  const std::string typed = At("new name.kav").string();
  const std::string script = "frames 5\n" + Click(300, 275) + "hold " + At("go").string() + "\nframes 200\nstate\n";
  const Xvfb x(1280, 1024);
  int sent = -1;
  const OnHold type = [&](const Lines&, const std::string& file) {
    sent = Xdotool(x, {"key", "ctrl+a"});
    if (sent == 0) sent = Xdotool(x, {"type", "--delay", "0", typed});
    std::ofstream(file) << "";
  };
  const Outcome run = RunScripted(x, root.path(), {"--compress", At("data").string()}, script, {}, type);
  ASSERT_EQ(run.exit_code, 0) << run.err;
  ASSERT_EQ(sent, 0) << "xdotool sends the keys";
  EXPECT_EQ(run.find("state "), "state in=" + At("data").string() + " out=" + typed + " tier=1 recovery=0 encrypt=0");
}

// Task mode converting an own archive and a missing one: the window waits
// for Convert, then both fail with the task's messages, the summary is
// logged and the ring closes in red.
TEST_F(XvfbTest, TaskWindowFailsAnOwnAndAMissingArchiveToConvert) {
  using namespace compress;
  std::ofstream(At("a.kav")) << "";
  const std::string script = "frames 3\nlog\nshot " + At("wait.ppm").string() + "\n" + Click(532, 446) +
                             "frames 3\nlog\nshot " + At("done.ppm").string() + "\n";
  const Xvfb x(1280, 800);
  const Outcome run = RunScripted(x, root.path(), {"--task", "convert", At("a.kav").string(), At("gone.zip").string()},
                                  script);
  ASSERT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(Log(run), (Lines{"Error: a.kav: already an Marvane KAV archive", "Error: gone.zip: not found",
                             "Error: 2 failed (a.kav, gone.zip); 0 converted"}));
  EXPECT_EQ(ArcPoints(LoadPpm(At("wait.ppm")), 490 - 44, kAccent), 0);  // "Ready": nothing done yet
  EXPECT_EQ(ArcPoints(LoadPpm(At("done.ppm")), 490 - 44, kRed), 120);
}

// The decompress screen, driven as a user would: the archive opens from the
// command line, its preview is listed, and its buttons run the jobs; the
// results are compared with the tree the archive was made from.
namespace decompress {

constexpr int kW = 900, kH = 830;
constexpr double kAction = kW - 22 - 172 + 86, kSecond = kW - 22 - 172 - 182 + 86;
constexpr Rgb kProblem{255, 130, 130};

// The archive of `dir`'s entries made by the console program.
void Make(const fs::path& archive, const fs::path& dir, const Lines& options, const fs::path& folder) {
  Lines args = {"c", "-fast"};
  args.insert(args.end(), options.begin(), options.end());
  for (const auto& item : fs::directory_iterator(dir)) args.push_back(item.path().string());
  args.push_back(archive.string());
  ASSERT_EQ(compress::Mkav(args, folder), 0) << compress::ReadAll(folder / "mkav.txt");
}

// The row of the panel edge (the bluest pixel) in column x between y0 and y1.
int EdgeRow(const Image& shot, int x, int y0, int y1) {
  int best = y0;
  for (int y = y0; y <= y1; ++y) {
    if (shot.At(x, y).b > shot.At(x, best).b) best = y;
  }
  return best;
}

// A button's fill near its top, as the kit shades it.
Rgb ButtonTop(Rgb top, Rgb bottom) { return Lerp(top, bottom, 4.5 / 40); }
constexpr Rgb kPrimaryTop{52, 182, 254}, kPrimaryBottom{11, 141, 243};

std::string Shot(const fs::path& path) { return "shot " + path.string() + "\n"; }

// The log as each "log" command printed it, without time stamps.
std::vector<Lines> Logs(const Outcome& run) {
  std::vector<Lines> logs(1);
  for (const std::string& line : run.out) {
    if (line == "log-end") {
      logs.emplace_back();
    } else if (line.rfind("log ", 0) == 0) {
      const std::string text = line.substr(4);
      logs.back().push_back(text.size() > 11 && text[0] == '[' ? text.substr(11) : text);
    }
  }
  logs.pop_back();
  return logs;
}

Lines Confirms(const Outcome& run) {
  Lines out;
  for (const std::string& line : run.out) {
    if (line.rfind("confirm ", 0) == 0) out.push_back(line);
  }
  return out;
}

}  // namespace decompress

TEST_F(XvfbTest, DecompressScreenListsExtractsAndAsksBeforeReplacing) {
  using namespace decompress;
  using compress::Click;
  const fs::path dir = At("data");
  compress::MixedTree(dir);
  fs::create_symlink("main.cpp", dir / "src/link");
  Make(At("a.kav"), dir, {}, root.path());
  // One file and one link of the archive are already where they will go.
  compress::Write(At("a/one"), {'m', 'i', 'n', 'e'});
  fs::create_directories(At("a/src"));
  fs::create_symlink("elsewhere", At("a/src/link"));
  const int cy = kH - 44;
  std::string script = "wait-preview\nframes 4\nreport\ndec-state\n" + Shot(At("open.ppm")) + "log\n";
  script += "answer no\n" + Click(kAction, cy) + "frames 4\nlog\n";
  script += "answer yes\n" + Click(kAction, cy) + "wait-idle\nframes 2\nlog\n";
  // One top-level folder: it goes beside the archive.
  script += "drop 450 400 " + At("single.kav").string() + "\nframes 2\nwait-preview\nframes 4\ndec-state\n";
  // A path where nothing is: it is not "found", and its listing says so.
  script += "drop 450 400 " + At("random.kav").string() + "\nframes 2\nwait-preview\nframes 4\nlog\n";
  ASSERT_EQ(compress::Mkav({"c", "-fast", dir.string(), At("single.kav").string()}, root.path()), 0);
  const Xvfb x(1280, 1024);
  const Outcome run = RunScripted(x, root.path(), {"--extract", At("a.kav").string()}, script);
  ASSERT_EQ(run.exit_code, 0) << run.err;
  EXPECT_NE(run.find("window ").find(" 900 830 "), std::string::npos) << run.find("window ");
  EXPECT_TRUE(run.has("dec in=" + At("a.kav").string() + " out=" + At("a").string())) << run.find("dec ");
  const std::vector<Lines> logs = Logs(run);
  ASSERT_EQ(logs.size(), 4u);
  const Lines& log = logs[0];
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[0], "Found archive: a.kav");
  EXPECT_EQ(log[1], "Reading archive structure: 8 files, 3 folders");
  EXPECT_EQ(log[2], "Ready for extraction.");

  // The panels are 224 high and the log 170, each between its edges.
  const Image open = LoadPpm(At("open.ppm"));
  ASSERT_EQ(open.height, kH);
  const double t = 308 + 30, right = kW - 22;
  EXPECT_NEAR(EdgeRow(open, int(right - 8), int(t) - 6, int(t) + 6), t, 1);
  EXPECT_NEAR(EdgeRow(open, int(right - 8), int(t) + 214, int(t) + 234), t + 224, 1);
  EXPECT_NEAR(EdgeRow(open, int(right - 270), int(t) + 214, int(t) + 234), t + 224, 1);
  EXPECT_NEAR(EdgeRow(open, int(right - 8), int(t) + 224 + 14 + 160, int(t) + 224 + 14 + 180), t + 224 + 14 + 170, 1);

  // No leaves the file and the link and starts nothing; Yes replaces both,
  // and the result counts what the question counted. The question keeps to
  // characters the message box's fonts have.
  const Lines confirms = Confirms(run);
  ASSERT_EQ(confirms.size(), 2u);
  EXPECT_EQ(confirms[0], "confirm 2 files are already in \"" + At("a").string() + "\". Replace them?");
  EXPECT_EQ(logs[1], log);
  const Lines& done = logs[2];
  ASSERT_GE(done.size(), 4u);
  EXPECT_EQ(done[0].rfind("Extracting " + At("a.kav").string() + ": 8 files, ", 0), 0u) << done[0];
  EXPECT_NE(done[1].find(", every block's CRC checked, in "), std::string::npos) << done[1];
  EXPECT_EQ(done[2], "Replaced 2 existing files");
  EXPECT_EQ(fs::read_symlink(At("a/src/link")), "main.cpp");
  EXPECT_EQ(done[3], "Into " + At("a").string());
  EXPECT_EQ(compress::Tree(At("a")), compress::Tree(dir));
  EXPECT_TRUE(run.has("dec in=" + At("single.kav").string() + " out=" + root.path().string() + "/"))
      << run.out.back();
  EXPECT_EQ(logs[3], (Lines{"Error: " + At("random.kav").string() + " does not exist"}));
}

// Which pixels of the rectangle (x0, y0)-(x1, y1) hold light ink: text in
// the preview and the log is far lighter than the panels behind it.
std::vector<bool> Ink(const Image& shot, int x0, int y0, int x1, int y1) {
  std::vector<bool> ink;
  for (int y = y0; y < y1; ++y) {
    for (int x = x0; x < x1; ++x) ink.push_back(Lightness(shot.At(x, y)) > 400);
  }
  return ink;
}

int Differing(const std::vector<bool>& a, const std::vector<bool>& b) {
  int n = 0;
  for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) n += a[i] != b[i] ? 1 : 0;
  return n;
}

// Names in eight scripts (a combining accent and an emoji among them) in
// the preview of an archive whose own name is Japanese: every row, the root
// row and the log's "Found archive" line differ from the same text with a
// question mark for each character the old glyph set lacked (the rows of a
// second archive of such names), and from each other, so none is drawn as
// question marks and 日本語 and 한국어 can be told apart.
TEST_F(XvfbTest, NamesInOtherScriptsAreDrawnInTheirOwnLetters) {
  using namespace decompress;
  struct Name {
    const char* name;
    const char* as_question_marks;
  };
  // In the order the preview sorts them.
  const Name names[] = {{"cafe\xCC\x81.txt", "cafe?.txt"},  {"emoji\xF0\x9F\x98\x80.txt", "emoji?.txt"},
                        {"Ελληνικά.txt", "????????.txt"}, {"русский.txt", "???????.txt"},
                        {"עברית.txt", "?????.txt"},       {"हिन्दी.txt", "??????.txt"},
                        {"日本語.txt", "???.txt"},        {"한국어.txt", "???.txt"}};
  const std::vector<std::string> marks = {"???.txt",      "?????.txt", "??????.txt", "???????.txt",
                                          "????????.txt", "cafe?.txt", "emoji?.txt"};
  for (const Name& n : names) compress::Write(At("names") / n.name, {'x'});
  for (const std::string& m : marks) compress::Write(At("marks") / m, {'x'});
  Make(At("名前.kav"), At("names"), {}, root.path());
  Make(At("??.kav"), At("marks"), {}, root.path());
  // Tall enough for every row.
  const std::string show = "wait-preview\nframes 4\nwant 900 900\nframes 4\nmove 2000 2000\nframes 3\n";
  const std::string script = show + Shot(At("names.ppm")) + "drop 450 400 " + At("??.kav").string() + "\nframes 2\n" +
                             show + Shot(At("marks.ppm"));
  const Xvfb x(1280, 1024);
  const Outcome run = RunScripted(x, root.path(), {"--extract", At("名前.kav").string()}, script);
  ASSERT_EQ(run.exit_code, 0) << run.err;
  const Image shown = LoadPpm(At("names.ppm")), asked = LoadPpm(At("marks.ppm"));
  ASSERT_EQ(shown.height, 900);
  ASSERT_EQ(asked.height, 900);

  // Row i of the tree (0 the archive itself) from its text's left edge.
  const auto row = [](const Image& shot, int i) {
    const int top = 338 + 8 + 26 * i, left = i == 0 ? 74 : 94;
    return Ink(shot, left, top + 2, 420, top + 24);
  };
  const auto mark_row = [&](const std::string& m) {
    return row(asked, 1 + int(std::find(marks.begin(), marks.end(), m) - marks.begin()));
  };
  constexpr int kApart = 30;  // pixels: a glyph's worth of difference
  for (std::size_t i = 0; i < std::size(names); ++i) {
    const std::vector<bool> ink = row(shown, 1 + int(i));
    EXPECT_GT(std::count(ink.begin(), ink.end(), true), 100) << names[i].name << " is drawn";
    EXPECT_GT(Differing(ink, mark_row(names[i].as_question_marks)), kApart) << names[i].name;
    for (std::size_t j = 0; j < i; ++j) {
      EXPECT_GT(Differing(ink, row(shown, 1 + int(j))), kApart) << names[i].name << " and " << names[j].name;
    }
  }
  EXPECT_GT(Differing(row(shown, 0), row(asked, 0)), kApart) << "名前.kav";
  // The log's first line past its time stamp: "Found archive: " and the name.
  const int log = 338 + 294 + 14;
  EXPECT_GT(Differing(Ink(shown, 105, log + 2, 420, log + 20), Ink(asked, 105, log + 2, 420, log + 20)), kApart)
      << "Found archive: 名前.kav";
}

// A Hebrew and an Arabic name, and the Hebrew name of the archive itself,
// read from the right in the preview: each row is the text in visual order
// (Arabic letters joined) drawn as it is, by the script over empty rows of
// the same panel, and not the reversed twin that the stored order drawn
// from the left gives.
TEST_F(XvfbTest, RightToLeftNamesInThePreviewReadFromTheRight) {
  using namespace decompress;
  struct Name {
    int row;  // 0 the archive itself
    const char* stored;
    const char* visual;
  };
  const Name names[] = {{0, "ארכיון.kav", "ןויכרא.kav"},
                        {1, "שלום.txt", "םולש.txt"},
                        // alef final, beh medial, hah initial, reh final, meem initial
                        {2, "مرحبا.txt", "\uFE8E\uFE92\uFEA3\uFEAE\uFEE3.txt"}};
  for (const Name& n : names) {
    if (n.row > 0) compress::Write(At("rtl") / n.stored, {'x'});
  }
  Make(At(names[0].stored), At("rtl"), {}, root.path());
  // Rows 0 to 2 hold the listing; from row 4 on the script draws each
  // visual text, then each stored text, where the deeper rows' text starts.
  const auto top = [](int row) { return 338 + 8 + 26 * row; };
  const auto left = [](int row) { return row == 0 ? 78 : 98; };  // where a row's text starts
  std::string script = "wait-preview\nframes 4\nwant 900 900\nframes 4\nmove 2000 2000\n";
  for (std::size_t i = 0; i < std::size(names); ++i) {
    script += "text 98 " + std::to_string(top(4 + int(i)) + 4) + " " + names[i].visual + "\n";
    script += "text 98 " + std::to_string(top(8 + int(i)) + 4) + " " + names[i].stored + "\n";
  }
  script += "frames 4\n" + Shot(At("rtl.ppm"));
  const Xvfb x(1280, 1024);
  const Outcome run = RunScripted(x, root.path(), {"--extract", At(names[0].stored).string()}, script);
  ASSERT_EQ(run.exit_code, 0) << run.err;
  const Image shot = LoadPpm(At("rtl.ppm"));
  ASSERT_EQ(shot.height, 900);

  const auto row = [&](int i, int x) { return Ink(shot, x, top(i) + 2, x + 300, top(i) + 24); };
  constexpr int kApart = 30;  // pixels: a glyph's worth of difference
  for (std::size_t i = 0; i < std::size(names); ++i) {
    const std::vector<bool> shown = row(names[i].row, left(names[i].row));
    const std::vector<bool> visual = row(4 + int(i), 98), stored = row(8 + int(i), 98);
    EXPECT_GT(std::count(shown.begin(), shown.end(), true), 100) << names[i].stored << " is drawn";
    EXPECT_LE(Differing(shown, visual), 12) << names[i].stored << " reads from the right";
    EXPECT_GT(Differing(visual, stored), kApart) << names[i].stored << " and its reversed twin";
  }
}

TEST_F(XvfbTest, DecompressScreenRepairsADamagedArchiveAndOpensTheResult) {
  using namespace decompress;
  using compress::Click;
  const fs::path dir = At("data");
  compress::MixedTree(dir);
  fs::create_directories(At("one"));
  Make(At("one/a.kav"), dir, {"-rr=5%"}, root.path());
  Make(At("bare.kav"), dir, {}, root.path());
  // Both copies of the tables damaged: the start and the end before the record.
  for (const fs::path& archive : {At("one/a.kav"), At("bare.kav")}) {
    const mkav::u64 visible = mkav::FileArchiveSource(archive.string()).Size();
    std::string bytes = compress::ReadAll(archive);
    for (mkav::u64 i = 0; i < 64; ++i) {
      bytes[8 + i] = char(bytes[8 + i] ^ 0x5a);
      bytes[visible - 64 + i] = char(bytes[visible - 64 + i] ^ 0x5a);
    }
    std::ofstream(archive, std::ios::binary) << bytes;
  }
  compress::Write(At("one/a.repaired.kav"), {'x'});
  compress::Write(At("one/a.repaired (2).kav"), {'y'});
  const int cy = kH - 44;
  std::string script = "wait-preview\nframes 4\n" + Shot(At("damaged.ppm")) + "log\n";
  script += Click(kSecond, cy) + "wait-idle\nframes 3\nwait-preview\nframes 4\nlog\ndec-state\n";
  script += Click(kAction, cy) + "wait-idle\nframes 2\nlog\n";
  script += "drop 450 400 " + At("bare.kav").string() + "\nframes 2\nwait-preview\nframes 4\n" +
            Shot(At("bare.ppm")) + "log\n";
  const Xvfb x(1280, 1024);
  const Outcome run = RunScripted(x, root.path(), {"--extract", At("one/a.kav").string()}, script);
  ASSERT_EQ(run.exit_code, 0) << run.err;
  const std::vector<Lines> logs = Logs(run);
  ASSERT_EQ(logs.size(), 4u);
  const Lines& first = logs[0];
  ASSERT_GE(first.size(), 3u);
  EXPECT_EQ(first[1].rfind("Error: ", 0), 0u) << first[1];
  EXPECT_EQ(first[2], "The archive has a recovery record: press Repair to rebuild it");

  const double t = 308 + 30, right = kW - 22;
  const Image damaged = LoadPpm(At("damaged.ppm"));
  EXPECT_TRUE(compress::Any(damaged, 40, int(right - 280), int(t) + 10, int(t) + 214, kProblem, 12));
  EXPECT_LE(Distance(damaged.At(kSecond, cy - 20 + 4.5), ButtonTop(kPrimaryTop, kPrimaryBottom)), 6)
      << damaged.At(kSecond, cy - 20 + 4.5);

  const std::string repaired = At("one/a.repaired (3).kav").string();
  const Lines& second = logs[1];
  EXPECT_NE(std::find(second.begin(), second.end(),
                      "Wrote " + repaired + " (with a new recovery record; the damaged archive is left as it was)"),
            second.end());
  EXPECT_NE(std::find(second.begin(), second.end(), "Opened the repaired archive: a.repaired (3).kav"), second.end());
  // The repaired archive keeps the destination it had.
  EXPECT_TRUE(run.has("dec in=" + repaired + " out=" + At("one").string() + "/")) << run.find("dec ");
  const Lines& extracted = logs[2];
  ASSERT_FALSE(extracted.empty());
  EXPECT_EQ(extracted.back(), "Into " + At("one").string() + "/");
  std::map<std::string, std::string> out = compress::Tree(At("one"));
  std::erase_if(out, [](const auto& item) { return item.first.ends_with(".kav"); });
  EXPECT_EQ(out, compress::Tree(dir));

  // Without a record: no Repair button, and the panel says why.
  const Image bare = LoadPpm(At("bare.ppm"));
  EXPECT_TRUE(compress::Any(bare, 40, int(right - 280), int(t) + 10, int(t) + 214, kProblem, 12));
  EXPECT_GT(Distance(bare.At(kSecond, cy - 20 + 4.5), ButtonTop(kPrimaryTop, kPrimaryBottom)), 60);
  const Lines& last = logs[3];
  EXPECT_NE(std::find(last.begin(), last.end(),
                      "Error: the archive is corrupt and cannot be repaired (no recovery record)"),
            last.end());
}

TEST_F(XvfbTest, DecompressScreenUnlocksEncryptedArchives) {
  using namespace decompress;
  using compress::Click;
  const fs::path dir = At("data");
  compress::MixedTree(dir);
  Make(At("sealed.kav"), dir, {"-pright"}, root.path());
  ASSERT_EQ(std::system(("cd " + dir.string() + " && zip -q -r -P right " + At("locked.zip").string() + " .").c_str()), 0);
  // The window is tall enough for the password row: it does not grow.
  const int h = kH;
  const double field = 200, row = 332 + 17;
  std::string script = "wait-preview\nframes 4\nreport\n" + Shot(At("locked.ppm")) + "log\n";
  script += Click(field, row) + "type wrong\nframes 2\nkey enter\nframes 2\nwait-preview\nframes 4\nlog\n";
  script += Click(field, row);
  for (int i = 0; i < 8; ++i) script += "key backspace\nframes 2\n";
  script += "type right\nframes 2\n" + Click(kW - 126 + 52, row) + "wait-preview\nframes 4\nlog\ndec-state\n";
  script += Click(kAction, h - 44) + "wait-idle\nframes 2\nlog\n";
  // Contents only encrypted: Decompress waits for a password.
  script += "drop 450 400 " + At("locked.zip").string() + "\nframes 2\nwait-preview\nframes 4\n" + Shot(At("zip.ppm"));
  script += Click(field, row) + "type right\nframes 3\n" + Shot(At("typed.ppm")) + "log\n";
  script += Click(kAction, h - 44) + "wait-idle\nframes 2\nlog\n";
  const Xvfb x(1280, 1024);
  const Outcome run = RunScripted(x, root.path(), {"--extract", At("sealed.kav").string()}, script);
  ASSERT_EQ(run.exit_code, 0) << run.err;
  EXPECT_NE(run.find("window ").find(" 900 830 "), std::string::npos) << run.find("window ");
  const std::vector<Lines> logs = Logs(run);
  ASSERT_EQ(logs.size(), 6u);
  const Lines& first = logs[0];
  EXPECT_EQ(first, (Lines{"Found archive: sealed.kav", "The archive is encrypted: enter its password and press Unlock."}));
  const Lines& wrong = logs[1];
  ASSERT_FALSE(wrong.empty());
  EXPECT_EQ(wrong.back(), "Error: wrong password");
  const Lines& unlocked = logs[2];
  ASSERT_FALSE(unlocked.empty());
  EXPECT_EQ(unlocked.back(), "Ready for extraction.");
  EXPECT_TRUE(run.has("dec in=" + At("sealed.kav").string() + " out=" + At("sealed").string())) << run.find("dec ");
  const Lines& extracted = logs[3];
  ASSERT_FALSE(extracted.empty());
  EXPECT_EQ(extracted.back(), "Into " + At("sealed").string());
  EXPECT_EQ(compress::Tree(At("sealed")), compress::Tree(dir));

  // The zip: the field's row is there, Decompress disabled until a password is typed.
  const Image zip = LoadPpm(At("zip.ppm")), typed = LoadPpm(At("typed.ppm"));
  const int cy = zip.height - 44;
  EXPECT_LE(Distance(zip.At(kAction, cy - 20 + 4.5), ButtonTop({23, 81, 114}, {4, 63, 109})), 6)
      << zip.At(kAction, cy - 20 + 4.5);
  EXPECT_LE(Distance(typed.At(kAction, cy - 20 + 4.5), ButtonTop(kPrimaryTop, kPrimaryBottom)), 12)
      << typed.At(kAction, cy - 20 + 4.5);
  EXPECT_EQ(logs[4].back(), "Ready for extraction.");
  const Lines& zip_log = logs[5];
  ASSERT_FALSE(zip_log.empty());
  const fs::path out = At("locked");
  EXPECT_EQ(zip_log.back(), "Into " + out.string());
  EXPECT_EQ(compress::Tree(out), compress::Tree(dir));
}

}  // namespace

// The home screen of the full window: both cards at 900 × 520 and at the
// minimum size, the drop zones' hover, the compress card's popup and where
// dropped paths go.
namespace home {

constexpr Rgb kSecondaryTop{24, 70, 120}, kSecondaryBottom{14, 48, 92};

// The card layout of a w × h window: the left edge of card 0 or 1, the
// card's width and the drop zone's corners.
struct Layout {
  double w, h;
  double card_w() const { return std::floor((w - 66) / 2); }
  double card_x(int i) const { return i == 0 ? 22 : card_w() + 44; }
  double zone_left(int i) const { return card_x(i) + 26; }
  double zone_right(int i) const { return card_x(i) + card_w() - 26; }
  double zone_top() const { return 76 + 224; }
  double zone_bottom() const { return h - 22 - 22; }
  double zone_x(int i) const { return (zone_left(i) + zone_right(i)) / 2; }
};

// The brightest of the first dash's pixels along the zone's top edge (the
// dash runs from left + 8 to left + 12).
Rgb TopDash(const Image& shot, const Layout& at, int i) {
  Rgb best = shot.At(at.zone_left(i) + 9, at.zone_top());
  for (int dx = 8; dx < 12; ++dx) {
    const Rgb c = shot.At(at.zone_left(i) + dx, at.zone_top());
    if (Lightness(c) > Lightness(best)) best = c;
  }
  return best;
}

}  // namespace home

namespace labels {

struct Box {
  const char* name;
  double x, y, w, h;
  Rgb top, bottom;  // the button's fill
};

// Whether the label of the button `b` stays inside it: at the label's rows,
// the three columns just inside each edge hold the button's fill alone, and
// a light label (the secondary kind's white) shows in no column beside it.
bool LabelInside(const Image& shot, const Box& b, std::string* why) {
  for (double y = b.y + b.h / 2 - 7; y <= b.y + b.h / 2 + 7; ++y) {
    const Rgb fill = Lerp(b.top, b.bottom, (y - b.y + 0.5) / b.h);
    for (const double x : {b.x + 2, b.x + 3, b.x + 4, b.x + b.w - 5, b.x + b.w - 4, b.x + b.w - 3}) {
      if (Distance(shot.At(x, y), fill) > 40) {
        *why = std::string(b.name) + ": label at " + std::to_string(int(x)) + "," + std::to_string(int(y));
        return false;
      }
    }
    for (const double x : {b.x - 6, b.x - 3, b.x + b.w + 2, b.x + b.w + 5}) {
      if (Lightness(shot.At(x, y)) > 450) {
        *why = std::string(b.name) + ": label outside at " + std::to_string(int(x)) + "," + std::to_string(int(y));
        return false;
      }
    }
  }
  return true;
}

// The first mark of the text centred on (cx, cy) — "—  or  —" on the home
// screen — as the columns and rows its ink covers; ink is what is lighter
// than the fill 60 pixels left of the centre by `contrast`.
struct Mark {
  int width = 0, height = 0;
};

Mark FirstMark(const Image& shot, double cx, double cy, int contrast) {
  int first = -1, last = -1, top = 1 << 20, bottom = -1;
  for (int x = int(cx) - 50; x < int(cx) + 50; ++x) {
    bool ink = false;
    for (int y = int(cy) - 9; y <= int(cy) + 9; ++y) {
      if (Lightness(shot.At(x, y)) - Lightness(shot.At(cx - 60, y)) <= contrast) continue;
      ink = true;
      top = std::min(top, y), bottom = std::max(bottom, y);
    }
    if (ink && first < 0) first = x;
    if (ink) last = x;
    if (!ink && first >= 0) break;
  }
  if (first < 0) return {};
  return {last - first + 1, bottom - top + 1};
}

}  // namespace labels

// No label leaves its button on the home screen and on the compress screen
// with its options open, and the home screen's "—  or  —" begins with a
// dash, not a question mark.
TEST_F(XvfbTest, LabelsStayInsideTheirButtons) {
  using namespace labels;
  const Xvfb x(1280, 1024);
  fs::create_directory(At("in"));
  const Outcome home = RunScripted(x, root.path(), {}, "frames 5\nmove 2000 2000\nframes 3\nshot " + At("home.ppm").string() + "\n");
  ASSERT_EQ(home.exit_code, 0) << home.err;
  const Outcome compress =
      RunScripted(x, root.path(), {"--compress", At("in").string()},
                  "frames 5\n" + compress::Click(200, 391) + "move 2000 2000\nframes 3\nshot " + At("compress.ppm").string() + "\n");
  ASSERT_EQ(compress.exit_code, 0) << compress.err;
  const Image home_shot = LoadPpm(At("home.ppm")), compress_shot = LoadPpm(At("compress.ppm"));
  ASSERT_EQ(compress_shot.height, 956) << "the options are open";

  const home::Layout at{900, 520};
  const Rgb primary_top{52, 182, 254}, primary_bottom{11, 141, 243};
  const Box home_boxes[] = {
      {"Browse (compress card)", at.zone_x(0) - 75, at.zone_top() + 108, 150, 34, home::kSecondaryTop, home::kSecondaryBottom},
      {"Browse (decompress card)", at.zone_x(1) - 75, at.zone_top() + 108, 150, 34, home::kSecondaryTop, home::kSecondaryBottom},
  };
  const Box compress_boxes[] = {
      {"Home", 860 - 22 - 106, 76 + 16, 92, 34, primary_top, primary_bottom},
      {"Browse (input)", 860 - 126, 184, 104, 34, primary_top, primary_bottom},
      {"Browse (output)", 860 - 126, 258, 104, 34, primary_top, primary_bottom},
      {"Compress", 860 - 22 - 172, 956 - 44 - 20, 172, 40, primary_top, primary_bottom},
  };
  std::string why;
  for (const Box& b : home_boxes) EXPECT_TRUE(LabelInside(home_shot, b, &why)) << why;
  for (const Box& b : compress_boxes) EXPECT_TRUE(LabelInside(compress_shot, b, &why)) << why;
  for (int i = 0; i < 2; ++i) {
    const Mark dash = FirstMark(home_shot, at.zone_x(i), at.zone_top() + 92, 60);
    EXPECT_GE(dash.width, 8) << "card " << i;
    EXPECT_LE(dash.height, 3) << "card " << i;
  }
}

TEST_F(XvfbTest, HomeScreenCardsZonesPopupAndDrops) {
  using namespace home;
  using compress::Click;
  const Layout big{900, 520}, small{640, 480};
  fs::create_directory(At("dir"));
  std::ofstream(At("file.bin")) << "not an archive";
  const auto shot = [&](const std::string& name) { return "shot " + At(name).string() + "\n"; };
  std::string script = "frames 5\n" + shot("plain.ppm");
  script += Hover(big.card_x(0) + 30, 120) + shot("card.ppm");
  script += Hover(big.zone_left(0) + 20, big.zone_bottom() - 6) + shot("zone.ppm");
  // The decompress card's zone asks for an archive at once (cancelled here).
  script += "answer cancel\n" + Click(big.zone_left(1) + 20, big.zone_bottom() - 6);
  script += "move 2000 2000\ndrop 700 300 " + At("dir").string() + "\nframes 2\nreport\n";
  script += "want 640 480\nframes 5\nreport\n" + shot("small.ppm");
  script += Click(small.zone_left(0) + 20, small.zone_bottom() - 6) + shot("popup.ppm");
  // The popup (70 high) is asked for at the zone's top + 146; Dear ImGui keeps
  // it 3 pixels inside the window.
  const double popup_top = std::min(small.zone_top() + 146, small.h - 3 - 70);
  script += "answer folder " + At("dir").string() + "\n" + Click(small.zone_x(0), popup_top + 6 + 26 + 6 + 13) +
            "frames 3\nreport\nstate\n";
  const Xvfb x(1280, 800);
  const Outcome run = RunScripted(x, root.path(), {}, script);
  ASSERT_EQ(run.exit_code, 0) << run.err;

  const Image plain = LoadPpm(At("plain.ppm")), card = LoadPpm(At("card.ppm")), zone = LoadPpm(At("zone.ppm"));
  ASSERT_EQ(plain.width, 900);
  // The dashed edge in the accent colour, brighter while the zone is hovered;
  // hovering only the card leaves the zone as it was.
  const Rgb kAccent = compress::kAccent;
  for (int i = 0; i < 2; ++i) {
    const Rgb under = plain.At(big.zone_left(i) + 6 + 7, big.zone_top() + 4);
    const Rgb dash = TopDash(plain, big, i);
    EXPECT_LE(Distance(dash, Over(kAccent, 153, under)), 24) << i << " " << dash << " over " << under;
    const Rgb bottom = plain.Nearest(big.zone_left(i) + 10, big.zone_bottom(), 0, kAccent);
    EXPECT_LE(Distance(bottom, Over(kAccent, 153, under)), 30) << i << " " << bottom;
    // A gap between dashes shows the fill.
    EXPECT_GT(Distance(plain.At(big.zone_left(i) + 13.5, big.zone_top()), kAccent), 100) << i;
  }
  const Rgb hovered = TopDash(zone, big, 0), resting = TopDash(plain, big, 0);
  EXPECT_GT(Lightness(hovered), Lightness(resting) + 40) << hovered << " " << resting;
  EXPECT_LE(Distance(TopDash(card, big, 0), resting), 2);
  EXPECT_GT(Lightness(card.At(big.card_x(0) - 3, 250)), Lightness(plain.At(big.card_x(0) - 3, 250)) + 10);  // the glow
  // The zone's fill is denser while hovered.
  EXPECT_NE(Distance(zone.At(big.zone_right(0) - 20, big.zone_top() + 20),
                     plain.At(big.zone_right(0) - 20, big.zone_top() + 20)),
            0);
  // Browse in the secondary colours, near the top of each button.
  for (int i = 0; i < 2; ++i) {
    const Rgb c = plain.At(big.zone_x(i) - 75 + 10, big.zone_top() + 108 + 4.5);
    EXPECT_LE(Distance(c, decompress::ButtonTop(kSecondaryTop, kSecondaryBottom)), 6) << i << " " << c;
  }

  // At the minimum size: cards 287 wide, zones from y 300 to 436.
  const Image little = LoadPpm(At("small.ppm"));
  ASSERT_EQ(little.width, 640);
  ASSERT_EQ(little.height, 480);
  EXPECT_EQ(small.card_w(), 287);
  EXPECT_EQ(small.zone_bottom(), 436);
  for (int i = 0; i < 2; ++i) {
    const Rgb under = little.At(small.zone_left(i) + 13, small.zone_top() + 4);
    EXPECT_LE(Distance(TopDash(little, small, i), Over(kAccent, 153, under)), 24) << i;
    EXPECT_LE(Distance(little.Nearest(small.zone_left(i) + 10, 436, 0, kAccent), Over(kAccent, 153, under)), 30) << i;
    EXPECT_GT(Distance(little.At(small.zone_left(i) + 10, 438), kAccent), 100) << i;  // nothing below it
  }

  // The popup opened below the zone's Browse button; its folder item
  // entered the compress screen with the chosen folder.
  const Image popup = LoadPpm(At("popup.ppm"));
  // Between its two items: the popup's own background.
  const Rgb between = popup.At(small.zone_x(0) - 80 + 40, popup_top + 6 + 26 + 3);
  EXPECT_LE(Distance(between, {10, 33, 66}), 3) << between;
  // Its border along the top edge.
  const Rgb edge = popup.At(small.zone_x(0), popup_top), above = popup.At(small.zone_x(0), popup_top - 2);
  EXPECT_LE(Distance(edge, Over({51, 140, 230}, 204, above)), 4) << edge << " over " << above;
  EXPECT_EQ(std::count(run.out.begin(), run.out.end(), "dialog open"), 1);
  EXPECT_EQ(std::count(run.out.begin(), run.out.end(), "dialog folder"), 1);
  Lines windows;
  for (const std::string& line : run.out) {
    if (line.rfind("window ", 0) == 0) windows.push_back(line.substr(line.find(' ', 7)));
  }
  ASSERT_EQ(windows.size(), 3u);
  EXPECT_NE(windows[0].find(" 900 520 resizable=1 title=Marvane KAV screen=0"), std::string::npos) << windows[0];
  EXPECT_NE(windows[1].find(" 640 480 resizable=1 title=Marvane KAV screen=0"), std::string::npos) << windows[1];
  EXPECT_NE(windows[2].find("screen=1"), std::string::npos) << windows[2];
  EXPECT_NE(run.find("state in=").find("state in=" + At("dir").string() + " "), std::string::npos) << run.find("state");

  // A file on the right half opens the decompress screen, a folder on the
  // left half the compress screen.
  const Outcome file = RunScripted(x, root.path(), {}, "frames 2\ndrop 700 300 " + At("file.bin").string() +
                                                           "\nframes 2\nreport\ndec-state\n");
  ASSERT_EQ(file.exit_code, 0) << file.err;
  EXPECT_NE(file.find("window ").find("screen=2"), std::string::npos) << file.find("window ");
  EXPECT_NE(file.find("dec in=").find(At("file.bin").string()), std::string::npos);
  const Outcome folder = RunScripted(x, root.path(), {}, "frames 2\ndrop 100 300 " + At("dir").string() +
                                                             "\nframes 2\nreport\nstate\n");
  ASSERT_EQ(folder.exit_code, 0) << folder.err;
  EXPECT_NE(folder.find("window ").find("screen=1"), std::string::npos) << folder.find("window ");
  EXPECT_NE(folder.find("state in=" + At("dir").string() + " "), "") << folder.find("state");
}

// Task mode working through lists of archives with the real jobs; what the
// jobs wrote is compared with the trees the archives were made from and
// checked by the console program.
namespace task {

constexpr int kW = 620, kH = 490;
// The start button ("Extract", "Convert") and the second button of the
// finished window ("Repair" when nothing can be opened).
constexpr double kFirstButton = kW - 154 + 66, kSecondButton = kW - 296 + 66, kButtonY = kH - 44;

std::string Shot(const fs::path& path) { return "shot " + path.string() + "\n"; }

// Flips 64 bytes a third into the archive: a block fails its check.
void DamageABlock(const fs::path& archive) {
  std::string bytes = compress::ReadAll(archive);
  for (std::size_t i = 0; i < 64; ++i) bytes[bytes.size() / 3 + i] = char(bytes[bytes.size() / 3 + i] ^ 0x5a);
  std::ofstream(archive, std::ios::binary) << bytes;
}

}  // namespace task

TEST_F(XvfbTest, TaskTestsTwoArchivesAllOk) {
  using namespace task;
  const fs::path dir = At("data");
  compress::MixedTree(dir);
  decompress::Make(At("a.kav"), dir, {}, root.path());
  decompress::Make(At("b.kav"), dir, {"-rr=3%"}, root.path());
  const Xvfb x(1280, 800);
  const Outcome run = RunScripted(x, root.path(), {"--task", "test", At("a.kav").string(), At("b.kav").string()},
                                  "wait-task 6\nframes 3\nlog\ntask\n" + Shot(At("done.ppm")));
  ASSERT_EQ(run.exit_code, 0) << run.err;
  const Lines log = compress::Log(run);
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.back(), "Finished: 2 tested, all OK");
  EXPECT_TRUE(run.has("task state=6 index=2 done=2 failed=0 skipped=0 existing=0 damaged=0")) << run.find("task ");
  EXPECT_EQ(compress::ArcPoints(LoadPpm(At("done.ppm")), kButtonY, compress::kGreen), 120);
}

// Three archives from a list file: a plain one, a sealed one (a wrong
// password first, then the right one) and one whose output is there
// already, skipped at the replace prompt.
TEST_F(XvfbTest, TaskExtractsAListAsksForPasswordsAndBeforeReplacing) {
  using namespace task;
  using compress::Click;
  const fs::path dir = At("data");
  compress::MixedTree(dir);
  fs::create_directories(At("arc"));
  decompress::Make(At("arc/a.kav"), dir, {}, root.path());
  decompress::Make(At("arc/s.kav"), dir, {"-pright"}, root.path());
  decompress::Make(At("arc/b.kav"), dir, {}, root.path());
  compress::Write(At("arc/b/one"), {'m', 'i', 'n', 'e'});
  compress::Write(At("arc/b/empty"), {'m'});
  fs::create_directories(At("tmp"));
  const fs::path list = At("tmp/kav42.tmp");
  std::ofstream(list) << At("arc/a.kav").string() << "\n" << At("arc/s.kav").string() << "\r\n"
                      << At("arc/b.kav").string() << "\n";
  // The prompt panel begins at y 240 (several archives: the folder row and
  // its hint above it); its buttons are 46 lower.
  const double prompt = 240, skip = kW - 142 + 52;
  std::string script = "frames 3\ntask\n" + Click(kFirstButton, kButtonY) + "wait-task 3\nframes 2\ntask\n";
  script += "type wrong\nframes 2\nkey enter\nframes 2\nwait-task 3\nframes 3\n" + Shot(At("wrong.ppm")) + "task\n";
  script += "type right\nframes 2\nkey enter\nframes 2\nwait-task 4\nframes 2\ntask\n" + Shot(At("replace.ppm"));
  script += Click(skip, prompt + 46 + 17) + "wait-task 6\nframes 2\nlog\ntask\n";
  const Xvfb x(1280, 800);
  const Outcome run = RunScripted(x, root.path(), {"--task", "extract-to", "--list", list.string()}, script,
                                  {"TMPDIR=" + At("tmp").string()});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  EXPECT_FALSE(fs::exists(list));
  Lines tasks;
  for (const std::string& line : run.out) {
    if (line.rfind("task ", 0) == 0) tasks.push_back(line);
  }
  EXPECT_EQ(tasks, (Lines{"task state=0 index=0 done=0 failed=0 skipped=0 existing=0 damaged=0",
                          "task state=3 index=1 done=1 failed=0 skipped=0 existing=0 damaged=0",
                          "task state=3 index=1 done=1 failed=0 skipped=0 existing=0 damaged=0",
                          "task state=4 index=2 done=2 failed=0 skipped=0 existing=2 damaged=0",
                          "task state=6 index=3 done=2 failed=0 skipped=1 existing=2 damaged=0"}));
  EXPECT_TRUE(run.has("question 2 files are already in \u201cb\u201d. Replace them?")) << run.find("question");
  // "Wrong password" in red at the prompt's right.
  EXPECT_TRUE(compress::Any(LoadPpm(At("wrong.ppm")), 400, kW - 38, int(prompt) + 10, int(prompt) + 30,
                            compress::kRed, 40));
  EXPECT_FALSE(compress::Any(LoadPpm(At("replace.ppm")), 400, kW - 38, int(prompt) + 10, int(prompt) + 30,
                             compress::kRed, 40));
  const Lines log = compress::Log(run);
  ASSERT_FALSE(log.empty());
  EXPECT_NE(std::find(log.begin(), log.end(), "Skipped " + At("arc/b.kav").string()), log.end());
  EXPECT_EQ(log.back(), "Finished: 2 extracted, 1 skipped");
  EXPECT_EQ(compress::Tree(At("arc/a")), compress::Tree(dir));
  EXPECT_EQ(compress::Tree(At("arc/s")), compress::Tree(dir));
  EXPECT_EQ(compress::ReadAll(At("arc/b/one")), "mine");
  EXPECT_EQ(compress::Tree(At("arc/b")).size(), 2u);
}

TEST_F(XvfbTest, TaskConvertsForeignArchivesAndRefusesAnOwnOne) {
  using namespace task;
  using compress::Click;
  // A small tree: the conversions run at the task's default tier.
  const fs::path dir = At("data");
  const kavtest::Bytes& text = kavtest::SampleText();
  compress::Write(dir / "notes.txt", kavtest::Bytes(text.begin(), text.begin() + std::min<std::size_t>(text.size(), 20000)));
  compress::Write(dir / "src/one", {'x'});
  compress::Write(dir / "empty", {});
  ASSERT_EQ(std::system(("cd " + dir.string() + " && zip -q -r " + At("x.zip").string() + " . && tar czf " +
                         At("y.tar.gz").string() + " .")
                            .c_str()),
            0);
  std::ofstream(At("a.kav")) << "";
  const Xvfb x(1280, 800);
  const Outcome run = RunScripted(
      x, root.path(), {"--task", "convert", At("x.zip").string(), At("y.tar.gz").string(), At("a.kav").string()},
      "frames 3\n" + Click(kFirstButton, kButtonY) + "wait-task 6\nframes 2\nlog\ntask\n");
  ASSERT_EQ(run.exit_code, 0) << run.err;
  const Lines log = compress::Log(run);
  EXPECT_NE(std::find(log.begin(), log.end(), "Error: a.kav: already an Marvane KAV archive"), log.end());
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.back(), "Error: 1 failed (a.kav); 2 converted");
  for (const char* name : {"x.kav", "y.kav"}) {
    EXPECT_EQ(compress::Mkav({"t", At(name).string()}, root.path()), 0) << name << compress::ReadAll(At("mkav.txt"));
  }
  EXPECT_EQ(compress::Mkav({"d", At("x.kav").string(), At("out").string()}, root.path()), 0);
  EXPECT_EQ(compress::Tree(At("out")), compress::Tree(dir));
}

// A damaged archive with a recovery record fails its test; the finished
// window offers Repair, whose task writes the repaired archive.
TEST_F(XvfbTest, TaskRepairFollowsADamagedTest) {
  using namespace task;
  using compress::Click;
  const fs::path dir = At("data");
  compress::MixedTree(dir);
  decompress::Make(At("a.kav"), dir, {"-rr=5%"}, root.path());
  DamageABlock(At("a.kav"));
  const Xvfb x(1280, 800);
  const Outcome run = RunScripted(x, root.path(), {"--task", "test", At("a.kav").string()},
                                  "wait-task 6\nframes 3\ntask\n" + Shot(At("failed.ppm")) +
                                      Click(kSecondButton, kButtonY) + "wait-task 6\nframes 2\nlog\ntask\nreport\n");
  ASSERT_EQ(run.exit_code, 0) << run.err;
  EXPECT_TRUE(run.has("task state=6 index=1 done=0 failed=1 skipped=0 existing=0 damaged=1")) << run.find("task ");
  EXPECT_EQ(compress::ArcPoints(LoadPpm(At("failed.ppm")), kButtonY, compress::kRed), 120);
  EXPECT_TRUE(run.has("task state=6 index=1 done=1 failed=0 skipped=0 existing=0 damaged=0")) << run.out.back();
  EXPECT_NE(run.find("window ").find("title=Marvane KAV - Test archive"), std::string::npos);
  // The record's verdict: the one piece the damage hit, rebuilt as "it".
  const Lines log = compress::Log(run);
  EXPECT_EQ(std::count_if(log.begin(), log.end(),
                          [](const std::string& line) {
                            return std::regex_match(line, std::regex("Recovery record \\(5%\\): 1 of [0-9]+ pieces damaged: "
                                                                     "press Repair to rebuild it"));
                          }),
            1)
      << ::testing::PrintToString(log);
  ASSERT_TRUE(fs::exists(At("a.repaired.kav")));
  EXPECT_EQ(compress::Mkav({"d", At("a.repaired.kav").string(), At("out").string()}, root.path()), 0);
  EXPECT_EQ(compress::Tree(At("out")), compress::Tree(dir));
}

// How a job or a task ends, as the window shows it: red and no claim that
// every file was checked when anything failed, amber with the notices listed
// when every file was written but some under another name.
namespace outcome {

constexpr Rgb kNotice{240, 170, 50};

// An archive holding one name twice: its second file is written under
// another name.
void NameTwice(const fs::path& archive) {
  const kavtest::Bytes bytes =
      kavtest::BuildArchive(kavtest::SimpleArchive({{"same.txt", {'o', 'n', 'e'}}, {"same.txt", {'t', 'w', 'o'}}}))
          .bytes;
  compress::Write(archive, bytes);
}

}  // namespace outcome

TEST_F(XvfbTest, TaskTestOfAGoodAndADamagedArchiveEndsInTheFailureColour) {
  using namespace task;
  const fs::path dir = At("data");
  compress::MixedTree(dir);
  decompress::Make(At("a.kav"), dir, {}, root.path());
  decompress::Make(At("b.kav"), dir, {}, root.path());
  DamageABlock(At("b.kav"));
  const Xvfb x(1280, 800);
  const Outcome run = RunScripted(x, root.path(), {"--task", "test", At("a.kav").string(), At("b.kav").string()},
                                  "wait-task 6\nframes 3\nlog\ntask\n" + Shot(At("done.ppm")));
  ASSERT_EQ(run.exit_code, 0) << run.err;
  EXPECT_TRUE(run.has("task state=6 index=2 done=1 failed=1 skipped=0 existing=0 damaged=0")) << run.find("task ");
  const Lines log = compress::Log(run);
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.back(), "Error: 1 failed (b.kav); 1 tested");  // no "all OK" beside a failure
  const Image done = LoadPpm(At("done.ppm"));
  EXPECT_EQ(compress::ArcPoints(done, kButtonY, compress::kRed), 120);
  // No "Every file decoded and checked" under the archive's row; the failure
  // in red in its place.
  EXPECT_FALSE(compress::Any(done, 76, 560, 172, 180, kText, 60));
  EXPECT_TRUE(compress::Any(done, 38, 580, 188, 204, compress::kRed, 25));
}

// An X window dump (xwd) of 24 or 32 bits per pixel (the screen's and a
// window's of Xvfb's 24-bit screens) as RGB.
Image LoadXwd(const fs::path& path) {
  const std::string bytes = compress::ReadAll(path);
  const auto word = [&](std::size_t i) {
    const auto* b = reinterpret_cast<const unsigned char*>(bytes.data()) + 4 * i;
    return std::uint32_t(b[0]) << 24 | std::uint32_t(b[1]) << 16 | std::uint32_t(b[2]) << 8 | b[3];
  };
  Image image;
  if (bytes.size() < 100 || (word(11) != 24 && word(11) != 32)) return image;
  image.width = int(word(4));
  image.height = int(word(5));
  const bool lsb_first = word(7) == 0;
  const std::size_t step = word(11) / 8, line = word(12), start = word(0) + 12 * std::size_t(word(19));
  if (line < step * std::size_t(image.width) || start + line * std::size_t(image.height) > bytes.size()) return Image();
  for (int y = 0; y < image.height; ++y) {
    for (int x = 0; x < image.width; ++x) {
      const auto* p = reinterpret_cast<const unsigned char*>(bytes.data()) + start + line * std::size_t(y) + step * x;
      const std::uint32_t v = lsb_first ? std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16
                                        : std::uint32_t(p[step - 1]) | std::uint32_t(p[step - 2]) << 8 |
                                              std::uint32_t(p[step - 3]) << 16;
      image.rgb.insert(image.rgb.end(), {static_cast<unsigned char>(v >> 16), static_cast<unsigned char>(v >> 8),
                                         static_cast<unsigned char>(v)});
    }
  }
  return image;
}

// What the X server shows in the rectangle (x, y, w, h) of its screen, read
// with xwd through `file`; an empty image when it cannot be read.
Image ScreenRegion(const Xvfb& x, const fs::path& file, int wx, int wy, int w, int h) {
  if (ExitCode(StartOnDisplay(x, {"xwd", "-root", "-silent", "-out", file.string()})) != 0) return Image();
  const Image screen = LoadXwd(file);
  if (wx < 0 || wy < 0 || wx + w > screen.width || wy + h > screen.height) return Image();
  Image region;
  region.width = w;
  region.height = h;
  for (int y = wy; y < wy + h; ++y) {
    const auto row = screen.rgb.begin() + 3 * (std::ptrdiff_t(y) * screen.width + wx);
    region.rgb.insert(region.rgb.end(), row, row + 3 * w);
  }
  return region;
}

// A job's end is drawn while nobody touches the window: the script drives
// no frames of its own from before the job starts ("rest"), and from the
// moment the job ends the screen is read until its ring shows the outcome.
// A job that fails ends red, one that succeeds green; compress, test and
// extract-to alike. A loop that waits for input never draws it at all, so
// the screen is read for as long as a loaded machine may take to draw a
// frame (kShownGuard), not for a time that would measure its speed. The
// jobs take a second or so; one that has not ended after kJobGuard never
// started.
TEST_F(XvfbTest, AJobsEndIsShownAtOnceWithoutInput) {
  constexpr auto kJobGuard = std::chrono::minutes(2);
  constexpr double kShownGuard = 30;
  const fs::path dir = At("data");
  compress::MixedTree(dir);
  decompress::Make(At("good.kav"), dir, {}, root.path());
  decompress::Make(At("bad.kav"), dir, {}, root.path());
  task::DamageABlock(At("bad.kav"));
  struct Case {
    const char* name;
    Lines args;
    std::string start;  // the script before it rests, from before the job starts
    int height;         // of the window; the ring is 44 above its bottom
    Rgb outcome;
  };
  const Case cases[] = {
      {"a test", {"--task", "test", At("good.kav").string()}, "", task::kH, compress::kGreen},
      {"a test of a damaged archive", {"--task", "test", At("bad.kav").string()}, "", task::kH, compress::kRed},
      {"an extraction", {"--task", "extract-to", At("good.kav").string()},
       "frames 3\n" + compress::Click(task::kFirstButton, task::kButtonY), task::kH, compress::kGreen},
      {"a compression", {"--compress", dir.string()}, "frames 5\n" + compress::Click(752, 790 - 44), 790,
       compress::kGreen},
  };
  const Xvfb x(1280, 1024);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(At("data.kav"));
    fs::remove_all(At("good"));
    // It rests until the program is ended: "go" is never made. The ends are
    // watched for from the start: a job as quick as its click is seen too.
    const std::string script = "watch\n" + c.start + "report\nrest " + At("go").string() + "\n";
    std::ofstream(At("script")) << script;
    const pid_t pid = Spawn(KAV_GUI_SCRIPTED, c.args,
                            {"DISPLAY=" + x.display(), "MKAV_GUI_SCRIPT=" + At("script").string(),
                             "SDL_VIDEODRIVER=x11", "XDG_CONFIG_HOME=" + At("config").string()},
                            root.path());
    ASSERT_GT(pid, 0);
    int wx = -1, wy = -1, ww = 0, wh = 0;
    bool ended = false;
    double seconds = -1;  // from the job's end until the outcome was on the screen
    Image last;
    const int code = Finish(pid, [&] {
      if (ended) return;
      const Lines printed = ReadLines((root.path() / "out.txt").string());
      for (const std::string& line : printed) {
        if (line.rfind("window ", 0) == 0) std::sscanf(line.c_str(), "window %d %d %d %d", &wx, &wy, &ww, &wh);
      }
      // A quick job may end before the window's place is reported: both
      // are waited for.
      if (wh == 0 || std::find(printed.begin(), printed.end(), "job-ended") == printed.end()) return;
      ended = true;
      const auto end = std::chrono::steady_clock::now();
      // Each reading counts from its start: xwd itself may take a while
      // beside a busy machine, the program's frames a few milliseconds.
      for (;;) {
        const double since = std::chrono::duration<double>(std::chrono::steady_clock::now() - end).count();
        if (since > kShownGuard) break;
        last = ScreenRegion(x, At("screen.xwd"), wx, wy, ww, wh);
        if (last.width != 0 && compress::ArcPoints(last, c.height - 44, c.outcome) == 120) {
          seconds = since;
          break;
        }
      }
      kill(pid, SIGTERM);
    }, kJobGuard);
    ASSERT_TRUE(ended) << "the job never ended: a listing's end not drawn keeps it from starting";
    EXPECT_NE(code, kHung);
    ASSERT_EQ(wh, c.height);
    ASSERT_EQ(last.width, ww) << "xwd reads the screen";
    EXPECT_GE(seconds, 0) << "the outcome was not on the screen without input after the job's end; the ring shows "
                          << compress::ArcPoints(last, c.height - 44, compress::kGreen) << " green and "
                          << compress::ArcPoints(last, c.height - 44, compress::kAccent) << " accent points";
  }
}

TEST_F(XvfbTest, ExtractionWithFilesUnderOtherNamesIsDoneWithNotices) {
  using namespace task;
  using compress::Click;
  outcome::NameTwice(At("twice.kav"));
  const Xvfb x(1280, 1024);
  // The task window: one archive into its own folder.
  const Outcome run = RunScripted(x, root.path(), {"--task", "extract-to", At("twice.kav").string()},
                                  "frames 3\n" + Click(kFirstButton, kButtonY) + "wait-task 6\nframes 3\nlog\ntask\n" +
                                      Shot(At("task.ppm")));
  ASSERT_EQ(run.exit_code, 0) << run.err;
  EXPECT_TRUE(run.has("task state=6 index=1 done=1 failed=0 skipped=0 existing=0 damaged=0")) << run.find("task ");
  const Lines log = compress::Log(run);
  const std::string notice =
      "Notice: same.txt was written as same (2).txt: the archive holds another entry of that name";
  EXPECT_NE(std::find(log.begin(), log.end(), notice), log.end()) << ::testing::PrintToString(log);
  EXPECT_EQ(compress::ReadAll(At("twice/same (2).txt")), "two");
  const Image task = LoadPpm(At("task.ppm"));
  EXPECT_EQ(compress::ArcPoints(task, kButtonY, outcome::kNotice), 120);
  EXPECT_EQ(compress::ArcPoints(task, kButtonY, compress::kRed), 0);
  EXPECT_TRUE(compress::Any(task, 38, 580, 226, 246, outcome::kNotice, 25));  // the listed notice

  // The decompress screen: its ring in the same colour. The archive's two
  // entries go into a folder of its own, as any two do: the one the task
  // wrote, whose files are replaced.
  const int cy = decompress::kH - 44;
  const Outcome screen = RunScripted(x, root.path(), {"--extract", At("twice.kav").string()},
                                     "wait-preview\nframes 4\nanswer yes\n" + Click(decompress::kAction, cy) +
                                         "wait-idle\nframes 3\n" + Shot(At("screen.ppm")) + "log\n");
  ASSERT_EQ(screen.exit_code, 0) << screen.err;
  // The name the archive holds twice is one file in the way.
  EXPECT_EQ(decompress::Confirms(screen),
            Lines{"confirm 1 file is already in \"" + At("twice").string() + "\". Replace it?"});
  const Image shown = LoadPpm(At("screen.ppm"));
  EXPECT_EQ(compress::ArcPoints(shown, cy, outcome::kNotice), 120) << ::testing::PrintToString(compress::Log(screen));
}

// A damaged block of an archive of several: the task goes on, writes every
// file outside the block and ends red, the failed block listed first and the
// files lost after it.
TEST_F(XvfbTest, ExtractionPastADamagedBlockEndsRedListingTheBlockAndTheLostFiles) {
  using namespace task;
  using compress::Click;
  const kavtest::Bytes& text = kavtest::SampleText();
  const kavtest::Bytes random = kavtest::SampleRandom(200000, 7);
  const std::size_t n = std::min<std::size_t>(text.size(), 300000);
  compress::Write(At("data/notes.txt"), kavtest::Bytes(text.begin(), text.begin() + std::ptrdiff_t(n)));
  compress::Write(At("data/noise.bin"), random);
  ASSERT_EQ(compress::Mkav({"c", "-fast", At("data").string(), At("d.kav").string()}, root.path()), 0)
      << compress::ReadAll(At("mkav.txt"));
  std::string bytes = compress::ReadAll(At("d.kav"));
  mkav::ArchiveInfo info;
  std::string error;
  {
    mkav::MemoryArchive sound(kavtest::Bytes(bytes.begin(), bytes.end()));
    ASSERT_TRUE(mkav::List(sound, &info, &error)) << error;
  }
  ASSERT_GE(info.blocks.size(), 2u);
  const mkav::BlockReport& block = info.blocks[0];
  for (mkav::u64 i = 0; i < 64; ++i) bytes[block.file_offset + block.stored / 2 + i] ^= 0x5a;
  std::ofstream(At("d.kav"), std::ios::binary) << bytes;
  info = mkav::ArchiveInfo();
  mkav::NullWriter discard;
  {
    mkav::MemoryArchive damaged(kavtest::Bytes(bytes.begin(), bytes.end()));
    ASSERT_FALSE(mkav::Decompress(damaged, 1, discard, &info, &error, nullptr, nullptr, 0));
  }
  ASSERT_EQ(info.failed_blocks.size(), 1u);
  ASSERT_FALSE(info.lost.empty());

  const Xvfb x(1280, 1024);
  const Outcome run = RunScripted(x, root.path(), {"--task", "extract-to", At("d.kav").string()},
                                  "frames 3\n" + Click(kFirstButton, kButtonY) + "wait-task 6\nframes 3\nlog\ntask\n" +
                                      Shot(At("task.ppm")));
  ASSERT_EQ(run.exit_code, 0) << run.err;
  EXPECT_TRUE(run.has("task state=6 index=1 done=0 failed=1 skipped=0 existing=0 damaged=0")) << run.find("task ");
  const Lines log = compress::Log(run);
  const auto at = [&](const std::string& line) { return std::find(log.begin(), log.end(), line) - log.begin(); };
  const auto failed = at("Error: " + info.failed_blocks[0].message);
  EXPECT_LT(failed, std::ptrdiff_t(log.size())) << ::testing::PrintToString(log);
  std::set<std::string> lost;
  for (const mkav::u32 id : info.lost) {
    lost.insert(info.entries[id].name);
    EXPECT_GT(at("  lost " + info.entries[id].name), failed) << info.entries[id].name;
  }
  for (const std::string name : {"data/notes.txt", "data/noise.bin"}) {
    EXPECT_EQ(fs::exists(At("d") / name), lost.count(name) == 0) << name;
    if (lost.count(name) == 0) EXPECT_EQ(compress::ReadAll(At("d") / name), compress::ReadAll(At(name))) << name;
  }
  const Image task = LoadPpm(At("task.ppm"));
  EXPECT_EQ(compress::ArcPoints(task, kButtonY, compress::kRed), 120);
  // The list under the folders: the failed block, the files written, the
  // file lost, each a row in red.
  for (const int row : {236, 256, 277}) {
    EXPECT_TRUE(compress::Any(task, 38, 580, row - 7, row + 7, compress::kRed, 25)) << row;
  }
}

// One block that takes a while to decode: the ring and the bar move before
// any file of it is in place, where they stood at 1% until the end.
TEST_F(XvfbTest, ExtractionProgressMovesWhileTheBlockDecodes) {
  using compress::Click;
  const kavtest::Bytes& text = kavtest::SampleText();
  kavtest::Bytes big(2 << 20);
  for (std::size_t j = 0; j < big.size(); ++j) big[j] = text[(j * 7 + j / 4096) % text.size()];
  compress::Write(At("data/big.txt"), big);
  ASSERT_EQ(compress::Mkav({"c", "-codec=kavcm-bal", At("data/big.txt").string(), At("big.kav").string()},
                           root.path()),
            0)
      << compress::ReadAll(At("mkav.txt"));
  const int cy = decompress::kH - 44;
  const Xvfb x(1280, 1024);
  const Outcome run = RunScripted(x, root.path(), {"--extract", At("big.kav").string()},
                                  "wait-preview\nframes 4\n" + Click(decompress::kAction, cy) + "wait-progress 0.05\n" +
                                      task::Shot(At("decoding.ppm")) + "wait-idle\nframes 2\nlog\n");
  ASSERT_EQ(run.exit_code, 0) << run.err;
  const Lines log = compress::Log(run);
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.back().rfind("Into ", 0), 0u) << log.back();
  EXPECT_EQ(compress::ReadAll(At("big.txt")), compress::ReadAll(At("data/big.txt")));
  const Image decoding = LoadPpm(At("decoding.ppm"));
  const int arc = compress::ArcPoints(decoding, cy, compress::kAccent);
  EXPECT_GE(arc, 3);
  EXPECT_LE(arc, 72) << "the decoded bytes weigh less than the files placed";
}

// The window's verdicts beside the console program's, on the same files:
// an end is green only where mkav exits 0 and says all is checked, amber
// where mkav says files went unchecked, red where it exits 3, and neither
// where the user cancelled; the counts of files not checked and entries
// skipped are the same words in both, and names are escaped as mkav prints
// them.
namespace verdict {

// A zip of three entries, two with a NUL inside the name stored: the
// reader skips those two.
void NulNames(const fs::path& archive) {
  ASSERT_EQ(std::system(("cd " + archive.parent_path().string() + " && mkdir -p nul && cd nul && printf hello > " +
                         "good.txt && printf evil > evilXname.txt && printf odd > oddXname2.txt && zip -q -X ../" +
                         archive.filename().string() + " good.txt evilXname.txt oddXname2.txt")
                            .c_str()),
            0);
  std::string bytes = compress::ReadAll(archive);
  for (const std::string name : {"evilXname.txt", "oddXname2.txt"}) {
    for (std::size_t at = bytes.find(name); at != std::string::npos; at = bytes.find(name, at + 1)) {
      bytes[at + name.find('X')] = '\0';
    }
  }
  std::ofstream(archive, std::ios::binary) << bytes;
}

// The counts a summary gives ("1 file not checked", "2 entries skipped"),
// and "OK" when it says all was.
std::set<std::string> Counts(const std::string& text) {
  static const std::regex kCount("[0-9]+ (file|files|entry|entries) (not checked|skipped)");
  std::set<std::string> counts;
  for (auto it = std::sregex_iterator(text.begin(), text.end(), kCount); it != std::sregex_iterator(); ++it) {
    counts.insert(it->str());
  }
  if (text.find(" OK") != std::string::npos) counts.insert("OK");
  return counts;
}

std::string Joined(const Lines& lines) {
  std::string text;
  for (const std::string& line : lines) text += line + "\n";
  return text;
}

// Which of the four outcomes the finished task's ring shows: all its
// points in green, amber or red, or none of them (cancelled: stopped).
std::string RingColour(const Image& shot) {
  const std::pair<const char*, Rgb> colours[] = {
      {"green", compress::kGreen}, {"amber", outcome::kNotice}, {"red", compress::kRed}};
  for (const auto& [name, colour] : colours) {
    if (compress::ArcPoints(shot, task::kButtonY, colour) == 120) return name;
  }
  int any = 0;
  for (const auto& [name, colour] : colours) any += compress::ArcPoints(shot, task::kButtonY, colour);
  return any == 0 ? "none" : "mixed";
}

// The colour mkav's outcome asks for: ended by a signal (cancelled) none,
// amber where only what follows the archive's own bytes is damaged (exit 3,
// saying the archive and its files are intact), else exit 3 red, exit 0
// amber when it says files were not checked, else green.
std::string Expected(int exit_code, const std::string& said) {
  if (exit_code == -1) return "none";
  if (said.find("the archive and its files are intact") != std::string::npos) return "amber";
  if (exit_code != 0) return "red";
  return said.find("not checked") != std::string::npos ? "amber" : "green";
}

// mkav d ARCHIVE -so with its output into a pipe nobody reads, so that it
// waits there, then interrupted as Ctrl+C does: its exit code (-1 when the
// signal ended it) and what it printed on its standard error.
int Interrupted(const fs::path& archive, const fs::path& folder, std::string* said) {
  int out[2];
  if (pipe(out) != 0) return -2;
  const std::string err = (folder / "mkav-err.txt").string();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  std::vector<std::string> words = {MKAV_PROGRAM, "d", "-so", archive.string()};
  std::vector<char*> argv;
  for (std::string& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(out[1]);
  if (spawned != 0) return -2;
  // It has begun once it has filled the pipe: a pipe it never fills would
  // leave it ending on its own.
  int queued = 0;
  while (ioctl(out[0], FIONREAD, &queued) == 0 && queued < 60000) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  kill(pid, SIGINT);
  int status = 0;
  waitpid(pid, &status, 0);
  close(out[0]);
  *said = compress::ReadAll(err);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace verdict

TEST_F(XvfbTest, VerdictsInTheWindowAreTheConsoleProgramsVerdicts) {
  using namespace verdict;
  using compress::Click;
  const fs::path dir = At("data");
  const kavtest::Bytes& text = kavtest::SampleText();
  compress::Write(dir / "notes.txt", kavtest::Bytes(text.begin(), text.begin() + std::min<std::size_t>(text.size(), 200000)));
  compress::Write(dir / "one", {'x'});
  decompress::Make(At("sound.kav"), dir, {}, root.path());
  decompress::Make(At("block.kav"), dir, {}, root.path());
  task::DamageABlock(At("block.kav"));
  decompress::Make(At("chunk.kav"), dir, {"-psecret"}, root.path());
  task::DamageABlock(At("chunk.kav"));
  ASSERT_EQ(std::system(("zstd -q --no-check " + (dir / "notes.txt").string() + " -o " + At("nocheck.zst").string()).c_str()),
            0);
  NulNames(At("nulnames.zip"));
  // A recovery record cut 30 bytes in, inside its first descriptor: the
  // archive before it is whole.
  decompress::Make(At("cut-record.kav"), dir, {"-rr"}, root.path());
  {
    std::string bytes = compress::ReadAll(At("cut-record.kav"));
    std::size_t archive_end = 0;  // from the record's last descriptor
    for (int i = 7; i >= 0; --i) archive_end = archive_end << 8 | static_cast<unsigned char>(bytes[bytes.size() - 56 + i]);
    std::ofstream(At("cut-record.kav"), std::ios::binary) << bytes.substr(0, archive_end + 30);
  }
  // A tar cut inside its first file's data: its listing fails.
  ASSERT_EQ(std::system(("tar cf " + At("cut.tar").string() + " -C " + dir.string() + " notes.txt one").c_str()), 0);
  fs::resize_file(At("cut.tar"), 512 + fs::file_size(dir / "notes.txt") / 2);
  // One file of 4 MiB, extracted a quarter before it is cancelled.
  kavtest::Bytes big(4 << 20);
  for (std::size_t j = 0; j < big.size(); ++j) big[j] = text[(j * 7 + j / 4096) % text.size()];
  compress::Write(At("bigsrc/big.txt"), big);
  // Blocks of 1 MiB: the cancel is seen at the next block after it.
  decompress::Make(At("big.kav"), At("bigsrc"), {"-B1"}, root.path());

  struct Case {
    const char* name;
    const char* archive;
    bool sealed = false;     // the window asks for "secret" first
    bool cancelled = false;  // extraction only, stopped a quarter in
  };
  const Case cases[] = {
      {"sound", "sound.kav"},          {"unchecked foreign", "nocheck.zst"}, {"entries skipped", "nulnames.zip"},
      {"a damaged block", "block.kav"}, {"a failed chunk", "chunk.kav", true}, {"cancelled", "big.kav", false, true},
      {"only the record's remains damaged", "cut-record.kav"}, {"a foreign listing that fails", "cut.tar"},
  };
  const Xvfb x(1280, 1024);
  for (const Case& c : cases) {
    for (const std::string verb : {"test", "extract-to"}) {
      if (c.cancelled && verb == "test") continue;
      SCOPED_TRACE(std::string(c.name) + ", " + verb);
      const fs::path archive = At(c.archive);
      fs::remove_all(At("out"));
      fs::create_directories(At("out"));
      // mkav's verdict.
      std::string said;
      int code = 0;
      if (c.cancelled) {
        code = Interrupted(archive, root.path(), &said);
      } else {
        Lines args = {verb == "test" ? "t" : "d"};
        if (c.sealed) args.push_back("-psecret");
        args.push_back(archive.string());
        if (verb != "test") args.push_back(At("out").string());
        code = compress::Mkav(args, root.path());
        said = compress::ReadAll(At("mkav.txt"));
      }
      // The window's, one archive in task mode.
      fs::remove_all(At("out"));
      fs::create_directories(At("out"));
      fs::remove(At("go"));
      std::string script = "frames 3\n";
      if (verb != "test") script += Click(task::kFirstButton, task::kButtonY);
      if (c.sealed) script += "wait-task 3\nframes 2\ntype secret\nframes 2\nkey enter\nframes 2\n";
      if (c.cancelled) {
        script += "wait-progress 0.15\n" + Click(task::kFirstButton, task::kButtonY) + "hold " + At("go").string() + "\n";
      }
      script += "wait-task 6\nframes 3\nlog\ntask\n" + task::Shot(At("end.ppm"));
      Lines env;
      if (c.cancelled) env.push_back("MKAV_GUI_WRITE_GATE=0.25 " + At("go").string());
      // Extraction into out/, where mkav wrote too: the task's folder field.
      Lines args = {"--task", verb, archive.string()};
      const Outcome run = RunScripted(x, root.path(), args, script, env, [&](const Lines&, const std::string& file) {
        std::ofstream(file) << "";
      });
      ASSERT_EQ(run.exit_code, 0) << run.err;
      const Lines log = compress::Log(run);
      EXPECT_EQ(RingColour(LoadPpm(At("end.ppm"))), Expected(code, said)) << said << Joined(log);
      EXPECT_EQ(Counts(Joined(log)), Counts(said)) << said << Joined(log);
      for (const std::string& line : log) {
        EXPECT_EQ(line.find("every file checked"), std::string::npos) << line;
        if (code == -1) EXPECT_NE(line.rfind("Done", 0), 0u) << line;
      }
      // Each entry left out and each file lost, named as mkav names it.
      std::istringstream lines(said);
      for (std::string line; std::getline(lines, line);) {
        if (line.rfind("  skipped ", 0) == 0) {
          EXPECT_NE(std::find(log.begin(), log.end(), "Skipped " + line.substr(10)), log.end()) << line;
        } else if (line.rfind("  lost ", 0) == 0) {
          EXPECT_NE(std::find(log.begin(), log.end(), line), log.end()) << line;
        }
      }
    }
  }
}

// Files not covered by any checksum: a test of two says so and ends amber,
// never "all OK", and its header no longer says every file is checked; a
// conversion of one says its file was not checked, never "every file
// checked".
TEST_F(XvfbTest, FilesNoChecksumCoversAreNeverCalledChecked) {
  using compress::Click;
  const kavtest::Bytes& text = kavtest::SampleText();
  compress::Write(At("a.txt"), kavtest::Bytes(text.begin(), text.begin() + 5000));
  compress::Write(At("b.txt"), kavtest::Bytes(text.begin() + 5000, text.begin() + 9000));
  ASSERT_EQ(std::system(("cd " + root.path().string() + " && zstd -q --no-check a.txt -o nocheck.zst && " +
                         "zstd -q --no-check b.txt -o nocheck2.zst").c_str()),
            0);
  const Xvfb x(1280, 1024);
  const Outcome tested =
      RunScripted(x, root.path(), {"--task", "test", At("nocheck.zst").string(), At("nocheck2.zst").string()},
                  "wait-task 6\nframes 3\nlog\n" + task::Shot(At("tested.ppm")));
  ASSERT_EQ(tested.exit_code, 0) << tested.err;
  const Lines log = compress::Log(tested);
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.back(), "Finished: 2 tested, 2 not checked");
  for (const std::string& line : log) EXPECT_EQ(line.find("all OK"), std::string::npos) << line;
  const Image shot = LoadPpm(At("tested.ppm"));
  EXPECT_EQ(compress::ArcPoints(shot, task::kButtonY, outcome::kNotice), 120);
  // The header's row is the shorter text: nothing where "and checked"
  // would have pushed it on.
  const guitest::Headless measure;
  const float said = ui::MeasureText(ui::g_regular, 16.5f, "Every file decoded; nothing is written").x;
  const float claimed = ui::MeasureText(ui::g_regular, 16.5f, "Every file decoded and checked; nothing is written").x;
  EXPECT_TRUE(compress::Any(shot, 76, 76 + int(said), 172, 190, kText, 60));
  EXPECT_FALSE(compress::Any(shot, 76 + int(said) + 4, 76 + int(claimed), 172, 190, kText, 60));

  const Outcome converted = RunScripted(x, root.path(), {"--task", "convert", At("nocheck.zst").string()},
                                        "frames 3\n" + Click(task::kFirstButton, task::kButtonY) +
                                            "wait-task 6\nframes 3\nlog\n" + task::Shot(At("converted.ppm")));
  ASSERT_EQ(converted.exit_code, 0) << converted.err;
  const Lines convert_log = compress::Log(converted);
  const auto done = std::find_if(convert_log.begin(), convert_log.end(),
                                 [](const std::string& line) { return line.rfind("Done: ", 0) == 0; });
  ASSERT_NE(done, convert_log.end()) << ::testing::PrintToString(convert_log);
  EXPECT_NE(done->find(", 1 file not checked, in "), std::string::npos) << *done;
  for (const std::string& line : convert_log) EXPECT_EQ(line.find("every file checked"), std::string::npos) << line;
  EXPECT_EQ(compress::ArcPoints(LoadPpm(At("converted.ppm")), task::kButtonY, outcome::kNotice), 120);
  EXPECT_EQ(compress::Mkav({"t", At("nocheck.kav").string()}, root.path()), 0);
}

// A file that begins as a foreign archive but is damaged is called what mkav
// t calls it, in the preview and in the test, convert and extract tasks,
// never "not a Marvane KAV archive": a zstd file with corrupt data, a gzip
// file damaged early, and lzip and gzip files of two members whose second
// member is damaged.
TEST_F(XvfbTest, DamagedForeignFilesAreCalledDamaged) {
  using compress::Click;
  const kavtest::Bytes& text = kavtest::SampleText();
  const std::size_t half = std::min<std::size_t>(text.size(), 200000) / 2;
  compress::Write(At("m1"), kavtest::Bytes(text.begin(), text.begin() + std::ptrdiff_t(half)));
  compress::Write(At("m2"), kavtest::Bytes(text.begin() + std::ptrdiff_t(half), text.begin() + std::ptrdiff_t(2 * half)));
  ASSERT_EQ(std::system(("cd " + root.path().string() +
                         " && lzip -kc m1 > m1.lz && lzip -kc m2 > m2.lz && cat m1.lz m2.lz > multi-bad.lz" +
                         " && gzip -c m1 > m1.gz && gzip -c m2 > m2.gz && cat m1.gz m2.gz > multi-bad.gz" +
                         " && gzip -c m1 > early.gz && zstd -q m1 -o corrupt.zst").c_str()),
            0);
  const auto flip = [&](const std::string& name, std::size_t at) {
    std::string bytes = compress::ReadAll(At(name));
    ASSERT_LT(at, bytes.size());
    bytes[at] = char(bytes[at] ^ 0x55);
    std::ofstream(At(name), std::ios::binary) << bytes;
  };
  flip("multi-bad.lz", fs::file_size(At("m1.lz")) + 200);
  flip("multi-bad.gz", fs::file_size(At("m1.gz")) + 300);
  flip("early.gz", 30);
  flip("corrupt.zst", 4);
  const Lines names = {"corrupt.zst", "early.gz", "multi-bad.lz", "multi-bad.gz"};
  // What mkav t says of each: "NAME: why".
  std::map<std::string, std::string> damage;
  for (const std::string& name : names) {
    EXPECT_EQ(compress::Mkav({"t", At(name).string()}, root.path()), 3) << name;
    std::istringstream said(compress::ReadAll(At("mkav.txt")));
    std::getline(said, damage[name]);
    EXPECT_EQ(damage[name].rfind(At(name).string() + ": ", 0), 0u) << damage[name];
    damage[name] = damage[name].substr(At(name).string().size() + 2);
    EXPECT_NE(damage[name].find("damaged"), std::string::npos) << name << ": " << damage[name];
  }
  const Xvfb x(1280, 1024);
  for (const std::string verb : {"test", "convert", "extract-to"}) {
    SCOPED_TRACE(verb);
    Lines args = {"--task", verb};
    for (const std::string& name : names) args.push_back(At(name).string());
    const std::string start = verb == "test" ? "" : "frames 3\n" + Click(task::kFirstButton, task::kButtonY);
    const Outcome run = RunScripted(x, root.path(), args, start + "wait-task 6\nframes 3\nlog\ntask\n");
    ASSERT_EQ(run.exit_code, 0) << run.err;
    const Lines log = compress::Log(run);
    for (const std::string& name : names) {
      EXPECT_NE(std::find(log.begin(), log.end(), "Error: " + name + ": " + damage[name]), log.end())
          << ::testing::PrintToString(log);
    }
    EXPECT_TRUE(run.has("task state=6 index=4 done=0 failed=4 skipped=0 existing=0 damaged=0")) << run.find("task ");
    const std::string past = verb == "test" ? "tested" : verb == "convert" ? "converted" : "extracted";
    EXPECT_EQ(log.back(), "Error: 4 failed (corrupt.zst, early.gz, multi-bad.lz, multi-bad.gz); 0 " + past);
  }
  // The decompress screen's preview, in its log and in red in its panel.
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    const Outcome run = RunScripted(x, root.path(), {"--extract", At(name).string()},
                                    "wait-preview\nframes 4\nlog\n" + decompress::Shot(At("preview.ppm")));
    ASSERT_EQ(run.exit_code, 0) << run.err;
    const Lines log = compress::Log(run);
    EXPECT_NE(std::find(log.begin(), log.end(), "Error: " + damage[name]), log.end()) << ::testing::PrintToString(log);
    const double t = 308 + 30;
    EXPECT_TRUE(compress::Any(LoadPpm(At("preview.ppm")), 40, decompress::kW - 22 - 280, int(t) + 10, int(t) + 214,
                              decompress::kProblem, 12));
  }
}

// Stopped while the first of two archives is listed: nothing was tested, so
// nothing is "all OK"; both count as skipped and the ring says stopped.
TEST_F(XvfbTest, StoppedWhileListingNothingIsAllOk) {
  const fs::path dir = At("data");
  compress::MixedTree(dir);
  decompress::Make(At("a.kav"), dir, {}, root.path());
  decompress::Make(At("b.kav"), dir, {}, root.path());
  const Xvfb x(1280, 1024);
  // The listing is held until "go" exists: the click lands while it lists.
  const std::string script = "frames 3\ntask\n" + compress::Click(task::kFirstButton, task::kButtonY) +
                             "wait-task 6\nframes 3\nlog\ntask\n" + task::Shot(At("stopped.ppm")) + "hold " +
                             At("go").string() + "\nwait-preview\n";
  const Outcome run = RunScripted(x, root.path(), {"--task", "test", At("a.kav").string(), At("b.kav").string()},
                                  script, {"MKAV_GUI_LIST_GATE=" + At("go").string()},
                                  [](const Lines&, const std::string& file) { std::ofstream(file) << ""; });
  ASSERT_EQ(run.exit_code, 0) << run.err;
  EXPECT_TRUE(run.has("task state=2 index=0 done=0 failed=0 skipped=0 existing=0 damaged=0")) << run.find("task ");
  EXPECT_TRUE(run.has("task state=6 index=2 done=0 failed=0 skipped=2 existing=0 damaged=0")) << run.find("task ");
  const Lines log = compress::Log(run);
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.back(), "Finished: 0 tested, 2 skipped");
  const Image shot = LoadPpm(At("stopped.ppm"));
  EXPECT_EQ(compress::ArcPoints(shot, task::kButtonY, compress::kGreen), 0);
  EXPECT_EQ(compress::ArcPoints(shot, task::kButtonY, compress::kRed), 0);
}

// An archive named without its folder, in that folder, as a user types it:
// its files go into the folder beside it (two/), never into "." and its
// name (.two/), a hidden folder that looks as if nothing was extracted.
TEST_F(XvfbTest, ABareArchiveNameExtractsBesideIt) {
  using compress::Click;
  compress::Write(At("src/f1.txt"), {'o', 'n', 'e'});
  compress::Write(At("src/f2.txt"), {'t', 'w', 'o'});
  decompress::Make(At("two.kav"), At("src"), {}, root.path());
  decompress::Make(At("lnames.kav"), At("src"), {}, root.path());
  const kavtest::Bytes& text = kavtest::SampleText();
  compress::Write(At("m1"), kavtest::Bytes(text.begin(), text.begin() + 3000));
  compress::Write(At("m2"), kavtest::Bytes(text.begin() + 3000, text.begin() + 6000));
  ASSERT_EQ(std::system(("cd " + root.path().string() + " && : > none && gzip -c none > empty.gz" +
                         " && lzip -kc m1 > multi.lz && lzip -kc m2 >> multi.lz").c_str()),
            0);
  struct Case {
    Lines args;
    std::string start;  // the script that starts the extraction
    std::string written;  // a file it writes, from the archive's folder
  };
  const std::string extract = "frames 3\n" + Click(task::kFirstButton, task::kButtonY);
  const Case cases[] = {
      {{"--extract", "two.kav"}, "wait-preview\nframes 4\n" + Click(decompress::kAction, decompress::kH - 44),
       "two/f1.txt"},
      {{"--task", "extract-to", "lnames.kav"}, extract, "lnames/f2.txt"},
      {{"--task", "extract-to", "./empty.gz"}, extract, "empty/empty"},
      {{"--task", "extract-to", "multi.lz"}, extract, "multi/multi"},
  };
  const Xvfb x(1280, 1024);
  const fs::path before = fs::current_path();
  fs::current_path(root.path());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.back());
    const Outcome run = RunScripted(x, root.path(), c.args, c.start + "wait-idle\nframes 3\nlog\n");
    EXPECT_EQ(run.exit_code, 0) << run.err;
    EXPECT_TRUE(fs::exists(At(c.written))) << ::testing::PrintToString(compress::Log(run));
    EXPECT_FALSE(fs::exists(At("." + c.written))) << "a hidden folder";
  }
  fs::current_path(before);
  EXPECT_EQ(compress::ReadAll(At("two/f1.txt")), "one");
  EXPECT_EQ(compress::ReadAll(At("multi/multi")), compress::ReadAll(At("m1")) + compress::ReadAll(At("m2")));
}

// One large file, whose one file is placed only at its end: the ring and the
// figures move with the bytes written before it is in place. Each
// extraction is held once half its bytes are written, and the screen read
// then: by work done, not by time.
TEST_F(XvfbTest, ExtractingOneLargeFileMovesWithTheBytesWritten) {
  using compress::Click;
  const kavtest::Bytes& text = kavtest::SampleText();
  kavtest::Bytes big(6 << 20);
  for (std::size_t j = 0; j < big.size(); ++j) big[j] = text[(j * 7 + j / 4096) % text.size()];
  compress::Write(At("src/big.txt"), big);
  // Blocks of 1 MiB: its bytes reach the file block by block.
  decompress::Make(At("big.kav"), At("src"), {"-B1"}, root.path());
  ASSERT_EQ(std::system(("gzip -c " + At("src/big.txt").string() + " > " + At("big.txt.gz").string()).c_str()), 0);
  const int cy = decompress::kH - 44;
  const Xvfb x(1280, 1024);
  for (const std::string name : {"big.kav", "big.txt.gz"}) {
    SCOPED_TRACE(name);
    fs::remove_all(At("out"));
    fs::create_directories(At("out"));
    fs::remove(At("go"));
    const fs::path placed = At("out") / "big.txt";
    bool in_place = true;
    const std::string script = "wait-preview\nframes 4\nanswer folder " + At("out").string() + "\n" +
                               Click(decompress::kW - 126 + 52, 258 + 17) + Click(decompress::kAction, cy) +
                               "wait-progress 0.45\n" + task::Shot(At("held.ppm")) + "hold " + At("go").string() +
                               "\nwait-idle\nframes 2\nlog\n";
    const Outcome run = RunScripted(x, root.path(), {"--extract", At(name).string()}, script,
                                    {"MKAV_GUI_WRITE_GATE=0.5 " + At("go").string()},
                                    [&](const Lines&, const std::string& file) {
                                      in_place = fs::exists(placed);
                                      std::ofstream(file) << "";
                                    });
    ASSERT_EQ(run.exit_code, 0) << run.err;
    EXPECT_FALSE(in_place) << "the ring stood still until the file was in place";
    const Image held = LoadPpm(At("held.ppm"));
    // Half or more of the ring, still running (accent, not yet green).
    EXPECT_GE(compress::ArcPoints(held, cy, compress::kAccent), 54);
    EXPECT_LE(compress::ArcPoints(held, cy, compress::kAccent), 118);
    EXPECT_EQ(compress::ArcPoints(held, cy, compress::kGreen), 0);
    EXPECT_EQ(compress::ReadAll(placed), compress::ReadAll(At("src/big.txt")));
  }
}

// An archive written into the folder it packs, again over the first one:
// refused as mkav refuses it, and the first archive left as it was, never
// packed into the new one.
TEST_F(CompressScreen, AnArchiveIsNeverPackedIntoItself) {
  using namespace compress;
  const fs::path dir = At("selfin");
  MixedTree(dir);
  const std::string output = (dir / "self.kav").string();
  const std::string compress = Click(752, 790 - 44) + "wait-idle\nframes 3\n";
  std::string script = "frames 5\nanswer save " + output + "\n" + Click(786, 258 + 17) + compress;
  script += "answer yes\n" + compress + "log\n";
  const Xvfb x(1280, 1024);
  const Outcome run = RunScripted(x, root.path(), {"--compress", dir.string()}, script, Env());
  ASSERT_EQ(run.exit_code, 0) << run.err;
  EXPECT_TRUE(run.has("confirm Replace the existing file?"));
  EXPECT_EQ(Mkav({"c", "-f", dir.string(), output}, root.path()), 2);
  const std::string refusal = output + " is one of the inputs: an archive cannot hold itself";
  EXPECT_EQ(ReadAll(At("mkav.txt")), refusal + "\n");
  const Lines log = Log(run);
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.back(), "Error: " + refusal);
  // The archive is the first one: the tree as it was before it.
  ASSERT_EQ(Mkav({"d", output, At("out").string()}, root.path()), 0) << ReadAll(At("mkav.txt"));
  std::map<std::string, std::string> tree = Tree(dir);
  tree.erase("self.kav");
  EXPECT_EQ(Tree(At("out") / "selfin"), tree);
  EXPECT_FALSE(fs::exists(output + ".partial"));
}

// Names longer than the preview's row stop short of the size column, in
// both directions of writing: the columns just left of the size hold no
// letter of the name.
TEST_F(XvfbTest, LongNamesInThePreviewStopBeforeTheSizeColumn) {
  using namespace decompress;
  const std::string latin = "very_long_name_" + std::string(80, 'w') + ".txt";
  std::string hebrew;
  for (int i = 0; i < 40; ++i) hebrew += "\u05e9\u05dc\u05d5\u05dd ";
  hebrew += ".txt";
  const kavtest::Bytes bytes = kavtest::BuildArchive(kavtest::SimpleArchive(
      {{latin, {'1', '2', '3', '4', '5'}}, {hebrew, {'1', '2', '3', '4', '5', '6', '7', '8'}}})).bytes;
  compress::Write(At("long.kav"), bytes);
  const Xvfb x(1280, 1024);
  const Outcome run = RunScripted(x, root.path(), {"--extract", At("long.kav").string()},
                                  "wait-preview\nframes 4\n" + Shot(At("long.ppm")));
  ASSERT_EQ(run.exit_code, 0) << run.err;
  const Image shot = LoadPpm(At("long.ppm"));
  // The rows below the root, 26 apart; each size ends 6 short of the row.
  const guitest::Headless measure;
  const double row_end = 22 + 4 + 6 + (kW - 22 - 262 - 22 - 8 - 12) - 6;
  const double first = 308 + 30 + 4 + 4 + 26;
  const auto inked = [&](double x0, double x1, int y0, int y1) {
    const std::vector<bool> ink = Ink(shot, int(x0), y0, int(x1), y1);
    return std::find(ink.begin(), ink.end(), true) != ink.end();
  };
  for (int row = 0; row < 2; ++row) {
    SCOPED_TRACE(row);
    const char* size = row == 0 ? "5 bytes" : "8 bytes";  // the Latin name sorts first
    const double size_x = row_end - ui::MeasureText(ui::g_regular, 14.5f, size).x;
    const int top = int(first + 26 * row + 3), bottom = int(first + 26 * row + 23);
    EXPECT_TRUE(inked(size_x, row_end, top, bottom)) << "the size";
    EXPECT_TRUE(inked(70, 300, top, bottom)) << "the name";
    EXPECT_FALSE(inked(size_x - 10, size_x - 2, top, bottom)) << "the gap";
  }
}

// Browse on the home screen where zenity is missing: kdialog asks, and
// where neither is there the screen with the path field opens and its log
// says why.
TEST_F(XvfbTest, HomeBrowseAsksKdialogWithoutZenityAndSaysWhenThereIsNoDialog) {
  using compress::Click;
  const home::Layout big{900, 520};
  const double popup_top = std::min(big.zone_top() + 146, big.h - 3 - 70);
  const std::string pick_folder = Click(big.zone_x(0), big.zone_bottom() - 6) +
                                  Click(big.zone_x(0), popup_top + 6 + 26 + 6 + 13) + "frames 5\nreport\nstate\n";
  const fs::path fakes = At("fakes");
  fs::create_directories(fakes);
  fs::create_directories(At("picked"));
  compress::Write(fakes / "kdialog", {});
  std::ofstream(fakes / "kdialog") << "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" << At("kdialog.args").string()
                                   << "'\nprintf '%s\\n' '" << At("picked").string() << "'\n";
  fs::permissions(fakes / "kdialog", fs::perms::owner_all);
  const Xvfb x(1280, 1024);
  const Outcome asked = RunScripted(x, root.path(), {}, "dialogs system\nframes 3\n" + pick_folder,
                                    {"PATH=" + fakes.string()});
  ASSERT_EQ(asked.exit_code, 0) << asked.err;
  EXPECT_NE(asked.find("state in=").find("state in=" + At("picked").string() + " "), std::string::npos)
      << asked.find("state");
  const Lines args = ReadLines(At("kdialog.args").string());
  ASSERT_GE(args.size(), 4u);
  EXPECT_EQ(Lines(args.begin(), args.begin() + 2), (Lines{"--title", "Select folder to compress"}));
  EXPECT_EQ(Lines(args.end() - 2, args.end()), (Lines{"--getexistingdirectory", fs::current_path().string()}));

  fs::remove(fakes / "kdialog");
  const Outcome none = RunScripted(
      x, root.path(), {},
      "dialogs system\nframes 3\n" + pick_folder + task::Shot(At("none.ppm")) + "log\nscreen 0\nframes 3\n" +
          Click(big.zone_x(1), big.zone_bottom() - 6) + "frames 3\nreport\nlog\n",
      {"PATH=" + fakes.string()});
  ASSERT_EQ(none.exit_code, 0) << none.err;
  const std::string why =
      "Error: cannot show a file dialog: it needs zenity or kdialog, and neither is installed. Type the path into the "
      "field instead";
  const std::vector<Lines> logs = decompress::Logs(none);
  ASSERT_EQ(logs.size(), 2u);
  EXPECT_EQ(logs[0], (Lines{"Marvane KAV 1.1.5 ready.", "Ready for compression task.", why}));
  EXPECT_EQ(logs[1], Lines{why});
  Lines windows;
  for (const std::string& line : none.out) {
    if (line.rfind("window ", 0) == 0) windows.push_back(line.substr(line.find("screen=")));
  }
  EXPECT_EQ(windows, (Lines{"screen=1", "screen=2"}));
  EXPECT_TRUE(none.has("state in= out=archive.kav tier=1 recovery=0 encrypt=0")) << none.find("state");
  // The third line of the compress screen's log, in the error colour, goes
  // on below itself inside the panel (816 pixels wide) instead of being cut
  // at its edge: "path into the field instead" on a row of its own.
  const Image shown = LoadPpm(At("none.ppm"));
  EXPECT_TRUE(compress::Any(shown, 120, 600, 466, 478, {255, 120, 120}, 20));
  EXPECT_TRUE(compress::Any(shown, 110, 300, 481, 492, {255, 120, 120}, 20)) << "wrapped";
  EXPECT_FALSE(compress::Any(shown, 340, 838, 481, 492, {255, 120, 120}, 20));
  EXPECT_FALSE(compress::Any(shown, 36, 838, 494, 530, {255, 120, 120}, 20));
}

// A menu command that does not apply, clicked in a file manager: kav_menu
// shows why in a message window (here xmessage's, where neither zenity nor
// kdialog is installed) and ends once the user closes it.
TEST_F(XvfbTest, MenuRefusalShowsItsReasonInAMessageWindow) {
  const std::string xmessage = plat::FindProgram("xmessage");
  if (xmessage.empty()) GTEST_SKIP() << "xmessage missing (Debian's x11-utils has it)";
  const fs::path tools = At("tools");
  fs::create_directories(tools);
  fs::create_symlink(xmessage, tools / "xmessage");
  std::ofstream(At("a.kav")) << "";
  const Xvfb x(1280, 800);
  const pid_t menu = StartOnDisplay(x, {KAV_MENU_PROGRAM, "convert", At("a.kav").string()}, tools.string());
  ASSERT_GT(menu, 0);
  // The window comes once xmessage runs; a program that ends first showed
  // nothing.
  const auto deadline = std::chrono::steady_clock::now() + kHangGuard;
  std::string window;
  int status = 0;
  while (window.empty() && std::chrono::steady_clock::now() < deadline) {
    if (waitpid(menu, &status, WNOHANG) == menu) break;
    if (Xdotool(x, {"search", "--name", "^Marvane KAV$"}, At("window.txt").string()) == 0) {
      window = ReadLines(At("window.txt").string()).at(0);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_FALSE(window.empty()) << "no message window";
  ASSERT_EQ(ExitCode(StartOnDisplay(x, {"xwd", "-id", window, "-silent", "-out", At("box.xwd").string()})), 0);
  // One long line of dark text on the window's light background.
  const Image box = LoadXwd(At("box.xwd"));
  ASSERT_GT(box.width, 400);
  int light = 0, dark = 0;
  for (int y = 0; y < box.height; ++y) {
    for (int px = 0; px < box.width; ++px) {
      const int l = Lightness(box.At(px, y));
      light += l > 600;
      dark += l < 150;
    }
  }
  EXPECT_GT(light, box.width * box.height / 2);
  EXPECT_GT(dark, 300);
  Xdotool(x, {"key", "--window", window, "Return"});
  EXPECT_EQ(ExitCode(menu), 1);
}

// The processor time the process has used so far, in seconds.
double ProcessorSeconds(pid_t pid) {
  const std::string stat = compress::ReadAll("/proc/" + std::to_string(pid) + "/stat");
  std::istringstream fields(stat.substr(stat.rfind(')') + 2));
  std::string field;
  double ticks = 0;
  // After the name: state is field 3; user and system time are 14 and 15.
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i >= 14) ticks += std::stod(field);
  }
  return ticks / double(sysconf(_SC_CLK_TCK));
}

// Whether every thread of the process sleeps: one that runs, or waits for a
// processor a busy machine keeps from it, still has work to do.
bool Asleep(pid_t pid) {
  std::error_code error;
  for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
    const std::string stat = compress::ReadAll((task.path() / "stat").string());
    const std::size_t name_end = stat.rfind(')');
    const bool running = name_end == std::string::npos || name_end + 2 >= stat.size() || stat[name_end + 2] == 'R';
    if (running) return false;
  }
  return !error;
}

// Without a display server the program says so and ends at once with exit
// code 1, instead of running on with a window nobody sees; "--help" prints
// the command-line forms and ends the same way, needing no display at all.
TEST_F(XvfbTest, WithoutADisplayTheProgramEndsAtOnceSayingWhy) {
  int unused = 4000;
  while (fs::exists("/tmp/.X11-unix/X" + std::to_string(unused))) ++unused;
  const std::string nobody = ":" + std::to_string(unused);
  const Lines none = {"DISPLAY", "WAYLAND_DISPLAY", "SDL_VIDEODRIVER"};
  struct Case {
    const char* name;
    Lines args;
    std::string display;
    std::string err;  // how standard error begins
  };
  const Case cases[] = {
      {"no display named", {}, "", "mkav_gui: cannot open a display: DISPLAY is not set (nor WAYLAND_DISPLAY)\n"},
      {"no display named, an archive to open", {At("a.kav").string()}, "",
       "mkav_gui: cannot open a display: DISPLAY is not set (nor WAYLAND_DISPLAY)\n"},
      {"a display nobody serves", {}, "DISPLAY=" + nobody,
       "mkav_gui: cannot open a display: no display server answers at DISPLAY=" + nobody + " ("},
      {"--help", {"--help"}, "", "Marvane KAV 1.1.5\nusage:\n  mkav_gui  "},
      {"-h", {"-h", "--extract", At("a.kav").string()}, "", "Marvane KAV 1.1.5\nusage:\n  mkav_gui  "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Lines env = none;
    if (!c.display.empty()) env.push_back(c.display);
    const pid_t pid = Spawn(MKAV_GUI, c.args, env, root.path());
    ASSERT_GT(pid, 0);
    // Only a safety net: the program ends in a fraction of a second.
    EXPECT_EQ(Finish(pid, nullptr, std::chrono::minutes(1)), 1);
    const std::string err = compress::ReadAll(At("err.txt"));
    EXPECT_EQ(err.rfind(c.err, 0), 0u) << err;
  }
  const std::string usage = compress::ReadAll(At("err.txt"));
  for (const char* form : {"mkav_gui <path>", "mkav_gui --compress <file or folder>...", "mkav_gui --extract <archive>",
                           "mkav_gui --task <verb> <archive>...", "mkav_gui --register [--quiet]"}) {
    EXPECT_NE(usage.find(form), std::string::npos) << form;
  }
}

// The program as it ships, its home screen left alone with the pointer over
// it, draws nothing: over five seconds after it settled the process takes
// under 0.2 s of processor time (work done, not speed: an idle loop that
// drew every frame takes several times that).
TEST_F(XvfbTest, AnIdleWindowTakesNoProcessorTime) {
  const Xvfb x(1280, 800);
  ASSERT_FALSE(x.display().empty());
  const pid_t pid = Spawn(MKAV_GUI, {}, {"DISPLAY=" + x.display(), "SDL_VIDEODRIVER=x11"}, root.path());
  ASSERT_GT(pid, 0);
  const auto deadline = std::chrono::steady_clock::now() + kHangGuard;
  bool shown = false;
  // Its window, known by the class it has.
  while (!(shown = Xdotool(x, {"search", "--onlyvisible", "--class", "^MarvaneKavGUI$"}) == 0) &&
         std::chrono::steady_clock::now() < deadline && waitpid(pid, nullptr, WNOHANG) == 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_TRUE(shown) << compress::ReadAll(At("err.txt"));
  // The pointer rests over the window's background, between the cards.
  EXPECT_EQ(Xdotool(x, {"search", "--onlyvisible", "--name", "^Marvane KAV$", "mousemove", "--window", "%1", "450",
                        "300"}),
            0);
  if (shown) {
    // Settled: its start-up (the fonts baked, the first frames) is over
    // when half a second passes with next to no work done and it sleeps at
    // the end of it (a start-up a busy machine holds back does little work
    // but waits to run); a loop that never settles is measured all the same
    // after a while.
    const auto settle_guard = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    for (double last = ProcessorSeconds(pid); std::chrono::steady_clock::now() < settle_guard;) {
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      const double now = ProcessorSeconds(pid);
      if (now - last < 0.05 && Asleep(pid)) break;
      last = now;
    }
    const double before = ProcessorSeconds(pid);
    std::this_thread::sleep_for(std::chrono::seconds(5));
    EXPECT_LT(ProcessorSeconds(pid) - before, 0.2);
  }
  // The window library turns SIGTERM into a request to close, also while
  // the window waits for events.
  kill(pid, SIGTERM);
  EXPECT_EQ(Finish(pid), 0) << compress::ReadAll(At("err.txt"));
}
