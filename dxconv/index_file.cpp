// The index file: its format and its checksum, and the hashes of calls.

#include "dxconv/index.h"

#include <cstring>

namespace dxconv {
namespace fs = std::filesystem;

// A character goes through MixChar on its code alone, so Add of a kChar call and AddChar of the
// same code leave the same hash; b, c and d of such a call do not count.
uint64_t CallHash::Mix(const Call &c) {
  if (c.kind == CallKind::kChar) return MixChar(uint32_t(c.a));
  uint64_t h = (uint64_t(c.kind) + 1) * 0xA0761D6478BD642Full;
  for (int32_t v : {c.a, c.b, c.c, c.d}) {
    h ^= uint32_t(v);
    h *= 0xE7037ED1A0B428DBull;
    // Multiplication carries bits only upwards; the shift brings high bits back down before the
    // next field is mixed in.
    h ^= h >> 29;
  }
  return h;
}

// Adding the calls of `next` one by one would multiply value by kBase next.count times, so this
// multiplies once by that power, found by repeated squaring modulo 2^64. For a count of 5 (binary
// 101) power takes in kBase^1 and kBase^4. An empty `next` leaves power at 1 and gives this run
// back unchanged.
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
  // The shown fields lie outside page.layout, so they join the hash as one more call, built here
  // only to be mixed in.
  h.Add(Call{CallKind::kSection, page.shownAttributes, int32_t(page.shownPitch), page.shownBefore, -1});
  return h;
}

// Eight lanes of eight bytes at a time, so that the multiplications
// overlap: the whole index is checked before every read of a range.
uint64_t HashBytes(const unsigned char *p, size_t n, uint64_t h) {
  constexpr uint64_t kMul = 0x9FB21C651E98DF25ull;
  const auto mix = [](uint64_t lane, uint64_t word) {
    const uint64_t x = lane ^ word;
    return ((x << 29) | (x >> 35)) * kMul;
  };
  // The lanes start from different values, so that the same word in two lanes is not mixed alike.
  uint64_t l0 = h, l1 = h ^ 1, l2 = h ^ 2, l3 = h ^ 3, l4 = h ^ 4, l5 = h ^ 5, l6 = h ^ 6, l7 = h ^ 7;
  size_t i = 0;
  for (; i + 64 <= n; i += 64) {
    uint64_t w[8];
    std::memcpy(w, p + i, 64);
    l0 = mix(l0, w[0]);
    l1 = mix(l1, w[1]);
    l2 = mix(l2, w[2]);
    l3 = mix(l3, w[3]);
    l4 = mix(l4, w[4]);
    l5 = mix(l5, w[5]);
    l6 = mix(l6, w[6]);
    l7 = mix(l7, w[7]);
  }
  for (; i + 8 <= n; i += 8) {
    uint64_t word;
    std::memcpy(&word, p + i, 8);
    l0 = mix(l0, word);
  }
  // The length lies under the tail of 0 to 7 bytes, which start at bit 8: for n = 3 they go to
  // bits 8, 16 and 24 above a low byte of 3. A single zero byte and two zero bytes thus give 1 and
  // 2 here, not the same word.
  uint64_t last = n;
  for (size_t k = 0; i < n; ++i, ++k) last ^= uint64_t(p[i]) << (8 * k + 8) % 64;
  l0 = mix(l0, last);
  for (uint64_t lane : {l1, l2, l3, l4, l5, l6, l7}) l0 = mix(l0, lane);
  return l0 ^ (l0 >> 31);
}

fs::path IndexPathFor(const fs::path &document) {
  fs::path p = document;
  // += appends to the name without a separator and keeps the extension: letter.doc gives
  // letter.doc.dxidx.
  p += ".dxidx";
  return p;
}

// ---------------------------------------------------------------------------
// The file format: little-endian throughout (docs/index-format.md)

namespace {

constexpr char kMagic[8] = {'D', 'X', 'I', 'N', 'D', 'E', 'X', '\x1a'};
constexpr uint32_t kVersion = 1;
// 8 bytes of magic, two 32-bit fields and seven 64-bit ones: 8 + 8 + 56.
constexpr size_t kHeaderSize = 72;
// The terms follow the fields EncodeIndex writes before the tab stops: 56 bytes and the saved
// block. IndexView steps from point to point by this sum, so a change of the fields must be made
// here, in EncodeIndex and in Entry together.
constexpr size_t kEntryFixed = 8 + 4 + 2 + 1 + 1 + 4 + 4 + 12 + 4 + 4 + 4 + 8 + DX_SAVE_BLOCK_SIZE;
constexpr size_t kMaxTabs = 1024;

class Writer {
 public:
  void Bytes(const void *p, size_t n) { out.append(static_cast<const char *>(p), n); }
  template <typename T>
  void Int(T v) {
    unsigned char b[sizeof(T)];
    // Shifting gives the same byte order on every host. A negative value is sign-extended first,
    // so an int32_t of -1 becomes four FF bytes.
    for (size_t i = 0; i < sizeof(T); ++i) b[i] = static_cast<unsigned char>(uint64_t(v) >> (8 * i));
    Bytes(b, sizeof b);
  }
  std::string out;
};

class Reader {
 public:
  explicit Reader(std::string_view in) : in_(in) {}
  const unsigned char *Bytes(size_t n) {
    // at_ never passes the end, so this subtraction cannot wrap, whereas at_ + n could for a huge
    // n.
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

}  // namespace

uint64_t IndexChecksum(std::string_view bytes) {
  // The seed and HashBytes itself are part of the format: with either changed, files already
  // written fail their checksum.
  return HashBytes(reinterpret_cast<const unsigned char *>(bytes.data()), bytes.size(), 0xCBF29CE484222325ull);
}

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
    w.Int<uint32_t>(page.shownBefore ? 1 : 0);
    w.Int<uint64_t>(e.segmentHash);
    w.Bytes(e.point.block.data(), e.point.block.size());
    for (const TabStop &t : l.tabs) {
      w.Int<int32_t>(t.type);
      w.Int<int32_t>(t.alignChar);
      w.Int<int32_t>(t.position);
    }
  }
  // The sum is computed before Int appends it, so it covers everything but itself; IndexView
  // splits off the same last 8 bytes.
  w.Int<uint64_t>(IndexChecksum(w.out));
  return std::move(w.out);
}

IndexView::IndexView(std::string_view bytes) {
  if (bytes.size() < sizeof kMagic || std::memcmp(bytes.data(), kMagic, sizeof kMagic) != 0)
    throw IndexFailure("not a dxconv index");
  Reader r(bytes);
  r.Bytes(sizeof kMagic);
  // The version is tested before the length and the checksum, so that a file of another version is
  // reported as that and not as damaged.
  if (r.Int<uint32_t>() != kVersion) throw IndexFailure("an index of another version; build it again with --reindex");
  if (bytes.size() < kHeaderSize + 8) throw IndexFailure("the index is truncated");
  const uint64_t sum = Reader(bytes.substr(bytes.size() - 8)).Int<uint64_t>();
  if (sum != IndexChecksum(bytes.substr(0, bytes.size() - 8)))
    throw IndexFailure("the index is damaged (its checksum does not match)");
  body_ = bytes.substr(0, bytes.size() - 8);
  Reader in(body_);
  in.Bytes(sizeof kMagic + 4);
  if (in.Int<uint32_t>() != 0) throw IndexFailure("the index is damaged (a reserved field is set)");
  source_.size = in.Int<uint64_t>();
  source_.mtime = in.Int<int64_t>();
  source_.fingerprint = in.Int<uint64_t>();
  paragraphs_ = in.Int<uint64_t>();
  const uint64_t count = in.Int<uint64_t>();
  firstHash_ = in.Int<uint64_t>();
  if (in.Int<uint64_t>() != 0) throw IndexFailure("the index is damaged (a reserved field is set)");
  if (paragraphs_ == 0) throw IndexFailure("the index is damaged (no paragraphs)");
  // Dividing avoids a product that a huge count could overflow, and bounds the two reserves below
  // by the real size of the file.
  if (count > (body_.size() - in.at()) / kEntryFixed) throw IndexFailure("the index is truncated");
  // Where each point lies, and that they stand in order inside the
  // document: a point that does not cannot have come from it.
  offsets_.reserve(count);
  points_.reserve(count);
  size_t at = in.at();
  // Starting at 1 means that the first point lies at paragraph 2 or later. Paragraphs must rise
  // strictly, while positions may repeat; with 10 paragraphs, 2 to 11 are accepted.
  uint64_t before = 1;
  int32_t lowest = DX_BODY_START;
  for (uint64_t i = 0; i < count; ++i) {
    Reader e(body_.substr(at));
    const uint64_t paragraph = e.Int<uint64_t>();
    const int32_t position = e.Int<int32_t>();
    const uint16_t tabs = e.Int<uint16_t>();
    if (tabs > kMaxTabs) throw IndexFailure("the index is damaged (a tab-stop list too long)");
    if (paragraph <= before || paragraph > paragraphs_ + 1 || position < lowest || uint64_t(position) > source_.size)
      throw IndexFailure("the index is damaged (a point out of order or outside the document)");
    const size_t size = kEntryFixed + size_t(tabs) * 12;
    // Checked before `at` moves on, so that `at` stays inside body_ and Entry later finds each
    // point whole. Three tab stops, for example, add 36 bytes to kEntryFixed.
    if (size > body_.size() - at) throw IndexFailure("the index is truncated");
    offsets_.push_back(at);
    points_.push_back(paragraph);
    at += size;
    before = paragraph;
    lowest = position;
  }
  if (at != body_.size()) throw IndexFailure("the index is damaged (bytes after its last point)");
}

IndexEntry IndexView::Entry(size_t i) const {
  // The constructor has already checked the checksum and found this offset, so one point is read
  // without touching the others. The reads must keep the order of the writes in EncodeIndex.
  Reader in(body_.substr(offsets_.at(i)));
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
  const uint32_t flags = in.Int<uint32_t>();
  if (flags > 1) throw IndexFailure("the index is damaged (a reserved field is set)");
  page.shownBefore = flags == 1;
  e.segmentHash = in.Int<uint64_t>();
  std::memcpy(e.point.block.data(), in.Bytes(DX_SAVE_BLOCK_SIZE), DX_SAVE_BLOCK_SIZE);
  l.tabs.reserve(tabs);
  for (uint16_t t = 0; t < tabs; ++t) {
    TabStop stop;
    stop.type = in.Int<int32_t>();
    stop.alignChar = in.Int<int32_t>();
    stop.position = in.Int<int32_t>();
    l.tabs.push_back(stop);
  }
  // LayoutTracker starts at kDefaultPitch and accepts only pitches above 0, so a layout it has
  // followed never holds a 0.
  if (l.pitch == 0 || page.shownPitch == 0) throw IndexFailure("the index is damaged (a pitch of 0)");
  return e;
}

DocumentIndex DecodeIndex(std::string_view bytes) {
  const IndexView view(bytes);
  DocumentIndex index;
  index.source = view.source();
  index.paragraphs = view.paragraphs();
  index.firstHash = view.firstHash();
  index.entries.reserve(view.size());
  for (size_t i = 0; i < view.size(); ++i) index.entries.push_back(view.Entry(i));
  return index;
}

}  // namespace dxconv
