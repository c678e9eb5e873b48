#pragma once
// A small file system of the test's own, for tests that must run out of room: the
// running test is started again in a child process that mounts a tmpfs of a given size
// in a user and mount namespace of its own (so nothing of this machine fills up, and no
// privilege is needed where the kernel gives such namespaces to every user), and the
// test's body runs there.
#include <filesystem>
#include <optional>
#include <string>

namespace qm::test {

// In the parent: runs the current test again in the child, where a tmpfs mounted with
// `options` ("size=4m") lies at a folder of its own; reports the child's failure (its
// output goes to this test's output) and answers none, so the caller returns. Skips the
// test where the child cannot make its namespaces or mount the tmpfs.
// In the child: answers that folder, and the body goes on.
//
//   const auto small = test::small_fs("size=4m");
//   if (!small) return;
std::optional<std::filesystem::path> small_fs(const std::string& options);

}  // namespace qm::test
