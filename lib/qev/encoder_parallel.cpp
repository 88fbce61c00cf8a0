// The encoder on several threads, giving the very patch one thread gives.
//
// A scanner (the calling thread) reads both inputs exactly as the one-thread
// driver does, hashes them on the way, and follows the stretches and the
// batches of the search at memory speed, without searching. It cuts the
// input into jobs, which a pool of workers encode, each with an encoder of
// its own reading its bytes by position:
//
// - at the start of a stretch, when no stretch is open: the encoder starts
//   exactly as the one-thread encoder stands there, so the job's records
//   are the ones it would write;
// - inside a long stretch, at a position where the one-thread encoder
//   settles: the job starts a fresh search there, which guesses the state
//   before it. Its first batches leave snapshots of its state. The job
//   before it runs on past the cut and compares its own state with them at
//   the same positions; once both agree, every decision from there on is
//   the same, so it writes its records up to where all its chains meet,
//   and the later job's records from there on stand (those before are
//   dropped). Should the states never agree within the snapshots, the
//   earlier job cancels the later one and goes on through its range. Where
//   guesses keep failing, a job whose state is still a guess does not run
//   on into a job not yet begun: it waits to be met or given up first (see
//   Worker::WaitForTheJobBefore).
//
// The threads meet under one lock, which they take as little as they can:
// the scanner once a block (it runs up to kAheadJobs jobs ahead of the
// workers), a worker a few times a job; snapshots pass from a job to the
// one before it without it (see Snapshots).
//
// Records go to the sink in job order: a job's output waits in a buffer
// until every job before it is written, its literals' bytes left out, to be
// read again from MODIFIED as it is written (see Piece). One thread at a
// time holds the turn to write, and writes without the lock (see
// Driver::WriteTurn), gathering small outputs into fewer, larger writes,
// which a writer thread of the driver's (or a thread with nothing else to
// do) hands to the sink while the holder goes on (see Driver::Drain). A
// worker's encoder holds a ring of 64 Ki positions; the one-thread encoder has
// room for a million, after which it settles on its best chain so far. A job
// whose chains stay apart long enough for that to matter waits until it is the
// first unwritten job (its state is then the one-thread encoder's own), and
// grows its ring to the one-thread size, so that it settles where that one
// would.

#ifndef __EMSCRIPTEN__

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <exception>
#include <iterator>
#include <mutex>
#include <new>
#include <optional>
#include <vector>

#include "qev/encoder.h"
#include "qev/format.h"
#include "qev/io.h"

namespace qev {
namespace diff_internal {

bool SameRuns(const RunWindow& a, const RunWindow& b) {
  if (a.count_ != b.count_ || a.free_ != b.free_) return false;
  for (std::size_t k = 0; k < a.count_; ++k) {
    const std::size_t x = a.Slot(k), y = b.Slot(k);
    if (a.value_[x] != b.value_[y] || a.length_[x] != b.length_[y])
      return false;
  }
  return true;
}

void Encoder::BeginClosed(std::int64_t at, std::uint8_t before,
                          std::uint8_t before2) {
  open_ = false;
  // Settle on the schedule of one thread with the default window, whatever
  // this ring's size, so that jobs meet it.
  settle_interval_ = kSettleInterval;
  held_to_ = at;
  base_ = at;
  solved_to_ = at;
  anchor_ = at;
  last_m_ = before;
  prev_m_ = before2;
  end_ = -1;
  committed_ = 0;
  cost_here_ = 0;
  roots_.clear();
  out_.clear();
  result_ = DiffResult{};
}

void Encoder::BeginInside(std::int64_t s, std::uint8_t m_s,
                          std::uint8_t m_before, std::uint8_t flags_s,
                          std::int64_t anchor) {
  BeginClosed(s + 1, m_s, m_before);
  open_ = true;
  anchor_ = anchor;
  Store(s, m_s, flags_s);
  Restart(s, 0);
}

namespace {

// Costs relative to F at the snapshot; the "infinite" ones (no option)
// are kept as they are, which both encoders compute alike.
Cost Relative(Cost c, Cost f) { return c >= kInf / 2 ? c : c - f; }

Root RelativeRoot(Root r, Cost f) {
  r.cost = Relative(r.cost, f);
  r.child_lit = Relative(r.child_lit, f);
  r.child_fill = Relative(r.child_fill, f);
  r.top_lit = Relative(r.top_lit, f);
  r.top_fill = Relative(r.top_fill, f);
  return r;
}

bool SameRoot(const Root& a, const Root& b) {
  return a.start == b.start && a.cost == b.cost && a.child_lit == b.child_lit &&
         a.child_fill == b.child_fill && a.top_lit == b.top_lit &&
         a.top_fill == b.top_fill && a.value == b.value;
}

}  // namespace

void Encoder::TakeSnapshot(EncoderSnapshot* snap) {
  const Cost f = cost_here_;
  snap->held_to = held_to_;
  snap->solved_to = solved_to_;
  snap->next_settle = next_settle_;
  snap->links.clear();
  snap->meet = Meet(&snap->links);
  // Snapshots wait while later jobs run: each holds no more than it needs.
  snap->links.shrink_to_fit();
  snap->win_lo = win_lo_;
  snap->win_hi = win_hi_;
  snap->repeats = repeats_;
  snap->deep = deep_;
  snap->run = run_;
  if (runs_valid_) SyncRuns();
  snap->runs_valid = runs_valid_;
  snap->lit_at.clear();
  snap->lit_cost.clear();
  for (std::size_t k = 0; k < lit_count_; ++k) {
    snap->lit_at.push_back(lit_start_at_[(lit_head_ + k) & 255]);
    snap->lit_cost.push_back(lit_start_cost_[(lit_head_ + k) & 255] - f);
  }
  snap->roots.clear();
  for (std::size_t k = 0; k < roots_.size(); ++k)
    snap->roots.push_back(RelativeRoot(roots_[k], f));
  snap->deep_marks.clear();
  for (std::int64_t p = win_lo_; p < win_hi_; ++p)
    snap->deep_marks.push_back(flags_[Idx(p)] & kDeep);
  for (std::size_t v = 0; v < 256; ++v) {
    const bool counted = (counted_[v >> 6] >> (v & 63)) & 1;
    snap->count[v] = counted ? static_cast<std::int32_t>(count_[v]) : -1;
  }
  if (runs_valid_) snap->runs = runs_;
}

// The counts per value are not compared: where kept they are those of the
// window's bytes, which both hold alike, and any other is counted when asked.
//
// Nor is the window ahead where no root is in play in either state and
// both windows end at or before the position solved to: a guess started
// inside a stretch has its window where it began, the true search where
// its last prune left it, and on bytes with few fills (code, tables) the
// two seldom agree: on an executable appended to a file, half the guesses
// failed for that alone. What is left out is the window's place, its
// repeats, deep bytes, run and runs ahead, its counts and the deep marks in
// it; every other part is compared as ever.
// Why none of it matters from here on, for either state:
// - Only a pass that prunes reads it, and that pass first moves the window
//   to [at, ...) (PassRoots, SlideWindow) and reads it only then (DropAged,
//   the rules of the pass, Outdone, BehindRuns).
// - No such pass comes before a root is in play. With none in play at the
//   end of this batch, the next Advance takes solved_to_ (S) by SkipRun,
//   LiteralRun or Step, none of which moves the window; the first prune is
//   at S + 1 at the earliest. Meanwhile a root starting at i >= S may count
//   its value (StepAt, when win_lo_ == i), which touches only the counts,
//   which the move below drops.
// - A move to lo >= win_hi_ starts the window afresh whatever it held
//   (SlideWindowFar: neither the inline step nor the short leap takes it):
//   the counts are dropped, repeats, deep bytes, run and runs are reset,
//   and the bytes entering are tallied, their deep marks written, from the
//   repeat flags of [lo, hi) alone, which both hold alike. Here lo >= S + 1
//   > win_hi_. Deep marks outside the window are never read: every position
//   gets its mark as it enters.
// - A window settle (Restart) starts it afresh too, for both alike.
// So both states do the same from here on. The driver compares the whole
// state all the same where guesses keep failing (see Worker::HandOver).
bool Encoder::Matches(const EncoderSnapshot& snap, bool whole) {
  if (runs_valid_) SyncRuns();
  if (held_to_ != snap.held_to || solved_to_ != snap.solved_to ||
      next_settle_ != snap.next_settle || lit_count_ != snap.lit_at.size() ||
      roots_.size() != snap.roots.size()) {
    return false;
  }
  const bool spent = !whole && roots_.empty() && win_hi_ <= solved_to_ &&
                     snap.win_hi <= snap.solved_to;
  if (!spent) {
    if (win_lo_ != snap.win_lo || win_hi_ != snap.win_hi ||
        repeats_ != snap.repeats || deep_ != snap.deep || run_ != snap.run ||
        runs_valid_ != snap.runs_valid)
      return false;
    for (std::int64_t p = win_lo_; p < win_hi_; ++p) {
      if ((flags_[Idx(p)] & kDeep) !=
          snap.deep_marks[static_cast<std::size_t>(p - win_lo_)])
        return false;
    }
    if (runs_valid_ && !SameRuns(runs_, snap.runs)) return false;
  }
  const Cost f = cost_here_;
  for (std::size_t k = 0; k < lit_count_; ++k) {
    if (lit_start_at_[(lit_head_ + k) & 255] != snap.lit_at[k] ||
        lit_start_cost_[(lit_head_ + k) & 255] - f != snap.lit_cost[k])
      return false;
  }
  for (std::size_t k = 0; k < roots_.size(); ++k) {
    if (!SameRoot(RelativeRoot(roots_[k], f), snap.roots[k])) return false;
  }
  if (snap.meet < base_) return false;
  chain_scratch_.clear();
  return Meet(&chain_scratch_) == snap.meet && chain_scratch_ == snap.links;
}

bool Encoder::SettleAt(std::int64_t c) {
  if (c > base_ && !Settle(c)) return false;
  return Flush();
}

void Encoder::TradeRing(EncoderRing* ring) {
  std::size_t cap = 1024;
  while (cap < ring->window + 1024) cap <<= 1;
  const std::size_t mask = cap - 1;
  if (ring->bytes == nullptr) {
    ring->bytes.reset(new std::uint8_t[cap]);
    ring->flags.reset(new std::uint8_t[cap]);
    ring->links.reset(new std::uint16_t[cap]);
  }
  if (open_) {
    for (std::int64_t p = base_; p < held_to_; ++p) {
      const std::size_t from = Idx(p), to = static_cast<std::size_t>(p) & mask;
      ring->bytes[to] = bytes_[from];
      ring->flags[to] = flags_[from];
      ring->links[to] = links_[from];
    }
  }
  std::swap(bytes_, ring->bytes);
  std::swap(flags_, ring->flags);
  std::swap(links_, ring->links);
  const std::size_t window = ring->window;
  ring->window = static_cast<std::size_t>(window_);
  mask_ = mask;
  window_ = static_cast<std::int64_t>(window);
  settle_interval_ = std::min<std::int64_t>(kSettleInterval, window_ / 4);
}

namespace {

// The workers' ring: 64 Ki positions, a quarter of a megabyte with the flags
// and back-pointers.
constexpr std::size_t kJobWindow = (std::size_t{64} << 10) - 1024;
// A job whose chains stay apart this long grows its ring (see the top); the
// margin keeps its settling on the one-thread schedule until then.
constexpr std::int64_t kLagLimit =
    static_cast<std::int64_t>(kJobWindow) - 2 * kSettleInterval;
// Jobs are cut at the first settling point or stretch this far from their
// start (see JobLength), and at gaps of equal bytes this long.
constexpr std::int64_t kJobLength = std::int64_t{64} << 10;
constexpr std::int64_t kGap = std::int64_t{64} << 10;
// A job costs its worker some tens of microseconds besides its positions:
// taking it, a guess's snapshots, running past its cut, the lock at its end.
// In a GiB of dense edits, a tenth of the time in jobs of 64 KiB, saved in
// jobs of 256 KiB, and 2% more of the CPU time in jobs of 512 KiB; the other
// pairs took as long either way. Jobs of a MiB saved 4% there, but 512 MiB
// of appended bytes shaped like an executable, where many guesses fail,
// took a tenth longer. A large input has the longer jobs, as many to each
// thread as leave none waiting long for the last; a small one keeps enough
// of them to share.
constexpr std::int64_t kLongestJob = std::int64_t{512} << 10;
constexpr std::int64_t kJobsPerThread = 16;
std::int64_t JobLength(std::int64_t size, unsigned threads) {
  return std::clamp(
      size / (kJobsPerThread * static_cast<std::int64_t>(threads)), kJobLength,
      kLongestJob);
}
// A worker's reads, of each input. The kernel's copy is most of a read's
// cost, and it is cheaper per byte in longer reads into buffers that start
// on a page: reading both GiB of the dense pair on one thread took 136 ms in
// pieces of 16 KiB just past the allocator's header, 112 ms in pieces of 16
// KiB on a page, 93 ms in pieces of 32 KiB on one. Pieces of 64 KiB took 77
// ms, but twelve workers' buffers then held 1.1 MiB more.
constexpr std::size_t kPiece = std::size_t{32} << 10;
constexpr std::size_t kPieceAlign = 4096;
// What a worker's encoder gathers before it hands its records on.
constexpr std::size_t kOutputFlush = std::size_t{16} << 10;
constexpr std::size_t kWorkerStack = std::size_t{256} << 10;
// Output of finished or paused jobs waiting for their turn, at most.
constexpr std::size_t kBufferBudget = std::size_t{1} << 20;
// Output is handed to the sink in writes of about this much: a job in a
// large file with a few edits writes a few records, and a call each cost
// more than the records; and a write to a file costs about as much as 100
// KiB of copying besides its bytes (64 MiB of output took 25 ms in writes
// of 64 KiB here, 15 ms in writes of 512 KiB, 13.5 ms in writes of a MiB).
// There are two such buffers: the turn's holder fills one while the writer
// thread writes the other (see Driver::Drain), so that the thread searching
// what is written next seldom waits for the writes.
constexpr std::size_t kStage = std::size_t{512} << 10;
// The span of MODIFIED read at once for waiting literals.
constexpr std::size_t kReread = std::size_t{64} << 10;
// Their bytes are staged in blocks of this many, the bytes past a literal's
// end (the buffers have room for them) written over by the next record: a
// copy of a length known only as it is made starts slowly, and this thread
// writes the patch for all the others.
constexpr std::size_t kCopyBlock = 32;
// The batches of a job started inside a stretch that leave a snapshot.
constexpr int kSnapshotBatches[] = {1, 2, 4, 8, 16, 32};
constexpr int kLastSnapshotBatch = 32;
constexpr std::int64_t kSnapshotLag = 8192;
// Guesses in a row that found no state in common, after which few are tried.
constexpr int kFailedGuesses = 3;
// Jobs from the last of those to the next one tried, at first.
constexpr std::size_t kRetryDistance = 8;
// Meanwhile the scanner cuts that stretch this many times as seldom: the
// jobs left to the one before stay in the driver's list until it is
// written, and would grow it by a job per job length of the stretch (those
// of a GiB of random bytes took 5 MiB in jobs of 64 KiB), for nothing but
// marking where its range goes on.
constexpr std::int64_t kLeftApart = 16;
// Short jobs ready to start that wake an idle worker (see WorthWaking).
constexpr std::size_t kWakeJobs = 32;
// Jobs found and not yet taken, at which the scanner waits for the workers:
// the jobs kept stay few however far ahead it could read.
constexpr std::size_t kAheadJobs = 64;

// A job's waiting output: pieces of a fixed size, kept by the driver for
// reuse, so that memory stays where the budget puts it. Small, as most jobs
// write a few KiB or less and each takes a piece at least: the budget then
// lets the more jobs run ahead of one that is slow to finish. A piece holds
// whole records, each literal without its bytes: those are always
// MODIFIED's at the literal's offset (the encoder takes them from its ring
// of MODIFIED), and are read again when it is written. Where the output is
// mostly literals (bytes appended), a waiting job then holds a few bytes a
// record instead of the whole, and the budget holds the output of many more
// jobs than there are threads, with room to spare for one that runs long.
struct Piece {
  static constexpr std::size_t kSize = std::size_t{4} << 10;
  static_assert(kSize >= kMaxRecordSize, "a record fits in a piece");
  std::unique_ptr<std::uint8_t[]> bytes{new std::uint8_t[kSize]};
  std::size_t used = 0;
};

enum class JobState { kWaiting, kRunning, kDone, kCancelled };

// A job's snapshots, published one by one by its worker and read by the
// job before it, both without the driver's lock: a slot and its position
// are written before the count says so, and never again but to free the
// slot (through the atomic shared_ptr calls, as a reader may hold it).
struct Snapshots {
  static constexpr int kMost = static_cast<int>(std::size(kSnapshotBatches));
  std::shared_ptr<const EncoderSnapshot> slot[kMost];
  std::int64_t held_to[kMost] = {};
  std::atomic<int> count{0};
  std::atomic<bool> done{false};  // no more come
  // Where its first stretch closed, if it did; set before done.
  std::atomic<std::int64_t> closed_at{-1};
  // The job before, waiting on snaps_cv_ for more: a publisher that sees it
  // takes the lock to wake it.
  std::atomic<int> waiters{0};

  void Publish(std::shared_ptr<const EncoderSnapshot> snap) {
    const int n = count.load(std::memory_order_relaxed);
    held_to[n] = snap->held_to;
    std::atomic_store(&slot[n], std::move(snap));
    count.store(n + 1);
  }
  // The snapshot published at `held`, if any; and whether one is published
  // past it (then none comes for `held`).
  std::shared_ptr<const EncoderSnapshot> At(std::int64_t held,
                                            bool* later) const {
    const int n = count.load();
    *later = n > 0 && held_to[n - 1] > held;
    for (int k = 0; k < n; ++k) {
      if (held_to[k] == held) return std::atomic_load(&slot[k]);
    }
    return nullptr;
  }
  // None published, or all before `held`.
  bool AllBefore(std::int64_t held) const {
    const int n = count.load();
    return n == 0 || held_to[n - 1] < held;
  }
  void Clear() {
    for (int k = count.load(); k-- > 0;)
      std::atomic_store(&slot[k], std::shared_ptr<const EncoderSnapshot>());
  }
  // Clears the slots into `out`, for the caller to free the snapshots once
  // it lets go of the lock: a few KiB each, freed by another thread than
  // the one that made them.
  using Set = std::array<std::shared_ptr<const EncoderSnapshot>, kMost>;
  void Clear(Set* out) {
    for (int k = count.load(); k-- > 0;)
      (*out)[static_cast<std::size_t>(k)] = std::atomic_exchange(
          &slot[k], std::shared_ptr<const EncoderSnapshot>());
  }
};

struct Job {
  // Set by the scanner.
  std::int64_t start = 0;
  bool inside = false;      // starts inside an open stretch
  std::size_t stretch = 0;  // the job that opened its stretch
  // Where the job's own range ends: the next job's start when that one is
  // inside the same stretch, else the end of the job's last stretch; -1
  // until known.
  std::int64_t feed_end = -1;
  bool final = false;  // ends the input: the job calls Finish

  // Set by workers.
  // Written under the driver's lock; read without it where a stale value
  // only delays.
  std::atomic<JobState> state{JobState::kWaiting};
  bool taken = false;  // a worker holds it, and every job after it
  Snapshots snaps;
  std::int64_t cut = -1;  // its records before this are dropped
  // Its state is known to be the one-thread encoder's: it was handed over
  // to. Under the lock.
  bool met = false;
  // Its output while it waits for its turn, in pieces of whole records.
  std::vector<std::unique_ptr<Piece>> buffer;
  // It holds the turn to write (see Driver::WriteTurn): its records go out
  // as they come. Set and read by its worker only.
  bool direct = false;
  std::uint64_t literal_records = 0, fill_records = 0;
  std::uint64_t dropped_literals = 0, dropped_fills = 0;

  // The job before hands over to this one at `at`, under the lock: its
  // snapshots are of no more use, and it takes no more, so that those kept
  // are few however long it waits for its turn to write. They go to
  // `dropped`, to be freed without the lock.
  void HandedOver(std::int64_t at, Snapshots::Set* dropped) {
    cut = at;
    met = true;
    snaps.done = true;
    snaps.Clear(dropped);
  }
};

// Records as a waiting piece holds them (see Piece), `bytes` whole records
// and `starts` where each begins, and then the end. A worker makes them
// before it takes the lock, under which they are only copied.
struct HeldRecords {
  std::vector<std::uint8_t> bytes;
  std::vector<std::uint32_t> starts;
};

class Driver;

// The first page start at or after `p`, in a buffer kPieceAlign longer than
// what it is to hold.
std::uint8_t* PageStart(std::uint8_t* p) {
  const auto at = reinterpret_cast<std::uintptr_t>(p);
  return p + (kPieceAlign - at % kPieceAlign) % kPieceAlign;
}

// One worker: a thread with an encoder and read buffers of its own.
class Worker final : public EncoderHooks {
 public:
  Worker(Driver* d, const DiffOptions& options);
  void Run();

  bool AtBatchEnd() override;
  bool OnLag() override;
  bool WhileClosed() override;

 private:
  bool Take(const std::uint8_t* bytes, std::size_t len);
  // The encoder's output `bytes` as a waiting piece holds it, in held_.
  void Condense(const std::uint8_t* bytes, std::size_t len);
  void RunJob(std::size_t j);
  bool Begin();
  // Cancels or hands over to the job after this one's range (`next_`),
  // when this one's encoder stands at or past its start.
  bool Reconcile();
  // How far the job reads with the jobs it covers (see RunJob), -1 while
  // the scanner has not found it; sets final_, next_inside_ and, once the
  // next job is found, next_ptr_. Under the lock.
  std::int64_t KnownLimit();
  // Hands over to that job when this one's state is the one in its
  // snapshot `snap`, taken at this position.
  bool HandOver(const EncoderSnapshot& snap);
  // Whether this job's state may still be a guess; under the lock.
  bool Guessing() const;
  // Waits, before running through `next`, not yet begun, until this job's
  // guess is met or given up, or another worker takes `next`; writes what
  // is handed on meanwhile. Under the lock.
  void WaitForTheJobBefore(std::unique_lock<std::mutex>& lock, const Job& next);

  Driver* d_;
  PatchSink sink_;
  Encoder enc_;
  // Both inputs' pieces, each on a page of one allocation. Left
  // uninitialised, as every byte is read into before it is used: twelve
  // workers' took a tenth of a millisecond to clear, before the scan could
  // start.
  std::unique_ptr<std::uint8_t[]> bufs_{
      new std::uint8_t[2 * kPiece + kPieceAlign]};
  std::uint8_t* const obuf_ = PageStart(bufs_.get());
  std::uint8_t* const mbuf_ = obuf_ + kPiece;
  HeldRecords held_;
  std::size_t obuf_zeros_ = 0;  // bytes at obuf_'s start known to be zero
  std::size_t job_ = 0;
  Job* job_ptr_ = nullptr;   // the deque keeps its jobs in place
  std::size_t next_ = 0;     // the first job after the ranges this one covers
  Job* next_ptr_ = nullptr;  // it, once looked up
  // The job's reading: how far (see KnownLimit), and the block end it
  // reads up to, -1 while not known.
  std::int64_t limit_ = -1, chunk_end_ = -1;
  bool final_ = false, next_inside_ = false;
  int batches_ = 0;
  bool stopped_ = false;  // handed over, or cancelled
  bool grown_ = false;    // holds the driver's big ring
};

class Driver final : public InputConsumer {
 public:
  Driver(const InputFiles& files, const PatchSink& sink,
         const DiffOptions& options, unsigned threads);
  // None when no worker could run on a thread of its own (see Scan).
  std::optional<DiffResult> Run();
  void Scan();
  void OutOfMemory() {
    std::lock_guard<std::mutex> lock(mu_);
    out_of_memory_ = true;
    Fail(DiffStatus::kWriteFailed, DiffInput::kNone);
  }

  // Scanner side.
  std::int64_t Leap(std::int64_t n) override;
  bool Feed(const std::uint8_t* o, const std::uint8_t* m, std::size_t len,
            bool chunk_end) override;

 private:
  friend class Worker;

  // Jobs the scanner finds wait in found_ for the end of their block, when
  // Publish puts them in jobs_ (under the lock): a worker waits for the end
  // of the block it reads in anyway, and the scanner, which every job
  // waits for, takes the lock once a block, not once a job.
  void NewJob(std::int64_t start, bool inside);
  void Publish();
  // Wakes the scanner, waiting while kAheadJobs jobs wait for a worker,
  // once half of them are taken; under the lock, as next_start_ moves.
  void CheckAhead();
  // Jobs by their number in the input's order: those before dropped_ are
  // gone, so that the jobs kept stay few however long the input.
  Job& At(std::size_t j) { return jobs_[j - dropped_]; }
  const Job& At(std::size_t j) const { return jobs_[j - dropped_]; }
  std::size_t JobsEnd() const { return dropped_ + jobs_.size(); }
  // Drops the jobs no one looks at again: written or given up, before the
  // first one a worker holds or may still take, keeping the newest.
  void DropSpent();
  // Moves next_start_ past the jobs no worker takes (given up, or left to
  // the one before); under the lock. A worker that runs through them does
  // not take them: without this, the scanner would wait for them to be
  // taken while that worker waits for the scanner.
  void PassOver();
  // Whether the first job no worker has taken can start now, passing over
  // those no worker takes; under the lock.
  bool JobReady();
  // Whether the jobs ready to start are worth waking an idle worker for: a
  // job's length of positions, the last job, or kWakeJobs of them. Short
  // jobs far apart (a few edits in a large file) are each quicker than a
  // wake-up: one worker takes them in turn, and the rest sleep. The end of
  // the scan wakes everyone for what is left.
  bool WorthWaking();
  // Whether no worker takes job `j`, under the lock (see JobReady).
  bool LeftToTheOneBefore(std::size_t j) const {
    return GuessesFail(At(j)) && j < retry_at_ && j != head_;
  }
  // Whether `job` starts inside a stretch whose guesses keep failing; under
  // the lock.
  bool GuessesFail(const Job& job) const {
    return job.inside && job.stretch == failed_stretch_ &&
           failed_guesses_ >= kFailedGuesses;
  }
  void Fail(DiffStatus status, DiffInput input);
  // The turn to write: one thread at a time holds it (writing_, taken and
  // given up under the lock) and alone calls these, without the lock.
  // Emit stages a job's records past its cut, FlushStage hands what is
  // staged on to be written (see Drain).
  bool Emit(Job& job, const std::uint8_t* b, std::size_t n);
  // Stages a waiting piece past the job's cut, its literals' bytes read
  // again from MODIFIED.
  bool EmitHeld(Job& job, const Piece& piece);
  bool FlushStage();
  // Under the lock, for the writer thread, a thread with nothing else to
  // do, or the turn's holder when no buffer is free and there is no writer:
  // writes the staged buffers handed on, in order, letting go of the lock
  // while it writes, until none is left. One thread at a time drains
  // (draining_). What the sink throws stops the run, and is thrown by Run.
  // With `one`, it stops after the first buffer.
  void Drain(std::unique_lock<std::mutex>& lock, bool one = false);
  // The writer thread: started by the turn's holder with the first full
  // buffer (a patch that never fills one is not worth a thread), it drains
  // until the run ends. With every worker searching, the holder would
  // otherwise make the sink's calls itself, between its copies.
  void StartWriter();
  static void RunWriter(void* self) { static_cast<Driver*>(self)->Write(); }
  void Write();
  void StopWriter();
  bool ToDrain() const { return !outbox_.empty() && !draining_; }
  // For the holder of the turn, under the lock: writes the output of the
  // jobs from head_ on, in order, letting go of the lock while it writes,
  // and moves head_ past those done; until nothing is left, when it gives
  // the turn up, unless `keep` (the first job in line holds on to it).
  void WriteTurn(std::unique_lock<std::mutex>& lock, bool keep);
  // Adds a job's records, as Worker::Condense left them, to its output.
  void Append(Job& job, const HeldRecords& held);
  void Recycle(std::unique_ptr<Piece> piece);
  void Release(Job& job);
  // Reads `n` bytes of both inputs at `pos`, the original's past its end as
  // zeros; none of it with no `o`, for a caller whose zeros are in place.
  bool ReadAt(std::int64_t pos, std::size_t n, std::uint8_t* o,
              std::uint8_t* m);
  bool PastOriginal(std::int64_t pos) const {
    return pos >= files_.original_end - files_.original_start;
  }
  // The first block end after `pos`, or -1 when not yet known.
  std::int64_t NextChunkEnd(std::int64_t pos);

  const InputFiles files_;
  const PatchSink& sink_;
  const DiffOptions& options_;
  const unsigned threads_;
  const std::int64_t job_length_;
  const std::int64_t gap_;
  const std::size_t one_window_;  // the one-thread encoder's window
  DiffResult read_;               // what reading both inputs found
  bool out_of_memory_ = false;

  std::mutex mu_;
  // Workers wait for jobs and for what the scanner finds (jobs_cv_), for their
  // turn to write (turn_cv_), and for a later job's snapshots (snaps_cv_).
  // Idle workers wait on idle_cv_, the scanner far ahead on scan_cv_.
  std::condition_variable idle_cv_, jobs_cv_, turn_cv_, snaps_cv_, scan_cv_;
  int waiting_for_scan_ = 0;  // workers waiting on jobs_cv_
  void WakeAll() {
    writer_cv_.notify_all();
    scan_cv_.notify_all();
    stage_cv_.notify_all();
    idle_cv_.notify_all();
    jobs_cv_.notify_all();
    turn_cv_.notify_all();
    snaps_cv_.notify_all();
  }
  // A job done: the turn, its snapshots and its range have moved on. No idle
  // worker is woken: the one that finished looks for the next job itself
  // and hands on from there (see Worker::Run). With many short jobs, waking
  // them all each time had them queue for the lock, the scanner with them,
  // only to go back to sleep.
  void WakeAfterJob() {
    jobs_cv_.notify_all();
    turn_cv_.notify_all();
    snaps_cv_.notify_all();
  }
  // For jobs waiting to know whether their guess is met (see
  // Worker::WaitForTheJobBefore), when it may be, or the job after them
  // is taken, or there is output to write.
  void WakeGuesses() {
    if (guesses_waiting_ > 0) turn_cv_.notify_all();
  }
  int guesses_waiting_ = 0;
  // What the scanner found, for workers waiting for it.
  void WakeForScan() {
    if (waiting_for_scan_ > 0) jobs_cv_.notify_all();
  }
  std::deque<Job> jobs_;
  std::size_t dropped_ = 0;
  std::vector<std::int64_t> chunk_ends_;  // where the reader's blocks end
  struct Found {
    std::int64_t start;
    bool inside;
    std::int64_t end_before;  // the feed_end of the job before it
  };
  std::vector<Found> found_;      // the scanner's
  bool scanner_waiting_ = false;  // on scan_cv_
  bool scan_done_ = false;
  // How many workers run on threads of their own, known before the scan.
  std::size_t on_threads_ = 0;
  std::int64_t modified_size_ = 0;
  std::uint64_t original_size_ = 0;
  std::size_t head_ = 0;        // the first job not yet written
  std::size_t next_start_ = 0;  // the first job no worker has taken
  std::size_t running_ = 0;     // jobs workers hold
  std::size_t buffered_ = 0;    // bytes of pieces in jobs' hands
  int failed_guesses_ = 0;  // guesses in a row that found no state in common
  std::size_t failed_stretch_ = 0;  // the stretch where they failed
  std::size_t retry_at_ = 0;        // after those, the first job to guess again
  std::vector<std::unique_ptr<Piece>> spare_;
  bool writing_ = false;  // a thread holds the turn to write
  // The holder's: pieces being written, with their jobs; what is gathered
  // for the next write.
  std::vector<std::pair<Job*, std::unique_ptr<Piece>>> batch_;
  std::unique_ptr<std::uint8_t[]> stage_{new std::uint8_t[kStage]};
  std::size_t staged_ = 0;
  // Staged buffers handed on and waiting to be written, in order, and the
  // other buffer when it is free.
  std::deque<std::pair<std::unique_ptr<std::uint8_t[]>, std::size_t>> outbox_;
  std::unique_ptr<std::uint8_t[]> spare_stage_{new std::uint8_t[kStage]};
  bool draining_ = false;
  std::condition_variable stage_cv_;  // the turn's holder, for spare_stage_
  std::exception_ptr thrown_;         // by the sink, on whichever thread
  // The writer thread: tried (by the turn's holder, or by Run at the end)
  // and running are the holder's; closing_ under the lock.
  io::Thread writer_;
  bool writer_tried_ = false, writer_running_ = false, closing_ = false;
  std::condition_variable writer_cv_;  // the writer, for buffers handed on
  // The holder's: MODIFIED's bytes at [reread_at_, reread_end_), read again
  // for the literals of waiting pieces.
  std::unique_ptr<std::uint8_t[]> reread_{
      new std::uint8_t[kReread + kCopyBlock]};
  std::int64_t reread_at_ = 0, reread_end_ = 0;
  // The one-thread-size ring, lent to the first job in line when it needs it.
  EncoderRing big_ring_;
  bool failed_ = false;
  DiffResult result_;
  // Read by every worker each batch: on a cache line of its own, away from
  // what the lock's holders write.
  alignas(64) std::atomic<bool> stop_{false};
  [[maybe_unused]] char stop_pad_[64 - sizeof(std::atomic<bool>)] = {};

  // The scanner's model of the one-thread encoder.
  std::int64_t pos_ = 0;
  bool open_ = false;
  std::int64_t anchor_ = 0;
  std::int64_t solved_ = 0;
  std::int64_t next_settle_ = 0;
  std::int64_t last_end_ = 0;     // where the last closed stretch ended
  std::int64_t last_start_ = -1;  // where the newest job starts
  // The guesses in the open stretch keep failing (see kLeftApart); set as
  // jobs are published.
  bool failing_ = false;
};

Worker::Worker(Driver* d, const DiffOptions& options)
    : d_(d),
      sink_([this](const std::uint8_t* bytes, std::size_t len) {
        return Take(bytes, len);
      }),
      enc_(sink_, {}, {}, kJobWindow, options.drop_behind, kOutputFlush) {}

void Worker::Run() {
  for (;;) {
    std::size_t j = 0;
    {
      std::unique_lock<std::mutex> lock(d_->mu_);
      for (;;) {
        if (d_->failed_) return;
        if (d_->JobReady()) break;
        if (d_->ToDrain()) {
          d_->Drain(lock);
          continue;
        }
        // No job is left: the idle workers leave too, once the jobs in
        // hand are done (they stay to write their output). One may have
        // gone idle after the scan ended (its jobs not ready yet, for want
        // of room) and seen the rest taken by others, none of whom wakes
        // it.
        if (d_->next_start_ == d_->JobsEnd() && d_->scan_done_ &&
            d_->running_ == 0) {
          d_->idle_cv_.notify_all();
          return;
        }
        d_->idle_cv_.wait(lock);
      }
      j = d_->next_start_++;
      ++d_->running_;
      d_->CheckAhead();
      job_ptr_ = &d_->At(j);
      job_ptr_->taken = true;
      job_ptr_->state = JobState::kRunning;
      d_->WakeGuesses();
      // What the job looks up first, while the lock is held anyway.
      next_ = j + 1;
      next_ptr_ = next_ < d_->JobsEnd() ? &d_->At(next_) : nullptr;
      limit_ = KnownLimit();
      chunk_end_ = d_->NextChunkEnd(job_ptr_->start);
      // Idle workers are woken one at a time; this one hands on to the next
      // when enough is left for it (see WorthWaking).
      if (d_->WorthWaking()) d_->idle_cv_.notify_one();
    }
    RunJob(j);
  }
}

bool Worker::Begin() {
  const Job& job = *job_ptr_;
  enc_.SetHooks(this, kLagLimit);
  std::uint8_t o[kMaxRecordBytes + 2], m[kMaxRecordBytes + 2];
  if (!job.inside) {
    const std::int64_t from = std::max<std::int64_t>(job.start - 2, 0);
    const std::size_t n = static_cast<std::size_t>(job.start - from);
    if (!d_->ReadAt(from, n, o, m)) return false;
    enc_.BeginClosed(job.start, n >= 1 ? m[n - 1] : 0, n >= 2 ? m[n - 2] : 0);
    return true;
  }
  // The search starts at s = start - 1; the last difference up to s lies
  // within a record's reach, as the stretch is open.
  const std::int64_t s = job.start - 1;
  const std::int64_t from = std::max<std::int64_t>(s - kSpan, 0);
  const std::size_t n = static_cast<std::size_t>(s + 1 - from);
  if (!d_->ReadAt(from, n, o, m)) return false;
  std::int64_t anchor = -1;
  for (std::size_t k = n; k-- > 0;) {
    if (o[k] != m[k]) {
      anchor = from + static_cast<std::int64_t>(k);
      break;
    }
  }
  const std::uint8_t m_s = m[n - 1];
  const std::uint8_t m_before = n >= 2 ? m[n - 2] : 0;
  const std::uint8_t flags =
      static_cast<std::uint8_t>((o[n - 1] != m_s ? kDiffers : 0) |
                                (s > 0 && m_s == m_before ? kRepeat : 0));
  enc_.BeginInside(s, m_s, m_before, flags, anchor < 0 ? s : anchor);
  return true;
}

std::int64_t Worker::KnownLimit() {
  const Job& last = d_->At(next_ - 1);
  final_ = last.final;
  if (final_) return d_->modified_size_;
  if (next_ >= d_->JobsEnd()) return -1;
  Job& next = d_->At(next_);
  next_ptr_ = &next;
  next_inside_ = next.inside;
  if (next.inside && next.final) return d_->modified_size_;
  return next.inside ? next.feed_end : last.feed_end;
}

void Worker::RunJob(std::size_t j) {
  job_ = j;
  batches_ = 0;
  stopped_ = false;
  bool ok = Begin();
  std::int64_t pos = job_ptr_->start;
  // How far to read: this job's range and those it took over, and into the
  // next one's when that one starts inside the same stretch. Once known it
  // stays so until next_ moves (the scanner sets each job's range once),
  // as a block end does until it is reached: the lock is taken only for
  // what is not known yet (Run looks both up as it takes the job).
  std::size_t limit_for = next_;
  while (ok && !stopped_) {
    if (d_->stop_.load(std::memory_order_relaxed) ||
        job_ptr_->state.load(std::memory_order_relaxed) ==
            JobState::kCancelled) {
      stopped_ = true;
      break;
    }
    if (limit_ < 0 || limit_for != next_) {
      limit_for = next_;
      std::unique_lock<std::mutex> lock(d_->mu_);
      for (;;) {
        if (d_->failed_ || job_ptr_->state == JobState::kCancelled) {
          stopped_ = true;
          break;
        }
        limit_ = KnownLimit();
        if (limit_ >= 0) break;
        // The scanner may be waiting for the jobs this one ran through to
        // be taken.
        d_->PassOver();
        d_->CheckAhead();
        ++d_->waiting_for_scan_;
        d_->jobs_cv_.wait(lock);
        --d_->waiting_for_scan_;
      }
    }
    if (stopped_) break;
    if (pos >= limit_) {
      if (final_) {
        ok = enc_.Finish(d_->original_size_,
                         static_cast<std::uint64_t>(d_->modified_size_));
        break;
      }
      if (!next_inside_) {
        ok = enc_.Flush();
        break;
      }
      // Through the next job's whole range with no state in common: it is
      // this job's now.
      std::lock_guard<std::mutex> lock(d_->mu_);
      if (job_ptr_->state == JobState::kCancelled) break;
      d_->At(next_).snaps.Clear();
      d_->At(next_).state = JobState::kCancelled;
      ++next_;
      next_ptr_ = nullptr;
      d_->WakeAll();
      continue;
    }
    if (chunk_end_ <= pos) {
      std::unique_lock<std::mutex> lock(d_->mu_);
      d_->PassOver();
      d_->CheckAhead();
      ++d_->waiting_for_scan_;
      d_->jobs_cv_.wait(lock, [&] {
        return d_->failed_ || (chunk_end_ = d_->NextChunkEnd(pos)) >= 0;
      });
      --d_->waiting_for_scan_;
      if (d_->failed_) break;
    }
    const std::int64_t to =
        std::min({limit_, chunk_end_, pos + static_cast<std::int64_t>(kPiece)});
    const std::size_t n = static_cast<std::size_t>(to - pos);
    // Past the original's end its bytes are zeros, which stay in place.
    const bool zeros = d_->PastOriginal(pos);
    if (!d_->ReadAt(pos, n, zeros && obuf_zeros_ >= n ? nullptr : obuf_,
                    mbuf_)) {
      ok = false;
      break;
    }
    obuf_zeros_ = zeros ? std::max(obuf_zeros_, n) : 0;
    ok = enc_.Feed(obuf_, mbuf_, n, to == chunk_end_);
    pos = to;
  }
  // What a stretch closing at a hand-over left in the encoder.
  if (ok || stopped_) ok = enc_.Flush() || stopped_;
  const DiffResult counts = enc_.result();
  if (grown_) {
    // Back to the driver, for the next job that needs it (a freed ring this
    // size would stay in the heap), with nothing to keep.
    enc_.BeginClosed(0, 0, 0);
    enc_.TradeRing(&d_->big_ring_);
    grown_ = false;
  }
  std::unique_lock<std::mutex> lock(d_->mu_);
  Job& job = *job_ptr_;
  job.taken = false;
  job.snaps.done = true;  // the job before is woken below
  // The last one: idle workers waiting to write may leave.
  if (--d_->running_ == 0 && d_->scan_done_) d_->idle_cv_.notify_all();
  if (job.state == JobState::kCancelled || d_->failed_) {
    d_->Release(job);
    job.snaps.Clear();
    d_->DropSpent();
    d_->WakeAll();
    return;
  }
  if (!ok && !stopped_) {
    const DiffStatus status = counts.status;
    d_->Fail(status == DiffStatus::kOk ? DiffStatus::kReadFailed : status,
             DiffInput::kNone);
    return;
  }
  job.literal_records = counts.literal_records;
  job.fill_records = counts.fill_records;
  job.state = JobState::kDone;
  // The jobs it took over are written as part of it.
  for (std::size_t k = j + 1; k < next_; ++k)
    d_->At(k).state = JobState::kCancelled;
  d_->WakeAfterJob();
  // Holding the turn, or no one does: this thread writes what is ready.
  if (job.direct || !d_->writing_) {
    d_->writing_ = true;
    d_->WriteTurn(lock, false);
  }
}

bool Worker::Take(const std::uint8_t* bytes, std::size_t len) {
  Job& job = *job_ptr_;
  if (job.direct) return d_->Emit(job, bytes, len);
  // Most outputs wait: what they keep is worked out before the lock, which
  // every thread takes at the end of each job.
  Condense(bytes, len);
  std::unique_lock<std::mutex> lock(d_->mu_);
  for (;;) {
    if (d_->failed_ || job.state == JobState::kCancelled) return false;
    if (d_->head_ == job_) {
      if (d_->writing_) {
        // First in line while another writes: that one writes this too,
        // or gives the turn up for this job to take.
        d_->Append(job, held_);
        return true;
      }
      // First in line: the turn is this job's to its end, its output so
      // far written first.
      d_->writing_ = true;
      job.direct = true;
      d_->WriteTurn(lock, true);
      if (d_->failed_) return false;
      lock.unlock();
      return d_->Emit(job, bytes, len);
    }
    if (d_->buffered_ <= kBufferBudget) {
      d_->Append(job, held_);
      return true;
    }
    // The job before may be waiting for snapshots: there are no more.
    if (!job.snaps.done) {
      job.snaps.done = true;
      d_->snaps_cv_.notify_all();
    }
    d_->turn_cv_.wait(lock);
  }
}

void Worker::Condense(const std::uint8_t* bytes, std::size_t len) {
  // No more than the records themselves.
  held_.bytes.resize(len);
  held_.starts.clear();
  std::uint8_t* to = held_.bytes.data();
  std::size_t used = 0;
  for (std::size_t at = 0; at < len;) {
    const std::uint8_t* r = bytes + at;
    const std::size_t size = r[kOffsetFieldSize];
    held_.starts.push_back(static_cast<std::uint32_t>(used));
    if (size == 0) {
      std::memcpy(to + used, r, kFillRecordSize);
      used += kFillRecordSize;
      at += kFillRecordSize;
    } else {
      std::memcpy(to + used, r, kLiteralHeadSize);
      used += kLiteralHeadSize;
      at += kLiteralHeadSize + size;
    }
  }
  held_.starts.push_back(static_cast<std::uint32_t>(used));
  held_.bytes.resize(used);
}

bool Worker::AtBatchEnd() {
  ++batches_;
  Job& job = *job_ptr_;
  if (d_->stop_.load(std::memory_order_relaxed)) return false;
  if (job.inside && !job.snaps.done.load(std::memory_order_relaxed)) {
    // Chains still far apart make a large snapshot, and one unlikely to be
    // met: none is taken then.
    const bool snap =
        std::find(std::begin(kSnapshotBatches), std::end(kSnapshotBatches),
                  batches_) != std::end(kSnapshotBatches) &&
        enc_.solved_to() - enc_.base() <= kSnapshotLag;
    if (snap) {
      auto taken = std::make_shared<EncoderSnapshot>();
      enc_.TakeSnapshot(taken.get());
      job.snaps.Publish(std::move(taken));
    }
    if (batches_ >= kLastSnapshotBatch) job.snaps.done = true;
    if ((snap || batches_ >= kLastSnapshotBatch) && job.snaps.waiters > 0) {
      std::lock_guard<std::mutex> lock(d_->mu_);
      d_->snaps_cv_.notify_all();
    }
  }
  if (job.state.load(std::memory_order_relaxed) == JobState::kCancelled) {
    stopped_ = true;
    return false;
  }
  // Most batches end before the next job's start: no need for the lock.
  // The next job is looked up with the job's range (see KnownLimit), and
  // none comes after the last.
  if (next_ptr_ == nullptr && !final_) {
    std::lock_guard<std::mutex> lock(d_->mu_);
    if (next_ < d_->JobsEnd()) next_ptr_ = &d_->At(next_);
  }
  if (next_ptr_ == nullptr || !next_ptr_->inside ||
      enc_.held_to() < next_ptr_->start)
    return true;
  return Reconcile();
}

bool Worker::Reconcile() {
  const std::int64_t held = enc_.held_to();
  // Most batches find the next job's snapshot at their position, or one
  // past it, published: no need for the lock.
  {
    const JobState state = next_ptr_->state;
    if (state == JobState::kRunning || state == JobState::kDone) {
      bool later = false;
      auto snap = next_ptr_->snaps.At(held, &later);
      if (snap != nullptr) return HandOver(*snap);
      if (later) return true;
    }
  }
  std::unique_lock<std::mutex> lock(d_->mu_);
  for (;;) {
    // A cancelled job's state is a guess: it leaves the others alone.
    if (job_ptr_->state == JobState::kCancelled) {
      stopped_ = true;
      return false;
    }
    if (next_ >= d_->JobsEnd()) return true;
    Job& next = d_->At(next_);
    if (!next.inside || held < next.start) return true;
    if (next.state == JobState::kCancelled) {
      // Given up by a job that was itself given up: its range is this
      // one's.
      ++next_;
      next_ptr_ = nullptr;
      continue;
    }
    if (next.state == JobState::kWaiting) {
      // Not begun: cheaper to go on than to wait for it; but not for a job
      // whose state may be a guess where guesses keep failing (random
      // bytes, where no guessed state meets the true one): it would run on
      // through every job left to it, to the stretch's end, a core's work
      // for nothing. It waits to be met or given up. Where guesses meet,
      // one that runs on is most likely met, and its work stands.
      if (Guessing() && d_->GuessesFail(next)) {
        WaitForTheJobBefore(lock, next);
        if (d_->failed_) return false;
        continue;
      }
      next.state = JobState::kCancelled;
      ++next_;
      next_ptr_ = nullptr;
      d_->turn_cv_.notify_all();
      continue;
    }
    // Its snapshot at this position, once it has got this far.
    ++next.snaps.waiters;
    d_->snaps_cv_.wait(lock, [&] {
      return d_->failed_ || next.snaps.done || !next.snaps.AllBefore(held);
    });
    --next.snaps.waiters;
    if (d_->failed_) return false;
    bool later = false;
    auto snap = next.snaps.At(held, &later);
    if (snap != nullptr) {
      next_ptr_ = &next;
      lock.unlock();
      return HandOver(*snap);
    }
    if (later || next.snaps.closed_at >= 0) return true;
    // Past its last snapshot with no state in common: the guess failed.
    if (next.stretch != d_->failed_stretch_) {
      d_->failed_stretch_ = next.stretch;
      d_->failed_guesses_ = 0;
    }
    ++d_->failed_guesses_;
    if (d_->failed_guesses_ >= kFailedGuesses) {
      const int n = std::min(d_->failed_guesses_ - kFailedGuesses, 16);
      d_->retry_at_ = next_ + (kRetryDistance << n);
    }
    next.snaps.Clear();
    next.state = JobState::kCancelled;
    ++next_;
    next_ptr_ = nullptr;
    d_->turn_cv_.notify_all();
  }
}

bool Worker::Guessing() const {
  return job_ptr_->inside && !job_ptr_->met && d_->head_ != job_;
}

void Worker::WaitForTheJobBefore(std::unique_lock<std::mutex>& lock,
                                 const Job& next) {
  Job& job = *job_ptr_;
  // The job before may be waiting for snapshots: there are no more.
  if (!job.snaps.done) {
    job.snaps.done = true;
    d_->snaps_cv_.notify_all();
  }
  ++d_->guesses_waiting_;
  while (!d_->failed_ && job.state != JobState::kCancelled && Guessing() &&
         next.state == JobState::kWaiting) {
    if (d_->ToDrain()) {
      d_->Drain(lock);
    } else {
      d_->turn_cv_.wait(lock);
    }
  }
  --d_->guesses_waiting_;
}

bool Worker::HandOver(const EncoderSnapshot& snap) {
  const std::int64_t held = enc_.held_to();
  // Where the next job's stretch keeps failing its guesses (random bytes),
  // the window ahead is compared too, as before it could be left out (see
  // Encoder::Matches): a guess met only without it is luck there, and each
  // such meeting set the stretch guessing at every job again, the true
  // search waiting on guesses that fail, a tenth slower in all.
  bool whole = false;
  {
    std::lock_guard<std::mutex> lock(d_->mu_);
    whole = d_->GuessesFail(*next_ptr_);
  }
  const bool same = held - enc_.base() < kLagLimit && enc_.Matches(snap, whole);
  if (!same) return true;
  if (!enc_.SettleAt(snap.meet)) return false;
  Snapshots::Set dropped;  // freed after the lock is let go
  std::lock_guard<std::mutex> lock(d_->mu_);
  // Given up meanwhile, by the job before that now takes the next one on:
  // the cut is for that one to make.
  stopped_ = true;
  if (job_ptr_->state == JobState::kCancelled) return false;
  d_->failed_guesses_ = 0;
  next_ptr_->HandedOver(snap.meet, &dropped);
  d_->WakeGuesses();
  return false;
}

bool Worker::WhileClosed() {
  Job& job = *job_ptr_;
  const std::int64_t held = enc_.held_to();
  Snapshots::Set dropped;  // freed after the lock is let go
  std::lock_guard<std::mutex> lock(d_->mu_);
  if (job.inside && !job.snaps.done) {
    job.snaps.closed_at = held;
    job.snaps.done = true;
    d_->snaps_cv_.notify_all();
  }
  if (job.state == JobState::kCancelled) {
    stopped_ = true;
    return false;
  }
  while (next_ < d_->JobsEnd() && d_->At(next_).state == JobState::kCancelled &&
         held >= d_->At(next_).start) {
    ++next_;
    next_ptr_ = nullptr;
  }
  if (next_ < d_->JobsEnd()) {
    Job& next = d_->At(next_);
    if (next.inside && held >= next.start && next.state != JobState::kWaiting) {
      // The stretch closed inside the next job's range: from here on both
      // stand where the one-thread encoder does.
      next.HandedOver(held, &dropped);
      d_->WakeGuesses();
      stopped_ = true;
      return false;
    }
  }
  return true;
}

bool Worker::OnLag() {
  {
    std::unique_lock<std::mutex> lock(d_->mu_);
    Job& job = *job_ptr_;
    // The job before may be waiting for snapshots: there are no more.
    if (!job.snaps.done) {
      job.snaps.done = true;
      d_->snaps_cv_.notify_all();
    }
    d_->turn_cv_.wait(lock, [&] {
      return d_->failed_ || job.state == JobState::kCancelled ||
             d_->head_ == job_;
    });
    if (d_->failed_ || job.state == JobState::kCancelled) {
      stopped_ = true;
      return false;
    }
  }
  // First in line, so this is the one-thread encoder's state: settle as it
  // would from here on.
  d_->big_ring_.window = d_->one_window_;
  enc_.TradeRing(&d_->big_ring_);
  grown_ = true;
  enc_.SetHooks(this, kInf);
  return true;
}

Driver::Driver(const InputFiles& files, const PatchSink& sink,
               const DiffOptions& options, unsigned threads)
    : files_(files),
      sink_(sink),
      options_(options),
      threads_(threads),
      job_length_(
          options.job_length != 0
              ? static_cast<std::int64_t>(options.job_length)
              : JobLength(files.modified_end - files.modified_start, threads)),
      gap_(std::min(kGap, job_length_)),
      one_window_(options.window == 0 ? kDefaultWindow : options.window) {}

void Driver::Fail(DiffStatus status, DiffInput input) {
  if (failed_) return;
  failed_ = true;
  stop_ = true;
  result_.status = status;
  result_.failed_input = input;
  WakeAll();
}

bool Driver::ReadAt(std::int64_t pos, std::size_t n, std::uint8_t* o,
                    std::uint8_t* m) {
  const std::int64_t o_len = files_.original_end - files_.original_start;
  const std::size_t o_n = pos >= o_len
                              ? 0
                              : static_cast<std::size_t>(std::min<std::int64_t>(
                                    static_cast<std::int64_t>(n), o_len - pos));
  // The scanner has read these bytes already: fewer now means the file
  // shrank underneath.
  auto fail = [this](DiffInput input, io::Error error) {
    if (error.ok()) error = {io::Errc::kIo, 0};
    std::lock_guard<std::mutex> lock(mu_);
    if (!failed_) result_.read_error = error;
    Fail(DiffStatus::kReadFailed, input);
    return false;
  };
  const io::Result<std::size_t> m_read =
      files_.modified->ReadAt(m, n, files_.modified_start + pos);
  if (!m_read.ok() || m_read.value < n)
    return fail(DiffInput::kModified, m_read.error);
  if (o == nullptr) return true;
  const io::Result<std::size_t> o_read =
      files_.original->ReadAt(o, o_n, files_.original_start + pos);
  if (!o_read.ok() || o_read.value < o_n)
    return fail(DiffInput::kOriginal, o_read.error);
  std::memset(o + o_n, 0, n - o_n);
  return true;
}

std::int64_t Driver::NextChunkEnd(std::int64_t pos) {
  const auto it = std::upper_bound(chunk_ends_.begin(), chunk_ends_.end(), pos);
  return it == chunk_ends_.end() ? -1 : *it;
}

// The bytes a record at `b` takes in a waiting piece, and in the patch.
std::size_t HeldSize(const std::uint8_t* b) {
  return b[kOffsetFieldSize] == 0 ? kFillRecordSize : kLiteralHeadSize;
}
std::size_t FullSize(const std::uint8_t* b) {
  const std::uint8_t size = b[kOffsetFieldSize];
  return size == 0 ? kFillRecordSize : kLiteralHeadSize + size;
}

// How many of the `n` bytes of whole records at `b` (as in a waiting piece
// if `held`) come before the job's cut: the guessed search's records,
// dropped. Ends the cut at the first record past it.
std::size_t BeforeCut(Job& job, const std::uint8_t* b, std::size_t n,
                      bool held) {
  std::size_t at = 0;
  while (job.cut >= 0 && at + kLiteralHeadSize <= n) {
    if (DecodeOffset(b + at) >= job.cut) {
      job.cut = -1;
      break;
    }
    const bool fill = b[at + kOffsetFieldSize] == 0;
    ++(fill ? job.dropped_fills : job.dropped_literals);
    at += held ? HeldSize(b + at) : FullSize(b + at);
  }
  return at;
}

bool Driver::Emit(Job& job, const std::uint8_t* b, std::size_t n) {
  const std::size_t at = BeforeCut(job, b, n, false);
  b += at;
  n -= at;
  result_.patch_size += n;
  while (staged_ + n > kStage) {
    const std::size_t part = kStage - staged_;
    std::memcpy(stage_.get() + staged_, b, part);
    staged_ = kStage;
    if (!FlushStage()) return false;
    b += part;
    n -= part;
  }
  std::memcpy(stage_.get() + staged_, b, n);
  staged_ += n;
  return true;
}

bool Driver::EmitHeld(Job& job, const Piece& piece) {
  const std::uint8_t* b = piece.bytes.get();
  const std::size_t n = piece.used;
  for (std::size_t at = BeforeCut(job, b, n, true); at < n;) {
    // Room for the longest record and its last block, so that each is
    // staged in one go.
    if (staged_ + kMaxRecordSize + kCopyBlock > kStage && !FlushStage())
      return false;
    const std::uint8_t* r = b + at;
    std::uint8_t* to_stage = stage_.get() + staged_;
    const std::size_t size = r[kOffsetFieldSize];
    if (size == 0) {
      std::memcpy(to_stage, r, kFillRecordSize);
      staged_ += kFillRecordSize;
      result_.patch_size += kFillRecordSize;
      at += kFillRecordSize;
      continue;
    }
    const std::int64_t from = DecodeOffset(r);
    const std::int64_t end = from + static_cast<std::int64_t>(size);
    if (from < reread_at_ || end > reread_end_) {
      // This literal's bytes and those of the literals after it in the
      // piece that fit in one read: all lie in MODIFIED, read already.
      std::int64_t last = end;
      for (std::size_t k = at + kLiteralHeadSize; k < n; k += HeldSize(b + k)) {
        const std::int64_t o = DecodeOffset(b + k);
        const std::int64_t e = o + b[k + kOffsetFieldSize];
        if (o < from || e - from > static_cast<std::int64_t>(kReread)) break;
        last = std::max(last, e);
      }
      if (!ReadAt(from, static_cast<std::size_t>(last - from), nullptr,
                  reread_.get()))
        return false;
      reread_at_ = from;
      reread_end_ = last;
    }
    std::memcpy(to_stage, r, kLiteralHeadSize);
    const std::uint8_t* bytes = reread_.get() + (from - reread_at_);
    for (std::size_t k = 0; k < size; k += kCopyBlock)
      std::memcpy(to_stage + kLiteralHeadSize + k, bytes + k, kCopyBlock);
    staged_ += kLiteralHeadSize + size;
    result_.patch_size += kLiteralHeadSize + size;
    at += kLiteralHeadSize;
  }
  return true;
}

bool Driver::FlushStage() {
  if (staged_ == 0) return true;
  if (!writer_tried_) StartWriter();
  std::unique_lock<std::mutex> lock(mu_);
  outbox_.emplace_back(std::move(stage_), staged_);
  staged_ = 0;
  if (writer_running_) writer_cv_.notify_one();
  while (spare_stage_ == nullptr && !failed_) {
    if (draining_) {
      stage_cv_.wait(lock);
    } else {
      // The writer has not taken the older buffer yet (on a busy machine
      // it may wait long to run): this thread writes that one, and leaves
      // the newer to the writer.
      Drain(lock, writer_running_);
    }
  }
  if (failed_) return false;
  stage_ = std::move(spare_stage_);
  // Else an idle thread writes what was handed on, if there is one.
  if (!writer_running_ && ToDrain()) {
    idle_cv_.notify_one();
    WakeGuesses();
  }
  return true;
}

void Driver::Drain(std::unique_lock<std::mutex>& lock, bool one) {
  draining_ = true;
  for (bool more = true; more && !outbox_.empty() && !failed_; more = !one) {
    auto [bytes, n] = std::move(outbox_.front());
    outbox_.pop_front();
    lock.unlock();
    bool ok = false;
    std::exception_ptr thrown;
    try {
      ok = sink_(bytes.get(), n);
    } catch (...) {
      thrown = std::current_exception();
    }
    lock.lock();
    spare_stage_ = std::move(bytes);
    stage_cv_.notify_one();
    if (thrown != nullptr && thrown_ == nullptr) thrown_ = std::move(thrown);
    if (!ok) Fail(DiffStatus::kWriteFailed, DiffInput::kNone);
  }
  draining_ = false;
  // The writer may have found the buffers taken while it woke.
  if (one && ToDrain()) writer_cv_.notify_one();
}

void Driver::StartWriter() {
  writer_tried_ = true;
  // Started without the lock: the others go on meanwhile.
  const bool started = writer_.Start(RunWriter, this, kWorkerStack);
  std::lock_guard<std::mutex> lock(mu_);
  writer_running_ = started;
}

void Driver::Write() {
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    writer_cv_.wait(lock, [this] { return ToDrain() || closing_ || failed_; });
    // Failed: what is left is dropped. Closing with nothing left: every
    // other thread is done.
    if (failed_ || !ToDrain()) return;
    Drain(lock);
  }
}

void Driver::StopWriter() {
  if (!writer_running_) return;
  {
    std::lock_guard<std::mutex> lock(mu_);
    closing_ = true;
    writer_cv_.notify_all();
  }
  writer_.Join();
  writer_running_ = false;
}

void Driver::WriteTurn(std::unique_lock<std::mutex>& lock, bool keep) {
  for (;;) {
    if (failed_) return;
    // The jobs done from head_ on, and what the first not done has so far:
    // every job before it is done, so no one changes its cut any more.
    std::size_t upto = head_;
    for (; upto < JobsEnd(); ++upto) {
      Job& job = At(upto);
      if (job.state == JobState::kCancelled) continue;
      for (auto& piece : job.buffer)
        batch_.emplace_back(&job, std::move(piece));
      job.buffer.clear();
      if (job.state != JobState::kDone) break;
    }
    if (batch_.empty() && upto == head_) {
      if (!keep) writing_ = false;
      return;
    }
    // Jobs from head_ on stay in place (see DropSpent) while it writes.
    lock.unlock();
    bool ok = true;
    for (auto& [job, piece] : batch_) {
      if (ok) ok = EmitHeld(*job, *piece);
    }
    lock.lock();
    for (auto& entry : batch_) Recycle(std::move(entry.second));
    batch_.clear();
    if (!ok) return;
    for (; head_ < upto; ++head_) {
      Job& job = At(head_);
      job.snaps.Clear();
      if (job.state == JobState::kDone) {
        result_.literal_records += job.literal_records - job.dropped_literals;
        result_.fill_records += job.fill_records - job.dropped_fills;
      } else {
        Release(job);
      }
    }
    DropSpent();
    // Room in the budget, and perhaps a new first in line.
    turn_cv_.notify_all();
  }
}

void Driver::Append(Job& job, const HeldRecords& held) {
  // Each piece holds whole records, so that the cut can be made piece by
  // piece.
  const std::size_t len = held.bytes.size();
  const std::uint32_t* const starts = held.starts.data();
  const std::uint32_t* const ends = starts + held.starts.size();
  const std::uint32_t* next = starts;  // the record at `at`
  std::size_t at = 0;
  while (at < len) {
    if (job.buffer.empty() ||
        job.buffer.back()->used + kFillRecordSize > Piece::kSize) {
      if (spare_.empty()) {
        job.buffer.push_back(std::make_unique<Piece>());
      } else {
        job.buffer.push_back(std::move(spare_.back()));
        spare_.pop_back();
      }
      job.buffer.back()->used = 0;
      buffered_ += Piece::kSize;
    }
    Piece& piece = *job.buffer.back();
    // The records that fit in the room left, one at least (a piece takes
    // more only with room for a record of either kind).
    next = std::upper_bound(next, ends, at + (Piece::kSize - piece.used)) - 1;
    const std::size_t n = *next - at;
    std::memcpy(piece.bytes.get() + piece.used, held.bytes.data() + at, n);
    piece.used += n;
    at += n;
  }
}

void Driver::Recycle(std::unique_ptr<Piece> piece) {
  buffered_ -= Piece::kSize;
  spare_.push_back(std::move(piece));
}

void Driver::Release(Job& job) {
  for (auto& piece : job.buffer) Recycle(std::move(piece));
  job.buffer.clear();
}

void Driver::DropSpent() {
  while (dropped_ < std::min(head_, next_start_) && dropped_ + 1 < JobsEnd() &&
         !jobs_.front().taken) {
    jobs_.pop_front();
    ++dropped_;
  }
}

void Driver::NewJob(std::int64_t start, bool inside) {
  found_.push_back({start, inside, inside ? start : last_end_});
  last_start_ = start;
}

void Driver::Publish() {
  for (const Found& f : found_) {
    if (!jobs_.empty()) jobs_.back().feed_end = f.end_before;
    const std::size_t index = JobsEnd();
    Job& job = jobs_.emplace_back();
    job.start = f.start;
    job.inside = f.inside;
    job.stretch = f.inside ? At(index - 1).stretch : index;
  }
  found_.clear();
  failing_ = open_ && !jobs_.empty() &&
             jobs_.back().stretch == failed_stretch_ &&
             failed_guesses_ >= kFailedGuesses;
}

void Driver::CheckAhead() {
  if (scanner_waiting_ && JobsEnd() - next_start_ <= kAheadJobs / 2)
    scan_cv_.notify_one();
}

void Driver::PassOver() {
  while (next_start_ < JobsEnd()) {
    const Job& job = At(next_start_);
    if (job.state != JobState::kCancelled && !LeftToTheOneBefore(next_start_))
      break;
    ++next_start_;
  }
}

bool Driver::JobReady() {
  // After guesses keep failing inside a stretch, its jobs are left to the
  // one before them up to the next retry, each failed retry putting the one
  // after twice as far: every failed guess costs the job before it time. The
  // next stretch guesses afresh.
  PassOver();
  CheckAhead();
  if (next_start_ == JobsEnd()) return false;
  const Job& job = At(next_start_);
  const bool known = job.feed_end >= 0 || job.final;
  return known && (buffered_ <= kBufferBudget || next_start_ == head_);
}

bool Driver::WorthWaking() {
  if (!JobReady()) return false;
  std::int64_t work = 0;
  std::size_t count = 0;
  for (std::size_t j = next_start_; j < JobsEnd(); ++j) {
    const Job& job = At(j);
    if (job.final) return true;
    if (job.feed_end < 0) break;
    if (job.state == JobState::kCancelled || LeftToTheOneBefore(j)) continue;
    work += job.feed_end - job.start;
    if (work >= job_length_ || ++count >= kWakeJobs) return true;
  }
  return false;
}

std::int64_t Driver::Leap(std::int64_t n) {
  if (open_) return 0;
  pos_ += n;
  return n;
}

// Follows the one-thread encoder's Feed and FeedOpen: where its stretches
// open and close and where its batches end and it settles.
bool Driver::Feed(const std::uint8_t* o, const std::uint8_t* m, std::size_t len,
                  bool chunk_end) {
  std::size_t k = 0;
  while (k < len) {
    if (!open_) {
      const std::size_t d = FirstDifference(o + k, m + k, len - k);
      pos_ += static_cast<std::int64_t>(d);
      k += d;
      if (k == len) break;
      // A stretch opens. A new job where the last has run long enough or a
      // long run of equal bytes lies between.
      if (last_start_ < 0 || pos_ - last_start_ >= job_length_ ||
          pos_ - last_end_ >= gap_)
        NewJob(pos_, false);
      open_ = true;
      failing_ = false;
      anchor_ = pos_;
      // The search starts a position before the first difference, or at 0
      // when that is the first (see Encoder::Open): one off, and no guess
      // in the stretch would meet the true state before the block's end
      // sets the batches right again.
      solved_ = std::max<std::int64_t>(pos_ - 1, 0);
      next_settle_ = solved_ + kSettleInterval;
    }
    while (k < len) {
      std::size_t n = len - k;
      const std::int64_t to_batch = solved_ + kSpan + 1 + kBatch - pos_;
      if (to_batch > 0 && static_cast<std::uint64_t>(to_batch) < n)
        n = static_cast<std::size_t>(to_batch);
      if (to_batch <= 0) n = 1;
      const std::size_t take = CloseScan(o + k, m + k, pos_, n, &anchor_);
      const bool closes = anchor_ + kSpan < pos_ + static_cast<std::int64_t>(n);
      pos_ += static_cast<std::int64_t>(take);
      k += take;
      if (closes) {
        open_ = false;
        last_end_ = pos_;
        break;
      }
      if (solved_ + kSpan + 1 + kBatch <= pos_ || (k == len && chunk_end)) {
        solved_ = std::max(solved_, pos_ - kSpan);
        if (solved_ >= next_settle_) {
          next_settle_ = solved_ + kSettleInterval;
          if (solved_ + 1 - last_start_ >=
              (failing_ ? kLeftApart * job_length_ : job_length_))
            NewJob(solved_ + 1, true);
        }
      }
    }
  }
  // Workers wait for block ends, and for jobs.
  if (chunk_end) {
    std::unique_lock<std::mutex> lock(mu_);
    Publish();
    chunk_ends_.push_back(pos_);
    // Jobs before this whose range is now known may start.
    if (WorthWaking()) idle_cv_.notify_one();
    WakeForScan();
    if (JobsEnd() - next_start_ >= kAheadJobs) {
      scanner_waiting_ = true;
      scan_cv_.wait(lock, [this] {
        PassOver();
        return failed_ || JobsEnd() - next_start_ <= kAheadJobs / 2;
      });
      scanner_waiting_ = false;
    }
  }
  return !stop_.load(std::memory_order_relaxed);
}

// The scanner's part, on the calling thread: the header, then both inputs
// read to their ends, then the job that ends the input.
void Driver::Scan() {
  // With no worker on a thread of its own, the workers would run only after
  // the scan, which waits for them once kAheadJobs jobs wait: the run is left
  // to one thread, before anything is read or written.
  if (on_threads_ == 0) {
    scan_done_ = true;
    return;
  }
  std::string header;
  AppendHeader(&header, options_.description);
  header.append(options_.preamble);
  bool ok = false;
  try {
    ok = sink_(reinterpret_cast<const std::uint8_t*>(header.data()),
               header.size());
  } catch (...) {
    // Thrown by Run, once every thread is done.
    thrown_ = std::current_exception();
  }
  std::unique_lock<std::mutex> lock(mu_, std::defer_lock);
  if (!ok) {
    lock.lock();
    Fail(DiffStatus::kWriteFailed, DiffInput::kNone);
  } else {
    result_.patch_size = header.size();
    ok = ReadInputs(files_, options_.observer, this, &read_);
    lock.lock();
    if (!ok && !failed_) {
      result_.read_error = read_.read_error;
      Fail(read_.status, read_.failed_input);
    }
  }
  if (!failed_) {
    Publish();
    modified_size_ = static_cast<std::int64_t>(read_.modified_size);
    original_size_ = read_.original_size;
    // The job that ends the input: the one in hand when a stretch is still
    // open, else one of no range that only finishes.
    if (jobs_.empty() || !open_) {
      if (!jobs_.empty()) jobs_.back().feed_end = last_end_;
      jobs_.emplace_back().start = modified_size_;
    }
    jobs_.back().final = true;
    jobs_.back().feed_end = modified_size_;
    chunk_ends_.push_back(modified_size_ + 1);
  }
  scan_done_ = true;
  WakeAll();
}

struct Task {
  Driver* driver;
  Worker* worker;  // none for the scanner
};

void RunTask(void* context) {
  const Task& task = *static_cast<const Task*>(context);
  // Running out of memory stops every thread; the calling thread throws it
  // once all have.
  try {
    if (task.worker == nullptr) {
      task.driver->Scan();
    } else {
      task.worker->Run();
    }
  } catch (const std::bad_alloc&) {
    task.driver->OutOfMemory();
  }
}

std::optional<DiffResult> Driver::Run() {
  // Every worker is made before any thread starts, so that running out of
  // memory leaves no thread behind.
  std::vector<std::unique_ptr<Worker>> workers;
  for (unsigned t = 0; t < threads_; ++t)
    workers.push_back(std::make_unique<Worker>(this, options_));
  std::vector<Task> tasks{{this, nullptr}};
  for (auto& w : workers) tasks.push_back({this, w.get()});
  std::vector<void*> contexts;
  for (Task& t : tasks) contexts.push_back(&t);
  // Workers whose threads cannot start run after the scanner, on this thread.
  io::RunParallel(RunTask, contexts.data(), contexts.size(), kWorkerStack,
                  &on_threads_);
  // What is handed on is written, or dropped once the run has failed; the
  // last buffer is written from here.
  StopWriter();
  writer_tried_ = true;
  if (out_of_memory_) throw std::bad_alloc();
  if (on_threads_ == 0) return std::nullopt;
  if (!failed_ && FlushStage()) {
    std::unique_lock<std::mutex> lock(mu_);
    Drain(lock);
  }
  if (thrown_ != nullptr) std::rethrow_exception(thrown_);
  result_.original_size = read_.original_size;
  result_.modified_size = read_.modified_size;
  return result_;
}

}  // namespace

std::optional<DiffResult> DiffInParallel(const InputFiles& files,
                                         const PatchSink& sink,
                                         const DiffOptions& options,
                                         unsigned threads) {
  Driver driver(files, sink, options, threads);
  return driver.Run();
}

}  // namespace diff_internal
}  // namespace qev

#endif  // __EMSCRIPTEN__
