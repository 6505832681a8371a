// Tests that need a tool the machine may lack (Xvfb, a browser, a private
// network namespace, npm packages, coturn) skip on a developer's machine but
// fail under CI (CI=true), so that a CI run cannot pass by skipping them.
#pragma once

#include <gtest/gtest.h>

#include <string>

namespace orv::testing {

bool InCi();

// Whether the shell command runs and succeeds (its output discarded).
bool CanRun(const std::string& cmd);

// The command prefix that runs a program in a private network namespace
// ("unshare -rn", or "unshare -n" as root); "" when neither works.
std::string NamespacePrefix();

}  // namespace orv::testing

// Use at the top of a test body or a fixture's SetUp.
#define ORV_REQUIRE(cond, why)                                                 \
  do {                                                                         \
    if (!(cond)) {                                                             \
      if (::orv::testing::InCi()) GTEST_FAIL() << "required under CI: " << why; \
      GTEST_SKIP() << why;                                                     \
    }                                                                          \
  } while (0)
