// The vault walk: every markdown note under a directory, with its path relative to the vault
// root and its whole text.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "korvel/vault/vault_error.h"

namespace korvel::vault {

struct VaultFile {
  // Relative to the vault root, '/'-separated on every platform: "daily/2024-01-01.md".
  std::string rel_path_;
  // The whole file, valid UTF-8, exactly as read.
  std::string content_;

  friend bool operator==(const VaultFile&, const VaultFile&) = default;
};

// Parsing a note holds its markdown syntax tree whole, which for text dense with brackets takes
// about two hundred times the note's size; a note larger than this is left out rather than let
// one file take gigabytes.
inline constexpr std::uint64_t kMaxNoteBytes = std::uint64_t{8} << 20;

// What the walk left out, by reason. Only entries that would otherwise have been read or entered
// count: a note name, or a directory that is neither hidden nor "_templates".
struct WalkSkips {
  // Symbolic links whose target lies outside the vault's root: a vault is often someone else's
  // directory, and a link out of it must not load the reader's own files.
  std::uint64_t outside_vault_ = 0;
  // Notes and directories that could not be opened, listed or read: no permission, a dangling
  // link, a link loop, a link target too long to resolve, an I/O error.
  std::uint64_t unreadable_ = 0;
  // Entries named like notes that are neither a regular file nor a directory (a FIFO, a socket, a
  // device): never opened, so a FIFO cannot hold the walk.
  std::uint64_t not_regular_ = 0;
  // Notes larger than kMaxNoteBytes: never read.
  std::uint64_t too_large_ = 0;

  friend bool operator==(const WalkSkips&, const WalkSkips&) = default;
};

// Lists `dir` depth first and appends each regular file named "*.md" or "*.markdown" to `out`.
// Directories named ".*" or "_templates" are not entered, nor a directory that is already on the
// path being walked (a symbolic-link cycle). Symbolic links are followed while their target lies
// inside the real path of `root`; every other entry is reached relative to its open directory, so
// no depth of the tree meets a path-length limit. Entries left out are counted in `skipped`.
// Listing `dir` itself, an error while listing, or a note that is not UTF-8 ends the walk with
// that error; whatever was appended is then the caller's to discard. When `cancelled` is given and
// answers true, the walk ends early with an error as well.
Result<void> walk_vault(const std::string& dir, const std::string& root, std::vector<VaultFile>& out,
                        WalkSkips& skipped, const std::function<bool()>& cancelled = {});

}  // namespace korvel::vault
