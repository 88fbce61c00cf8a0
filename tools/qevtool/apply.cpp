// qevtool apply: patches a copy of TARGET into OUTPUT, leaving TARGET alone.
//
// Every patch is opened and checked whole before OUTPUT is begun, so a patch
// that would be refused costs nothing. OUTPUT is built as a temporary file
// beside it (see AtomicFile) and only put in place once every patch has been
// applied; standard output gets nothing before then either, and nothing at
// all when TARGET or a patch changed while it was read (TARGET is copied once,
// each patch read when checked and again when applied).

#include "qev/apply.h"

#include <cinttypes>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "atomic_file.h"
#include "commands.h"
#include "file_util.h"
#include "fingerprint_check.h"
#include "patch_input.h"
#include "progress.h"
#include "report.h"
#include "text.h"

namespace qevtool {
namespace {

// What the command line gave. AddApplyCommand binds the parser to these fields, so the object must
// stay alive until the callback has run.
struct ApplyOptions {
  std::string output;
  bool force = false;
  bool ignore_fingerprint = false;
  std::string target;
  std::vector<std::string> patches;
};

// What went wrong, and why where the system said so.
std::string ApplyFailure(const qev::ApplyResult& result) {
  const std::string why =
      result.cause ? ": " + qev::io::Describe(result.cause) : "";
  switch (result.status) {
    case qev::ApplyStatus::kOk:
      return "";
    case qev::ApplyStatus::kTruncated:
      return "damaged patch: a record is cut short";
    case qev::ApplyStatus::kNegativeOffset:
      return "damaged patch: a record has a negative offset";
    case qev::ApplyStatus::kSeekFailed:
      return "cannot be positioned" + why;
    case qev::ApplyStatus::kWriteFailed:
      if (!why.empty()) return "write failed" + why;
      // A fault in the mapping tells no cause.
      return "write failed (a full disk, the file size limit or an I/O error)";
    case qev::ApplyStatus::kReadFailed:
      return "cannot read the patch" + why;
  }
  return "failed";
}

// Prints "qevtool: <subject>: <why>", or a better reason, and returns the
// exit status.
using Refuse =
    std::function<int(const std::string& subject, const std::string& why)>;

// Each patch's fingerprint, checked against the file it is applied to and
// the file it makes; a patch without one (or with a damaged one) is not
// checked.
class FingerprintGate {
 public:
  FingerprintGate(const ApplyOptions& opt,
                  std::vector<qev::FingerprintRead> reads, Refuse refuse)
      : opt_(opt), reads_(std::move(reads)), refuse_(std::move(refuse)) {}

  // Looks at the fingerprints alone and not at the ignore option, which is why the summary in
  // RunApply tests that option itself.
  bool any() const {
    for (const qev::FingerprintRead& r : reads_) {
      if (r.status == qev::FingerprintStatus::kValid) return true;
    }
    return false;
  }

  // Before patch `i` is applied to `file`, which holds what `what` names.
  // Returns kExitOk or the status of the error printed.
  int Before(std::size_t i, const qev::io::File& file,
             const std::string& what) {
    if (!Valid(i)) return kExitOk;
    if (!Identify(file, opt_.output)) return kExitError;
    const qev::ContentId& want = reads_[i].fingerprint.original;
    if (have_ == want) return kExitOk;
    return refuse_(opt_.patches[i], "made for another file: expected " +
                                        ShortId(want) + "; " + what + " is " +
                                        ShortId(have_) + Refused());
  }

  // Whether patch `i` is checked against its fingerprint.
  bool Checks(std::size_t i) const { return Valid(i); }

  // After patch `i` was applied to `file`.
  int After(std::size_t i, const qev::io::File& file) {
    known_ = false;
    if (!Valid(i)) return kExitOk;
    if (!Identify(file, opt_.output)) return kExitError;
    const qev::ContentId& want = reads_[i].fingerprint.result;
    if (have_ == want) return kExitOk;
    return refuse_(opt_.patches[i], "its result is " + ShortId(have_) +
                                        ", not the " + ShortId(want) +
                                        " its fingerprint names" + Refused());
  }

 private:
  bool Valid(std::size_t i) const {
    return !opt_.ignore_fingerprint &&
           reads_[i].status == qev::FingerprintStatus::kValid;
  }
  // The file's size and hash, measured once for both checks that meet it.
  bool Identify(const qev::io::File& file, const std::string& subject) {
    if (known_) return true;
    std::string error;
    if (!IdentifyFile(file, &have_, &error, "apply: fingerprint")) {
      refuse_(subject, error);
      return false;
    }
    known_ = true;
    return true;
  }
  static std::string Refused() {
    return "; nothing written (--ignore-fingerprint applies it anyway)";
  }

  const ApplyOptions& opt_;
  std::vector<qev::FingerprintRead> reads_;
  Refuse refuse_;
  // Holds the file's identity only while `known_` is true.
  qev::ContentId have_;
  bool known_ = false;
};

// Names TARGET and each patch that changed since it was opened; true when
// one did. A copy of a TARGET rewritten meanwhile can hold bytes it never
// held all at once, and a patch rewritten between its check and its use can
// write what was never checked, still parsing as records: the result would
// be no file the patches make, with or without a fingerprint to tell.
bool NameChangedInputs(const ApplyOptions& opt, const qev::io::File& target,
                       const qev::io::FileInfo& target_st,
                       const std::vector<PatchInput>& patches) {
  const auto changed = [](const qev::io::File& file,
                          const qev::io::FileInfo& opened, const char* role) {
    return ChangeWhileRead(file, opened, role, "nothing was written", "apply");
  };
  bool any = false;
  if (const std::string why = changed(target, target_st, "TARGET");
      !why.empty()) {
    Error(opt.target, why);
    any = true;
  }
  for (std::size_t i = 0; i < patches.size(); ++i) {
    if (const std::string why =
            changed(patches[i].file, patches[i].info, "PATCH");
        !why.empty()) {
      Error(opt.patches[i], why);
      any = true;
    }
  }
  return any;
}

int RunApply(const ApplyOptions& opt) {
  std::string error;
  const qev::io::File target = OpenForReading(opt.target, &error);
  if (!target.valid()) return Error(opt.target, error);
  const qev::io::Result<qev::io::FileInfo> target_info = target.Info();
  if (!target_info.ok()) {
    return Error(opt.target, qev::io::Describe(target_info.error));
  }
  const qev::io::FileInfo& target_st = target_info.value;
  if (target_st.kind == qev::io::FileKind::kDirectory) {
    return Error(opt.target, "is a directory");
  }
  const std::string output = OutputName(opt.output);
  qev::io::FileInfo out_st;
  const bool out_exists = StatOutput(opt.output, &out_st);
  if (out_exists && out_st.id == target_st.id) {
    return Error(output,
                 "is the same file as the target; apply never "
                 "changes the target, name a new file with -o");
  }
  if (const std::string why = OutputRefusal(opt.output, opt.force);
      !why.empty()) {
    return Error(output, why);
  }

  std::vector<PatchInput> patches(opt.patches.size());
  std::vector<qev::FingerprintRead> fingerprints(opt.patches.size());
  std::uint64_t records = 0;
  std::vector<std::uint64_t> patch_records;  // for -v
  for (std::size_t i = 0; i < patches.size(); ++i) {
    const std::string& path = opt.patches[i];
    if (!OpenPatch(path, &patches[i], &error)) return Error(path, error);
    const qev::io::Result<qev::io::FileInfo> patch_st = patches[i].file.Info();
    if (out_exists && patch_st.ok() && out_st.id == patch_st.value.id) {
      return Error(output, "is the same file as the patch " + InputName(path));
    }
    qev::ListSummary summary;
    if (!ScanPatch(patches[i], &summary, &error)) return Error(path, error);
    if (summary.status != qev::ListStatus::kOk) {
      return Error(
          path, "damaged patch: " + DamageText(summary) + "; nothing written");
    }
    records += summary.records();
    patch_records.push_back(summary.records());
    if (!ReadPatchFingerprint(patches[i], &fingerprints[i], &error)) {
      return Error(path, error);
    }
    if (fingerprints[i].damaged() && !opt.ignore_fingerprint) {
      Warning(path, "its fingerprint is damaged (" +
                        FingerprintDamageText(fingerprints[i]) +
                        "), so the files are not checked against it");
    }
  }
  // From the copy on, a change to an input explains a refusal (a copy or a
  // result that does not match a fingerprint, a record cut short) better
  // than the refusal does, and turns a success into one.
  const Refuse refuse = [&](const std::string& subject,
                            const std::string& why) {
    if (NameChangedInputs(opt, target, target_st, patches)) return kExitError;
    return Error(subject, why);
  };
  FingerprintGate gate(opt, std::move(fingerprints), refuse);

  AtomicFile out;
  if (!out.Open(opt.output, &error)) return Error(output, error);
  const qev::io::File& out_file = out.file();
  if (!out.to_stdout()) {
    if (const qev::io::Error e =
            out_file.SetPermissions(target_st.permissions & 0777)) {
      return Error(output, "cannot set its mode: " + qev::io::Describe(e));
    }
  }
  Progress progress("apply", target_st.kind == qev::io::FileKind::kRegular
                                 ? static_cast<std::uint64_t>(target_st.size)
                                 : 0);
  const bool copied =
      CopyWholeFile(target, out_file, &error,
                    [&progress](std::uint64_t done) { progress.Update(done); });
  progress.Done();
  if (!copied) {
    return refuse(output,
                  "copying " + InputName(opt.target) + " failed: " + error);
  }
  for (std::size_t i = 0; i < patches.size(); ++i) {
    // The copy is measured rather than TARGET, which may be a pipe.
    const int checked =
        gate.Before(i, out_file,
                    i == 0 ? InputName(opt.target)
                           : "the result of " + InputName(opt.patches[i - 1]));
    if (checked != kExitOk) return checked;
    const qev::ApplyResult applied =
        qev::ApplyRecordList(patches[i].file, qev::kHeaderSize, out_file);
    // The output's faults are the output's; the rest are the patch's.
    if (applied.status == qev::ApplyStatus::kWriteFailed ||
        applied.status == qev::ApplyStatus::kSeekFailed) {
      return refuse(output, ApplyFailure(applied));
    }
    if (!applied.ok()) return refuse(opt.patches[i], ApplyFailure(applied));
    if (const int made = gate.After(i, out_file); made != kExitOk) {
      return made;
    }
  }
  if (NameChangedInputs(opt, target, target_st, patches)) return kExitError;
  const qev::io::Result<qev::io::FileInfo> written = out_file.Info();
  if (!written.ok()) return Error(output, qev::io::Describe(written.error));
  if (!out.Commit(opt.force, &error)) return Error(output, error);
  // On standard output the data is the result; a summary would spoil it.
  if (out.to_stdout() || Quiet()) return kExitOk;
  std::printf("wrote %s, %" PRId64 " bytes: %zu patch%s, %" PRIu64
              " record%s applied to a copy of %s%s\n",
              ShowName(opt.output).c_str(), written.value.size, patches.size(),
              patches.size() == 1 ? "" : "es", records, records == 1 ? "" : "s",
              InputName(opt.target).c_str(),
              gate.any() && !opt.ignore_fingerprint
                  ? "; every file matched its fingerprint"
                  : "");
  if (Verbose()) {
    for (std::size_t i = 0; i < patches.size(); ++i) {
      std::printf("  %s: %" PRIu64 " record%s, %s\n",
                  InputName(opt.patches[i]).c_str(), patch_records[i],
                  patch_records[i] == 1 ? "" : "s",
                  gate.Checks(i) ? "both files matched its fingerprint"
                                 : "not checked against a fingerprint");
    }
  }
  return kExitOk;
}

}  // namespace

void AddApplyCommand(CLI::App& app, int* status) {
  auto opt = std::make_shared<ApplyOptions>();
  CLI::App* cmd = app.add_subcommand(
      "apply",
      "Apply one or more patches, in order, to a copy of TARGET written to "
      "OUTPUT; TARGET is not changed");
  cmd->add_option("-o,--output", opt->output,
                  "The file to write; - for standard output")
      ->type_name("OUTPUT")
      ->required();
  cmd->add_flag("-f,--force", opt->force,
                "Replace OUTPUT if it is a regular file (never a symbolic "
                "link, a device or a pipe)");
  cmd->add_flag("--ignore-fingerprint", opt->ignore_fingerprint,
                "Apply even when a file does not match a patch's fingerprint");
  cmd->add_option("TARGET", opt->target,
                  "The file to start from; - for standard input")
      ->type_name("FILE")
      ->required();
  cmd->add_option("PATCH", opt->patches,
                  "The QEV patches, applied in the order given; one may be - "
                  "for standard input")
      ->type_name("FILE")
      ->required();
  cmd->footer(
      "Every patch is checked whole before anything is written; OUTPUT "
      "appears only complete, with TARGET's permission bits, or not at all, "
      "even when the command is interrupted. Standard input (-) can stand for "
      "one argument only. A patch with a fingerprint is applied only to the "
      "file it was made for (TARGET, or the result of the patch before it) "
      "and must make the file its fingerprint names. Nothing is written when "
      "TARGET or a patch (a regular file) changed while it was read. Exits 0 "
      "on success, 2 on any error (a file that does not match a fingerprint "
      "included).");
  cmd->callback([opt, status] { *status = RunApply(*opt); });
}

}  // namespace qevtool
