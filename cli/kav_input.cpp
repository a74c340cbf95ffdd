/*
 * Opens a native archive, sealed or not, and words the advice and verdicts printed when its
 * reading fails or ends partial. A caller builds a KavInput and passes it to OpenKav, which checks
 * the file, gets a password if the envelope wants one and puts the decrypting source in place;
 * Source and Why then go through that source when there is one. After a failure, SuggestRepair
 * opens the path again by itself, so it needs only the path and the message and not the KavInput.
 * Failure advice goes to standard error, while RecordLine returns its text for the caller to
 * print.
 */
#include "cli/kav_input.h"

#include <cstdio>
#include <filesystem>

#include "cli/pipes.h"
#include "cli/system.h"
#include "cli/terminal.h"
#include "core/container/archive_format.h"
#include "core/files/archive_damage.h"
#include "core/files/fsutil.h"

namespace mkav::cli {

// symlink_status looks at the link itself instead of following it, so a dangling link still counts
// as something in the way. The overload with `ec` reports a failed lookup without throwing.
bool Exists(const std::string& path) {
  std::error_code ec;
  return std::filesystem::exists(
      std::filesystem::symlink_status(ExtendedPath(PathFromUtf8(path)), ec));
}

bool Readable(const std::string& path, std::string* why) {
  std::string reason;
  const std::filesystem::path file = ExtendedPath(PathFromUtf8(path));
  std::error_code ec;
  switch (TryOpen(file, &reason)) {
    // Only a size known to be 0 is turned down. When file_size fails, `ec` is set and the file
    // still passes, since TryOpen has already opened it.
    case Opened::kFile:
      // No archive of any kind is empty: saying so beats calling it none.
      if (std::filesystem::file_size(file, ec) != 0 || ec) return true;
      reason = "the file is empty";
      break;
    case Opened::kFolder:
      reason = "it is a folder";
      break;
    case Opened::kOther:
      reason = "it is not a file";
      break;
    // Here alone `reason` keeps what TryOpen wrote, the system's own words; the other cases put a
    // fixed text in its place.
    case Opened::kFailed:
      break;
  }
  if (why) *why = std::string(kCannotReadIt) + ": " + reason;
  return false;
}

namespace {

// Matched as a prefix, so whatever task follows "to" in the message does not matter.
const char kOutOfMemoryError[] = "not enough memory to ";
// The repair advice for an archive read from standard input, whose
// temporary copy is gone when the command ends.
const char kRepairStdin[] = "save the input to a file and repair that with mkav repair";

// rfind from position 0 can match only at the start, so the rest of the text is never searched.
bool StartsWith(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }

// Failures that no repair mends: a file that cannot be opened, passwords,
// versions, missing features, memory.
bool NotDamage(const std::string& message) {
  // Failures are told apart by their text alone. Rewording one of these messages where it is made,
  // without the same change here, would make SuggestRepair call the archive damaged after, say, a
  // mistyped password.
  return StartsWith(message, kCannotReadIt) || message == kPasswordNeededError ||
         message == kWrongPasswordError || message == kTestVersion ||
         StartsWith(message, kPasswordNeededError) || StartsWith(message, "unsupported") ||
         StartsWith(message, kOutOfMemoryError) || message.find("newer version") != std::string::npos;
}

}  // namespace

std::string KavInput::Why(const std::string& message) const {
  // `plain` is null for an unsealed archive and until OpenKav has reached the envelope; `message`
  // is then all there is.
  if (plain) {
    const std::string own = plain->error();
    if (!own.empty()) return own;
  }
  return message;
}

bool OpenKav(Args& args, const std::string& name, KavInput& input, std::string* error) {
  // Comes first so that a missing file or a folder is reported as such before its content is
  // examined.
  if (!Readable(input.path, error)) return false;
  if (!IsEncryptedArchive(input.file)) return true;
  bool password = false;
  // The prompt appears only when the protection could be read and asks for a password. In the
  // other cases Open is tried with args.password as it stands, and its result decides.
  if (ReadProtection(input.file, &password) && password &&
      !GetPassword(args, name, false, error)) {
    return false;
  }
  // Set before Open is called, so that after a failed Open the caller's Why can still ask the
  // envelope for its reason.
  input.plain = std::make_unique<DecryptingSource>(input.file);
  return input.plain->Open(args.password, error);
}

void SuggestRepair(const std::string& path, const std::string& message, FilesRead files) {
  if (NotDamage(message)) return;
  // KavInput's own source hides the recovery record, which is what has to be found here, hence a
  // second source with the extra argument.
  FileArchiveSource whole(path, true);
  recovery::Layout layout;
  const bool readable = Readable(path);
  if (files == FilesRead::kIntact) std::fprintf(stderr, "  %s\n", kFilesIntact);
  // A listing decoded no file: t tells whether they are all there.
  const char* check = files == FilesRead::kListed ? "; mkav t tells whether its files are intact" : "";
  // The order of the branches sets the advice: a usable record first, then what remains of one,
  // then no record at all, worded by what is known of the files. An unreadable path skips both
  // searches. A file that is no archive matches no branch unless `files` says otherwise, and gets
  // no advice.
  if (readable && recovery::Find(whole, &layout)) {
    if (IsStdinArchive(path)) {
      std::fprintf(stderr, "  it has a recovery record: %s\n", kRepairStdin);
    } else {
      std::fprintf(stderr, "  it has a recovery record: mkav repair %s\n", Printable(path).c_str());
    }
  } else if (const char* remains = readable ? recovery::RecordRemains(whole) : nullptr) {
    std::fprintf(stderr, "  the archive %s: %s%s\n",
                 files == FilesRead::kLost ? "is damaged and cannot be repaired" : "cannot be repaired",
                 remains, check);
  } else if (files == FilesRead::kIntact) {
    std::fprintf(stderr, "  %s\n", kIntactWithoutRecord);
  } else if (files == FilesRead::kListed) {
    std::fprintf(stderr, "  the archive cannot be repaired (no recovery record)%s\n", check);
  } else if (message != kNotAnArchive) {
    std::fprintf(stderr, "  the archive is damaged and cannot be repaired: it was made without a "
                         "recovery record (-rr)\n");
  }
}

std::string RecordLine(const std::string& name, const recovery::Layout& layout,
                       const recovery::Report& report, bool advise) {
  char line[512];
  if (report.damaged_shards == 0) {
    std::snprintf(line, sizeof(line), "recovery record (%d%%): the archive's %llu pieces are sound%s",
                  layout.percent, static_cast<unsigned long long>(layout.shards),
                  recovery::RecordDamaged(report)
                      ? "; the record itself is damaged (mkav repair renews it)"
                      : "");
  } else {
    // The first condition that holds wins, so a record that cannot mend the damage never comes
    // with a repair command, even with `advise`.
    const std::string verdict = !report.repairable     ? "too many to repair"
                                : !advise              ? "repairable"
                                : IsStdinArchive(name) ? kRepairStdin
                                                       : "repair it with: mkav repair " + name;
    // The verb follows the damaged count, not the total: "1 of the archive's 200 pieces of ...
    // bytes is damaged".
    std::snprintf(line, sizeof(line),
                  "recovery record (%d%%): %llu of the archive's %llu pieces of %u bytes %s "
                  "damaged: %s",
                  layout.percent, static_cast<unsigned long long>(report.damaged_shards),
                  static_cast<unsigned long long>(layout.shards), layout.shard_size,
                  report.damaged_shards == 1 ? "is" : "are", verdict.c_str());
  }
  return line;
}

// links_skipped is a bare count and gets one line, while `refused` has a text for each link.
// ForeignCommand returns 3 for refused links but not for the counted ones.
void PrintSkippedLinks(const DiskWriter& writer) {
  if (writer.links_skipped > 0) {
    std::fprintf(stderr, "  skipped %d symbolic link%s: links are made on Linux and macOS only\n",
                 writer.links_skipped, writer.links_skipped == 1 ? "" : "s");
  }
  for (const std::string& link : writer.refused) {
    std::fprintf(stderr, "  skipped the link %s\n", Printable(link).c_str());
  }
}

// The indented line continues the error the caller has already printed, so it belongs after that
// one.
void PrintFilesLeft(DiskWriter& writer) {
  const std::string left = writer.FilesLeft();
  if (!left.empty()) std::fprintf(stderr, "  %s\n", Printable(left).c_str());
}

}  // namespace mkav::cli
