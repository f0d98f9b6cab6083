// dxtext-min: the least a text converter can do, as a yardstick for
// `dxconv -t text`.  It reads a DX file through the filter and writes its
// text as UTF-8 (codes above 127 as IBM437), a paragraph per line, a tab for
// an indent marker: the character routine appends to a buffer that is
// written out 64 KiB at a time.  No layout is tracked and nothing is
// rendered, so the gap between the two is what dxconv's own path costs.
//
//   dxtext-min FILE -o OUT

#include <fcntl.h>
#include <iconv.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "dxfilter/dxfilter.h"

namespace {

struct FdFile {
  HostFile base;  // first, so the filter's HostFile* is an FdFile*
  int fd;
  int64_t pos;
};

FdFile *AsFd(HostFile *f) { return reinterpret_cast<FdFile *>(f); }

int32_t FdRead(HostFile *f, void *buffer, uint32_t count, uint32_t *got) {
  FdFile *h = AsFd(f);
  ssize_t n;
  do n = ::read(h->fd, buffer, count);
  while (n < 0 && errno == EINTR);
  if (n < 0) return -1;
  h->pos += n;
  *got = uint32_t(n);
  return 0;
}

int32_t FdSeek64(HostFile *f, int32_t origin, int64_t position) {
  FdFile *h = AsFd(f);
  if (origin != 0 || ::lseek(h->fd, position, SEEK_SET) < 0) return -1;
  h->pos = position;
  return 0;
}

int32_t FdSeek(HostFile *f, int32_t origin, int32_t position) { return FdSeek64(f, origin, position); }

int32_t FdTell64(HostFile *f, int64_t *position) {
  *position = AsFd(f)->pos;
  return 0;
}

int32_t FdTell(HostFile *f, int32_t *position) {
  *position = int32_t(AsFd(f)->pos);
  return 0;
}

int32_t FdInfo(HostFile *, int32_t, int32_t) { return 0; }

// The output: UTF-8 of every code, and a buffer written when full.
struct Utf8 {
  char bytes[4];
  uint32_t size;
};

struct Out {
  static constexpr size_t kSize = 64u << 10;
  std::FILE *file;
  size_t used = 0;
  bool ok = true;
  Utf8 utf8[256];
  char buf[kSize + 4];  // room for one whole code past kSize

  void Flush() {
    if (ok && used > 0) ok = std::fwrite(buf, 1, used, file) == used;
    used = 0;
  }
  void Put(const Utf8 &u) {
    std::memcpy(buf + used, u.bytes, 4);
    used += u.size;
    if (used >= kSize) Flush();
  }
};

Out *OutOf(void *user1) { return static_cast<Out *>(user1); }

constexpr Utf8 kTab = {{'\t'}, 1}, kNewline = {{'\n'}, 1};

void OnChar(uint32_t ch, void *u1, void *) {
  Out *o = OutOf(u1);
  o->Put(o->utf8[ch & 0xFF]);
}

void OnSpecial(int32_t code, void *u1, void *) {
  if (code == SO_SPECIAL_TAB) OutOf(u1)->Put(kTab);
  if (code == SO_SPECIAL_LINE_MARK) OutOf(u1)->Put(kNewline);
}

int32_t OnBreak(int32_t type, int32_t, void *u1, void *) {
  if (type == SO_BREAK_PARAGRAPH) OutOf(u1)->Put(kNewline);
  return 0;
}

bool BuildTable(Out *o) {
  iconv_t cd = iconv_open("UTF-8", "IBM437");
  if (cd == iconv_t(-1)) return false;
  for (int c = 0; c < 256; c++) {
    Utf8 &u = o->utf8[c];
    char in = char(c);
    char *ip = &in, *op = u.bytes;
    size_t il = 1, ol = sizeof u.bytes;
    if (iconv(cd, &ip, &il, &op, &ol) == size_t(-1)) {
      u = Utf8{{'?'}, 1};
    } else {
      u.size = uint32_t(op - u.bytes);
    }
  }
  iconv_close(cd);
  return true;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc != 4 || std::strcmp(argv[2], "-o") != 0) {
    std::fprintf(stderr, "usage: dxtext-min FILE -o OUT\n");
    return 2;
  }
  const char *in = argv[1], *outPath = argv[3];
  FdFile file{};
  file.fd = ::open(in, O_RDONLY);
  if (file.fd < 0) {
    std::fprintf(stderr, "dxtext-min: cannot open %s: %s\n", in, std::strerror(errno));
    return 1;
  }
  file.base.read = FdRead;
  file.base.seek = FdSeek;
  file.base.tell = FdTell;
  file.base.info = FdInfo;
  file.base.seek64 = FdSeek64;
  file.base.tell64 = FdTell64;

  static Out out;
  out.file = std::fopen(outPath, "wb");
  if (out.file == nullptr) {
    std::fprintf(stderr, "dxtext-min: cannot write %s: %s\n", outPath, std::strerror(errno));
    return 1;
  }
  if (!BuildTable(&out)) {
    std::fprintf(stderr, "dxtext-min: no IBM437 converter\n");
    return 1;
  }

  DxProc *proc = VwAllocProc();
  DxStream *stream = nullptr;
  if (proc == nullptr) return 1;
  VwLocalUp(&file.base, &stream, proc);
  if (stream == nullptr) return 1;
  VwSetUser(&out, nullptr, proc);
  VwSetSoRtn(SO_CHAR_ID, reinterpret_cast<DxRoutine>(OnChar), proc);
  VwSetSoRtn(SO_SPECIAL_ID, reinterpret_cast<DxRoutine>(OnSpecial), proc);
  VwSetSoRtn(SO_BREAK_ID, reinterpret_cast<DxRoutine>(OnBreak), proc);
  DxFileInfo info{};
  int status = 0;
  if (VwStreamOpen(stream, nullptr, nullptr, &info, proc) == 0) {
    VwStreamSection(stream, proc);
    VwStreamRead(stream, proc);
  } else {
    std::fprintf(stderr, "dxtext-min: %s is empty or unreadable\n", in);
    status = 1;
  }
  HostFile *back = nullptr;
  VwLocalDown(stream, &back);
  VwFreeProc(proc);
  ::close(file.fd);
  out.Flush();
  if (std::fclose(out.file) != 0 || !out.ok) {
    std::fprintf(stderr, "dxtext-min: cannot write %s\n", outPath);
    status = 1;
  }
  return status;
}
