/*
 * Draws the shared pieces of the screens with ImGui draw lists and the `ui` widgets, reading
 * `g_app` anew on each call. The action row first turns the job's state into an ActionLook, and
 * the ring, its text, the bar and the sizes are then all drawn from that one result. For the log,
 * DrawLog has TakeNewLines copy the tail under the log's lock, then DrawWrapped measures what is
 * not yet measured and passes the lines in view to DrawLogLine. `g_log` is this code's own state
 * between frames, and a new log epoch or panel width makes its heights be measured again.
 */
#include "gui/screen_pieces.h"

#include <imgui_internal.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "gui/app.h"
#include "gui/compress_screen.h"
#include "gui/icons.h"
#include "gui/imgui_shims.h"
#include "gui/visual_order.h"

namespace {

constexpr float kPi = 3.14159265358979f;
constexpr ImU32 kWhite = IM_COL32(255, 255, 255, 255);
// Stamp widths, wrapping, row height and drawing all use this one size. If one of them used
// another, rows would overlap or run past the width they were wrapped for.
constexpr float kLogFontSize = 14;
constexpr ImU32 kLogError = IM_COL32(255, 120, 120, 255), kLogNotice = IM_COL32(255, 200, 110, 255),
                kLogDone = IM_COL32(110, 230, 160, 255), kLogPlain = IM_COL32(150, 215, 255, 255);

// `from` must not be past the end of `text`, or compare throws. LogLook keeps to this: it passes
// 0, or 11 for a line longer than 11 bytes. Text shorter than the prefix simply does not match.
bool StartsWith(const std::string& text, std::size_t from, const char* prefix) {
  return text.compare(from, std::char_traits<char>::length(prefix), prefix) == 0;
}

// Has the signature of the buttons' icon functions, so all lengths scale with `s`: at 20 the tip
// lies 5 pixels left of the centre and the shaft ends 6 pixels right of it.
void BackArrow(ImDrawList* list, ImVec2 c, float s, ImU32 col) {
  const ImVec2 tip(c.x - 0.25f * s, c.y);
  list->AddLine(tip, ImVec2(c.x + 0.3f * s, c.y), col, 1.6f);
  list->AddLine(tip, ImVec2(c.x, c.y - 0.25f * s), col, 1.6f);
  list->AddLine(tip, ImVec2(c.x, c.y + 0.25f * s), col, 1.6f);
}

// The white line drawing on the header's tile: a page or a folder with a
// downward arrow.
void TileDrawing(ImDrawList* list, ImVec2 c, bool page) {
  const float t = 1.5f;
  // The offsets are pixels from the centre and do not scale; they suit the 44-pixel tile. The page
  // is 18.72 by 26 with a corner cut 6.76 both ways, and the fold is left open because the outline
  // already draws the slanted side.
  if (page) {
    const ImVec2 outline[] = {{c.x - 9.36f, c.y - 13}, {c.x + 2.6f, c.y - 13}, {c.x + 9.36f, c.y - 6.24f},
                              {c.x + 9.36f, c.y + 13}, {c.x - 9.36f, c.y + 13}};
    list->AddPolyline(outline, 5, kWhite, ImDrawFlags_Closed, t);
    const ImVec2 fold[] = {{c.x + 2.6f, c.y - 13}, {c.x + 2.6f, c.y - 6.24f}, {c.x + 9.36f, c.y - 6.24f}};
    list->AddPolyline(fold, 3, kWhite, 0, t);
  } else {
    const ImVec2 outline[] = {{c.x - 13, c.y + 9.88f},    {c.x - 13, c.y - 10.92f}, {c.x - 2.08f, c.y - 10.92f},
                              {c.x + 0.52f, c.y - 7.8f}, {c.x + 13, c.y - 7.8f},   {c.x + 13, c.y + 9.88f}};
    list->AddPolyline(outline, 6, kWhite, ImDrawFlags_Closed, t);
  }
  const ImVec2 top(c.x, page ? c.y - 7.8f : c.y - 3.12f), end(c.x, page ? c.y + 7.8f : c.y + 6.76f);
  list->AddLine(top, end, kWhite, t);
  // Both barbs end at 2.6 below the centre whichever picture is drawn, so they rise 5.2 pixels
  // from the page's tip but only 4.16 from the folder's.
  list->AddLine(end, ImVec2(c.x - 3.9f, c.y + 2.6f), kWhite, t);
  list->AddLine(end, ImVec2(c.x + 3.9f, c.y + 2.6f), kWhite, t);
}

// The log panel's own copy of the log, each line as it was logged (in
// logical order: it is wrapped as it reads, and each row put in visual
// order only as it is drawn): lines are only ever appended to the job
// controller's log between two clears, so new lines are the tail past what
// was copied. Their heights, wrapped, are measured once per line and width.
struct LogCopy {
  mkav::u64 epoch = ~mkav::u64{0};
  std::vector<std::string> lines;
  std::vector<Tone> tones;       // one per line
  float wrap_at = -1;            // the wrap width `tops` was measured for
  std::vector<float> tops;       // each line's top, then the end
};
LogCopy g_log;

// Takes the lines added since the last frame; true when the view must
// scroll to the bottom.
bool TakeNewLines() {
  // The lock is held only while copying, so measuring and drawing do not hold up a thread that
  // logs.
  bool changed = false;
  try {
    std::lock_guard<std::mutex> lock(g_app.log_mutex);
    // A cleared log must come with a new epoch. Without it the copy could be longer than the log,
    // and the start of the tail below would lie past the log's end.
    if (g_log.epoch != g_app.log_epoch) {
      // This also resets `wrap_at` to -1 and empties `tops`, which makes DrawWrapped measure again
      // from the first line.
      g_log = LogCopy();
      g_log.epoch = g_app.log_epoch;
    }
    const std::vector<std::string>& lines = g_app.lines;
    // Runs before the lines are appended, because the copy's old line count marks where the tail
    // begins. With 100 lines copied and 103 logged, it adds tones 100 to 102. A line without a
    // tone gets kWords, so its colour comes from its wording.
    for (std::size_t i = g_log.lines.size(); i < lines.size(); ++i) {
      g_log.tones.push_back(i < g_app.tones.size() ? g_app.tones[i] : Tone::kWords);
    }
    g_log.lines.insert(g_log.lines.end(), lines.begin() + std::ptrdiff_t(g_log.lines.size()), lines.end());
    // Read and reset under the same lock as the copy, so a change logged after this point raises
    // the flag again for the next frame.
    changed = g_app.log_changed;
    g_app.log_changed = false;
  } catch (const std::system_error&) {
    // Drawn as it was; the new lines come with a later frame.
  }
  return changed;
}

// The 12 pixels are the gap between stamp and body. Measuring and drawing both take the width from
// here, so they wrap the body alike.
float StampWidth(const std::string& line, const LogLineLook& look) {
  return look.stamp == 0 ? 0
                         : ui::MeasureText(ui::g_mono, kLogFontSize, line.data(), line.data() + look.stamp).x + 12;
}

// The rows `body` wraps into at `wrap` pixels, in logical order, as the
// library wraps text: each ends after the last word that fits (or, when no
// word does, inside the first), and the blanks and the one line break at a
// break are dropped. A right-to-left name thus breaks where it would
// read, never as its mirror image would.
std::vector<std::string_view> LogRows(ImFont* font, std::string_view body, float wrap) {
  // The rows are views into `body`, so the line behind them must stay unchanged while they are
  // used. An empty body gives no rows.
  std::vector<std::string_view> rows;
  // The wrap function takes a scale relative to the font's own size, not a size in pixels.
  const float scale = kLogFontSize / font->FontSize;
  const char* s = body.data();
  const char* const end = s + body.size();
  while (s < end) {
    const char* stop = font->CalcWordWrapPositionA(scale, s, end, wrap);
    // Not even one character fits. Taking one whole UTF-8 character, and at least one byte, keeps
    // the loop moving and does not split a character between rows.
    if (stop == s) {
      unsigned int c = 0;
      stop = s + std::max(ImTextCharFromUtf8(&c, s, end), 1);
    }
    rows.emplace_back(s, std::size_t(stop - s));
    s = stop;
    while (s < end && (*s == ' ' || *s == '\t')) ++s;
    if (s < end && *s == '\n') ++s;
  }
  return rows;
}

// Draws line i with its top-left at `pos`, rows `line_h` apart; the body
// wraps at `wrap` pixels from its start, and each row is drawn in visual
// order.
void DrawLogLine(ImDrawList* list, ImFont* font, std::size_t i, ImVec2 pos, float wrap, float line_h) {
  const std::string& line = g_log.lines[i];
  const LogLineLook look = LogLook(line, g_log.tones[i]);
  // The rows are measured in logical order, so its letters are baked as
  // well as the forms drawn.
  ui::NoteText(font, kLogFontSize, line.data(), line.data() + line.size());
  if (look.stamp != 0) {
    list->AddText(font, kLogFontSize, pos, IM_COL32(110, 190, 255, 255), line.data(), line.data() + look.stamp);
  }
  // Every row starts at this x, so wrapped rows hang under the body and not under the stamp.
  ImVec2 at(pos.x + StampWidth(line, look), pos.y);
  const std::string_view body(line.data() + look.body, line.size() - look.body);
  for (const std::string_view row : LogRows(font, body, wrap)) {
    const std::string shown = ui::VisualOrder(row);
    ui::NoteText(font, kLogFontSize, shown.data(), shown.data() + shown.size());
    list->AddText(font, kLogFontSize, at, look.col, shown.data(), shown.data() + shown.size());
    at.y += line_h;
  }
}

// The floor keeps the wrap width positive in a narrow panel: 100 pixels with a stamp of 96 give
// 40, not 4, and the rows then run past the edge.
float WrapWidth(float stamp_width, float avail) { return std::max(avail - stamp_width, 40.0f); }

void DrawWrapped(ImDrawList* list, ImFont* font, float line_h) {
  const float avail = ImGui::GetContentRegionAvail().x;
  const float spacing = ImGui::GetStyle().ItemSpacing.y;
  // A new width changes where every line breaks, so all heights are dropped and only the first
  // top, 0, is kept. A fresh copy passes through here too, which gives `tops` the entry that the
  // code below relies on.
  if (g_log.wrap_at != avail) {
    g_log.wrap_at = avail;
    g_log.tops.assign(1, 0.0f);
  }
  // `tops` holds one entry more than the lines measured, so its size less one is the first line
  // still to measure. On a frame with no new line and the same width the loop does nothing.
  for (std::size_t i = g_log.tops.size() - 1; i < g_log.lines.size(); ++i) {
    const std::string& line = g_log.lines[i];
    // The tone is left out because it affects only the colour; the stamp and body offsets used
    // here come from the text alone.
    const LogLineLook look = LogLook(line);
    const float stamp = StampWidth(line, look);
    const std::string_view body(line.data() + look.body, line.size() - look.body);
    const std::size_t rows = LogRows(font, body, WrapWidth(stamp, avail)).size();
    // An empty body still takes one row. Three rows of 16 pixels with a spacing of 4 put the next
    // top 52 pixels further down.
    g_log.tops.push_back(g_log.tops.back() + float(std::max<std::size_t>(rows, 1)) * line_h + spacing);
  }
  const ImVec2 start = ImGui::GetCursorScreenPos();
  const float view_top = ImGui::GetScrollY(), view_bottom = view_top + ImGui::GetWindowHeight();
  std::size_t i = std::size_t(std::upper_bound(g_log.tops.begin(), g_log.tops.end() - 1, view_top) - g_log.tops.begin());
  i = i == 0 ? 0 : i - 1;
  for (; i < g_log.lines.size() && g_log.tops[i] < view_bottom; ++i) {
    const std::string& line = g_log.lines[i];
    DrawLogLine(list, font, i, ImVec2(start.x, start.y + g_log.tops[i]),
                WrapWidth(StampWidth(line, LogLook(line)), avail), line_h);
  }
  // Text added to the draw list does not move ImGui's cursor. This item claims the height of all
  // lines, drawn or not, so that the scroll range covers the whole log; the last line's spacing is
  // taken off.
  ImGui::Dummy(ImVec2(avail, std::max(g_log.tops.back() - spacing, 0.0f)));
}

}  // namespace

void AccentGlow(ImDrawList* list, ImVec2 min, ImVec2 max, float rounding, float strength) {
  for (int n = 6; n >= 1; --n) {
    // k runs from 1/7 on the outermost ring to 6/7 on the innermost. With a strength of 0.5 the
    // opacity thus grows from about 0.006 to 0.2.
    const float k = 1.0f - float(n) / 7;
    const ImVec2 d{float(n), float(n)};
    list->AddRect(min - d, max + d, ui::WithAlpha(ui::kAccent, k * k * strength * 0.55f), rounding + float(n), 0,
                  1.5f);
  }
}

void Label(ImVec2 origin, float y, const char* text) {
  ui::DrawText(ImGui::GetWindowDrawList(), ui::g_regular, 17.5f, ImVec2(origin.x + 24, origin.y + y - 2), ui::kText,
               text);
}

bool PathRow(ImVec2 origin, float width, float y, const char* id, char* buffer, const char* hint,
             ui::IconFn icon, bool* edited_out, bool* active_out, bool read_only) {
  // Read once, so that the field and the button agree within a frame even if the job ends in
  // between.
  const bool busy = g_app.busy;
  ImGui::BeginDisabled(busy);
  // The field ends 136 pixels before the right edge and the button begins at 126, which leaves a
  // gap of 10.
  const bool edited = ui::Field(id, buffer, 2048, ImVec2(origin.x + 22, origin.y + y), width - 158, hint, icon,
                                active_out, read_only, false, nullptr, true);
  ImGui::EndDisabled();
  if (edited_out != nullptr) *edited_out = edited;
  // The button's ID is built from the field's, so two rows in one window need different ids. The
  // buffer keeps the first 38 characters of `id`; ids that differ only after that would share one
  // button ID.
  char browse[48];
  std::snprintf(browse, sizeof browse, "##browse_%s", id);
  return ui::Button(browse, "Browse...", ImVec2(origin.x + width - 126, origin.y + y), ImVec2(104, 34),
                    ui::ButtonKind::Primary, ui::IconFolder, !busy);
}

void TierRadios(const char* id, float x, float y, float spacing, int* value) {
  // Written back to the caller's value, since only 0 to 3 have a radio here; a higher one would
  // show no choice.
  if (*value >= 4) *value = 3;
  for (int i = 0; i < 4; ++i) {
    // Has room for an `id` of 12 characters. A longer one would cut off the digit and give all
    // four radios the same ID.
    char item[16];
    std::snprintf(item, sizeof item, "##%s%d", id, i);
    ui::Radio(item, kTierNames[i], ImVec2(x + float(i) * spacing, y), i, value);
    // Asks about the item submitted last, so it must directly follow the Radio call.
    if (i == 3 && ImGui::IsItemHovered()) {
      ui::Tooltip((std::string("Supermax: the smallest archives") +
                   ". It is slower (about 1.5 MB/s per core) and needs about 1 GB of memory per core in use.")
                      .c_str(),
                  380);
    }
  }
}

void DrawFormHeader(ImVec2 origin, float width, float /*height*/, const char* title, const char* subtitle,
                    bool compress_icon) {
  ImDrawList* list = ImGui::GetWindowDrawList();
  const ImVec2 min(origin.x + 22, origin.y + 76), max(origin.x + width - 22, origin.y + 142);
  ui::Card(list, min, max, 8, 0.35f);
  list->AddRect(min, max, IM_COL32(30, 113, 184, 235), 8, 0, 1);

  // The 44-pixel tile sits 11 pixels from the top and bottom of the 66-pixel card. Glow, gradient,
  // outline and drawing follow in this order because later shapes cover earlier ones.
  const ImVec2 tile(min.x + 12, min.y + 11), tile_max(tile.x + 44, tile.y + 44);
  AccentGlow(list, tile, tile_max, 8, 0.5f);
  ui::RoundGradient(list, tile, tile_max, 8, IM_COL32(40, 150, 245, 255), IM_COL32(18, 90, 190, 255));
  list->AddRect(tile, tile_max, IM_COL32(140, 215, 255, 200), 8, 0, 1);
  TileDrawing(list, ImVec2(tile.x + 22, tile.y + 22), compress_icon);

  ui::DrawText(list, ui::g_bold, 22, ImVec2(tile_max.x + 16, min.y + 10), ui::kText, title);
  ui::DrawText(list, ui::g_regular, 18, ImVec2(tile_max.x + 16, min.y + 35), ui::kCyan, subtitle);

  if (ui::Button("##home", "Home", ImVec2(max.x - 106, min.y + 16), ImVec2(92, 34), ui::ButtonKind::Primary,
                 BackArrow, !g_app.busy) &&
      !g_app.busy) {
    // Wipes the full size of each buffer, not just the text up to its NUL. This needs the three to
    // be arrays: for a pointer, sizeof would give only the pointer's size.
    plat::SecureZero(g_pw, sizeof g_pw);
    plat::SecureZero(g_pw_again, sizeof g_pw_again);
    plat::SecureZero(g_dec_pw, sizeof g_dec_pw);
    g_screen = 0;
    app::WantSize(900, 520);
  }
}

std::string PercentText(float fraction, bool ended) {
  // Adding a half before truncating rounds to the nearest: 0.424 gives 42. 0.996 gives 100, which
  // is shown as 99% until the job has ended.
  const int percent = int(std::trunc(fraction * 100 + 0.5f));
  return std::to_string(ended ? percent : std::min(percent, 99)) + "%";
}

ActionLook ActionRowLook(const KavApp& job) {
  ActionLook look;
  // Read once, so that the colour, the percent and the wording below describe the same outcome. A
  // cancelled job returns with fraction 0, an empty ring and bar, while a failed one fills both in
  // red.
  const KavApp::Outcome outcome = job.outcome();
  if (outcome == KavApp::Outcome::kCancelled) {
    look.col = ui::kAccent;
    look.text = "Cancelled";
    return look;
  }
  if (outcome == KavApp::Outcome::kFailed) {
    look.fraction = 1;
    look.col = ui::kRed;
    look.text = "Error";
    return look;
  }
  const bool ended = outcome != KavApp::Outcome::kNone;
  look.col = outcome == KavApp::Outcome::kNotices ? kNoticeColour : ended ? ui::kGreen : ui::kAccent;
  look.fraction = job.fraction();
  look.text = PercentText(look.fraction, ended);
  const mkav::u64 total = job.total;
  const int kind = job.kind;
  if (total != 0 && kind != 0) {
    // A finished job shows the full total whatever its counter says, and a counter that runs past
    // the total is capped to it.
    const mkav::u64 done = job.finished ? total : std::min<mkav::u64>(job.done, total);
    look.size_text = KavApp::Size(done) + " / " + KavApp::Size(total);
    // Kind 1 is worded as compression and 2 as extraction; any other non-zero kind reads as
    // checked.
    if (kind == 1) {
      // While blocks are coded the archive holds only those finished: the
      // written figure grows block by block, the coded one as input is
      // coded.
      look.size_text += " => " + KavApp::Size(job.output_size) +
                        (ended ? " compressed" : done < total ? " written, more being coded" : " written");
    } else {
      look.size_text += kind == 2 ? " extracted" : " checked";
    }
  }
  return look;
}

void ProgressRing(ImDrawList* list, ImVec2 centre, float fraction, ImU32 col) {
  list->AddCircle(centre, 12.6f, IM_COL32(53, 92, 141, 255), 48, 4.6f);
  if (fraction > 0) {
    // Angles start at three o'clock and grow clockwise, as y points down, so -π/2 is the top. A
    // fraction of 0.25 ends the arc at three o'clock.
    list->PathArcTo(centre, 12.6f, -kPi / 2, -kPi / 2 + 2 * kPi * fraction, 48);
    list->PathStroke(col, 0, 4.6f);
  }
}

bool DrawActionRow(ImVec2 origin, float width, float height, const char* label, ui::IconFn icon, bool enabled,
                   const char* second_label, ui::IconFn second_icon, bool* second_clicked, bool second_primary) {
  ImDrawList* list = ImGui::GetWindowDrawList();
  const float cy = origin.y + height - 44;
  const bool busy = g_app.busy;
  const ActionLook look = ActionRowLook(g_app);

  ProgressRing(list, ImVec2(origin.x + 40, cy), look.fraction, look.col);
  const ImVec2 text = ui::MeasureText(ui::g_semibold, 17, look.text.c_str());
  ui::DrawText(list, ui::g_semibold, 17, ImVec2(origin.x + 66, cy - text.y / 2), IM_COL32(169, 231, 252, 255),
               look.text.c_str());

  const float action_x = origin.x + width - 22 - 172;
  // The second button is hidden while a job runs, and the bar takes over its space. At a width of
  // 900 the bar ends at 444 with the button and at 626 without it.
  const bool second = second_label != nullptr && !busy;
  const float bar_end = (second ? action_x - 182 : action_x) - 80;
  // Reserves at least the width of "100%", so the bar's start stays put while the percent gains
  // digits. A wider text such as "Cancelled" pushes it right.
  const float bar_start = origin.x + 66 + std::max(text.x, ui::MeasureText(ui::g_semibold, 17, "100%").x) + 10;
  ui::ProgressBar(list, ImVec2(bar_start, cy - 5), ImVec2(bar_end, cy + 5), look.fraction, look.col);
  if (!look.size_text.empty()) {
    ui::TextCentered(list, ui::g_regular, 15, ImVec2((bar_start + bar_end) / 2, cy - 21),
                     IM_COL32(110, 215, 200, 255), look.size_text.c_str());
  }

  const ImVec2 size(172, 40);
  if (busy) {
    // Once cancelling is requested the button is disabled and renamed. The busy branch returns
    // false even on a click, so a caller cannot take Cancel for its own action.
    const bool cancelling = g_app.cancel;
    if (ui::Button("##action", cancelling ? "Cancelling..." : "Cancel", ImVec2(action_x, cy - 20), size,
                   ui::ButtonKind::Danger, ui::IconCancel, !cancelling)) {
      g_app.request_cancel();
    }
    return false;
  }
  ui::ButtonKind kind = ui::ButtonKind::Primary;
  // `*second_clicked` is written only when the button is shown, so the caller must set it to false
  // beforehand. If the second button is primary, the action button steps back to secondary.
  if (second) {
    *second_clicked = ui::Button("##second", second_label, ImVec2(action_x - 182, cy - 20), size,
                                 second_primary ? ui::ButtonKind::Primary : ui::ButtonKind::Secondary,
                                 second_icon, true);
    if (second_primary) kind = ui::ButtonKind::Secondary;
  }
  return ui::Button("##action", label, ImVec2(action_x, cy - 20), size, kind, icon, enabled);
}

LogLineLook LogLook(const std::string& line, Tone tone) {
  LogLineLook look;
  // In "[12:34:56] Done" bytes 0 to 9 are the stamp, byte 10 is the blank that is skipped, and the
  // body starts at the D. A line of exactly 11 bytes would have no body left, so it counts as all
  // body.
  if (line.size() > 11 && line[0] == '[') {
    look.stamp = 10;
    look.body = 11;
  }
  // A verdict's tone wins over the wording. Only the remaining lines are judged by how the body
  // begins, with case mattering.
  if (tone == Tone::kFailed) {
    look.col = kLogError;
  } else if (tone == Tone::kNotices) {
    look.col = kLogNotice;
  } else if (tone == Tone::kSound) {
    look.col = kLogDone;
  } else if (tone == Tone::kStopped) {
    look.col = kLogPlain;
  } else if (StartsWith(line, look.body, "Error")) {
    look.col = kLogError;
  } else if (StartsWith(line, look.body, "Notice")) {
    look.col = kLogNotice;
  } else if (StartsWith(line, look.body, "Done") || StartsWith(line, look.body, "Finished")) {
    look.col = kLogDone;
  } else {
    look.col = kLogPlain;
  }
  return look;
}

void DrawLog(ImVec2 origin, float width, float top, float height) {
  const ImVec2 min(origin.x + 22, origin.y + top), max(origin.x + width - 22, origin.y + top + height);
  ui::Panel(ImGui::GetWindowDrawList(), min, max, 8);
  const bool scroll_down = TakeNewLines();

  ImGui::SetCursorScreenPos(min + ImVec2(4, 4));
  ImGui::PushStyleColor(ImGuiCol_ChildBg, IM_COL32(0, 0, 0, 0));
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(10, 6));
  ImGui::BeginChild("##log", ImVec2(max.x - min.x - 8, height - 8), false, 0);
  ImFont* font = ui::Sized(ui::g_mono, kLogFontSize);
  const float line_h = ui::MeasureText(ui::g_mono, kLogFontSize, "A").y;
  DrawWrapped(ImGui::GetWindowDrawList(), font, line_h);
  // Must follow DrawWrapped, as it aligns the view's bottom with the item submitted last, the one
  // spanning the whole log. It also brings back a reader who had scrolled up.
  if (scroll_down) ImGui::SetScrollHereY(1.0f);
  ImGui::EndChild();
  ImGui::PopStyleVar();
  ImGui::PopStyleColor();
}

namespace {

// Passes the dialog call's result through. True means that a dialog was shown, not that a path was
// chosen; the path arrives through the callback.
bool Shown(bool dialog_shown) {
  if (!dialog_shown) LogNoDialog();
  return dialog_shown;
}

}  // namespace

bool BrowseFolder(const char* title, const plat::PathCallback& on_pick) {
  return Shown(plat::PickFolder(title, on_pick));
}

bool BrowseOpenFile(const plat::PathCallback& on_pick, const std::vector<plat::Filter>& filters) {
  return Shown(plat::PickFile(filters, on_pick));
}

bool BrowseSave(const std::vector<plat::Filter>& filters, const char* extension, const plat::PathCallback& on_pick) {
  return Shown(plat::PickSave(filters, extension, on_pick));
}

// The leading "Error" is the word LogLook matches to paint a kWords line red.
void LogNoDialog() { g_app.log(std::string("Error: ") + plat::kNoFileDialog); }
