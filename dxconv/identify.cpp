#include "dxconv/identify.h"


#include <algorithm>
#include <bit>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "dxconv/error.h"
#include "dxconv/host_file.h"

namespace dxconv {
namespace {

using Bytes = std::span<const unsigned char>;

constexpr size_t kHeaderSize = 118;  // the body starts here in both variants
constexpr unsigned char kDx30Mark = 't';

// Formats that turn up beside DX documents, known by their first bytes.
struct Signature {
  std::string_view magic;
  std::string_view kind;
};
constexpr Signature kSignatures[] = {
    {"\x89PNG\r\n\x1a\n", "PNG image"},
    {"\xFF\xD8\xFF", "JPEG image"},
    {"GIF87a", "GIF image"},
    {"GIF89a", "GIF image"},
    {"II*\0", "TIFF image"},
    {"MM\0*", "TIFF image"},
    {"%PDF-", "PDF document"},
    {"%!PS", "PostScript document"},
    {"{\\rtf", "RTF document"},
    {"\x7F" "ELF", "ELF executable or library"},
    {"\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", "OLE2 compound file"},
    {"\xFF" "WPC", "WordPerfect document"},
    {"\x1F\x8B", "gzip archive"},
    {"\xFD" "7zXZ", "xz archive"},
    {"7z\xBC\xAF\x27\x1C", "7-Zip archive"},
    {"\xEF\xBB\xBF", "UTF-8 text with a byte-order mark"},
    {"\xFF\xFE", "UTF-16 text (little-endian byte-order mark)"},
    {"\xFE\xFF", "UTF-16 text (big-endian byte-order mark)"},
};

bool StartsWith(Bytes data, std::string_view magic) {
  return data.size() >= magic.size() && std::equal(magic.begin(), magic.end(), data.begin(),
                                                   [](char a, unsigned char b) { return (unsigned char)a == b; });
}

std::string_view Text(Bytes data, size_t from, size_t n) {
  if (from >= data.size()) return {};
  return {reinterpret_cast<const char *>(data.data()) + from, std::min(n, data.size() - from)};
}

// A ZIP archive, and an OpenDocument package among them: its first entry is
// the stored file "mimetype" naming the document's type.
std::string ZipKind(Bytes data) {
  if (!StartsWith(data, "PK\x03\x04") && !StartsWith(data, "PK\x05\x06") && !StartsWith(data, "PK\x07\x08"))
    return {};
  if (Text(data, 30, 8) == "mimetype" && Text(data, 38, 35) == "application/vnd.oasis.opendocument.") {
    std::string_view type = Text(data, 38, 80);
    type = type.substr(0, std::min(type.find_first_not_of("abcdefghijklmnopqrstuvwxyz.-+/"), type.size()));
    return "OpenDocument file (" + std::string(type) + ")";
  }
  return "ZIP archive";
}

// JCAMP-DX spectra share the .dx extension: text made of labelled records,
// "##TITLE=...", "##JCAMP-DX=...", from the first line on.
bool IsJcamp(Bytes data) {
  size_t i = 0;
  while (i < data.size() && i < 256 && (data[i] == ' ' || data[i] == '\t' || data[i] == '\r' || data[i] == '\n')) ++i;
  if (Text(data, i, 2) != "##") return false;
  for (size_t j = i + 2; j < data.size() && j < i + 40; ++j) {
    const unsigned char c = data[j];
    if (c == '=') return j > i + 2;
    if (!(std::isalnum(c) || c == '-' || c == '$' || c == '.' || c == '_' || c == '/' || c == ' ')) return false;
  }
  return false;
}

// What the bytes of a body hold, counted in one pass.
struct BodyStats {
  size_t bytes = 0;
  size_t text = 0;      // printable ASCII and tabs
  size_t high = 0;      // 0x80 to 0xFE: code page 437 characters in DX
  size_t crlf = 0;      // CR LF pairs
  size_t loneCr = 0;    // a CR not followed by LF
  size_t loneLf = 0;    // an LF with no CR before it
  size_t blankLines = 0;
  size_t fillerNul = 0;  // the NUL of an @ NUL filler
  size_t strayNul = 0;
  size_t control = 0;  // other bytes below 0x20, and 0xFF
  // Markup the editor writes.
  size_t paragraphEnds = 0;
  size_t rulers = 0;
  size_t brokenRulers = 0;
  size_t attributes = 0;
  size_t codes = 0;  // |H |I |K |L |M

  size_t markup() const { return paragraphEnds + rulers + attributes + codes; }
  // Bytes that DX text and markup are made of, CR LF line ends included.
  double TextShare() const {
    return bytes ? double(text + high + 2 * crlf + fillerNul) / double(bytes) : 0.0;
  }
};

bool IsRulerByte(unsigned char c) {
  return (c >= '0' && c <= '?') || (c >= 'A' && c <= 'M') || c == '@' || c == 0 || c == '\r' || c == '\n';
}

// Reads a ruler's content after "|N": ruler bytes up to its "O".
bool RulerAt(Bytes d, size_t i) {
  for (size_t end = std::min(d.size(), i + 1024); i < end; ++i) {
    if (d[i] == 'O') return true;
    if (!IsRulerByte(d[i])) return false;
  }
  return i == d.size();  // cut off by the end of what was read
}

// How many bytes from `i` on are text that Scan has only to count: none
// below 0x20 or above 'z' (a control byte, a line end, a high byte, or
// | { } ~).  Most of a body is such text, and a byte at a time this was
// most of the detector's time; it is looked at eight bytes at a time.
size_t PlainRun(Bytes d, size_t i) {
  constexpr uint64_t kOnes = 0x0101010101010101u, kHighs = 0x8080808080808080u;
  const size_t start = i;
  for (; i + 8 <= d.size(); i += 8) {
    uint64_t x;
    std::memcpy(&x, d.data() + i, 8);
    if constexpr (std::endian::native == std::endian::big) x = __builtin_bswap64(x);  // the first byte lowest
    // The top bit of a byte below 0x20, and of one above 0x7A.  A borrow
    // or carry between bytes only ever goes up from a byte that has it
    // already, so the lowest is the first byte that is not plain.
    const uint64_t below = (x - kOnes * 0x20) & ~x & kHighs;
    const uint64_t above = ((x + kOnes * (0x7F - 0x7A)) | x) & kHighs;
    if (const uint64_t flags = below | above) return i - start + size_t(std::countr_zero(flags)) / 8;
  }
  return i - start;
}

BodyStats Scan(Bytes d) {
  BodyStats s;
  s.bytes = d.size();
  const size_t n = d.size();
  auto at = [&](size_t i) -> int { return i < n ? d[i] : -1; };
  bool lineEmpty = false;  // only after a line end: an empty line is one more
  for (size_t i = 0; i < n; ++i) {
    if (const size_t run = PlainRun(d, i)) {
      s.text += run;
      lineEmpty = false;
      i += run;
      if (i == n) break;
    }
    const unsigned char c = d[i];
    if (c >= 0x20 && c < 0x7F) {
      s.text++;
      lineEmpty = false;
      if (c == '|') {
        size_t k = i + 1;
        if (at(k) == '@' && at(k + 1) == 0) k += 2;
        else if (at(k) == '\r' && at(k + 1) == '\n') k += 2;
        const int code = at(k);
        if (code == 'J') s.paragraphEnds++;
        else if (code == 'N') (RulerAt(d, k + 1) ? s.rulers : s.brokenRulers)++;
        else if (code == 'H' || code == 'I' || code == 'K' || code == 'L' || code == 'M') s.codes++;
      } else if (c == '{') {
        int code = at(i + 1);
        if (code == '@' && at(i + 2) == 0) code = at(i + 3);
        if (code >= 0x22 && code <= 0x2B) s.attributes++;
      }
      continue;
    }
    switch (c) {
      case '\t': s.text++; break;
      case '\r':
        if (at(i + 1) == '\n') {
          s.crlf++;
          ++i;
          if (lineEmpty) s.blankLines++;
          lineEmpty = true;
          continue;
        }
        if (i + 1 < n) s.loneCr++;
        break;
      case '\n':
        s.loneLf++;
        if (lineEmpty) s.blankLines++;
        lineEmpty = true;
        continue;
      case 0: (i > 0 && d[i - 1] == '@' ? s.fillerNul : s.strayNul)++; break;
      default: (c >= 0x80 && c < 0xFF ? s.high : s.control)++; break;
    }
    lineEmpty = false;
  }
  return s;
}

std::string Percent(double share) {
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%.1f%%", share * 100.0);
  return buffer;
}

std::string Count(size_t n, std::string_view one, std::string_view many) {
  return std::to_string(n) + " " + std::string(n == 1 ? one : many);
}

std::string MarkupReason(const BodyStats &s) {
  std::string r = "markup the editor writes: " + Count(s.paragraphEnds, "paragraph end", "paragraph ends") + ", " +
                  Count(s.rulers, "ruler", "rulers") + ", " + Count(s.attributes, "attribute code", "attribute codes") +
                  ", " + Count(s.codes, "other code", "other codes");
  return r;
}

// Faults that no document of the editor has, with their reasons.
size_t Faults(const BodyStats &s, std::vector<std::string> *reasons) {
  size_t faults = 0;
  auto fault = [&](size_t count, std::string_view one, std::string_view many) {
    if (count == 0) return;
    ++faults;
    reasons->push_back(Count(count, one, many));
  };
  fault(s.strayNul, "NUL byte outside an @ filler", "NUL bytes outside an @ filler");
  fault(s.control, "control byte", "control bytes");
  fault(s.brokenRulers, "ruler with bytes no ruler holds", "rulers with bytes no ruler holds");
  // Every |N of a DX body opens a ruler: when most of them do not, the bars
  // are another format's, as in a table of text cells ("|Name|Job|").
  if (s.brokenRulers > 1 && s.brokenRulers > s.rulers) {
    ++faults;
    reasons->push_back("more of them than sound rulers");
  }
  return faults;
}

// Doubts add up: each step lowers the verdict by one, from sure through
// likely and unlikely to "not a DX document".
struct Judgement {
  int doubts = 0;
  std::vector<std::string> reasons;
  void Doubt(int steps, std::string reason) {
    doubts += steps;
    reasons.push_back(std::move(reason));
  }
};

// Line ends that no DX body has: the editor ends its lines with CR LF and
// writes no empty ones (the line ends carry no meaning, paragraphs end at
// |J).
void JudgeLines(const BodyStats &s, Judgement *j) {
  if (s.loneLf > s.crlf / 8 + 1)
    j->Doubt(2, Count(s.loneLf, "LF line end without CR", "LF line ends without CR") + ", as in a Unix text file");
  if (s.loneCr > 1) j->Doubt(1, Count(s.loneCr, "CR without LF", "CRs without LF"));
  if (s.blankLines > s.crlf / 16 + 1)
    j->Doubt(1, Count(s.blankLines, "blank line", "blank lines") + ", which the editor does not write");
}

// Files from old systems often fill their last block with NULs, 0xFF or
// ^Z bytes, and a sparse or preallocated file reads as NULs.
bool IsPadding(unsigned char c) { return c == 0 || c == 0xFF || c == 0x1A; }

bool AllPadding(Bytes rest) { return std::all_of(rest.begin(), rest.end(), IsPadding); }

// The body's content, after its packaging has been judged.  `support` is
// evidence from outside the markup that the file is DX: a chain of records
// that fits, or a header padded with NULs.
Detection JudgeBody(Verdict variant, Bytes header, const BodyStats &s, bool support, Judgement j) {
  const double share = s.TextShare();
  // No body text at all (cut inside the first record length, or only the
  // padding of the last block) under a header that holds something, as
  // the editor's title and fields: judged as a header alone is.
  if (s.bytes == 0 && support && !AllPadding(header.subspan(1))) {
    j.reasons.push_back("no body text after the 118-byte header");
    Detection d;
    d.reasons = std::move(j.reasons);
    if (j.doubts > 0) return d;
    d.verdict = variant;
    d.confidence = Confidence::kUnlikely;
    return d;
  }
  j.reasons.push_back(Percent(share) + " of the body is text and markup");
  if (s.markup()) j.reasons.push_back(MarkupReason(s));
  const size_t faults = Faults(s, &j.reasons);
  const bool structural = s.paragraphEnds > 0 || s.rulers > 0;
  int level;  // 0 sure, 1 likely, 2 unlikely, 3 not DX
  if (structural && share >= 0.95 && faults == 0) level = 0;
  else if (structural && share >= 0.85 && faults <= 1) level = 1;
  else if (support && share >= 0.95 && faults == 0) level = 1;
  // Attribute pairs alone are no sign: {" is in every JSON file.
  else if ((structural || s.codes > 0) && share >= 0.7) level = 2;
  else level = 3;
  // Text that only mentions the markup: a few codes among many lines.
  const double density = s.bytes ? double(s.markup()) * 1000.0 / double(s.bytes) : 0.0;
  if (level < 3 && structural && s.bytes >= 2048 && density < 1.0)
    j.Doubt(1, "little markup for a DX body (" + Count(s.markup(), "code", "codes") + " in " +
                   std::to_string(s.bytes) + " bytes)");
  level += j.doubts;
  Detection d;
  d.reasons = std::move(j.reasons);
  if (level >= 3) {
    // Paragraph ends and rulers among bytes that no document of the editor
    // holds: what is left of a DX document, not text without DX markup.
    if (structural && faults > 0) d.kind = "DX markup, but damaged";
    return d;
  }
  d.verdict = variant;
  d.confidence = level == 0 ? Confidence::kSure : level == 1 ? Confidence::kLikely : Confidence::kUnlikely;
  return d;
}

// The filter does not look at the header, but the editor writes one: a
// title or other fields padded with NULs, which no text file has.
bool PaddedHeader(Bytes file, Judgement *j) {
  const auto header = file.subspan(1, kHeaderSize - 1);
  const bool padded = std::find(header.begin(), header.end(), 0) != header.end();
  if (padded) j->reasons.push_back("a header padded with NUL bytes");
  return padded;
}

// The run of padding that ends what was read: all of it when the file was
// read whole, and a long run of it when the file goes on.
size_t TrailingPadding(Bytes body, bool whole) {
  size_t n = 0;
  while (n < body.size() && IsPadding(body[body.size() - 1 - n])) ++n;
  return whole || n >= 512 ? n : 0;
}

Detection JudgeDx31(Bytes file, bool whole) {
  Judgement j;
  j.reasons.push_back("byte 0 is not 't': the filter reads the body as DX 3.1 lines");
  Bytes body = file.subspan(kHeaderSize);
  if (const size_t padding = TrailingPadding(body, whole)) {
    body = body.first(body.size() - padding);
    j.reasons.push_back("the body ends in " + Count(padding, "byte", "bytes") + " of padding");
  }
  const BodyStats s = Scan(body);
  const bool padded = PaddedHeader(file, &j);
  if (s.crlf) j.reasons.push_back(Count(s.crlf, "CR LF line end", "CR LF line ends"));
  JudgeLines(s, &j);
  return JudgeBody(Verdict::kDx31, file.first(kHeaderSize), s, padded, std::move(j));
}

Detection JudgeDx30(Bytes file, uint64_t fileSize) {
  Judgement j;
  j.reasons.push_back("byte 0 is 't': the filter reads the body as DX 3.0 records");
  const bool whole = file.size() == fileSize;
  std::vector<unsigned char> data;
  data.reserve(file.size());
  size_t records = 0, odd = 0, huge = 0;
  uint64_t pos = kHeaderSize;
  bool truncated = false;
  std::string end;
  for (;;) {
    if (pos == fileSize) {
      end = "ends at the end of the file";
      break;
    }
    if (records > 0 && pos < file.size() && (whole || file.size() - pos >= 512) && AllPadding(file.subspan(pos))) {
      end = "ends in " + Count(fileSize - pos, "byte", "bytes") + " of padding";
      break;
    }
    if (pos + 2 > fileSize) {
      end = "ends one byte short of a length";
      truncated = true;
      break;
    }
    if (pos + 2 > file.size()) {
      end = "goes on beyond the bytes read";
      break;
    }
    const unsigned length = file[pos] | unsigned(file[pos + 1]) << 8;
    // A length of 0, or with the top bit set, still carries one data byte;
    // 0x8000 alone carries 32768.
    if (length == 0 || length >= 0x8000) ++odd;
    // Two text bytes read as a length make at least 0x2020: a length of
    // 8 KiB or more is no record the editor writes.
    if (length >= 0x2000) ++huge;
    const uint64_t next = pos + 2 + (length == 0 || length > 0x8000 ? 1 : length);
    const uint64_t stop = std::min<uint64_t>(next, file.size());
    data.insert(data.end(), file.begin() + long(pos + 2), file.begin() + long(stop));
    ++records;
    if (next > fileSize) {
      end = "ends in a record that runs " + Count(next - fileSize, "byte", "bytes") + " past the end of the file";
      truncated = true;
      break;
    }
    pos = next;
  }
  const bool padded = PaddedHeader(file, &j);
  j.reasons.push_back("a chain of " + Count(records, "record", "records") + " from byte 118 that " + end);
  if (truncated) j.reasons.push_back("the file looks truncated");
  if (odd) j.Doubt(1, Count(odd, "record length", "record lengths") + " of 0 or with the top bit set");
  if (huge)
    j.Doubt(huge == records ? 2 : 1, Count(huge, "record length", "record lengths") +
                                         " of 8 KiB or more, as two text bytes read as a length make");
  // One record cut by the end of the file is no chain yet.
  const bool chain = (records > 1 || !truncated) && huge == 0;
  const BodyStats s = Scan(data);
  JudgeLines(s, &j);
  return JudgeBody(Verdict::kDx30, file.first(kHeaderSize), s, chain || padded, std::move(j));
}

// A sequence cut off by the end of what was read counts as valid.
bool ValidUtf8(Bytes d) {
  for (size_t i = 0; i < d.size();) {
    const unsigned char c = d[i];
    const size_t n = c < 0x80 ? 0 : (c & 0xE0) == 0xC0 && c >= 0xC2 ? 1 : (c & 0xF0) == 0xE0 ? 2 : (c & 0xF8) == 0xF0 && c < 0xF5 ? 3 : 4;
    if (n == 4) return false;
    for (size_t k = 1; k <= n && i + k < d.size(); ++k)
      if ((d[i + k] & 0xC0) != 0x80) return false;
    i += n + 1;
  }
  return true;
}

// What a file that is not DX is, as far as its bytes tell.
std::string OtherKind(Bytes data) {
  std::string_view start = Text(data, 0, 64);
  std::string lower(start);
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return char(std::tolower(c)); });
  size_t binary = 0, high = 0;
  for (unsigned char c : data) {
    if (c >= 0x80) ++high;
    else if (c < 0x20 && c != '\t' && c != '\r' && c != '\n' && c != '\f') ++binary;
  }
  if (binary * 100 > data.size()) return "binary data";
  if (lower.starts_with("<?xml")) return "XML document";
  if (lower.starts_with("<!doctype html") || lower.starts_with("<html")) return "HTML document";
  if (high == 0) return "plain text with no DX markup";
  return ValidUtf8(data) ? "UTF-8 text with no DX markup" : "8-bit text with no DX markup";
}

Detection NotDx(std::string kind, std::vector<std::string> reasons = {}) {
  Detection d;
  d.kind = std::move(kind);
  d.reasons = std::move(reasons);
  return d;
}

}  // namespace

std::string_view VariantName(Verdict verdict) {
  switch (verdict) {
    case Verdict::kDx30: return "DEC DX 3.0 and below";
    case Verdict::kDx31: return "DEC DX 3.1";
    case Verdict::kNotDx: break;
  }
  return {};
}

std::string_view ConfidenceName(Confidence confidence) {
  switch (confidence) {
    case Confidence::kSure: return "sure";
    case Confidence::kLikely: return "likely";
    case Confidence::kUnlikely: return "unlikely";
  }
  return {};
}

std::string Detection::Describe() const {
  if (verdict == Verdict::kNotDx) return "not a DX document (" + kind + ")";
  return std::string(VariantName(verdict)) + " (" + std::string(ConfidenceName(confidence)) + ")";
}

Detection DetectDocument(Bytes prefix, uint64_t fileSize) {
  if (prefix.size() > kDetectPrefix) prefix = prefix.first(kDetectPrefix);
  if (fileSize == 0) {
    Detection d = NotDx("empty file");
    d.tooShort = true;
    return d;
  }
  for (const Signature &s : kSignatures)
    if (StartsWith(prefix, s.magic)) return NotDx(std::string(s.kind), {"its signature at byte 0"});
  if (std::string zip = ZipKind(prefix); !zip.empty()) return NotDx(zip, {"its signature at byte 0"});
  if (IsJcamp(prefix)) return NotDx("JCAMP-DX spectrum", {"labelled records (##LABEL=) from the first line"});
  if (fileSize < kHeaderSize) {
    Detection d = NotDx("shorter than the 118-byte DX header", {Count(fileSize, "byte", "bytes") + " in all"});
    d.tooShort = true;
    return d;
  }
  if (fileSize == kHeaderSize) {
    Detection d;
    d.verdict = prefix[0] == kDx30Mark ? Verdict::kDx30 : Verdict::kDx31;
    d.confidence = Confidence::kUnlikely;
    d.reasons = {"a 118-byte header and no body"};
    return d;
  }
  Detection d = prefix[0] == kDx30Mark ? JudgeDx30(prefix, fileSize) : JudgeDx31(prefix, prefix.size() == fileSize);
  if (d.verdict == Verdict::kNotDx && d.kind.empty()) d.kind = OtherKind(prefix);
  return d;
}

Detection DetectFile(const std::filesystem::path &path) {
  const InputFile file(path);
  std::vector<unsigned char> prefix(size_t(std::min<uint64_t>(uint64_t(file.size()), kDetectPrefix)));
  const int64_t got = ReadAt(file.fd(), reinterpret_cast<char *>(prefix.data()), prefix.size(), 0);
  if (got < 0) throw Failure(ErrnoText("cannot read", errno));
  // A file that shrank while it was read is judged as what was there.
  const bool shrank = uint64_t(got) < prefix.size();
  prefix.resize(size_t(got));
  return DetectDocument(prefix, shrank ? uint64_t(got) : uint64_t(file.size()));
}

}  // namespace dxconv
