#pragma once
// The one way kiv replaces a file whole, and the copy of a log that then empties it. Each
// writer writes a file of its own in the target's folder, syncs it, renames it over the
// target and syncs the folder: a reader of the target sees the old file or the new one,
// also after a crash; two writers never touch each other's bytes, the last rename wins,
// and nothing waits for anything. Nothing is left in the folder but the target.
#include <expected>
#include <string_view>

#include "platform/fs.h"
#include "platform/io_error.h"

namespace platform::replace {

using fs::Path;
// A failure carries the step that failed and the path it concerned, e.g. "rename
// /d/a.json.tmp.q3ZkT0aB over /d/a.json: Is a directory", beside the system's code.
template <class T>
using Result = std::expected<T, IoError>;

// The folder of `file` ("." when the path has none).
Path folder_of(const Path& file);

// The sibling name that a new content of `file` is named after: the file's name with
// ".tmp" appended, in the same folder ("tovarik.json" gives "tovarik.json.tmp").
Path sibling_for(const Path& file);

// Replaces `target` by `bytes`. The bytes go to a file without a name in the target's
// folder where the file system makes one (which is then given a name of its own), else
// to a file made under a name of its own: `sibling`'s name, a dot and eight random
// letters or digits, made anew (never opened through a link, never shared with another
// writer; a name that is taken is drawn again). That file (mode 0600, or the permission
// bits of a regular file that it replaces) is synced, renamed over `target` and the
// folder synced. A link at `target` is replaced, not followed, and no entry that stands
// in the folder under any other name (another user's included) is touched or in the way.
// A failure leaves `target` as it was and nothing of this writer's in the folder.
// `sibling` must lie in `target`'s folder (else errc::invalid_argument).
Result<void> replace_through_sibling(const Path& target, const Path& sibling, std::string_view bytes);

// Copies the regular file `from` over `target` as replace_through_sibling writes (in
// chunks of bounded size: a copy that fails part way leaves `target` as it was), then
// empties `from`, which stays in place with a length of 0. `from` is opened once, and the
// copy and the emptying both go through that descriptor. What `from` gains while the copy
// is made and renamed into place is added to the copy through the same two descriptors,
// and `from` is emptied right after that last read: the only bytes that can be lost are
// those that a writer adds between that read and the emptying, one system call apart.
// `from` is opened as any reader opens it, following a link, except in a sticky folder
// that every user may write (/tmp): there a link at its name is followed only when it
// belongs to the caller or to the folder's owner, and a file at its name that belongs to
// anyone else is neither read nor emptied (errc::permission_denied), so that another user
// cannot have the caller's chosen file copied and emptied. A `from` that can be read but
// not written is copied and not emptied (errc::permission_denied is returned). A `target`
// that is `from` itself (links followed) is refused with errc::invalid_argument before
// anything in the folder changes.
Result<void> copy_then_empty(const Path& from, const Path& target);

}  // namespace platform::replace
