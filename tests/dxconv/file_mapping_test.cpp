// A copy from a mapped file that has been cut short fails instead of
// faulting, and the guard that makes it so takes only its own faults: any
// other SIGBUS ends the process, or reaches the handler it had, as it
// would without a mapping.

#include "dxconv/file_mapping.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <string>

#include "test_support.h"

namespace dxtest {
namespace {

using dxconv::FileMapping;

constexpr int64_t kSize = 64 * 1024;

// A file of kSize bytes, open for reading.
struct OpenFile {
  TempDir dir;
  std::filesystem::path path = dir / "f.bin";
  int fd = -1;
  OpenFile() {
    WriteFile(path, std::string(size_t(kSize), 'x'));
    fd = open(path.c_str(), O_RDONLY);
  }
  ~OpenFile() { close(fd); }
};

TEST(FileMapping, ACopyFromPagesCutOffFailsInsteadOfFaulting) {
  OpenFile file;
  ASSERT_GE(file.fd, 0);
  EXPECT_EQ(FileMapping::Map(file.fd, 0), nullptr);
  const auto mapping = FileMapping::Map(file.fd, kSize);
  ASSERT_NE(mapping, nullptr);
  char out[8192];
  ASSERT_TRUE(mapping->Copy(out, kSize - 8192, 8192));
  EXPECT_EQ(std::string(out, 8192), std::string(8192, 'x'));
  ASSERT_EQ(truncate(file.path.c_str(), 4096), 0);
  EXPECT_TRUE(mapping->Copy(out, 0, 4096));
  EXPECT_FALSE(mapping->Copy(out, 4096, 8192));
  EXPECT_FALSE(mapping->Copy(out, 0, 8192));
  EXPECT_FALSE(mapping->Copy(out, kSize - 100, 100));
  // A failed copy leaves the guard as it was for the next one.
  EXPECT_TRUE(mapping->Copy(out, 100, 100));
  EXPECT_FALSE(mapping->Copy(out, 40000, 100));
}

// Each case in a fresh process (the "threadsafe" style runs the test binary
// again), so that the guard is installed there for the first time.
class FileMappingDeathTest : public ::testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

void ExitWith42(int) { _exit(42); }

// How a process dies of a SIGBUS nobody catches.  Under AddressSanitizer
// the handler that was there before ours is its own, which reports the
// fault and exits with 1.
#if defined(__SANITIZE_ADDRESS__)
const auto kDiedOfSigbus = ::testing::ExitedWithCode(1);
constexpr const char *kSigbusReport = "AddressSanitizer: BUS";
#else
const auto kDiedOfSigbus = ::testing::KilledBySignal(SIGBUS);
constexpr const char *kSigbusReport = "";
#endif

TEST_F(FileMappingDeathTest, OtherFaultsEndTheProcessAsWithoutAMapping) {
  // A SIGBUS sent to the process.
  EXPECT_EXIT(
      {
        OpenFile file;
        const auto mapping = FileMapping::Map(file.fd, kSize);
        if (!mapping) _exit(1);
        raise(SIGBUS);
        _exit(2);
      },
      kDiedOfSigbus, kSigbusReport);
  // A fault in a mapping of the same file, outside any copy.
  EXPECT_EXIT(
      {
        OpenFile file;
        const auto mapping = FileMapping::Map(file.fd, kSize);
        void *own = mmap(nullptr, size_t(kSize), PROT_READ, MAP_SHARED, file.fd, 0);
        if (!mapping || own == MAP_FAILED) _exit(1);
        if (truncate(file.path.c_str(), 0) != 0) _exit(1);
        [[maybe_unused]] volatile char c = static_cast<const char *>(own)[8192];
        _exit(2);
      },
      kDiedOfSigbus, kSigbusReport);
}

TEST_F(FileMappingDeathTest, AHandlerInstalledBeforeStillTakesOtherFaults) {
  EXPECT_EXIT(
      {
        signal(SIGBUS, ExitWith42);
        OpenFile file;
        const auto mapping = FileMapping::Map(file.fd, kSize);
        if (!mapping) _exit(1);
        if (truncate(file.path.c_str(), 0) != 0) _exit(1);
        char out[16];
        if (mapping->Copy(out, 8192, sizeof out)) _exit(1);  // its own fault is still the guard's
        raise(SIGBUS);
        _exit(2);
      },
      ::testing::ExitedWithCode(42), "");
}

TEST_F(FileMappingDeathTest, NoFileIsMappedOnceAnotherHandlerHasTakenSigbusOver) {
  EXPECT_EXIT(
      {
        OpenFile file;
        if (!FileMapping::Map(file.fd, kSize)) _exit(1);
        signal(SIGBUS, ExitWith42);
        _exit(FileMapping::Map(file.fd, kSize) ? 4 : 3);
      },
      ::testing::ExitedWithCode(3), "");
}

}  // namespace
}  // namespace dxtest
