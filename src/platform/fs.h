#pragma once
// File-system access. Errors are std::error_code values from the system.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace platform::fs {

using Path = std::filesystem::path;
using Time = std::chrono::system_clock::time_point;
template <class T>
using Result = std::expected<T, std::error_code>;

enum class Kind { file, directory, symlink, other };

struct Metadata {
  Kind kind;
  std::uint64_t size;
  Time modified;
};

// Metadata of the path itself, following symbolic links.
Result<Metadata> metadata(const Path& path);
bool exists(const Path& path);
bool is_directory(const Path& path);

// Creates the directory and its missing parents with the given mode (0700 by default:
// kiv's folders hold one user's messages). Directories that exist keep their mode.
// Succeeds when the path already is a directory.
Result<void> create_dir_all(const Path& path, unsigned mode = 0700);
// Creates one directory; fails with errc::file_exists when the name is taken.
Result<void> create_dir(const Path& path, unsigned mode = 0700);

// Whole-file reads. read_text fails with errc::illegal_byte_sequence for non-UTF-8 text.
Result<std::string> read_bytes(const Path& path);
Result<std::string> read_text(const Path& path);
// Reads standard input to its end; fails with errc::illegal_byte_sequence for non-UTF-8.
Result<std::string> read_stdin_text();
// Creates or truncates the file and writes all bytes (mode 0600 for new files).
Result<void> write_file(const Path& path, std::string_view bytes);
// Moves `from` over `to`, replacing it.
Result<void> rename_replace(const Path& from, const Path& to);
// Copies a regular file's bytes over `to` (created or truncated).
Result<void> copy_file(const Path& from, const Path& to);

Result<void> remove_file(const Path& path);
// Removes a directory tree (or a file); a missing path is not an error.
Result<void> remove_all(const Path& path);

struct Entry {
  Path path;
  Kind kind;  // of the entry itself, not following links
};
Result<std::vector<Entry>> list_dir(const Path& path);

Result<Path> canonicalize(const Path& path);
// Whether both paths exist and name one file (the same device and inode; links followed).
bool same_file(const Path& a, const Path& b);
Path temp_dir();

// When the file was created. Uses the birth time that statx reports; on file systems that
// record none, the inode change time stands in (it equals the creation time until the
// file's metadata is changed).
Result<Time> creation_time(const Path& path);

// Whether standard output is a terminal (reports colour their results only there).
bool stdout_is_terminal();

}  // namespace platform::fs
