// Converters on separate threads at once: each gets its own output and its
// own buffer size, as if it ran alone, and one output file written by all
// of them is replaced whole each time.  scripts/check-tsan.sh runs this
// under ThreadSanitizer.
#include <gtest/gtest.h>
#include <stdlib.h>  // mkdtemp

#include <atomic>
#include <filesystem>
#include <fstream>
#include <latch>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "dxfilter/dxconv.h"

namespace {
namespace fs = std::filesystem;

std::string Slurp(const fs::path &p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string ConvertMemory(dxconv_converter *c, const std::string &doc, const char *format) {
  char *data = nullptr;
  size_t size = 0;
  if (dxconv_convert_memory(c, doc.data(), doc.size(), "doc.dx", format, &data, &size) != DXCONV_OK)
    return std::string("failed: ") + dxconv_error_message(c);
  std::string s(data, size);
  dxconv_free(data);
  return s;
}

// The ODF module is opened by the first ODF conversion: here by one of
// several threads that all ask at once (this test comes first, so that
// nothing has opened it yet), and the others wait for it and then use it.
TEST(ApiThreads, FirstOdfConversionsAtOnce) {
  const std::string doc = Slurp(fs::path(DX_EXAMPLES_DIR) / "memo.dx");
  const char *const formats[] = {"odt", "fodt", "text"};
  constexpr int kThreads = 8;
  std::vector<std::vector<std::string>> got(kThreads);
  std::latch start(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      dxconv_converter *c = nullptr;
      const bool opened = dxconv_open(nullptr, &c) == DXCONV_OK;
      start.arrive_and_wait();
      for (const char *f : formats) got[t].push_back(opened ? ConvertMemory(c, doc, f) : "not opened");
      dxconv_close(c);
    });
  }
  for (auto &t : threads) t.join();
  ASSERT_EQ(got[0].size(), 3u);
  EXPECT_EQ(got[0][0].substr(0, 4), std::string("PK\x03\x04", 4)) << got[0][0].substr(0, 200);
  EXPECT_NE(got[0][1].find("<office:document "), std::string::npos) << got[0][1].substr(0, 200);
  EXPECT_NE(got[0][2].find("MEMORANDUM"), std::string::npos) << got[0][2].substr(0, 200);
  for (int t = 1; t < kThreads; ++t) EXPECT_EQ(got[t], got[0]) << "thread " << t;
}

TEST(ApiThreads, ConvertersShareNothing) {
  std::vector<std::string> docs;
  for (const auto &e : fs::directory_iterator(DX_EXAMPLES_DIR))
    if (e.path().extension() == ".dx") docs.push_back(Slurp(e.path()));
  ASSERT_FALSE(docs.empty());
  const char *const formats[] = {"text", "html", "rtf", "trace"};

  // What one converter alone writes, straight and with stops.
  std::vector<std::string> want;
  {
    dxconv_converter *c = nullptr;
    ASSERT_EQ(dxconv_open(nullptr, &c), DXCONV_OK);
    for (const std::string &d : docs)
      for (const char *f : formats) want.push_back(ConvertMemory(c, d, f));
    dxconv_close(c);
  }

  constexpr int kThreads = 8, kRounds = 6;
  std::atomic<int> mismatches{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      dxconv_options o;
      dxconv_options_init(&o);
      o.stop_every = uint32_t(t % 3);  // 0 reads straight, 1 and 2 stop and resume
      o.buffer_kb = uint32_t(1 + t);
      dxconv_converter *c = nullptr;
      if (dxconv_open(&o, &c) != DXCONV_OK) {
        ++mismatches;
        dxconv_close(c);
        return;
      }
      for (int r = 0; r < kRounds; ++r) {
        size_t i = 0;
        for (const std::string &d : docs)
          for (const char *f : formats)
            if (ConvertMemory(c, d, f) != want[i++]) ++mismatches;
      }
      dxconv_close(c);
    });
  }
  for (auto &t : threads) t.join();
  EXPECT_EQ(mismatches.load(), 0);
}

// The stand-in filter writes the buffer size it was given: every converter
// sees its own, whatever the others on other threads ask for.
TEST(ApiThreads, EachConverterGetsItsOwnBufferSize) {
  constexpr int kThreads = 6, kRounds = 200;
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      dxconv_options o;
      dxconv_options_init(&o);
      o.filter = DX_FAKE_FILTER;
      o.buffer_kb = uint32_t(t);  // 0: whatever the host's store answers, here nothing
      dxconv_converter *c = nullptr;
      if (dxconv_open(&o, &c) != DXCONV_OK) {
        ++wrong;
        dxconv_close(c);
        return;
      }
      const std::string expected = t == 0 ? "none" : std::to_string(t);
      // The stand-in filter tells its buffer size for a 'B' document; the
      // header is there, as a shorter file is no document.
      const std::string doc = "B" + std::string(117, '\0');
      for (int r = 0; r < kRounds; ++r)
        if (const std::string got = ConvertMemory(c, doc, "text"); got.rfind(expected, 0) != 0) {
          if (wrong++ == 0) ADD_FAILURE() << "buffer " << t << ": " << got;
        }
      dxconv_close(c);
    });
  }
  for (auto &t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
}

// Converters on separate threads write one output over and over, at once:
// each conversion replaces it whole (the last one to finish wins), none
// fails on another's temporary file, and none is left behind.  The first
// conversions make its directory and find no file there yet.
TEST(ApiThreads, SeveralThreadsWriteOneOutput) {
  // mkdtemp fills in the last six characters, as the other tests' TempDir has it.
  std::string made = (fs::temp_directory_path() / ("dxconv-threads-" + std::string(6, 'X'))).string();
  ASSERT_NE(mkdtemp(made.data()), nullptr);
  const fs::path dir = made, out = dir / "same/memo.txt";
  const std::string memo = std::string(DX_EXAMPLES_DIR) + "/memo.dx";
  constexpr int kThreads = 4, kRounds = 50;
  std::atomic<int> failed{0};
  std::latch start(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      dxconv_converter *c = nullptr;
      const bool opened = dxconv_open(nullptr, &c) == DXCONV_OK;
      start.arrive_and_wait();
      for (int r = 0; r < kRounds && opened; ++r)
        if (dxconv_convert_file(c, memo.c_str(), out.c_str(), "text") != DXCONV_OK && failed++ == 0)
          ADD_FAILURE() << dxconv_error_message(c);
      if (!opened) ++failed;
      dxconv_close(c);
    });
  }
  for (auto &t : threads) t.join();
  EXPECT_EQ(failed.load(), 0);
  dxconv_converter *c = nullptr;
  ASSERT_EQ(dxconv_open(nullptr, &c), DXCONV_OK);
  EXPECT_EQ(Slurp(out), ConvertMemory(c, Slurp(memo), "text"));
  dxconv_close(c);
  std::vector<std::string> names;
  for (const auto &e : fs::directory_iterator(dir / "same")) names.push_back(e.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"memo.txt"});
  fs::remove_all(dir);
}

}  // namespace
