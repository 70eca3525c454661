// SPDX-License-Identifier: Apache-2.0
// The journal's preflight against the real thing: for each layout of files, checkJournalUsable
// gives the very line JournalLock then fails with (or passes where it succeeds), and creates
// nothing itself.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>

#include "quonserver/journal/journal_error.h"
#include "quonserver/journal/journal_lock.h"
#include "quonserver/journal/journal_preflight.h"
#include "tests/support/temp_dir.h"

namespace quonserver::testing {
namespace {

// Collects every path below root, at any depth; comparing two such sets shows whether a call added
// or removed anything beneath the folder, and the ordered set makes that comparison independent of
// the order the iterator visits entries.
std::set<std::string> filesUnder(const std::filesystem::path& root) {
  std::set<std::string> paths;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root))
    paths.insert(entry.path().string());
  return paths;
}

// Runs f and returns the JournalError message, or nullopt when f returns normally; any other
// exception escapes and fails the test, so both calls compared below must fail through
// JournalError or not at all.
template <class F>
std::optional<std::string> failureOf(F f) {
  try {
    f();
  } catch (const journal::JournalError& e) {
    return std::string(e.what());
  }
  return std::nullopt;
}

// One file layout to test: a name for the trace, the journal path, a callback that builds the
// layout in a fresh folder, and whether the case depends on permission bits.
struct Layout {
  const char* name;
  std::string journal;  // relative to the folder
  std::function<void(const TempDir&)> prepare;
  bool needsNonRoot = false;
};

TEST(JournalPreflight, GivesTheLineJournalLockFailsWithAndCreatesNothing) {
  // Each prepare callback builds only what its case names; "missing folders", for example, leaves
  // the folder empty so both calls meet a journal path whose parents a and a/b do not exist.
  const Layout layouts[] = {
      {"missing folders", "a/b/journal.sqlite", [](const TempDir&) {}},
      {"existing journal", "journal.sqlite",
       [](const TempDir& d) { d.write("journal.sqlite", ""); }},
      {"folder is a file", "state/journal.sqlite", [](const TempDir& d) { d.write("state", "x"); }},
      {"a parent is a file", "state/deep/er/journal.sqlite",
       [](const TempDir& d) { d.write("state", "x"); }},
      {"journal is a folder", "journal.sqlite",
       [](const TempDir& d) { std::filesystem::create_directory(d.path() / "journal.sqlite"); }},
      {"journal is a symbolic link", "journal.sqlite",
       [](const TempDir& d) {
         // The target "other" is never created, so this link and the lock-file link below dangle.
         std::filesystem::create_symlink(d.path() / "other", d.path() / "journal.sqlite");
       }},
      {"lock file is a symbolic link", "journal.sqlite",
       [](const TempDir& d) {
         std::filesystem::create_symlink(d.path() / "other", d.path() / "journal.sqlite.lock");
       }},
      {"lock file is a folder", "journal.sqlite",
       [](const TempDir& d) {
         std::filesystem::create_directory(d.path() / "journal.sqlite.lock");
       }},
      {"folder not writable", "state/journal.sqlite",
       [](const TempDir& d) {
         std::filesystem::create_directory(d.path() / "state");
         // Read and execute without write: the folder can be listed and entered, but no entry can
         // be added to it.
         std::filesystem::permissions(d.path() / "state", std::filesystem::perms::owner_read |
                                                              std::filesystem::perms::owner_exec);
       },
       true},
      {"parent not writable", "ro/state/journal.sqlite",
       [](const TempDir& d) {
         // Here the missing folder "state" would have to be created inside "ro", which refuses new
         // entries.
         std::filesystem::create_directory(d.path() / "ro");
         std::filesystem::permissions(d.path() / "ro", std::filesystem::perms::owner_read |
                                                           std::filesystem::perms::owner_exec);
       },
       true},
      {"journal not writable", "journal.sqlite",
       [](const TempDir& d) {
         // The path returned by write is used directly, leaving the journal readable but not
         // writable by its owner.
         std::filesystem::permissions(d.write("journal.sqlite", ""),
                                      std::filesystem::perms::owner_read);
       },
       true},
  };
  for (const auto& layout : layouts) {
    SCOPED_TRACE(layout.name);
    // Permission bits do not stop root, so running these cases as root would let both calls
    // succeed and say nothing about the check.
    if (layout.needsNonRoot && ::geteuid() == 0) continue;  // permissions do not stop root
    TempDir dir;
    layout.prepare(dir);
    const std::filesystem::path journal = dir.path() / layout.journal;
    const auto before = filesUnder(dir.path());
    // The preflight runs first, on the untouched layout, and the tree is compared right after; the
    // lock comes second because it may create files, which would spoil the snapshot.
    const auto predicted = failureOf([&] { journal::checkJournalUsable(journal); });
    EXPECT_EQ(filesUnder(dir.path()), before) << "the preflight created a file";
    // The lock is destroyed at the end of the lambda, so nothing stays held into the next layout.
    const auto actual = failureOf([&] { journal::JournalLock lock(journal); });
    // Passes when both messages are equal or both calls succeed.
    EXPECT_EQ(predicted, actual);
    // Relative paths are named as given, as the relay names them.
    EXPECT_EQ(failureOf([&] {
                // The working directory is process-wide, so it is saved and switched to the folder
                // to make layout.journal resolve inside it.
                const std::string cwd = std::filesystem::current_path();
                std::filesystem::current_path(dir.path());
                struct Back {
                  std::string cwd;
                  // Restores the directory even when the check throws, so later layouts and tests
                  // do not run inside a deleted folder.
                  ~Back() { std::filesystem::current_path(cwd); }
                } back{cwd};
                // Only pass or fail is compared for the relative path, since the message names the
                // path as given rather than the absolute one.
                journal::checkJournalUsable(layout.journal);
              }).has_value(),
              actual.has_value());
  }
}

}  // namespace
}  // namespace quonserver::testing
