#include "dxconv/index.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include "dxconv/filter_library.h"
#include "dxconv/host_file.h"

namespace dxconv {
namespace fs = std::filesystem;

uint64_t CallHash::Mix(const Call &c) {
  if (c.kind == CallKind::kChar) return MixChar(uint32_t(c.a));
  uint64_t h = (uint64_t(c.kind) + 1) * 0xA0761D6478BD642Full;
  for (int32_t v : {c.a, c.b, c.c, c.d}) {
    h ^= uint32_t(v);
    h *= 0xE7037ED1A0B428DBull;
    h ^= h >> 29;
  }
  return h;
}

CallHash CallHash::Then(const CallHash &next) const {
  uint64_t power = 1, base = kBase;
  for (uint64_t n = next.count; n; n >>= 1) {
    if (n & 1) power *= base;
    base *= base;
  }
  return {value * power + next.value, count + next.count};
}

CallHash PageHash(const PageState &page) {
  CallHash h;
  for (const Call &c : LayoutCalls(page.layout)) h.Add(c);
  h.Add(Call{CallKind::kSection, page.shownAttributes, int32_t(page.shownPitch), -1, -1});
  return h;
}

// ---------------------------------------------------------------------------
// The source's stamp

namespace {

constexpr size_t kSampleBlocks = 16;
constexpr size_t kSampleBytes = 4096;

// Eight bytes at a time: the whole index is checked before every read.
uint64_t HashBytes(const unsigned char *p, size_t n, uint64_t h = 0x6A09E667F3BCC908ull) {
  const auto mix = [&h](uint64_t word) {
    h = (h ^ word) * 0x9FB21C651E98DF25ull;
    h ^= h >> 31;
  };
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t word;
    std::memcpy(&word, p + i, 8);
    mix(word);
  }
  uint64_t last = n;
  for (size_t k = 0; i < n; ++i, ++k) last ^= uint64_t(p[i]) << (8 * k + 8) % 64;
  mix(last);
  return h;
}

}  // namespace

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

fs::path IndexPathFor(const fs::path &document) {
  fs::path p = document;
  p += ".dxidx";
  return p;
}

// ---------------------------------------------------------------------------
// The file format: little-endian throughout (docs/index-format.md)

namespace {

constexpr char kMagic[8] = {'D', 'X', 'I', 'N', 'D', 'E', 'X', '\x1a'};
constexpr uint32_t kVersion = 1;
constexpr size_t kHeaderSize = 72;
constexpr size_t kEntryFixed = 8 + 4 + 2 + 1 + 1 + 4 + 4 + 12 + 4 + 4 + 8 + DX_SAVE_BLOCK_SIZE;
constexpr size_t kTabSize = 12;
constexpr size_t kMaxTabs = 1024;

class Writer {
 public:
  void Bytes(const void *p, size_t n) { out.append(static_cast<const char *>(p), n); }
  template <typename T>
  void Int(T v) {
    unsigned char b[sizeof(T)];
    for (size_t i = 0; i < sizeof(T); ++i) b[i] = static_cast<unsigned char>(uint64_t(v) >> (8 * i));
    Bytes(b, sizeof b);
  }
  std::string out;
};

class Reader {
 public:
  explicit Reader(std::string_view in) : in_(in) {}
  const unsigned char *Bytes(size_t n) {
    if (n > in_.size() - at_) throw IndexFailure("the index is truncated");
    const auto *p = reinterpret_cast<const unsigned char *>(in_.data() + at_);
    at_ += n;
    return p;
  }
  template <typename T>
  T Int() {
    const unsigned char *b = Bytes(sizeof(T));
    uint64_t v = 0;
    for (size_t i = 0; i < sizeof(T); ++i) v |= uint64_t(b[i]) << (8 * i);
    return static_cast<T>(v);
  }
  size_t at() const { return at_; }

 private:
  std::string_view in_;
  size_t at_ = 0;
};

uint64_t Checksum(std::string_view bytes) {
  return HashBytes(reinterpret_cast<const unsigned char *>(bytes.data()), bytes.size(), 0xCBF29CE484222325ull);
}

}  // namespace

std::string EncodeIndex(const DocumentIndex &index) {
  Writer w;
  w.Bytes(kMagic, sizeof kMagic);
  w.Int<uint32_t>(kVersion);
  w.Int<uint32_t>(0);
  w.Int<uint64_t>(index.source.size);
  w.Int<int64_t>(index.source.mtime);
  w.Int<uint64_t>(index.source.fingerprint);
  w.Int<uint64_t>(index.paragraphs);
  w.Int<uint64_t>(index.entries.size());
  w.Int<uint64_t>(index.firstHash);
  w.Int<uint64_t>(0);
  for (const IndexEntry &e : index.entries) {
    const PageState &page = e.point.page;
    const Layout &l = page.layout;
    w.Int<uint64_t>(e.point.paragraph);
    w.Int<int32_t>(e.point.position);
    w.Int<uint16_t>(uint16_t(l.tabs.size()));
    w.Int<uint8_t>(l.attributes);
    w.Int<uint8_t>(page.shownAttributes);
    w.Int<int32_t>(l.alignment);
    w.Int<uint32_t>(l.spacing);
    w.Int<int32_t>(l.indents.left);
    w.Int<int32_t>(l.indents.right);
    w.Int<int32_t>(l.indents.first);
    w.Int<uint32_t>(l.pitch);
    w.Int<uint32_t>(page.shownPitch);
    w.Int<uint64_t>(e.segmentHash);
    w.Bytes(e.point.block.data(), e.point.block.size());
    for (const TabStop &t : l.tabs) {
      w.Int<int32_t>(t.type);
      w.Int<int32_t>(t.alignChar);
      w.Int<int32_t>(t.position);
    }
  }
  w.Int<uint64_t>(Checksum(w.out));
  return std::move(w.out);
}

DocumentIndex DecodeIndex(std::string_view bytes) {
  if (bytes.size() < sizeof kMagic || std::memcmp(bytes.data(), kMagic, sizeof kMagic) != 0)
    throw IndexFailure("not a dxconv index");
  Reader r(bytes);
  r.Bytes(sizeof kMagic);
  if (r.Int<uint32_t>() != kVersion) throw IndexFailure("an index of another version; build it again with --reindex");
  if (bytes.size() < kHeaderSize + 8) throw IndexFailure("the index is truncated");
  const uint64_t sum = Reader(bytes.substr(bytes.size() - 8)).Int<uint64_t>();
  if (sum != Checksum(bytes.substr(0, bytes.size() - 8)))
    throw IndexFailure("the index is damaged (its checksum does not match)");
  const std::string_view body = bytes.substr(0, bytes.size() - 8);
  Reader in(body);
  in.Bytes(sizeof kMagic + 8);
  DocumentIndex index;
  index.source.size = in.Int<uint64_t>();
  index.source.mtime = in.Int<int64_t>();
  index.source.fingerprint = in.Int<uint64_t>();
  index.paragraphs = in.Int<uint64_t>();
  const uint64_t count = in.Int<uint64_t>();
  index.firstHash = in.Int<uint64_t>();
  in.Int<uint64_t>();
  if (index.paragraphs == 0) throw IndexFailure("the index is damaged (no paragraphs)");
  if (count > (body.size() - in.at()) / kEntryFixed) throw IndexFailure("the index is truncated");
  index.entries.reserve(count);
  for (uint64_t i = 0; i < count; ++i) {
    IndexEntry e;
    PageState &page = e.point.page;
    Layout &l = page.layout;
    e.point.paragraph = in.Int<uint64_t>();
    e.point.position = in.Int<int32_t>();
    const uint16_t tabs = in.Int<uint16_t>();
    l.attributes = in.Int<uint8_t>();
    page.shownAttributes = in.Int<uint8_t>();
    l.alignment = in.Int<int32_t>();
    l.spacing = in.Int<uint32_t>();
    l.indents.left = in.Int<int32_t>();
    l.indents.right = in.Int<int32_t>();
    l.indents.first = in.Int<int32_t>();
    l.pitch = in.Int<uint32_t>();
    page.shownPitch = in.Int<uint32_t>();
    e.segmentHash = in.Int<uint64_t>();
    std::memcpy(e.point.block.data(), in.Bytes(DX_SAVE_BLOCK_SIZE), DX_SAVE_BLOCK_SIZE);
    if (tabs > kMaxTabs) throw IndexFailure("the index is damaged (a tab-stop list too long)");
    for (uint16_t t = 0; t < tabs; ++t) {
      TabStop stop;
      stop.type = in.Int<int32_t>();
      stop.alignChar = in.Int<int32_t>();
      stop.position = in.Int<int32_t>();
      l.tabs.push_back(stop);
    }
    // The points must stand in order inside the document: a point that does
    // not cannot have come from it.
    const uint64_t before = index.entries.empty() ? 1 : index.entries.back().point.paragraph;
    const int32_t lowest = index.entries.empty() ? DX_BODY_START : index.entries.back().point.position;
    if (e.point.paragraph <= before || e.point.paragraph > index.paragraphs + 1 || e.point.position < lowest ||
        uint64_t(e.point.position) > index.source.size || l.pitch == 0 || page.shownPitch == 0)
      throw IndexFailure("the index is damaged (a point out of order or outside the document)");
    index.entries.push_back(std::move(e));
  }
  if (in.at() != body.size()) throw IndexFailure("the index is damaged (bytes after its last point)");
  return index;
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
