// dxgen: the document generator.  A Body writes paragraphs as pieces of
// markup; a Packager turns the pieces into the variant's file format and
// counts what the file holds, so that the last paragraph can be cut to make
// the file exactly as long as asked.

#include "dxgen.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

namespace dxgen {
namespace {

using namespace std::string_view_literals;

constexpr size_t kHeaderSize = 118;
// The body ends with filler text once less than this is left; no paragraph
// comes near it, so the main loop never overshoots.
constexpr uint64_t kTail = 8192;
constexpr size_t kWriteChunk = 1 << 20;

// splitmix64: small, fast, and the same sequence everywhere.
class Rng {
 public:
  explicit Rng(uint64_t seed) : state_(seed) {}
  uint64_t Next() {
    uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  uint32_t Below(uint32_t n) { return uint32_t((Next() >> 32) * n >> 32); }
  int Between(int lo, int hi) { return lo + int(Below(uint32_t(hi - lo + 1))); }
  bool OneIn(uint32_t n) { return Below(n) == 0; }
  template <typename T, size_t N>
  const T &Pick(const T (&items)[N]) {
    return items[Below(N)];
  }

 private:
  uint64_t state_;
};

constexpr std::string_view kWords[] = {
    "the",       "of",        "and",       "to",         "in",        "a",         "is",
    "that",      "for",       "it",        "as",         "was",       "with",      "be",
    "by",        "on",        "not",       "he",         "this",      "are",       "or",
    "his",       "from",      "at",        "which",      "but",       "have",      "an",
    "had",       "they",      "you",       "were",       "their",     "one",       "all",
    "we",        "can",       "her",       "has",        "there",     "been",      "if",
    "more",      "when",      "will",      "would",      "who",       "so",        "no",
    "report",    "office",    "system",    "document",   "memo",      "quarterly", "figures",
    "department","meeting",   "schedule",  "printer",    "terminal",  "network",   "budget",
    "division",  "manager",   "engineering","customer",  "shipment",  "release",   "version",
    "software",  "hardware",  "review",    "project",    "deadline",  "summary",   "attached",
    "regarding", "following", "proposal",  "requirements","approval", "distribution", "copies",
    "section",   "chapter",   "appendix",  "table",      "figure",    "revision",  "draft",
    "final",     "please",    "note",      "changes",    "should",    "must",      "each",
    "every",     "before",    "after",     "during",     "between",   "within",    "without",
    "information","processing","word",     "text",       "editor",    "file",      "directory",
    "account",   "password",  "service",   "support",    "contract",  "invoice",   "order",
    "delivery",  "warehouse", "inventory", "production", "quality",   "standard",  "procedure",
    "January",   "February",  "March",     "April",      "Maynard",   "Massachusetts", "VAX",
    "1986",      "1987",      "42",        "3.5",        "100",       "12",        "7",
};

// Set 2, 3 and 4 characters that translate, and marks, as whole escapes.
constexpr std::string_view kEscapes[] = {
    "|H 2!M"sv, "|H 2aM"sv, "|H 2bM"sv, "|H 2dM"sv,   "|H 2qM"sv,   "|H 2|=M"sv,
    "|H 3vM"sv, "|H 3<M"sv, "|H 3aM"sv, "|H 4qM"sv,   "|H 4tM"sv,   "|H  M"sv,
    "|H !xyzM"sv, "|H{# 2!M"sv, "|H@\0 2aM"sv,
};
constexpr std::string_view kPlainEscapes[] = {"|H 2!M"sv, "|H 2aM"sv, "|H 2bM"sv};

// Attribute pairs: on, off.
struct AttrPair {
  std::string_view on, off;
};
constexpr AttrPair kAttrs[] = {{"{#", "{\""}, {"{%", "{$"}, {"{+", "{*"}, {"{)", "{("}};

constexpr std::string_view kDirectives[] = {
    "{)|L{(vertical_pitch 6|L{*",
    "{)|L{(vertical_pitch 8|L{*",
    "{)|L{(horizontal_pitch 12|L{*",
    "{)|L{(horizontal_pitch 10|L{*",
    "{)|L{(JUSTIFY_ON|L{*",
};

// Bodies are small compared with the documents, so output is batched.
class Output {
 public:
  Output(WriteFn write, void *context) : write_(write), context_(context) {
    buf_.reserve(kWriteChunk + 1024);
  }
  void Put(std::string_view s) {
    buf_.append(s);
    if (buf_.size() >= kWriteChunk) Drain();
  }
  void PutByte(uint8_t b) { buf_.push_back(char(b)); }
  bool Finish() {
    Drain();
    return ok_;
  }

 private:
  void Drain() {
    if (ok_ && !buf_.empty()) ok_ = write_(context_, buf_.data(), buf_.size());
    buf_.clear();
  }
  WriteFn write_;
  void *context_;
  std::string buf_;
  bool ok_ = true;
};

// Text of exactly n bytes, words and spaces, for the end of the body.
std::string Filler(Rng &rng, size_t n) {
  std::string s;
  while (s.size() < n) {
    if (!s.empty()) s.push_back(' ');
    s.append(rng.Pick(kWords));
  }
  s.resize(n);
  return s;
}

class Packager {
 public:
  Packager(Output &out, Rng &rng) : out_(out), rng_(rng) {}
  virtual ~Packager() = default;
  // One piece of markup; a line may end after a piece marked breakable.
  virtual void Put(std::string_view piece, bool breakable) = 0;
  // Commits everything put so far to the output.
  virtual void Flush() = 0;
  // Ends the body with exactly `bytes` more bytes of file, packaging included.
  virtual void Tail(uint64_t bytes) = 0;
  // Bytes of file for everything put so far.
  uint64_t used() const { return used_; }

 protected:
  Output &out_;
  Rng &rng_;
  uint64_t used_ = 0;
};

// DX 3.1: lines of 60 to 78 characters ended by CR LF after a space.
class LinePackager final : public Packager {
 public:
  using Packager::Packager;
  void Put(std::string_view piece, bool breakable) override {
    out_.Put(piece);
    used_ += piece.size();
    col_ += piece.size();
    if (breakable && col_ >= width_) {
      out_.Put("\r\n");
      used_ += 2;
      col_ = 0;
      width_ = size_t(rng_.Between(60, 78));
    }
  }
  void Flush() override {}
  void Tail(uint64_t bytes) override {
    while (bytes > 74) {
      out_.Put(Filler(rng_, 70));
      out_.Put("\r\n");
      bytes -= 72;
    }
    if (bytes >= 2) {
      out_.Put(Filler(rng_, size_t(bytes - 2)));
      out_.Put("|J");
    } else if (bytes == 1) {
      out_.Put(" ");
    }
    used_ += bytes;
  }

 private:
  size_t col_ = 0;
  size_t width_ = 70;
};

// DX 3.0: records of 200 to 512 data bytes behind a little-endian length.
class RecordPackager final : public Packager {
 public:
  RecordPackager(Output &out, Rng &rng) : Packager(out, rng) { NewTarget(); }
  void Put(std::string_view piece, bool) override {
    if (!record_.empty() && record_.size() + piece.size() > target_) Flush();
    if (record_.empty()) used_ += 2;
    record_.append(piece);
    used_ += piece.size();
  }
  void Flush() override {
    if (record_.empty()) return;
    Emit(record_);
    record_.clear();
    NewTarget();
  }
  // Needs at least 3 bytes: a length and one data byte.
  void Tail(uint64_t bytes) override {
    Flush();
    used_ += bytes;
    while (bytes > 516) {
      Emit(Filler(rng_, 512));
      bytes -= 514;
    }
    if (bytes < 3) return;
    const size_t data = size_t(bytes - 2);
    Emit(data >= 2 ? Filler(rng_, data - 2) + "|J" : Filler(rng_, data));
  }

 private:
  void NewTarget() { target_ = size_t(rng_.Between(200, 512)); }
  void Emit(std::string_view data) {
    out_.PutByte(uint8_t(data.size() & 0xFF));
    out_.PutByte(uint8_t(data.size() >> 8));
    out_.Put(data);
  }
  std::string record_;
  size_t target_ = 0;
};

// A ruler number: base 16 with the digits 0 to 9 and : ; < = > ?.
std::string RulerNumber(int n) {
  std::string s;
  do {
    s.insert(s.begin(), char('0' + (n & 15)));
    n >>= 4;
  } while (n > 0);
  return s;
}

class Body {
 public:
  Body(Mix mix, Rng &rng, Packager &pk) : mix_(mix), rng_(rng), pk_(pk) {}

  void Start() { Ruler(); }

  void Paragraph() {
    if (mix_ == Mix::kPlain)
      PlainParagraph();
    else
      DenseParagraph();
  }

 private:
  void Put(std::string_view s, bool breakable = false) { pk_.Put(s, breakable); }
  void Space() { Put(" ", true); }

  void Ruler() {
    std::string r = "|N";
    const int left = mix_ == Mix::kPlain ? 5 : rng_.Between(0, 12);
    static constexpr char kSpacing[] = {'D', 'D', 'D', 'F', 'K', 'M'};
    r += RulerNumber(left);
    r += mix_ == Mix::kPlain ? 'D' : rng_.Pick(kSpacing);
    const int stops = mix_ == Mix::kPlain ? 8 : rng_.Between(2, 14);
    int col = left;
    static constexpr char kStopTypes[] = {'C', 'C', 'C', 'C', 'B', 'A'};
    for (int i = 0; i < stops; i++) {
      col += mix_ == Mix::kPlain ? 8 : rng_.Between(2, 10);
      if (col > 75) break;
      r += RulerNumber(col);
      r += mix_ == Mix::kPlain ? 'C' : rng_.Pick(kStopTypes);
    }
    if (mix_ == Mix::kDense && rng_.OneIn(4)) {
      r += RulerNumber(left + 4);
      r += 'H';
    }
    const int right = mix_ == Mix::kPlain ? 79 : rng_.Between(60, 79);
    r += RulerNumber(right);
    r += mix_ == Mix::kDense && rng_.OneIn(6) ? 'G' : 'E';
    r += 'O';
    Put(r);
  }

  // A word, capitalised at the start of a sentence.
  std::string Word(bool capital) {
    std::string w(rng_.Pick(kWords));
    if (capital && w[0] >= 'a' && w[0] <= 'z') w[0] = char(w[0] - 'a' + 'A');
    return w;
  }

  // Sentences of plain words with the occasional bold or underlined word.
  void PlainSentences(int sentences) {
    for (int s = 0; s < sentences; s++) {
      const int words = rng_.Between(5, 18);
      for (int i = 0; i < words; i++) {
        std::string w = Word(i == 0);
        if (i == words - 1)
          w += '.';
        else if (rng_.OneIn(12))
          w += ',';
        if (rng_.OneIn(60))
          w = "{#" + w + "{\"";
        else if (rng_.OneIn(150))
          w = "{%" + w + "{$";
        Put(w);
        if (rng_.OneIn(400)) {
          Space();
          Put(rng_.Pick(kPlainEscapes));
        }
        Space();
      }
    }
  }

  void PlainParagraph() {
    if (rng_.OneIn(40)) Ruler();
    if (!rng_.OneIn(12)) PlainSentences(rng_.Between(2, 7));
    Put("|J");
  }

  // A word wrapped in markup at dense rates.
  void DenseWord(bool capital, bool joined) {
    std::string w = Word(capital);
    if (rng_.OneIn(8)) w += rng_.OneIn(2) ? ',' : '.';
    if (rng_.OneIn(4)) {
      const AttrPair &a = rng_.Pick(kAttrs);
      w = std::string(a.on) + w + std::string(a.off);
    } else if (rng_.OneIn(80)) {
      w = std::string("{@\0#"sv) + w + "{\"";
    }
    Put(w);
    if (rng_.OneIn(10)) Put(rng_.Pick(kEscapes));
    if (!joined && rng_.OneIn(25)) Put(rng_.OneIn(8) ? "|@\0I"sv : "|I"sv);
    if (rng_.OneIn(40)) Put("|L");
    if (rng_.OneIn(60)) Put(rng_.OneIn(2) ? "|K" : "|M");
    if (rng_.OneIn(200)) Put("|Z");
  }

  void DenseLine(int words, bool joined) {
    for (int i = 0; i < words; i++) {
      DenseWord(i == 0, joined);
      Space();
    }
  }

  void DenseParagraph() {
    if (rng_.OneIn(3)) Ruler();
    const uint32_t kind = rng_.Below(100);
    if (kind < 30) {
      // Joined lines, often a list item whose lines hang at a tab stop.
      Put("{'");
      const bool list = rng_.OneIn(3);
      const int lines = rng_.Between(2, 8);
      for (int l = 0; l < lines; l++) {
        if (list && l == 0) {
          Put(RulerNumber(rng_.Between(1, 9)) + ".");
          Put("|I");
        } else if (list) {
          Put("|I");
        }
        DenseLine(rng_.Between(4, 11), true);
        if (l + 1 < lines) Put(rng_.OneIn(30) ? "|\r\nJ"sv : "|J"sv);
      }
      Put("{&|J");
      return;
    }
    if (kind < 40) {
      Put("{+|J");
      DenseLine(rng_.Between(2, 6), false);
      Put("|J");
      return;
    }
    if (kind < 45) Put(rng_.Pick(kDirectives));
    const bool block = kind >= 45 && kind < 48;
    if (block) Put("|H #3|M");
    const int sentences = rng_.Between(1, 5);
    for (int s = 0; s < sentences; s++) DenseLine(rng_.Between(5, 16), false);
    if (block) Put("|H $3|M");
    Put(rng_.OneIn(40) ? "|@\0J"sv : "|J"sv);
  }

  Mix mix_;
  Rng &rng_;
  Packager &pk_;
};

void Header(Output &out, const Options &o) {
  char h[kHeaderSize] = {};
  std::snprintf(h, sizeof h, "%cX %s document, dxgen %s seed %llu",
                o.variant == Variant::kDx30 ? 't' : 'D',
                o.variant == Variant::kDx30 ? "3.0" : "3.1",
                o.mix == Mix::kPlain ? "plain" : "dense", (unsigned long long)o.seed);
  out.Put(std::string_view(h, sizeof h));
}

bool AppendString(void *context, const void *data, size_t size) {
  static_cast<std::string *>(context)->append(static_cast<const char *>(data), size);
  return true;
}

bool WriteStdio(void *context, const void *data, size_t size) {
  return std::fwrite(data, 1, size, static_cast<std::FILE *>(context)) == size;
}

}  // namespace

bool Generate(const Options &options, WriteFn write, void *context) {
  if (options.size < kMinSize) return false;
  Output out(write, context);
  // One stream for the markup, one for the packaging, so that a document's
  // text does not change with its variant.
  Rng text(options.seed * 2 + 1), packaging(options.seed * 2 + 2);
  Header(out, options);
  std::unique_ptr<Packager> pk;
  if (options.variant == Variant::kDx30)
    pk = std::make_unique<RecordPackager>(out, packaging);
  else
    pk = std::make_unique<LinePackager>(out, packaging);
  const uint64_t body = options.size - kHeaderSize;
  Body b(options.mix, text, *pk);
  if (body > kTail) {
    b.Start();
    while (pk->used() + kTail < body) b.Paragraph();
  }
  pk->Flush();
  pk->Tail(body - pk->used());
  return out.Finish();
}

std::string GenerateString(const Options &options) {
  std::string s;
  if (options.size < kMinSize) return s;
  s.reserve(options.size);
  Generate(options, AppendString, &s);
  return s;
}

bool GenerateFile(const Options &options, const char *path) {
  std::FILE *f = std::fopen(path, "wb");
  if (f == nullptr) return false;
  bool ok = Generate(options, WriteStdio, f);
  const int err = errno;
  if (std::fclose(f) != 0) ok = false;
  if (!ok && errno == 0) errno = err != 0 ? err : EIO;
  return ok;
}

bool ParseSize(std::string_view text, uint64_t *size) {
  if (text.empty()) return false;
  uint64_t n = 0;
  size_t i = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; i++) {
    if (n > (UINT64_MAX - 9) / 10) return false;
    n = n * 10 + uint64_t(text[i] - '0');
  }
  if (i == 0) return false;
  int shift = 0;
  if (i < text.size()) {
    switch (text[i]) {
      case 'K': case 'k': shift = 10; break;
      case 'M': case 'm': shift = 20; break;
      case 'G': case 'g': shift = 30; break;
      default: return false;
    }
    if (++i != text.size()) return false;
  }
  if (shift > 0 && n > (UINT64_MAX >> shift)) return false;
  *size = n << shift;
  return true;
}

}  // namespace dxgen
