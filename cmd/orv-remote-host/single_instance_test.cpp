#include "cmd/orv-remote-host/single_instance.h"

#include <gtest/gtest.h>

#include <fmt/core.h>
#include <sys/wait.h>
#include <unistd.h>

namespace orv::agent {
namespace {

std::string uniqueName(const char* what) {
  return fmt::format("orv-remote-agent-test-{}-{}", ::getpid(), what);
}

TEST(SingleInstance, SecondHolderIsRefusedUntilRelease) {
  const std::string name = uniqueName("release");
  auto first = acquireSingleInstanceNamed(name);
  ASSERT_TRUE(first);
  EXPECT_FALSE(acquireSingleInstanceNamed(name));
  EXPECT_TRUE(acquireSingleInstanceNamed(uniqueName("other")));  // other names are free
  first->release();
  auto again = acquireSingleInstanceNamed(name);
  EXPECT_TRUE(again);
}

TEST(SingleInstance, ReleasedWhenTheHolderDies) {
  const std::string name = uniqueName("exit");
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    auto lock = acquireSingleInstanceNamed(name);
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
  EXPECT_FALSE(acquireSingleInstanceNamed(name));
  ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(acquireSingleInstanceNamed(name));
}

}  // namespace
}  // namespace orv::agent
