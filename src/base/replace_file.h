// Files written whole or not at all, for every writer of the program.
// The summary, the reports, a rewritten scenario and the backups beside it are all written so.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace kestrun {

// What replaceFile does where no file is yet.
enum class IfMissing { fail, create };

// Replaces the file's content with text: a temporary file in the same folder, flushed to disk,
// given the original's permission bits, then renamed over it (through a symbolic link, the
// target is replaced). Fails (wrong) with "path: <the system's reason>"; the original is then
// intact. With IfMissing::create a missing file is made so, with the bits a new file gets
// (0666 less the umask), and a path that is no regular file (/dev/stdout, a FIFO) is written
// in place.
Result<void> replaceFile(const std::string& path, std::string_view text,
                         IfMissing missing = IfMissing::fail);

// Whether replaceFile(path, ..., IfMissing::create) could write there, asked before a run
// rather than found after it: the folder must exist and take new files, and the path must
// not be a folder. Fails (fatal) with "path: <the system's reason>".
Result<void> checkWritable(const std::string& path);

// Writes text as `path` through a temporary file renamed over it, with the permission bits of
// `original`: an earlier file at `path` stays whole until the new one is. A symbolic link or
// anything but a regular file at `path` is left alone and the write refused. Fails (wrong) with
// "path: <reason>".
Result<void> writeBackup(const std::string& path, std::string_view text,
                         const std::string& original);

// Removes the temporary file that replaceFile or writeBackup is writing, if any: for an
// interruption that ends the process in the middle of a rewrite. Safe to call from any thread.
void removePendingTemporary();

}  // namespace kestrun
