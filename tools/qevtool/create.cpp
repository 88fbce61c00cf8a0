// qevtool create: writes the smallest QEV patch that turns ORIGINAL into
// MODIFIED. The search itself is qev::DiffFiles; this is the command line
// around it: open the inputs, refuse what cannot be done before writing,
// and write PATCH as a temporary file (see AtomicFile) so that it appears
// whole or not at all, and only when neither input changed while it was
// read. Both inputs are hashed as the encoder reads them; the
// fingerprint goes right after the header, where placeholder records hold its
// place until the hashes are known at the end.

#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <memory>
#include <string>

#include "atomic_file.h"
#include "commands.h"
#include "file_util.h"
#include "os.h"
#include "progress.h"
#include "qev/content_hash.h"
#include "qev/diff.h"
#include "qev/fingerprint.h"
#include "qev/format.h"
#include "report.h"
#include "text.h"

namespace qevtool {
namespace {

// Filled in by CLI11 while it parses and read by RunCreate afterwards. A threads value of 0 means
// that -j was not given: the option's range check starts at 1, so 0 cannot be typed.
struct CreateOptions {
  std::string description;
  bool force = false;
  bool no_fingerprint = false;
  unsigned threads = 0;
  std::string original;
  std::string modified;
  std::string patch;
};

struct Input {
  qev::io::File file;
  qev::io::FileInfo info;  // as opened: see ChangedInput

  bool regular() const { return info.kind == qev::io::FileKind::kRegular; }
};

// Opens one input and rejects what cannot be compared. The text left in `*error` does not name the
// path, because RunCreate passes the path to Error along with it.
bool OpenInput(const std::string& path, Input* in, std::string* error) {
  in->file = OpenForReading(path, error);
  if (!in->file.valid()) {
    *error = "cannot open: " + *error;
    return false;
  }
  const qev::io::Result<qev::io::FileInfo> info = in->file.Info();
  if (!info.ok()) {
    *error = "cannot read: " + qev::io::Describe(info.error);
    return false;
  }
  in->info = info.value;
  // POSIX systems open a directory for reading without complaint, so the kind has to be tested
  // here, before the encoder tries to read it.
  if (in->info.kind == qev::io::FileKind::kDirectory) {
    *error = "is a directory";
    return false;
  }
  return true;
}

// See ChangeWhileRead in file_util.h. With threads an input's bytes are read
// more than once (the reading threads hash them, the searching threads and
// the writer read them again).
std::string ChangedInput(const Input& in, const char* role) {
  return ChangeWhileRead(in.file, in.info, role, "no patch was written",
                         "create");
}

// Sees both inputs as the encoder takes them: hashes them for the
// fingerprint (unless it is left out) and counts MODIFIED for the progress
// line.
class InputHashes final : public qev::InputObserver {
 public:
  // `progress` is borrowed and must outlive this object; RunCreate declares it first for that
  // reason.
  InputHashes(bool hash, Progress* progress)
      : hash_(hash), progress_(progress) {}
  void Take(qev::DiffInput input, const std::uint8_t* bytes,
            std::size_t len) override {
    if (hash_) Of(input).Update(bytes, len);
    Count(input, len);
  }
  // A run of zeros arrives as a count, without bytes. It must advance the hash just as that many
  // zero bytes given to Take would, or the fingerprint would depend on how the encoder happened to
  // read the file.
  void TakeZeros(qev::DiffInput input, std::uint64_t count) override {
    if (hash_) Of(input).UpdateZeros(count);
    Count(input, count);
  }
  // Meaningful only once DiffFiles has returned kOk: before that the hashers may have seen just
  // part of a file. ORIGINAL's id comes first, MODIFIED's second.
  qev::Fingerprint Fingerprint() const {
    return {original_.Id(), modified_.Id()};
  }

 private:
  qev::ContentHasher& Of(qev::DiffInput input) {
    return input == qev::DiffInput::kOriginal ? original_ : modified_;
  }
  void Count(qev::DiffInput input, std::uint64_t n) {
    // The progress total is the size of MODIFIED, so counting ORIGINAL's bytes as well would carry
    // the line past its end.
    if (input != qev::DiffInput::kModified) return;
    modified_seen_ += n;
    progress_->Update(modified_seen_);
  }

  bool hash_;
  Progress* progress_;
  std::uint64_t modified_seen_ = 0;
  qev::ContentHasher original_;
  qev::ContentHasher modified_;
};

// Why MODIFIED cannot be made from ORIGINAL by a patch, with the sizes.
std::string ShorterText(const std::string& original, const Input& o,
                        const Input& m, const qev::DiffResult& r) {
  const std::string advice =
      "; a patch cannot shorten a file. Are the two names the wrong way "
      "round? (qevtool create ORIGINAL MODIFIED PATCH)";
  // A stream has no size known beforehand, so ORIGINAL's size is quoted only when both inputs are
  // regular files. For 100 and 40 bytes this reads "MODIFIED is 40 bytes, shorter than ORIGINAL
  // ... (100 bytes)".
  if (o.regular() && m.regular()) {
    return "MODIFIED is " + std::to_string(r.modified_size) +
           (r.modified_size == 1 ? " byte" : " bytes") +
           ", shorter than ORIGINAL " + InputName(original) + " (" +
           std::to_string(r.original_size) + " bytes)" + advice;
  }
  return "MODIFIED ended after " + std::to_string(r.modified_size) +
         " bytes, before ORIGINAL " + InputName(original) + " did" + advice;
}

// -v: the sizes, what the records carry, and how long it took.
void PrintDetails(const CreateOptions& opt, const qev::DiffResult& r,
                  std::size_t fingerprint_size, double seconds) {
  // What is left of the patch past its header, fingerprint and record heads.
  const std::uint64_t literal_bytes =
      r.patch_size - qev::kHeaderSize - fingerprint_size -
      r.literal_records * qev::kLiteralHeadSize -
      r.fill_records * qev::kFillRecordSize;
  std::printf("  ORIGINAL %s: %" PRIu64 " bytes\n",
              InputName(opt.original).c_str(), r.original_size);
  std::printf("  MODIFIED %s: %" PRIu64 " bytes",
              InputName(opt.modified).c_str(), r.modified_size);
  // The sizes are unsigned, so the difference is taken only when it is positive. A shorter
  // MODIFIED has already ended in an error.
  if (r.modified_size > r.original_size) {
    std::printf(" (%" PRIu64 " longer)", r.modified_size - r.original_size);
  }
  std::printf("\n  literal records: %" PRIu64 ", carrying %" PRIu64 " bytes\n",
              r.literal_records, literal_bytes);
  std::printf("  fill records:    %" PRIu64 "\n", r.fill_records);
  // The caller passes the placeholder's size, which is 0 under --no-fingerprint.
  if (fingerprint_size > 0) {
    std::printf("  fingerprint:     %zu bytes after the %zu-byte header\n",
                fingerprint_size, qev::kHeaderSize);
  } else {
    std::printf("  fingerprint:     none\n");
  }
  std::printf("  took %.2f s", seconds);
  // The threshold also keeps the division away from zero. As an example, 104857600 bytes in 2 s
  // print as 50.0 MiB/s.
  if (seconds >= 0.05) {  // a rate over less is mostly noise
    std::printf(", %.1f MiB/s of MODIFIED",
                static_cast<double>(r.modified_size) / seconds / (1 << 20));
  }
  std::printf("\n");
}

int RunCreate(const CreateOptions& opt) {
  if (opt.description.size() > qev::kDescriptionSize) {
    return Error("", "the description is " +
                         std::to_string(opt.description.size()) +
                         " bytes long; a patch holds at most " +
                         std::to_string(qev::kDescriptionSize) +
                         ": shorten the text given with -d");
  }
  std::string error;
  Input original, modified;
  if (!OpenInput(opt.original, &original, &error))
    return Error(opt.original, error);
  if (!OpenInput(opt.modified, &modified, &error))
    return Error(opt.modified, error);

  const std::string patch = OutputName(opt.patch);
  qev::io::FileInfo patch_st;
  if (StatOutput(opt.patch, &patch_st) &&
      (patch_st.id == original.info.id || patch_st.id == modified.info.id)) {
    return Error(patch,
                 "is one of the input files; name a new file for the patch");
  }
  if (const std::string why = OutputRefusal(opt.patch, opt.force);
      !why.empty()) {
    return Error(patch, why);
  }

  AtomicFile out;
  if (!out.Open(opt.patch, &error)) return Error(patch, error);
  qev::io::Error write_error;
  const qev::io::File& out_file = out.file();
  // A patch going to its path is flushed to disk before it is put there: the
  // disk starts on each few MiB as soon as they are written, while the rest
  // is made, and the flush at the end has only the last to wait for.
  constexpr std::int64_t kWriteBackEvery = std::int64_t{8} << 20;
  const bool write_back = !out.to_stdout();
  std::int64_t written = 0, written_back = 0;
  const qev::PatchSink sink = [&](const std::uint8_t* bytes, std::size_t len) {
    write_error = out_file.Write(bytes, len);
    if (!write_error.ok()) return false;
    written += static_cast<std::int64_t>(len);
    if (write_back && written - written_back >= kWriteBackEvery) {
      os::StartWriteBack(out_file, written_back, written - written_back);
      written_back = written;
    }
    return true;
  };
  qev::DiffOptions options;
  options.description = opt.description;
  options.threads = opt.threads;
  Progress progress(
      "create",
      modified.regular() ? static_cast<std::uint64_t>(modified.info.size) : 0);
  InputHashes hashes(!opt.no_fingerprint, &progress);
  options.observer = &hashes;
  std::string placeholder;
  if (!opt.no_fingerprint) {
    qev::AppendFingerprint(&placeholder, {});
    options.preamble = placeholder;
  }
  const auto started = std::chrono::steady_clock::now();
  const qev::DiffResult r =
      qev::DiffFiles(original.file, modified.file, sink, options);
  progress.Done();
  // Before anything else is made of the result: a change explains a failure
  // (an input cut short, a read past its new end) better than the failure
  // does, and turns a success into one.
  const std::string original_changed = ChangedInput(original, "ORIGINAL");
  const std::string modified_changed = ChangedInput(modified, "MODIFIED");
  if (!original_changed.empty()) Error(opt.original, original_changed);
  if (!modified_changed.empty()) Error(opt.modified, modified_changed);
  if (!original_changed.empty() || !modified_changed.empty()) return kExitError;

  switch (r.status) {
    case qev::DiffStatus::kOk:
      break;
    case qev::DiffStatus::kModifiedShorter:
      return Error(opt.modified,
                   ShorterText(opt.original, original, modified, r));
    case qev::DiffStatus::kUnreachable: {
      const std::string reach =
          "records start below offset " + std::to_string(qev::kOffsetLimit) +
          " and reach at most " + std::to_string(qev::kMaxRecordBytes) +
          " bytes further";
      if (r.modified_size > r.original_size &&
          r.offset == static_cast<std::int64_t>(r.modified_size) - 1) {
        return Error(opt.modified,
                     "is " + std::to_string(r.modified_size) +
                         " bytes long; lengthening the file takes a record "
                         "ending there, which no record can (" +
                         reach + ")");
      }
      return Error(opt.modified,
                   "differs at offset " + std::to_string(r.offset) +
                       ", which no record can reach (" + reach + ")");
    }
    case qev::DiffStatus::kModifiedTooLong:
      return Error(
          opt.modified,
          "is longer than " + opt.original + " and goes on past " +
              std::to_string(qev::kRecordEndLimit) +
              " bytes, the furthest a patch can lengthen a file "
              "(records start below offset " +
              std::to_string(qev::kOffsetLimit) + " and reach at most " +
              std::to_string(qev::kMaxRecordBytes) + " bytes further)");
    case qev::DiffStatus::kDescriptionTooLong:
      return Error("", "the description is too long");
    case qev::DiffStatus::kReadFailed: {
      const std::string& path = r.failed_input == qev::DiffInput::kOriginal
                                    ? opt.original
                                    : opt.modified;
      return Error(path, "read failed: " + qev::io::Describe(r.read_error));
    }
    case qev::DiffStatus::kWriteFailed:
      return Error(patch, "write failed: " + qev::io::Describe(write_error));
  }
  if (!opt.no_fingerprint) {
    std::string fingerprint;
    qev::AppendFingerprint(&fingerprint, hashes.Fingerprint());
    if (const qev::io::Error e = out_file.WriteAt(
            fingerprint.data(), fingerprint.size(), qev::kHeaderSize)) {
      return Error(patch, "write failed: " + qev::io::Describe(e));
    }
  }
  if (!out.Commit(opt.force, &error)) return Error(patch, error);
  // On standard output the patch is the result; a summary would spoil it.
  if (out.to_stdout() || Quiet()) return kExitOk;
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started)
          .count();

  const std::uint64_t records = r.literal_records + r.fill_records;
  std::printf("wrote %s, %" PRIu64 " bytes: %" PRIu64 " record%s (%" PRIu64
              " literal, %" PRIu64 " fill) turning %s into %s",
              ShowName(opt.patch).c_str(), r.patch_size, records,
              records == 1 ? "" : "s", r.literal_records, r.fill_records,
              InputName(opt.original).c_str(), InputName(opt.modified).c_str());
  if (opt.no_fingerprint) {
    std::printf("\n");
  } else {
    std::printf(
        ", and a fingerprint of %zu bytes (--no-fingerprint leaves "
        "it out)\n",
        placeholder.size());
  }
  if (Verbose()) PrintDetails(opt, r, placeholder.size(), seconds);
  return kExitOk;
}

}  // namespace

void AddCreateCommand(CLI::App& app, int* status) {
  auto opt = std::make_shared<CreateOptions>();
  CLI::App* cmd = app.add_subcommand(
      "create", "Write the smallest patch that turns ORIGINAL into MODIFIED");
  cmd->add_option(
         "-d,--description", opt->description,
         "The patch's description, at most 50 bytes (empty if not given)")
      ->type_name("TEXT");
  cmd->add_flag("-f,--force", opt->force,
                "Replace PATCH if it is a regular file (never a symbolic link, "
                "a device or a pipe)");
  cmd->add_flag("--no-fingerprint", opt->no_fingerprint,
                "Leave out the fingerprint (the sizes and hashes of both "
                "files), for the smallest patch");
  cmd->add_option("-j,--threads", opt->threads,
                  "Threads to search with (default: one per core); at most 12 "
                  "run, so that memory stays under 16 MiB; the patch is the "
                  "same whatever the count")
      ->type_name("N")
      ->check(CLI::Range(1u, 256u));
  cmd->add_option("ORIGINAL", opt->original,
                  "The file as it is; - for standard input")
      ->type_name("FILE")
      ->required();
  cmd->add_option("MODIFIED", opt->modified,
                  "The file as the patch should leave it; as long as ORIGINAL "
                  "or longer; - for standard input")
      ->type_name("FILE")
      ->required();
  cmd->add_option("PATCH", opt->patch,
                  "The patch file to write; - for standard output")
      ->type_name("FILE")
      ->required();
  cmd->footer(
      "Literal and fill records are chosen by an exact search for the fewest "
      "patch bytes, fills laid under other records where that saves bytes. "
      "Unless --no-fingerprint is given, records that write nothing carry "
      "the size and XXH3-128 hash of both files, so that qevtool check and "
      "apply can tell the right file from a wrong one. PATCH appears only "
      "complete or not at all, even when the command is interrupted, and not "
      "at all when ORIGINAL or MODIFIED changed while it was read. Standard "
      "input (-) can stand for one of ORIGINAL and MODIFIED only. Exits 0 on "
      "success, 2 on any error.");
  cmd->callback([opt, status] { *status = RunCreate(*opt); });
}

}  // namespace qevtool
