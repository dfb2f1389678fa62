// Temporary and private folders, and removing a folder tree. The scripts the
// program runs live in folders made here and are removed with them. Windows
// twin in folders_win.cpp, POSIX in folders_posix.cpp; the retry loop of
// createPrivateFolder is shared (folders.cpp).
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "platform/error.h"

namespace kestrive {

// The user's temporary folder as the system looks it up: GetTempPathW (TMP,
// TEMP, USERPROFILE, the Windows folder) on Windows, TMPDIR or "/tmp"
// natively. Absolute, without a trailing separator (a root keeps its own).
// "TEMP_FOLDER" when the lookup fails or gives a relative path.
Result<std::string> tempDirectory();

// Creates exactly this folder, owner-only from the start (an inheritable
// LocalSystem + current user list / mode 0700). Never opens an existing
// entry: a folder, file or link already there gives an exists error (see
// isExistsError).
Error createFolderExclusive(const std::string& path);

// A new folder under parent named prefix + 16 random hex digits, made by
// createFolderExclusive. The parent chain is created when missing and refused
// with "CONFIG_DIRECTORY_LINK" when any element of it is a link (as
// checkedDirectory does). A name that already exists is never reused: another
// is drawn, a few times, then "PRIVATE_FOLDER". Returns the folder's path.
Result<std::string> createPrivateFolder(const std::string& parent, const std::string& prefix);

// Removes the folder and everything in it without following links: a
// symbolic link or junction inside is removed itself, never what it points
// to. A root that is itself a link is refused with "REMOVE_ROOT_LINK" and
// left alone; a missing root is no error; a root that is a file is removed.
// After a failure it goes on with the rest and returns the first failure as
// "REMOVE_TREE: <cause>".
Error removeTree(const std::string& root);

// The names in a folder ("." and ".." left out), in no set order, without
// following a link at the folder itself: a folder that is a link, a file or
// missing gives "FOLDER_LIST". More than `cap` names: "FOLDER_LIST_CAP", so
// a folder stuffed with entries is refused rather than read to the end.
Result<std::vector<std::string>> listFolder(const std::string& folder, std::size_t cap);

#ifdef _WIN32
// What the tree removal does with an entry listed with these attributes and
// reparse tag: a junction or folder link goes with RemoveDirectoryW, a file
// link with DeleteFileW, and only a plain folder is entered.
enum class RemovalStep { enterFolder, removeFolderLink, deleteFile };
RemovalStep win32RemovalStep(unsigned long attributes, unsigned long reparseTag);
#endif

}  // namespace kestrive
