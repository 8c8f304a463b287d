#include "files.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "support/temp_dir.hpp"

namespace qm {
namespace {

// Past the file size limit a write stops short and the next one fails: the
// bytes before the limit are written and the failure is still reported.
TEST(WriteAll, AFailureAfterAShortWriteIsReported) {
  test::TempDir dir;
  const auto path = dir.path() / "limited";
  const FileDescriptor fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, kPrivateFileMode));
  ASSERT_TRUE(fd.valid());
  const std::string bytes(10000, 'x');

  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  rlimit limited = saved;
  limited.rlim_cur = 4096;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limited), 0);
  const auto saved_handler = ::signal(SIGXFSZ, SIG_IGN);
  const int error = write_all(fd.get(), bytes);
  ::signal(SIGXFSZ, saved_handler);
  ::setrlimit(RLIMIT_FSIZE, &saved);

  EXPECT_EQ(error, EFBIG);
  EXPECT_EQ(test::read_file(path), bytes.substr(0, 4096));
}

TEST(WriteAll, SaysWhyAWriteFailed) {
  const FileDescriptor full(::open("/dev/full", O_WRONLY | O_CLOEXEC));
  ASSERT_TRUE(full.valid());
  EXPECT_EQ(write_all(full.get(), "bytes"), ENOSPC);

  const FileDescriptor read_only(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  EXPECT_EQ(write_all(read_only.get(), "bytes"), EBADF);
  EXPECT_EQ(write_all(read_only.get(), ""), 0);
}

}  // namespace
}  // namespace qm
