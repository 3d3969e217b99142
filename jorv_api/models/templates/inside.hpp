// Files inside one template folder, reached only through that folder.
//
// A template folder can hold symbolic links: archives bring relative ones, and anything that
// writes into the folder can plant others. Every path below is resolved one component at a time
// from the template folder's own descriptor, without ever letting the system follow a link: a
// link is read and followed here only while its target stays inside the template (relative,
// and its ".." never climbing above the template folder); an absolute link, or one that climbs
// out, fails with EXDEV. Devices, pipes and sockets are never opened for reading.
#pragma once

#include <sys/types.h>

#include <string>

#include "base/error.hpp"
#include "errors/errors.hpp"

namespace models::inside {

// `root` is the template folder (itself never a link); `rel` a path below it ("a/b.yml"; empty
// or "." is the folder itself). Errors are worded like the system's file errors, with the path.
base::Result<std::string> ReadFile(const std::string& root, const std::string& rel);
// Writes the whole content; the file is created (mode before the umask) or truncated.
base::Error WriteFile(const std::string& root, const std::string& rel, const std::string& content, mode_t mode);
// Creates an empty file when missing; an existing one keeps its content.
base::Error CreateFile(const std::string& root, const std::string& rel, mode_t mode);
// Makes the folder and any missing folders on its way.
base::Error MakeDirs(const std::string& root, const std::string& rel, mode_t mode);
// Removes the entry, a folder with everything in it; links are removed, never followed; an
// entry that does not exist counts as removed.
base::Error Remove(const std::string& root, const std::string& rel);
// Renames an entry (a link is renamed itself) to another place inside the template.
base::Error Rename(const std::string& root, const std::string& from, const std::string& to);
// Moves a file from outside the template (`src`, a path of the server's own) to `rel`,
// replacing what is there; refused when an entry other than a regular file is there.
base::Error MoveInto(const std::string& src, const std::string& root, const std::string& rel);

// Copies the folder `rel` of the template (reached as every path here) into `dst`, a folder of
// the server's own, made with its missing parents when missing; folders, files and links keep
// their owners and modes. Nothing is followed through a link on either side: a link is copied
// as a link when it leads to a place inside the copied folder, and a link that leads out of it
// (absolute, climbing above it, or through such a link), a device, a pipe or a socket fails
// the copy.
base::Error CopyTree(const std::string& root, const std::string& rel, const std::string& dst);

// The template folder and the path below it of a path that lies in a template folder
// (`library` + "/" + owner + "/" + prefix + "/" + rest); false for any other path.
bool Split(const std::string& library, const std::string& path, std::string& root, std::string& rel);

// Removes a folder of the server's own (a template folder, an unpack folder) with everything in
// it, through descriptors, never following a link; a missing one counts as removed.
// `perEntry` runs before each entry is removed.
base::Error RemoveTree(const std::string& path, void (*perEntry)() = nullptr);

}  // namespace models::inside
