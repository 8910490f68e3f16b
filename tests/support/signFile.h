// The Linux kernel's own sign-file, which tests use to sign files the way
// signed kernel modules are signed.
#pragma once

#include <string>

namespace testsupport {

// the program as Debian's linux-kbuild packages install it; "" when none is
std::string SignFileProgram();

} // namespace testsupport
