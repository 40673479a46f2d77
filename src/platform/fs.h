#pragma once
// File-system access. Errors are std::error_code values: the system's, and
// not_a_regular_file() for what is no regular file where one must be.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace platform::fs {

using Path = std::filesystem::path;
// File times as the clock's nanoseconds, which span the years 1677 to 2262; a file time
// outside that span is reported as the nearest end of it.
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

// The error of a read, write or copy that finds a FIFO, a device or a socket at its path.
// Such a file is refused at once: opening never waits for a peer, and no byte is taken
// from or given to it.
std::error_code not_a_regular_file();

// For reads whose caller knows no tighter bound: far above any file the tests and checks
// write for themselves. Readers of home files pass the bound of their kind of file.
inline constexpr std::size_t DEFAULT_READ_LIMIT = std::size_t{64} << 20;

// Whole-file reads of regular files only (the files of kiv's home). A directory fails with
// errc::is_a_directory, anything else that is not a regular file with not_a_regular_file(),
// and a file longer than `max_size` bytes with errc::file_too_large before anything is
// allocated for it. read_text fails with errc::illegal_byte_sequence for non-UTF-8 text.
Result<std::string> read_bytes(const Path& path, std::size_t max_size = DEFAULT_READ_LIMIT);
Result<std::string> read_text(const Path& path, std::size_t max_size = DEFAULT_READ_LIMIT);
// Reads the regular file `path` as read_text does and takes it from its folder, so that
// no other reader has it: it is renamed to a name of its own in the same folder, which
// is deleted once read. Whatever fails to be read stays at its name and fails as
// read_text fails; so does a text that `readable` refuses, with errc::bad_message. Only
// the file taken is answered: should a newer one have been renamed to `path` between the
// read and the taking, the taking takes that one, which is read and answered instead
// (or, when it cannot be read, put back without replacing one newer still); one renamed
// there after the taking stays for the next reader. Fails with
// errc::no_such_file_or_directory when another reader took it first. A file that can be
// read but not taken away (a folder that may not be written, a file of another user in a
// folder that every user may write) is answered and stays.
Result<std::string> take_text(const Path& path, std::size_t max_size,
                              const std::function<bool(std::string_view)>& readable);
// Reads a file that the user named, of any kind that can be read (a pipe, /dev/stdin, a
// device), as UTF-8 text, waiting for a FIFO's writer as any reader does. A directory
// fails with errc::is_a_directory; more than `max_size` bytes fail with
// errc::file_too_large once one byte more has been read, so that memory stays bounded.
Result<std::string> read_named_text(const Path& path, std::size_t max_size);
// Reads standard input to its end under the same rules as read_named_text.
Result<std::string> read_stdin_text(std::size_t max_size);
// Creates or truncates the file and writes all bytes (mode 0600 for new files). A link at
// the path is not followed: it fails with errc::too_many_symbolic_link_levels. What is not
// a regular file is refused as for the reads, and a FIFO without a reader at once.
Result<void> write_file(const Path& path, std::string_view bytes);
// Moves `from` over `to`, replacing it.
Result<void> rename_replace(const Path& from, const Path& to);

Result<void> remove_file(const Path& path);
// Removes a directory tree (or a file); a missing path is not an error.
Result<void> remove_all(const Path& path);

struct Entry {
  Path path;
  Kind kind;  // of the entry itself, not following links; `other` when it cannot be read
};
// The entries of a directory. Fails only when the directory cannot be opened and read at
// all; a read that fails part way ends the listing with the entries read before it.
Result<std::vector<Entry>> list_dir(const Path& path);

Result<Path> canonicalize(const Path& path);
Path temp_dir();

// When the file was created. Uses the birth time that statx reports; on file systems that
// record none, the inode change time stands in (it equals the creation time until the
// file's metadata is changed).
Result<Time> creation_time(const Path& path);

// Whether standard output is a terminal (reports colour their results only there).
bool stdout_is_terminal();

}  // namespace platform::fs
