// Building the index: a straight read, and a resumed read from every
// candidate point compared with it.

#include "dxconv/index.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>

#include "dxconv/filter_library.h"
#include "dxconv/host_file.h"
#include "dxconv/message.h"
#include "dxconv/output_file.h"

namespace dxconv {
namespace fs = std::filesystem;

namespace {

constexpr size_t kSampleBlocks = 16;
constexpr size_t kSampleBytes = 4096;

}  // namespace

void WriteIndexFile(const DocumentIndex &index, const fs::path &path, OutputNamed named) {
  const std::string bytes = EncodeIndex(index);
  OutputFile out(path, named);
  if (std::fwrite(bytes.data(), 1, bytes.size(), out.stream()) != bytes.size())
    throw OutputFailure(ErrnoText(Quoted(path.string()) + ": cannot write", errno));
  out.Commit();
}

SourceStamp StampOf(int fd) {
  struct stat st{};
  if (fstat(fd, &st) != 0) throw Failure(ErrnoText("cannot read the file's status", errno));
  SourceStamp s;
  s.size = uint64_t(st.st_size);
  s.mtime = int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  // Blocks spread evenly from the first byte to the last: a change of
  // content that keeps the size and the time is still likely to touch one.
  uint64_t h = HashBytes(nullptr, 0);
  unsigned char buffer[kSampleBytes];
  for (size_t i = 0; i < kSampleBlocks && s.size > 0; ++i) {
    const uint64_t span = s.size > kSampleBytes ? s.size - kSampleBytes : 0;
    const off_t at = off_t(span * i / (kSampleBlocks - 1));
    const ssize_t n = pread(fd, buffer, kSampleBytes, at);
    if (n < 0) throw Failure(ErrnoText("cannot read the file", errno));
    h = HashBytes(buffer, size_t(n), h);
  }
  s.fingerprint = h;
  return s;
}

// ---------------------------------------------------------------------------
// Building

namespace {

// Hashes the calls a renderer would receive and follows the page state.
class HashRenderer final : public Renderer {
 public:
  explicit HashRenderer(const PageState &start = {}) : page_(start) {}
  void Put(const Call &call) override {
    hash_.Add(call);
    page_.Apply(call);
    if (call.IsContent() && call.kind != CallKind::kBreak) content_ = true;
    if (call.kind == CallKind::kBreak && call.a == SO_BREAK_PARAGRAPH) {
      content_ = false;
      ++breaks_;
    }
  }
  void PutText(std::span<const uint32_t> codes) override {
    if (codes.empty()) return;
    for (uint32_t code : codes) hash_.AddChar(code);
    page_.ApplyText();
    content_ = true;
  }
  void Prime(const PageState &) override {}

  CallHash Take() {
    const CallHash h = hash_;
    hash_ = {};
    return h;
  }
  PageState page() const { return page_.state(); }
  // One paragraph per break, and one for text after the last break.
  uint64_t paragraphs() const { return std::max<uint64_t>(1, breaks_ + (content_ ? 1 : 0)); }

 private:
  CallHash hash_;
  PageTracker page_;
  bool content_ = false;  // since the last paragraph break
  uint64_t breaks_ = 0;
};

struct Candidate {
  SavedPoint point;
  bool valid = false;
  size_t next = 0;  // the candidate a read from here stops at; candidates.size() for the end
};

// The straight read: never stops, and takes a candidate point at the first
// break after every so many paragraphs or bytes.
class StraightPlan final : public ReadPlan {
 public:
  StraightPlan(HashRenderer &hash, const IndexOptions &o) : hash_(hash), options_(o) {}

  bool StopAfter(uint64_t paragraph) override {
    const int32_t position = HerePosition();
    if (paragraph - lastParagraph_ < options_.everyParagraphs && uint64_t(position - lastPosition_) < options_.everyBytes)
      return false;
    lastParagraph_ = paragraph;
    lastPosition_ = position;
    intervals.push_back(hash_.Take());
    Candidate c;
    c.point.paragraph = paragraph + 1;
    c.point.position = position;
    c.point.block = HereBlock();
    c.point.page = hash_.page();
    candidates.push_back(std::move(c));
    return false;
  }
  const SavedPoint *ResumeAt(uint64_t, int32_t, const SaveBlock &) override { return nullptr; }

  std::vector<Candidate> candidates;
  std::vector<CallHash> intervals;  // before each candidate, and after the last one

 private:
  HashRenderer &hash_;
  const IndexOptions &options_;
  uint64_t lastParagraph_ = 0;
  int32_t lastPosition_ = DX_BODY_START;
};

// A read resumed at one candidate: compared interval by interval with the
// straight read, up to the next candidate that is itself good, where it
// stops as a read of the index will.
class CheckPlan final : public ReadPlan {
 public:
  CheckPlan(HashRenderer &hash, std::vector<Candidate> &candidates, const std::vector<CallHash> &intervals, size_t from,
            uint64_t reach)
      : hash_(hash), candidates_(candidates), intervals_(intervals), from_(from), next_(from + 1), reach_(reach) {}

  bool StopAfter(uint64_t paragraph) override {
    if (next_ >= candidates_.size() || paragraph + 1 != candidates_[next_].point.paragraph) return false;
    if (!(hash_.Take() == intervals_[next_])) return true;  // the resumed read went another way
    const Candidate &c = candidates_[next_];
    if (c.valid && HerePosition() == c.point.position && HereBlock() == c.point.block) {
      good = true;
      candidates_[from_].next = next_;
      return true;
    }
    if (++next_ - from_ > reach_) return true;
    return false;
  }
  const SavedPoint *ResumeAt(uint64_t, int32_t, const SaveBlock &) override { return nullptr; }

  // After a read that reached the end of the document.
  void AtEnd() {
    if (next_ == candidates_.size() && hash_.Take() == intervals_[next_]) {
      good = true;
      candidates_[from_].next = next_;
    }
  }
  bool good = false;

 private:
  HashRenderer &hash_;
  std::vector<Candidate> &candidates_;
  const std::vector<CallHash> &intervals_;
  const size_t from_;
  size_t next_;
  const uint64_t reach_;
};

}  // namespace

DocumentIndex BuildIndex(const FilterLibrary &filter, const fs::path &document, const IndexOptions &options) {
  DocumentIndex index;
  {
    InputFile input(document);
    index.source = StampOf(input.fd());
  }
  HashRenderer straight;
  StraightPlan plan(straight, options);
  ReadDocument(filter, document, straight, nullptr, plan);
  plan.intervals.push_back(straight.Take());
  std::vector<Candidate> &candidates = plan.candidates;
  // From the last candidate back: each one needs the good candidates after it.
  for (size_t i = candidates.size(); i-- > 0;) {
    HashRenderer resumed(candidates[i].point.page);
    CheckPlan check(resumed, candidates, plan.intervals, i, options.reach);
    if (ReadDocument(filter, document, resumed, &candidates[i].point, check)) check.AtEnd();
    candidates[i].valid = check.good;
  }

  size_t first = 0;
  while (first < candidates.size() && !candidates[first].valid) ++first;
  CallHash h;
  for (size_t k = 0; k <= first; ++k) h = h.Then(plan.intervals[k]);
  index.firstHash = h.value;
  for (size_t i = first; i < candidates.size(); i = candidates[i].next) {
    CallHash segment = PageHash(candidates[i].point.page);
    for (size_t k = i + 1; k <= candidates[i].next; ++k) segment = segment.Then(plan.intervals[k]);
    index.entries.push_back({candidates[i].point, segment.value});
  }
  index.paragraphs = straight.paragraphs();
  if (!candidates.empty() && candidates.back().point.paragraph > index.paragraphs + 1)
    throw Failure("the paragraphs counted do not agree with the points");
  return index;
}

}  // namespace dxconv
