#include "dxconv/range.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "dxconv/charset.h"
#include "dxconv/filter_library.h"
#include "dxconv/host_file.h"
#include "dxconv/output_file.h"

namespace dxconv {
namespace fs = std::filesystem;

bool ParseRange(std::string_view text, ParagraphRange *range) {
  const auto number = [](std::string_view s, uint64_t *v) {
    if (s.empty() || s.front() < '0' || s.front() > '9') return false;
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), *v);
    return ec == std::errc() && end == s.data() + s.size() && *v >= 1;
  };
  ParagraphRange r;
  const size_t dash = text.find('-');
  if (dash == std::string_view::npos) {
    if (!number(text, &r.first)) return false;
    r.last = r.first;
  } else {
    if (!number(text.substr(0, dash), &r.first)) return false;
    const std::string_view rest = text.substr(dash + 1);
    if (!rest.empty() && !number(rest, &r.last)) return false;
  }
  if (r.last < r.first) return false;
  *range = r;
  return true;
}

LoadedIndex::LoadedIndex(const fs::path &path) {
  // Not blocking: a pipe at the index's name would wait for a writer for
  // ever before it could be refused.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) throw IndexFailure(ErrnoText("cannot open the index", errno));
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    throw IndexFailure("the index is not a regular file");
  }
  // Read, not mapped from the file: such a mapping dies of SIGBUS when
  // another process truncates the file, and the index is small.  Into
  // pages of its own: in the heap, it made the allocator give back and take
  // again the pages of every range read after it.  Bytes the file gains or
  // loses meanwhile fail the view's checks.
  const size_t size = size_t(st.st_size);
  if (size > 0) {
    data_ = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, -1, 0);
    if (data_ == MAP_FAILED) {
      const int err = errno;
      ::close(fd);
      data_ = nullptr;
      throw IndexFailure(ErrnoText("cannot read the index", err));
    }
    size_ = size;
  }
  size_t got = 0;
  int err = 0;
  while (got < size_ && err == 0) {
    const ssize_t n = ::read(fd, static_cast<char *>(data_) + got, size_ - got);
    if (n > 0)
      got += size_t(n);
    else if (n == 0)
      break;
    else if (errno != EINTR)
      err = errno;
  }
  ::close(fd);
  try {
    if (err) throw IndexFailure(ErrnoText("cannot read the index", err));
    view_.emplace(std::string_view(static_cast<const char *>(data_), got));
  } catch (...) {
    if (data_) munmap(data_, size_);
    throw;
  }
}

LoadedIndex::~LoadedIndex() {
  view_.reset();
  if (data_) munmap(data_, size_);
}

std::unique_ptr<LoadedIndex> LoadIndex(const fs::path &indexPath, const fs::path &document) {
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(indexPath, ec))) return nullptr;
  auto index = std::make_unique<LoadedIndex>(indexPath);
  InputFile input(document);
  if (!(StampOf(input.fd()) == index->view().source()))
    throw IndexFailure("the index is out of date: the document has changed since (build it again with --reindex)");
  return index;
}

namespace {

// Passes on the calls of the range, and only those, to the renderer that
// writes the output; follows every call to hash it and to know the page
// state where the range begins.
class RangeGate final : public Renderer {
 public:
  RangeGate(Renderer &out, const ParagraphRange &range, const SavedPoint *start)
      : out_(out), range_(range), page_(start ? start->page : PageState{}),
        paragraph_(start ? start->paragraph : 1) {
    if (start) hash_ = PageHash(start->page);
  }

  void Begin(const DocumentInfo &info) override {
    out_.Begin(info);
    if (paragraph_ == range_.first) Open();
  }

  void Put(const Call &call) override {
    hash_.Add(call);
    page_.Apply(call);
    const bool isBreak = call.kind == CallKind::kBreak;
    const bool paragraphEnd = isBreak && call.a == SO_BREAK_PARAGRAPH;
    const bool documentEnd = isBreak && !paragraphEnd;
    if (call.IsContent() && !isBreak) content_ = true;
    switch (state_) {
      case State::kBefore: break;
      case State::kPending:
        // The first paragraph of the range is one only if something comes
        // before the end of the document: text, or its own break.
        if ((call.IsContent() && !isBreak) || paragraphEnd) {
          OpenPending();
          out_.Put(call);
          if (paragraphEnd && paragraph_ == range_.last) state_ = State::kTail;
        } else if (documentEnd) {
          tail_.clear();
          state_ = State::kBefore;
          missing_ = true;
        } else {
          tail_.push_back(call);
        }
        break;
      case State::kIn:
        out_.Put(call);
        if (paragraphEnd && paragraph_ == range_.last) state_ = State::kTail;
        if (documentEnd) state_ = State::kDone;
        break;
      case State::kTail:
        // After the last paragraph of the range: what follows belongs to it
        // only if no other paragraph begins before the end of the document.
        if ((call.IsContent() && !isBreak) || paragraphEnd) {
          tail_.clear();
          state_ = State::kDone;
        } else if (documentEnd) {
          for (const Call &c : tail_) out_.Put(c);
          tail_.clear();
          out_.Put(call);
          state_ = State::kDone;
        } else {
          tail_.push_back(call);
        }
        break;
      case State::kDone: break;
    }
    if (paragraphEnd) {
      content_ = false;
      ++paragraph_;
      if (state_ == State::kBefore && paragraph_ == range_.first) {
        state_ = State::kPending;
        pendingPage_ = page_.state();
      }
    }
  }

  void PutText(std::span<const uint32_t> codes) override {
    if (codes.empty()) return;
    for (uint32_t code : codes) hash_.AddChar(code);
    page_.ApplyText();
    content_ = true;
    if (state_ == State::kPending) OpenPending();
    if (state_ == State::kIn) {
      out_.PutText(codes);
    } else if (state_ == State::kTail) {
      tail_.clear();
      state_ = State::kDone;
    }
  }

  void End() override { out_.End(); }

  bool started() const { return state_ != State::kBefore && !missing_; }
  bool done() const { return state_ == State::kDone; }
  // The hash of the stretch read since the last point, which begins with
  // the page state of the point the next stretch is read from.
  uint64_t TakeHash(const PageState *next) {
    const uint64_t v = hash_.value;
    hash_ = next ? PageHash(*next) : CallHash{};
    return v;
  }
  PageState page() const { return page_.state(); }
  // Read to the end of the document: its paragraphs, counted as the index
  // counts them.
  uint64_t paragraphsAtEnd() const { return std::max<uint64_t>(1, paragraph_ - 1 + (content_ ? 1 : 0)); }

 private:
  enum class State { kBefore, kPending, kIn, kTail, kDone };
  void Open() {
    out_.Prime(page_.state());
    state_ = State::kIn;
  }
  // The calls held since the range's first paragraph began go out first,
  // after the state they began under.
  void OpenPending() {
    out_.Prime(pendingPage_);
    state_ = State::kIn;
    std::vector<Call> held = std::move(tail_);
    tail_.clear();
    for (const Call &c : held) out_.Put(c);
  }

  Renderer &out_;
  const ParagraphRange range_;
  PageTracker page_;
  uint64_t paragraph_;  // the paragraph the next call belongs to
  State state_ = State::kBefore;
  std::vector<Call> tail_;  // held in kPending and kTail
  PageState pendingPage_;
  bool missing_ = false;    // the range began at the empty end of the document
  CallHash hash_;
  bool content_ = false;
};

// Stops at every saved point of the index, checks the stretch just read
// against it and goes on from the point; without an index, stops once the
// range is written.
class RangePlan final : public ReadPlan {
 public:
  RangePlan(RangeGate &gate, const IndexView *index, size_t nextEntry, uint64_t segmentHash,
            std::function<void()> release)
      : gate_(gate), index_(index), next_(nextEntry), segmentHash_(segmentHash), release_(std::move(release)) {}

  bool StopAfter(uint64_t paragraph) override {
    resume_ = nullptr;
    if (!index_) {
      // Nothing is written before the range is known to be in the document.
      if (gate_.started()) release_();
      return gate_.done();
    }
    if (next_ >= index_->size() || paragraph + 1 != index_->paragraph(next_)) return false;
    point_ = index_->Entry(next_++);
    const IndexEntry &e = point_;
    if (gate_.TakeHash(&e.point.page) != segmentHash_ || HerePosition() != e.point.position ||
        !(HereBlock() == e.point.block) || !(gate_.page() == e.point.page))
      throw IndexFailure(
          "the index does not match the document (a saved point differs from the read; build it again with "
          "--index: it loads as sound, which --reindex takes as it is)");
    release_();
    segmentHash_ = e.segmentHash;
    if (!gate_.done()) resume_ = &e.point;
    return true;
  }
  const SavedPoint *ResumeAt(uint64_t, int32_t, const SaveBlock &) override { return resume_; }

  // After a read that reached the end of the document.
  void AtEnd() {
    if (index_ && gate_.TakeHash(nullptr) != segmentHash_)
      throw IndexFailure(
          "the index does not match the document (its last stretch differs from the read; build it again with "
          "--index: it loads as sound, which --reindex takes as it is)");
  }

 private:
  RangeGate &gate_;
  const IndexView *index_;
  size_t next_;
  uint64_t segmentHash_;
  std::function<void()> release_;
  IndexEntry point_;  // the point the read stopped at last
  const SavedPoint *resume_ = nullptr;
};

// Output held back until the stretch that produced it has been checked.
class HeldOutput {
 public:
  explicit HeldOutput(std::FILE *out) : out_(out) {
    static const cookie_io_functions_t kIo = {nullptr, &HeldOutput::Write, nullptr, nullptr};
    stream_ = fopencookie(this, "w", kIo);
    if (!stream_) throw Failure(ErrnoText("cannot set up the output", errno));
  }
  ~HeldOutput() { std::fclose(stream_); }
  HeldOutput(const HeldOutput &) = delete;
  HeldOutput &operator=(const HeldOutput &) = delete;

  std::FILE *stream() { return stream_; }
  void Release() {
    std::fflush(stream_);
    if (!held_.empty()) std::fwrite(held_.data(), 1, held_.size(), out_);
    held_.clear();
  }

 private:
  static ssize_t Write(void *self, const char *data, size_t size) {
    static_cast<HeldOutput *>(self)->held_.append(data, size);
    return ssize_t(size);
  }
  std::FILE *out_;
  std::FILE *stream_ = nullptr;
  std::string held_;
};

}  // namespace

RangeStart WriteRange(const FilterLibrary &filter, const fs::path &document, const IndexView *index,
                      const ParagraphRange &range, Format format, const Charset &charset, std::FILE *out) {
  if (index && range.first > index->paragraphs())
    throw Failure("there is no paragraph " + std::to_string(range.first) + ": the document has " +
                  std::to_string(index->paragraphs()));
  RangeStart where;
  std::optional<IndexEntry> from;
  size_t next = 0;
  uint64_t segmentHash = index ? index->firstHash() : 0;
  if (index) {
    // The last point at or before the range's first paragraph.
    size_t lo = 0, hi = index->size();
    while (lo < hi) {
      const size_t mid = lo + (hi - lo) / 2;
      if (index->paragraph(mid) <= range.first)
        lo = mid + 1;
      else
        hi = mid;
    }
    next = lo;
    if (next > 0) {
      from = index->Entry(next - 1);
      segmentHash = from->segmentHash;
    }
    where.indexed = true;
  }
  const SavedPoint *start = from ? &from->point : nullptr;
  if (start) {
    where.paragraph = start->paragraph;
    where.position = start->position;
  } else {
    where.position = DX_BODY_START;
  }

  std::optional<HeldOutput> held;
  held.emplace(out);
  auto renderer = MakeRenderer(format, held ? held->stream() : out, charset);
  RangeGate gate(*renderer, range, start);
  RangePlan plan(gate, index, next, segmentHash, [&] {
    if (held) held->Release();
  });
  if (ReadDocument(filter, document, gate, start, plan)) {
    plan.AtEnd();
    if (!gate.started())
      throw Failure("there is no paragraph " + std::to_string(range.first) + ": the document has " +
                    std::to_string(gate.paragraphsAtEnd()));
  }
  gate.End();
  renderer.reset();
  if (held) held->Release();
  return where;
}

}  // namespace dxconv
