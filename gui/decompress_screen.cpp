/*
 * Draws the decompress screen frame by frame and acts on its widgets in the same pass. An archive
 * path reaches LoadArchive from GoDecompress, the browse dialog or typing, and g_app is then asked
 * each frame for the resulting preview. PreviewSection notices a new preview by its pointer, logs
 * it once and has the tree rows rebuilt, while DrawDecompress derives the default destination from
 * the same preview. The action row leads to StartExtraction or to a repair, and OpenRepaired puts
 * a finished repair's archive in the damaged one's place.
 */
#include "gui/decompress_screen.h"

#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

#include "core/files/printable.h"
#include "gui/app.h"
#include "gui/counted.h"
#include "gui/archive_preview.h"
#include "gui/icons.h"
#include "gui/imgui_shims.h"
#include "gui/job_controller.h"
#include "gui/paths.h"
#include "gui/platform.h"
#include "gui/screen_pieces.h"
#include "gui/visual_order.h"

namespace {

// DrawDecompress loads whenever this differs from g_dec_in, so code that fills the field and
// starts a listing itself must set this too, or the next frame loads the archive again without its
// password.
std::string g_dec_loaded;      // the archive last handed to the preview
// Typing or browsing for a destination clears it; choosing an archive in the dialog or through
// GoDecompress sets it again. Typing another archive path leaves it as it was.
bool g_dec_out_auto = true;    // the destination still follows the archive
// Makes the choice once per archive instead of rewriting the field in each frame.
std::string g_dec_smart_for;   // the archive whose contents chose the destination
std::string g_grown_for;       // the archive the window grew for (password row)
bool g_preview_open = true;
std::vector<Row> g_rows;
std::shared_ptr<ArchivePreview> g_rows_for;  // keeps the nodes of g_rows alive
bool g_rows_dirty = true;
plat::Facts g_facts;

constexpr ImU32 kProblem = IM_COL32(255, 130, 130, 255);
constexpr float kSizeGap = 12;  // between a row's name and its size
// LogListing compares the listing's error with this text letter for letter, so both wordings must
// change together; otherwise the request to press Unlock turns into a plain error line.
constexpr char kNeedsPassword[] = "the archive is encrypted: it needs a password";

// The cases are tested in order: a usable record wins over everything, then a failed listing or
// lost contents give the final verdict. What is left is a damaged archive that is listed with
// nothing known to be lost, where an extraction is still worth trying.
std::string RepairSentence(const ArchivePreview& preview) {
  if (preview.repair_state == 1) return "The archive has a recovery record: press Repair to rebuild it";
  if (!preview.listed || !preview.lost.empty()) return KavApp::BeyondRepair(preview.record_remains);
  // Every block was found, none decoded yet: the files may all be intact.
  const std::string why = preview.record_remains.empty() ? " (no recovery record)" : ": " + preview.record_remains;
  return "Error: the archive cannot be repaired" + why + "; extracting it tells whether its files are intact";
}

// The panel's second paragraph for a damaged archive.
std::string RepairAdvice(const ArchivePreview& preview) {
  if (preview.repair_state == 1) return "It has a recovery record: press Repair to rebuild it.";
  if (!preview.record_remains.empty()) return "It cannot be repaired: " + preview.record_remains + ".";
  return "It cannot be repaired: it was made without a recovery record.";
}

// Logs a listing once, when it first shows.
void LogListing(const ArchivePreview& preview) {
  if (preview.listed) {
    // Entries the reader cannot take fail an extraction as they fail the
    // console program's listing: counted in the verdict's colour, and named.
    Tally tally;
    // Listed files count as done and skipped entries as left out, so that ToneOf and VerdictWords
    // judge the listing by the same tally.
    tally.done = preview.files;
    tally.left_out = preview.skipped.size();
    const Tone tone = ToneOf(tally);
    g_app.log("Reading archive structure: " + Counted(preview.files, "file", "files") + ", " +
                  Counted(preview.folders, "folder", "folders") + VerdictWords(tally, ""),
              true, tone == Tone::kFailed ? tone : Tone::kWords);
    for (const std::string& skipped : preview.skipped) g_app.log("Skipped " + mkav::Printable(skipped));
    if (preview.damaged) {
      if (preview.tables_from_copy) {
        g_app.log("The archive's start is damaged: its tables were read from the copy at its end");
      }
      // What is lost, though its files are listed, or damaged past them.
      for (const std::string& why : preview.lost) g_app.log("Error: " + why);
      // The damage flag decides how this list is told: as errors here, as notices in the branch
      // for an undamaged archive.
      for (const std::string& why : preview.survived) g_app.log("Error: " + why);
      g_app.log(RepairSentence(preview));
    } else if (tone != Tone::kFailed) {
      // Only what follows the archive is wrong: told, and nothing is lost.
      for (const std::string& what : preview.survived) g_app.log("Notice: " + what);
      if (!preview.intact.empty()) g_app.log("Notice: " + preview.intact);
      g_app.log("Ready for extraction.");
    }
    return;
  }
  // Only a missing password is turned into a request. Any other error is logged as it came, even
  // when the archive needs a password.
  if (preview.needs_password && preview.error == kNeedsPassword) {
    g_app.log("The archive is encrypted: enter its password and press Unlock.");
  } else {
    g_app.log("Error: " + preview.error);
  }
  if (preview.damaged) g_app.log(RepairSentence(preview));
}

// A message centred in the panel, word-wrapped.
void PanelMessage(ImDrawList* list, ImVec2 min, ImVec2 max, const std::string& text, ImU32 col) {
  // The 40 pixels leave a margin of 20 on either side of the text.
  const std::vector<std::string> lines = WrapText(text, max.x - min.x - 40);
  const float step = 21.45f;
  // Half the block's height is taken off the panel's middle: two lines in a panel from 0 to 200
  // start at 100 - 21.45 = 78.55.
  float y = (min.y + max.y) / 2 - step * float(lines.size()) / 2;
  for (const std::string& line : lines) {
    const std::string shown = ui::VisualOrder(line);  // line by line, as the lines were broken
    const float x = (min.x + max.x) / 2 - ui::MeasureText(ui::g_regular, 16.5f, shown.c_str()).x / 2;
    ui::DrawText(list, ui::g_regular, 16.5f, ImVec2(x, y), col, shown.c_str());
    y += step;
  }
}

// Both shapes are the same three-point stroke, once pointing down for open and once turned to
// point right for closed. At scale 1 it measures 7 by 3.5 pixels, centred on `c`.
void Chevron(ImDrawList* list, ImVec2 c, bool open, float scale) {
  const ImVec2 down[] = {c + ImVec2(-3.5f, -1.75f) * scale, c + ImVec2(0, 1.75f) * scale,
                         c + ImVec2(3.5f, -1.75f) * scale};
  const ImVec2 side[] = {c + ImVec2(-1.75f, -3.5f) * scale, c + ImVec2(1.75f, 0) * scale,
                         c + ImVec2(-1.75f, 3.5f) * scale};
  list->AddPolyline(open ? down : side, 3, ui::kTextDim, 0, 1.6f);
}

// A page outline with its folded corner, from offsets around `c`.
void Page(ImDrawList* list, ImVec2 c, float l, float t, float fold_x, float fold_y, float r, float b, ImU32 col,
          float thickness) {
  // The top right corner is cut off between (fold_x, t) and (r, fold_y). The closed flag draws the
  // left edge, from the last point back to the first.
  const ImVec2 outline[] = {c + ImVec2(l, t), c + ImVec2(fold_x, t), c + ImVec2(r, fold_y), c + ImVec2(r, b),
                            c + ImVec2(l, b)};
  list->AddPolyline(outline, 5, col, ImDrawFlags_Closed, thickness);
  const ImVec2 fold[] = {c + ImVec2(fold_x, t), c + ImVec2(fold_x, fold_y), c + ImVec2(r, fold_y)};
  list->AddPolyline(fold, 3, col, 0, thickness);
}

// `name` as a row draws it, in visual order, shortened to `room` pixels:
// its joined forms may be wider than its letters stored one by one, so the
// width is measured as drawn.
std::string ShownName(const std::string& name, float room) {
  std::string shown = ui::VisualOrder(name);
  // The name is shortened in its stored order and reordered afterwards, since cutting the visual
  // order could drop the wrong end of right-to-left text. With a room of 200 the limit given to
  // Elide goes 200, 196, 192 and so on until the drawn form fits.
  for (float fit = room; fit > 0 && ui::MeasureText(ui::g_regular, 15.5f, shown.c_str()).x > room; fit -= 4) {
    shown = ui::VisualOrder(ui::Elide(ui::g_regular, 15.5f, name, fit));
  }
  return shown;
}

// One row is an invisible button over the full width with everything else painted on top of it.
// Its height of 26 must equal the item height DrawTree gives the clipper.
void TreeRow(ImDrawList* list, const ArchivePreview& preview, const Row& row, float available) {
  const TreeNode& n = *row.node;
  const ImVec2 p0 = ImGui::GetCursorScreenPos();
  if (ImGui::InvisibleButton("##row", ImVec2(available, 26)) && n.is_dir) {
    n.open = !n.open;
    // DrawTree is walking g_rows at this moment, so the rows are only marked here and flattened
    // again in the next frame.
    g_rows_dirty = true;
  }
  if (ImGui::IsItemHovered()) {
    list->AddRectFilled(p0, p0 + ImVec2(available, 26), IM_COL32(60, 160, 230, 40), 4);
  }
  // Each level indents by 20 pixels: a row at depth 2 starts 44 pixels from the left edge. The 13
  // is half the row's height.
  const float x = p0.x + 4 + 20 * float(row.depth), cy = p0.y + 13;
  if (n.is_dir) {
    Chevron(list, ImVec2(x + 5, cy), n.open, 1);
    const ImU32 folder = IM_COL32(120, 205, 255, 255);
    list->AddRectFilled(ImVec2(x + 18.5f, cy - 6.3f), ImVec2(x + 24.8f, cy - 1.5f), folder, 1.2f);
    list->AddRectFilled(ImVec2(x + 18.5f, cy - 4.5f), ImVec2(x + 33.5f, cy + 5.7f), folder, 1.5f);
  } else {
    Page(list, ImVec2(x, cy), 20.6f, -7.5f, 27.5f, -3.6f, 31.4f, 7.5f, IM_COL32(140, 190, 235, 255), 1.3f);
  }
  // The name ends a gap before the size column, in either direction of
  // writing.
  float name_end = p0.x + available - 6;
  // An empty file still shows its size, while a folder of size zero shows none and leaves the room
  // to its name. With 400 pixels available and a size text 50 wide, the name must end at 400 - 6 -
  // 50 - 12 = 332.
  if (!n.is_dir || n.size != 0) {
    const std::string size = KavApp::Size(n.size);
    const float width = ui::MeasureText(ui::g_regular, 14.5f, size.c_str()).x;
    name_end -= width + kSizeGap;
    ui::DrawText(list, ui::g_regular, 14.5f, ImVec2(p0.x + available - 6 - width, cy - 8), ui::kTextDim, size.c_str());
  }
  // The root is recognised by its address and drawn under the archive's file name instead of its
  // own.
  const std::string name = ShownName(&n == &preview.root ? FileName(preview.path) : n.name, name_end - (x + 42));
  ui::DrawText(list, ui::g_regular, 15.5f, ImVec2(x + 42, cy - 9), ui::kText, name.c_str());
}

// The rows live in a child window of their own, so a long tree scrolls inside the panel. Spacing
// between items is zero because the clipper counts on rows exactly 26 pixels apart.
void DrawTree(const ArchivePreview& preview, ImVec2 min, ImVec2 max) {
  ImGui::SetCursorScreenPos(min + ImVec2(4, 4));
  ImGui::PushStyleColor(ImGuiCol_ChildBg, ImVec4(0, 0, 0, 0));
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(6, 4));
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(0, 0));
  if (ImGui::BeginChild("##tree", ImVec2(max.x - min.x - 8, max.y - min.y - 8), false,
                        ImGuiWindowFlags_AlwaysUseWindowPadding)) {
    if (g_rows_dirty) {
      g_rows.clear();
      FlattenTree(preview.root, 0, g_rows);
      g_rows_dirty = false;
    }
    ImDrawList* list = ImGui::GetWindowDrawList();
    const float available = ImGui::GetContentRegionAvail().x;
    ImGuiListClipper clipper;
    clipper.Begin(int(g_rows.size()), 26);
    // Only rows in view are drawn, so a frame's cost follows the panel's height and not the number
    // of entries.
    while (clipper.Step()) {
      for (int i = clipper.DisplayStart; i < clipper.DisplayEnd; ++i) {
        // Every row's button has the same label; the index keeps their ImGui IDs apart.
        ImGui::PushID(i);
        TreeRow(list, preview, g_rows[std::size_t(i)], available);
        ImGui::PopID();
      }
    }
  }
  // ImGui wants EndChild whatever BeginChild returned, so it stands outside the condition.
  ImGui::EndChild();
  ImGui::PopStyleVar(2);
  ImGui::PopStyleColor();
}

// `preview` may be null. Without a listing only the page icon and the type "Archive" are drawn,
// and g_facts is not read, since it is filled when a listing arrives.
void DrawStats(const ArchivePreview* preview, ImVec2 s, float height) {
  ImGui::SetCursorScreenPos(s + ImVec2(2, 2));
  ImGui::PushStyleColor(ImGuiCol_ChildBg, ImVec4(0, 0, 0, 0));
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0, 0));
  if (ImGui::BeginChild("##stats", ImVec2(246, height - 4), false)) {
    ImDrawList* list = ImGui::GetWindowDrawList();
    Page(list, s + ImVec2(28, 32), -10.8f, -15, 3, -7.2f, 10.8f, 15, ui::kTextDim, 1.5f);
    ui::DrawText(list, ui::g_regular, 14.5f, s + ImVec2(58, 13), ui::kTextDim, "File Type:");
    const bool listed = preview != nullptr && preview->listed;
    const std::string type = listed ? ui::Elide(ui::g_heading, 14.5f, preview->format, 180) : "Archive";
    ui::DrawText(list, ui::g_heading, 14.5f, s + ImVec2(58, 32), ui::kText, type.c_str());
    float y = s.y + 58;
    if (listed) {
      std::vector<std::pair<const char*, std::string>> rows = {
          {"Selected:", FileName(preview->path)},
          {"Size:", KavApp::Size(g_facts.size)},
          {"Unpacked:", KavApp::Size(preview->total)},
          {"Files:", std::to_string(preview->files) +
                         (preview->folders != 0 ? "  (" + Counted(preview->folders, "folder", "folders") + ")" : "")}};
      if (!preview->tier.empty()) rows.emplace_back("Tier:", preview->tier);
      if (preview->encrypted) rows.emplace_back("Locked:", "password");
      if (!g_facts.modified.empty()) rows.emplace_back("Modified:", g_facts.modified);
      for (const auto& [label, value] : rows) {
        ui::DrawText(list, ui::g_regular, 14.5f, ImVec2(s.x + 16, y), ui::kTextDim, label);
        ui::DrawText(list, ui::g_regular, 14.5f, ImVec2(s.x + 98, y), ui::kText, ui::VisualOrder(value).c_str());
        y += 20;
      }
    }
    ImGui::SetCursorScreenPos(s + ImVec2(2, 2));
    // Text put straight on the draw list takes no layout space, so the dummy stands in for it:
    // four rows give 58 + 4 * 20 + 8 = 146 pixels.
    ImGui::Dummy(ImVec2(1, y - s.y + 8));
  }
  ImGui::EndChild();
  ImGui::PopStyleVar();
  ImGui::PopStyleColor();
}

// The password row; true when a new listing with the password was asked.
void PasswordRow(ImVec2 o, float w, float h, const ArchivePreview& preview, bool busy) {
  // The window grows once per archive, so a user who shrinks it again is left alone. The 74 pixels
  // are what the row pushes the preview down by, from 308 to 382. A height of 700 asks for 774;
  // the 830 that GoDecompress asks for is enough already.
  if (g_grown_for != preview.path) {
    g_grown_for = preview.path;
    if (h < 804) app::WantSize(int(w), int(h) + 74);
  }
  Label(o, 308,
        preview.needs_password ? "Password (the archive is encrypted, names too)" : "Password (the files are encrypted)");
  bool submitted = false;
  ImGui::BeginDisabled(busy);
  ui::Field("dpw", g_dec_pw, sizeof g_dec_pw, o + ImVec2(22, 332), w - 158, "Password...", ui::IconLock, nullptr, false,
            true, &submitted, false);
  ImGui::EndDisabled();
  const bool typed = g_dec_pw[0] != '\0';
  const bool clicked = ui::Button("##unlock", "Unlock", o + ImVec2(w - 126, 332), ImVec2(104, 34),
                                  ui::ButtonKind::Primary, ui::IconLock, !busy && typed && preview.needs_password);
  // Unlocking lists the archive again with the password. Where only the files are encrypted the
  // listing is already there, so Enter does nothing and the password waits in g_dec_pw for
  // StartExtraction. A running load blocks a second one.
  if ((clicked || (submitted && preview.needs_password)) && typed && !g_app.loading) {
    g_app.load_preview(g_dec_in, g_dec_pw);
  }
}

void PreviewSection(ImDrawList* list, ImVec2 o, float w, float top, float height) {
  const float right = w - 22;
  // The statistics panel is 250 pixels wide with a gap of 12 between it and the tree.
  const ImVec2 tree_min = o + ImVec2(22, top), tree_max = o + ImVec2(right - 262, top + height);
  const ImVec2 stats_min = o + ImVec2(right - 250, top);
  ui::Panel(list, tree_min, tree_max, 8);
  ui::Panel(list, stats_min, o + ImVec2(right, top + height), 8);
  std::shared_ptr<ArchivePreview> preview = g_app.get_preview();
  // Comparing pointers is enough: g_rows_for keeps the old preview alive, so a new one cannot have
  // the same address.
  if (preview != g_rows_for) {
    if (preview) {
      if (preview->listed) {
        preview->root.open = true;
        // The file's facts are read once per listing rather than in each frame, and before
        // DrawStats shows them.
        g_facts = plat::GetFacts(preview->path);
      }
      LogListing(*preview);
    }
    g_rows_dirty = true;
    // The rows point into the old preview's tree, so they go before g_rows_for releases it.
    // DrawTree would refill them only for a listed preview.
    g_rows.clear();
    g_rows_for = preview;
  }
  if (!preview) {
    const bool reading = g_app.loading || g_dec_in[0] != '\0';
    PanelMessage(list, tree_min, tree_max, reading ? "Reading archive..." : "Choose an archive to see what is in it.",
                 ui::kTextDim);
  } else if (!preview->listed) {
    std::string text = preview->error;
    // A failed listing may still be held while the next load runs, as after Unlock; its old error
    // is not shown meanwhile.
    if (g_app.loading) {
      text = "Reading archive...";
    } else if (preview->damaged) {
      text = "The archive is damaged: " + preview->error + "\n\n" + RepairAdvice(*preview);
    }
    PanelMessage(list, tree_min, tree_max, text, kProblem);
  } else {
    DrawTree(*preview, tree_min, tree_max);
  }
  DrawStats(preview.get(), stats_min, height);
}

// Counts the files that would be replaced and asks first when there are some. The answer may come
// after this call has returned, so the closure holds copies of the paths and figures and not the
// preview pointer.
void StartExtraction(const ArchivePreview* preview) {
  const std::string archive = g_dec_in, destination = g_dec_out;
  const mkav::u64 total = preview != nullptr ? preview->total : 0;
  const bool sealed = preview != nullptr && preview->encrypted;
  const auto start = [archive, destination, total, sealed](bool replace) {
    // Tested again here because another job may have begun while the question was open.
    if (g_app.busy) return;
    // The password is read from the field only now, so no copy of it waits in the closure. An
    // archive that is not encrypted gets an empty one, whatever was typed.
    plat::SecretText password(sealed ? g_dec_pw : "");
    g_app.begin_job();
    g_app.start_decompress(archive, destination, total, std::move(password), replace);
  };
  // CountExisting gets the destination with one separator at its end. Trailing ones are stripped
  // first, so with '/' as separator "out//" becomes "out/", and a lone "/" stays as it is.
  std::string prefix = destination;
  while (prefix.size() > 1 && plat::IsSeparator(prefix.back())) prefix.pop_back();
  if (prefix.empty() || !plat::IsSeparator(prefix.back())) prefix += plat::kSep;
  const int existing = preview != nullptr ? CountExisting(*preview, prefix) : 0;
  if (existing > 0) {
    plat::Confirm(ReplaceQuestion(existing, destination), [start] { start(true); });
  } else {
    start(false);
  }
}

// A finished repair: its archive becomes the screen's.
void OpenRepaired() {
  // Runs in every frame and acts once, when a job has ended and left a repaired path.
  if (g_app.busy || !g_app.finished || g_app.repaired.empty()) return;
  const std::string path = std::move(g_app.repaired);
  // A moved-from string may hold anything, so it is emptied explicitly; otherwise a later frame
  // might open the archive again.
  g_app.repaired.clear();
  if (!FitsPathField(path)) return;
  CopyPath(g_dec_in, path);
  // With this set, DrawDecompress does not call LoadArchive, which would wipe the password and
  // clear the repair's log. The next assignment likewise leaves the chosen destination alone.
  g_dec_loaded = path;
  g_dec_smart_for = path;
  g_app.load_preview(path, g_dec_pw);
  g_app.log("Opened the repaired archive: " + FileName(path));
}

}  // namespace

std::vector<std::string> WrapText(const std::string& text, float width) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (;;) {
    // The last paragraph has no '\n' after it; the minimum turns the failed search into the end of
    // the text.
    const std::size_t end = std::min(text.find('\n', start), text.size());
    const std::string paragraph = text.substr(start, end - start);
    std::string line;
    std::size_t at = 0;
    while (at < paragraph.size()) {
      const std::size_t word_start = paragraph.find_first_not_of(' ', at);
      if (word_start == std::string::npos) break;
      std::size_t word_end = paragraph.find(' ', word_start);
      if (word_end == std::string::npos) word_end = paragraph.size();
      const std::string word = paragraph.substr(word_start, word_end - word_start);
      const std::string joined = line.empty() ? word : line + " " + word;
      // The line is tested with the next word already joined. An empty line takes its word
      // untested, which lets an overlong word through and guarantees progress.
      if (!line.empty() && ui::MeasureText(ui::g_regular, 16.5f, joined.c_str()).x > width) {
        lines.push_back(line);
        line = word;
      } else {
        line = joined;
      }
      at = word_end;
    }
    // Pushed even when empty, so "a\n\nb" gives three lines, and an empty text gives one empty
    // line.
    lines.push_back(line);
    if (end >= text.size()) break;
    start = end + 1;
  }
  return lines;
}

std::string ReplaceQuestion(int existing, const std::string& destination) {
  const bool one = existing == 1;
  return Counted(mkav::u64(existing), "file", "files") + (one ? " is" : " are") + " already in \"" + destination +
         "\". Replace " + (one ? "it?" : "them?");
}

void LoadArchive(const std::string& path) {
  // Must come before g_dec_loaded is overwritten, as the old value tells whether the archive
  // changed. Loading the same path again keeps what was typed.
  if (path != g_dec_loaded) plat::SecureZero(g_dec_pw, sizeof g_dec_pw);
  g_dec_loaded = path;
  g_app.load_preview(path, std::string());
  // A running job still needs its log and result. The line about the found archive comes after the
  // clearing, or it would be lost.
  if (!app::Busy()) {
    g_app.reset_result();
    g_app.clear_log();
  }
  // A missing path is not announced as found: its listing says it does
  // not exist.
  if (plat::FileExists(path)) g_app.log("Found archive: " + FileName(path));
}

// Does nothing during a job or for a path too long for the field, leaving the current screen as it
// is.
void GoDecompress(const std::string& path) {
  if (app::Busy()) return;
  if (!FitsPathField(path)) return;
  CopyPath(g_dec_in, path);
  // The archive's own folder is a first guess; DrawDecompress may replace it once the contents are
  // known. Clearing g_dec_smart_for allows that also for an archive opened before.
  CopyPath(g_dec_out, DirOf(path));
  g_dec_smart_for.clear();
  g_dec_out_auto = true;
  g_preview_open = true;
  LoadArchive(path);
  g_grown_for.clear();
  g_screen = 2;
  app::WantSize(900, 830);
}

void DrawDecompress(ImVec2 o, float w, float h) {
  const bool busy = g_app.busy;
  ImDrawList* list = ImGui::GetWindowDrawList();
  DrawFormHeader(o, w, h, "Decompress", "Extract files from archive", false);

  Label(o, 160, "Archive File");
  bool editing = false;
  if (PathRow(o, w, 184, "din", g_dec_in, "Path to archive file...", ui::IconDocument, nullptr, &editing, false)) {
    BrowseOpenFile(
        [](const std::string& path) {
          if (!FitsPathField(path)) return;
          CopyPath(g_dec_in, path);
          CopyPath(g_dec_out, DirOf(path));
          g_dec_out_auto = true;
        },
        kArchiveFilter);
  }
  // Waits until the path is no longer being edited, so that half-typed paths are not loaded, and
  // until a running job has ended. The dialog's callback only fills the field and relies on this
  // test to load.
  if (!editing && g_dec_loaded != g_dec_in && !busy) LoadArchive(g_dec_in);

  Label(o, 234, "Extraction Location");
  bool typed = false;
  if (PathRow(o, w, 258, "dout", g_dec_out, "Path to extraction folder...", ui::IconFolder, &typed, nullptr, false)) {
    BrowseFolder("Select folder to extract into", [](const std::string& path) {
      if (!FitsPathField(path)) return;
      CopyPath(g_dec_out, path);
      g_dec_out_auto = false;
    });
  }
  if (typed) g_dec_out_auto = false;

  std::shared_ptr<ArchivePreview> preview = g_app.get_preview();
  // The listing must be of the path in the field, since an older archive's preview may still be
  // held. At most one top-level entry goes beside the archive; two or more get a folder of their
  // own.
  if (g_dec_out_auto && preview && preview->listed && !preview->needs_password && preview->path == g_dec_in &&
      preview->path != g_dec_smart_for) {
    g_dec_smart_for = preview->path;
    const std::string destination =
        preview->root.children.size() <= 1 ? DirOf(preview->path) : ExtractFolder(preview->path);
    if (FitsPathField(destination)) CopyPath(g_dec_out, destination);
  }

  float p = 308;
  if (preview && (preview->encrypted || preview->needs_password)) {
    PasswordRow(o, w, h, *preview, busy);
    p = 382;
  }

  ImGui::SetCursorScreenPos(o + ImVec2(22, p));
  if (ImGui::InvisibleButton("##pv", ImVec2(w - 44, 26))) g_preview_open = !g_preview_open;
  if (ImGui::IsItemHovered()) ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
  Chevron(list, o + ImVec2(30, p + 13), g_preview_open, 8.0f / 7.0f);
  ui::DrawText(list, ui::g_heading, 15.5f, o + ImVec2(46, p + 3), ui::kText, "Archive Contents Preview");

  const float t = p + 30;
  float log_top = t;
  if (g_preview_open) {
    // Reserves 84 pixels for the action row, 170 for the log and a gap of 14. At a height of 830
    // without the password row, t is 338 and the preview gets 224; the log then starts at 576 and
    // is 170 high. In a low window the minimum of 120 holds.
    const float ph = std::max(h - 84 - 170 - 14 - t, 120.0f);
    PreviewSection(list, o, w, t, ph);
    log_top = t + ph + 14;
  }
  DrawLog(o, w, log_top, std::max(h - 84 - log_top, 60.0f));

  OpenRepaired();

  // Fetched again because the password row or OpenRepaired may have started a load since the frame
  // began.
  preview = g_app.get_preview();
  const bool enabled = g_dec_in[0] != '\0' && g_dec_out[0] != '\0' && preview && preview->listed &&
                       (!preview->encrypted || g_dec_pw[0] != '\0');
  int repair_state = 0;
  // A finished repair's verdict on this same path outranks the listing's, so the Repair button
  // goes away when the job ended with a state other than 1. Zero means the job gave no verdict.
  if (g_app.finished && !g_app.busy && g_app.repair_path == g_dec_in && g_app.repair_state != 0) {
    repair_state = g_app.repair_state;
  } else if (preview && preview->path == g_dec_in) {
    repair_state = preview->repair_state;
  }
  bool repair = false;
  const bool offer = repair_state == 1;
  if (DrawActionRow(o, w, h, "Decompress", ui::IconExtract, enabled, offer ? "Repair" : nullptr,
                    offer ? ui::IconRepair : nullptr, offer ? &repair : nullptr, offer)) {
    StartExtraction(preview.get());
  }
  // Reads the flag anew, since `busy` dates from the start of the frame.
  if (repair && !g_app.busy) {
    g_app.begin_job();
    g_app.start_repair(g_dec_in);
  }
}
