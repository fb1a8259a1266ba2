// The files whose clusters a full or differential backup of a volume
// leaves out, as found on the volume's snapshot: the hibernation and paging
// files in its root, the shadow-copy storage files and the change tracker's
// shutdown file. One definition for
// the agent, which leaves them out, and for the test device, which must
// leave out of its comparison exactly what the agent may leave out.
#pragma once

#include <string_view>

#include "common/fs/wildcard.h"

namespace kelvo::common::backup {

// In the snapshot's root, in the order the agent looks for them.
inline constexpr std::string_view kExcludedRootFiles[] = {"hiberfil.sys", "Pagefile.sys"};
// Shadow-copy storage (difference area) files: the folder below the
// snapshot's root, and the pattern of their paths from that root.
inline constexpr std::string_view kStorageFileFolder = "System Volume Information";
inline constexpr std::string_view kStorageFilePattern =
    "System Volume Information\\*{3808876b-c176-4e48-b7ae-04046e6cc752}*";
// The pattern of their names inside kStorageFileFolder.
inline constexpr std::string_view kStorageFileNamePattern = kStorageFilePattern.substr(kStorageFileFolder.size() + 1);
static_assert(kStorageFilePattern.starts_with(kStorageFileFolder));

// The change tracker's shutdown file, in its folder below the snapshot's
// root. The driver writes it beneath the file system, so its clusters are
// never tracked (an image cannot follow them), and what it holds means
// nothing outside the running system that saved it; it is 512 MiB.
inline constexpr std::string_view kChangeFileFolder = ".KelvoAgent";
inline constexpr std::string_view kShutdownFileName = "shutdown.cbt";

// Whether a file in the snapshot's root of this name is one of
// kExcludedRootFiles (names compare without regard to case, as on NTFS).
inline bool IsExcludedRootFile(std::string_view name) {
  for (std::string_view f : kExcludedRootFiles) {
    if (name.size() == f.size() && common::fs::WildcardMatch(f, name)) return true;
  }
  return false;
}

// Whether a file in kChangeFileFolder of this name is the shutdown file.
inline bool IsShutdownFile(std::string_view name) {
  return name.size() == kShutdownFileName.size() && common::fs::WildcardMatch(kShutdownFileName, name);
}

// Whether a file in kStorageFileFolder of this name is a storage file.
inline bool IsStorageFile(std::string_view name) {
  return common::fs::WildcardMatch(kStorageFileNamePattern, name);
}

}  // namespace kelvo::common::backup
