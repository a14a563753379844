// File digests: the SHA-1 digests that patch application checks.
#pragma once

#include <string>

namespace zolm::starter {

// The SHA-1 of the file's bytes as 40 upper-case hexadecimal digits, or the empty text when no file
// of that path exists (a folder is not a file). Raises "CreateFile("%s")" or "ReadFile("%s")" when
// the file exists but cannot be read; a special file (pipe, device) counts as unreadable.
std::string FileSha1(const std::string &path);

// The same digest of an open regular file, read from its start whatever its offset; path only names
// it in "ReadFile("%s")".
std::string FileSha1(int fd, const std::string &path);

// FileSha1 of an open file that also gives its SHA-256 (lower-case hexadecimal) from the same read.
std::string FileSha1(int fd, const std::string &path, std::string &sha256);

}  // namespace zolm::starter
