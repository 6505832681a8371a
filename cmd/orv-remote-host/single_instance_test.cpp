#include "cmd/orv-remote-host/single_instance.h"

#include <gtest/gtest.h>

#include <fmt/core.h>
#include <sys/wait.h>
#include <unistd.h>

namespace orv::agent {
namespace {

std::string UniqueName(const char* what) {
  return fmt::format("orv-remote-agent-test-{}-{}", ::getpid(), what);
}

TEST(SingleInstance, SecondHolderIsRefusedUntilRelease) {
  const std::string name = UniqueName("release");
  auto first = AcquireSingleInstanceNamed(name);
  ASSERT_TRUE(first);
  EXPECT_FALSE(AcquireSingleInstanceNamed(name));
  EXPECT_TRUE(AcquireSingleInstanceNamed(UniqueName("other")));  // other names are free
  first->release();
  auto again = AcquireSingleInstanceNamed(name);
  EXPECT_TRUE(again);
}

TEST(SingleInstance, ReleasedWhenTheHolderDies) {
  const std::string name = UniqueName("exit");
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    auto lock = AcquireSingleInstanceNamed(name);
    char c = lock ? 'y' : 'n';
    (void)!::write(ready[1], &c, 1);
    ::pause();
    ::_exit(0);
  }
  ::close(ready[1]);
  char c = 0;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ::close(ready[0]);
  EXPECT_EQ(c, 'y');
  EXPECT_FALSE(AcquireSingleInstanceNamed(name));
  ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(AcquireSingleInstanceNamed(name));
}

}  // namespace
}  // namespace orv::agent
