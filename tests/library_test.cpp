// The built shared library as a host meets it: loaded with dlopen, reached
// through VwGetRtns, with exactly its 24 names exported and no dependency
// beyond libc and the host layer.

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "dxconv/trace_format.h"
#include "dxfilter/dxhost.h"
#include "tests/support/test_host.h"

namespace dxtest {
namespace {

// The test runs from <build>/bin; the library sits in <build>/lib.
std::string LibraryPath() {
  char exe[4096];
  // readlink adds no terminating NUL, so the string is built from the returned length; a link that
  // cannot be read gives an empty path.
  const ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n <= 0) return {};
  std::string path(exe, size_t(n));
  // Each erase drops one trailing component: /b/bin/tests becomes /b/bin, then /b, to which the
  // library's place is added.
  path.erase(path.rfind('/'));
  path.erase(path.rfind('/'));
  return path + "/lib/libdxfilter.so";
}

// Runs cmd through the shell and collects its standard output in pieces of up to 511 characters.
// The exit status is dropped: a failed popen and a command that prints nothing both give an empty
// string, so callers must test for that.
std::string Command(const std::string &cmd) {
  std::string out;
  FILE *p = popen(cmd.c_str(), "r");
  if (p == nullptr) return out;
  char buf[512];
  while (fgets(buf, sizeof buf, p) != nullptr) out += buf;
  pclose(p);
  return out;
}

// ------------------------------------------------------- a host's routines

Trace *gTrace;

// The host callbacks are plain functions without state of their own, so gTrace must point to a
// live Trace before VwStreamRead runs.
void HostChar(uint32_t ch, void *, void *) { gTrace->push_back(dxtrace::Char(ch)); }
// Returns 0 at each break; the test below expects a single VwStreamRead call to get to the end of
// the file with it.
int32_t HostBreak(int32_t type, int32_t zero, void *, void *) {
  gTrace->push_back(dxtrace::Break(type, zero));
  return 0;
}
void HostSection(int32_t a, int32_t b, int32_t c, void *, void *) {
  gTrace->push_back(dxtrace::Section(a, b, c));
}

// Loads the library afresh for each test and keeps it loaded until TearDown, so function pointers
// taken from handle_ must not be used after the test body.
class Loaded : public testing::Test {
 protected:
  void SetUp() override {
    // RTLD_NOW makes an unresolved function fail here and not at its first call; RTLD_LOCAL keeps
    // the library's names out of the global lookup, so the tests reach them through dlsym on this
    // handle.
    handle_ = dlopen(LibraryPath().c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(handle_, nullptr) << dlerror();
  }
  // TearDown runs even when the assertion in SetUp has failed and the test body was skipped, hence
  // the null check.
  void TearDown() override {
    if (handle_ != nullptr) dlclose(handle_);
  }
  void *handle_ = nullptr;
};

TEST_F(Loaded, ReadsADocumentThroughTheEntryTable) {
  auto getRtns = reinterpret_cast<VwGetRtnsFn>(dlsym(handle_, "VwGetRtns"));
  ASSERT_NE(getRtns, nullptr);
  // The library's own copy, not the one linked into this test.
  EXPECT_NE(reinterpret_cast<void *>(getRtns), reinterpret_cast<void *>(&VwGetRtns));

  DxRoutine t[DX_RTNS_SLOTS];
  // Fills each slot with a distinct non-null value, so a null found afterwards must have been
  // written by VwGetRtns. Slot 15, for one, would still hold 0xF0F if it had been left alone.
  for (int i = 0; i < DX_RTNS_SLOTS; ++i) t[i] = reinterpret_cast<DxRoutine>(uintptr_t(0xF00 + i));
  getRtns(t, 30);
  for (int i : {15, 16, 19, 22, 23, 33, 34, 35}) EXPECT_EQ(t[i], nullptr) << "slot " << i;
  // Matching the table against dlsym shows that its entries are the loaded library's exported
  // functions and not the copies linked into this test.
  EXPECT_EQ(reinterpret_cast<void *>(t[VW_RTN_STREAM_READ]), dlsym(handle_, "VwStreamRead"));
  EXPECT_EQ(reinterpret_cast<void *>(t[VW_RTN_DO_SPECIAL]), dlsym(handle_, "VwDoSpecial"));

  uint16_t saveSize = 0;
  EXPECT_EQ(reinterpret_cast<VwGetInfoFn>(t[VW_RTN_GET_INFO])(&saveSize, 1), 1);
  EXPECT_EQ(saveSize, 452);

  Trace trace;
  gTrace = &trace;
  DxHostClearOption(DX_OPTION_BUFFER_KB);
  MemFile file(Dx31("Hi|J\r\nYo"));
  // The proc comes first because VwLocalUp takes it along with the host file. The three output
  // callbacks are registered before the document is opened and read.
  DxProc *proc = reinterpret_cast<VwAllocProcFn>(t[VW_RTN_ALLOC_PROC])();
  ASSERT_NE(proc, nullptr);
  DxStream *stream = nullptr;
  reinterpret_cast<VwLocalUpFn>(t[VW_RTN_LOCAL_UP])(file.host(), &stream, proc);
  ASSERT_NE(stream, nullptr);
  reinterpret_cast<VwSetUserFn>(t[VW_RTN_SET_USER])(nullptr, nullptr, proc);
  auto setSoRtn = reinterpret_cast<VwSetSoRtnFn>(t[VW_RTN_SET_SO_RTN]);
  setSoRtn(SO_CHAR_ID, reinterpret_cast<DxRoutine>(HostChar), proc);
  setSoRtn(SO_BREAK_ID, reinterpret_cast<DxRoutine>(HostBreak), proc);
  setSoRtn(SO_SECTION_ID, reinterpret_cast<DxRoutine>(HostSection), proc);

  DxFileInfo info{};
  EXPECT_EQ(reinterpret_cast<VwStreamOpenFn>(t[VW_RTN_STREAM_OPEN])(stream, nullptr, nullptr,
                                                                      &info, proc),
            0);
  EXPECT_STREQ(info.name, "DEC DX 3.1");
  EXPECT_EQ(reinterpret_cast<VwStreamSectionFn>(t[VW_RTN_STREAM_SECTION])(stream, proc), 0);
  EXPECT_EQ(reinterpret_cast<VwStreamReadFn>(t[VW_RTN_STREAM_READ])(stream, proc), 0);
  // Starts at -1 so that a tell that writes nothing fails the comparison; the expected position
  // counts from the start of the file, header included.
  int32_t pos = -1;
  EXPECT_EQ(reinterpret_cast<VwStreamTellFn>(t[VW_RTN_STREAM_TELL])(stream, &pos), 0);
  EXPECT_EQ(pos, int32_t(file.data().size()));
  reinterpret_cast<VwStreamCloseFn>(t[VW_RTN_STREAM_CLOSE])();
  HostFile *back = nullptr;
  // VwLocalDown must hand back the same host file that VwLocalUp was given; the proc is freed only
  // after the stream is gone.
  reinterpret_cast<VwLocalDownFn>(t[VW_RTN_LOCAL_DOWN])(stream, &back);
  EXPECT_EQ(back, file.host());
  reinterpret_cast<VwFreeProcFn>(t[VW_RTN_FREE_PROC])(proc);

  // The |J gives SoBreak(1, 0) and the CR LF behind it adds no entry. The end of the data gives
  // SoBreak(2, 0).
  EXPECT_TRACE(trace, Lines({"SoSection(0, 0, 0)", "c:Hi", "SoBreak(1, 0)", "c:Yo",
                             "SoBreak(2, 0)"}));
}

TEST_F(Loaded, ExportsTheVersionMarker) {
  // The exported object is itself a pointer, so dlsym returns the address of a pointer and the
  // text is one more dereference away.
  auto *sym = static_cast<const char *const *>(dlsym(handle_, "version"));
  ASSERT_NE(sym, nullptr);
  EXPECT_EQ((*sym)[0], '\0');
  // The text follows a leading NUL, so the comparison starts one byte in; read from its first byte
  // it would be an empty C string.
  EXPECT_STREQ(*sym + 1, "KVQ_VER=8.5.4.7.1808200001");
}

// ---------------------------------------------------------- the ELF file

struct Symbol {
  // The letter nm prints for the symbol; upper case means global. The size is in bytes, and 0
  // where nm prints none.
  char type;
  unsigned long size;
};

// Maps each defined dynamic symbol to its type and size. Error output is discarded, so a missing
// nm or library shows up as an empty map.
std::map<std::string, Symbol> DynamicSymbols() {
  std::map<std::string, Symbol> out;
  std::istringstream in(Command("nm -D -S --defined-only '" + LibraryPath() + "' 2>/dev/null"));
  std::string line;
  while (std::getline(in, line)) {
    // "address [size] type name"
    std::istringstream f(line);
    // The number of words tells whether a size is present. With four words the second is the size
    // in hexadecimal: 128 is read as 296.
    std::vector<std::string> w;
    for (std::string s; f >> s;) w.push_back(s);
    if (w.size() == 4)
      out[w[3]] = Symbol{w[2][0], std::stoul(w[1], nullptr, 16)};
    else if (w.size() == 3)
      out[w[2]] = Symbol{w[1][0], 0};
  }
  return out;
}

// Comparing whole sets catches both a missing name and an extra one.
TEST(LibraryFile, ExportsExactlyTheTwentyFourNames) {
  const std::set<std::string> want = {
      "VwGetRtns",      "VwGetInfo",          "VwAllocProc",         "VwFreeProc",
      "VwSetUser",      "VwSetSoRtn",         "VwGetData",           "VwSetData",
      "VwLocalUp",      "VwLocalDown",        "VwStreamOpen",        "VwStreamSection",
      "VwStreamRead",   "VwStreamTell",       "VwStreamSeek",        "VwStreamClose",
      "VwStreamReadRecord", "VwDoSpecial",    "VwGetSectionDataFunc", "VwSetSectionDataFunc",
      "SODummy",        "DxInit",             "VwDxOverlayId",       "version"};
  const auto symbols = DynamicSymbols();
  ASSERT_FALSE(symbols.empty()) << "nm gave nothing for " << LibraryPath();
  std::set<std::string> got;
  for (const auto &[name, s] : symbols) got.insert(name);
  EXPECT_EQ(got, want);

  for (const auto &[name, s] : symbols) {
    // An unexpected name has already failed the set comparison, so its type is not judged as well.
    if (!want.count(name)) continue;
    if (name == "DxInit" || name == "VwDxOverlayId")
      EXPECT_EQ(s.type, 'R') << name << " is read-only data";
    else if (name == "version")
      EXPECT_EQ(s.type, 'D') << name << " is a pointer in writable data";
    else
      EXPECT_EQ(s.type, 'T') << name << " is code";
  }
  // The 296 bytes are the 236 of the translation table plus 60 of marker texts. A missing name
  // makes at() throw, which fails the test.
  EXPECT_EQ(symbols.at("DxInit").size, 296u);
  EXPECT_EQ(symbols.at("VwDxOverlayId").size, 360u);
  EXPECT_EQ(symbols.at("version").size, 8u);
}

// The filter keeps no state of its own: apart from `version`, the only
// writable data are the toolchain's start-up items.
TEST(LibraryFile, HoldsNoWritableDataButVersion) {
  // Without -D nm lists the full symbol table, so file-local variables are seen too and not just
  // the exported names.
  std::istringstream in(Command("nm '" + LibraryPath() + "' 2>/dev/null"));
  std::set<std::string> writable;
  bool any = false;
  for (std::string line; std::getline(in, line);) {
    std::istringstream f(line);
    std::vector<std::string> w;
    for (std::string x; f >> x;) w.push_back(x);
    // Undefined symbols have no address and give only two words, so they drop out here.
    if (w.size() != 3) continue;
    any = true;
    // Lower case marks a local symbol and upper case a global one; folding them lets one test
    // cover both. The letter b is zero-filled data and d is initialised data.
    const char type = char(std::tolower(w[1][0]));
    const std::string &name = w[2];
    if (type != 'b' && type != 'd') continue;
    // rfind with position 0 can match only at the start, so this is a prefix test.
    if (name.rfind("__", 0) == 0 || name == "_DYNAMIC" || name == "_GLOBAL_OFFSET_TABLE_" ||
        name.rfind("completed.", 0) == 0)
      continue;
    writable.insert(name);
  }
  // A stripped library would give an empty set, which says nothing about its data, so the test is
  // skipped instead of failed.
  if (!any) GTEST_SKIP() << "the library has no symbol table";
  EXPECT_EQ(writable, std::set<std::string>{"version"});
}

TEST(LibraryFile, NeedsOnlyLibcAndTheHostLayerFromItsOwnDirectory) {
  const std::string dyn = Command("readelf -d '" + LibraryPath() + "' 2>/dev/null");
  ASSERT_FALSE(dyn.empty()) << "readelf gave nothing for " << LibraryPath();
  std::set<std::string> needed;
  // Vectors and not sets, so that a repeated entry fails the comparison as well.
  std::vector<std::string> runpath, rpath;
  std::istringstream in(dyn);
  for (std::string line; std::getline(in, line);) {
    // readelf prints the value of these entries in brackets, as in [libc.so.6]; lines without a
    // pair of them are passed over.
    const size_t open = line.find('['), close = line.rfind(']');
    if (open == std::string::npos || close == std::string::npos) continue;
    const std::string value = line.substr(open + 1, close - open - 1);
    if (line.find("(NEEDED)") != std::string::npos) needed.insert(value);
    if (line.find("(RUNPATH)") != std::string::npos) runpath.push_back(value);
    if (line.find("(RPATH)") != std::string::npos) rpath.push_back(value);
  }
  // A sanitizer build may depend on its runtime library, which would break the exact comparison
  // below.
  for (const std::string &n : needed)
    if (n.find("asan") != std::string::npos || n.find("ubsan") != std::string::npos)
      GTEST_SKIP() << "built with sanitizers: " << n;
  EXPECT_EQ(needed, (std::set<std::string>{"libc.so.6", "libdxhost.so"}));
  // The dynamic loader replaces $ORIGIN with the directory of the library itself, so libdxhost.so
  // is found beside it wherever the pair is installed.
  EXPECT_EQ(runpath, std::vector<std::string>{"$ORIGIN"});
  EXPECT_TRUE(rpath.empty());
}

}  // namespace
}  // namespace dxtest
