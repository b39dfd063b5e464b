// The vault walk: every markdown note under a directory, with its path relative to the vault
// root and its whole text.
#pragma once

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

// Lists `dir` depth first and appends each regular file named "*.md" or "*.markdown" to `out`.
// Directories named ".*" or "_templates" are not entered, nor a directory that is already on the
// path being walked (a symbolic-link cycle); symbolic links are otherwise followed; anything that
// is neither a directory nor a regular file (a FIFO, a device) is skipped without being opened.
// The first listing failure, or a note that cannot be read or is not UTF-8, ends the walk with
// that error; whatever was appended is then the caller's to discard. When `cancelled` is given and
// answers true, the walk ends early with an error as well.
Result<void> walk_vault(const std::string& dir, const std::string& root, std::vector<VaultFile>& out,
                        const std::function<bool()>& cancelled = {});

}  // namespace korvel::vault
