#pragma once
// The two files that carry the user's portal consent across runs, kept per
// application id: the consent marker (a Start was accepted) and the portal's
// restore token (a later session may be granted without asking).

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/file_io.h"
#include "common/result.h"

namespace ostrel {

// The folder of both files: the XDG data folder joined with "ostrel"; without
// a home folder, temp_portal_folder(). Worked out anew on every call and never
// created here.
std::filesystem::path portal_folder();
// "ostrel-{uid}" under TMPDIR (or /tmp): a folder of this user only, never a
// name shared between users.
std::filesystem::path temp_portal_folder();

// The application id from this process's cgroup ("/proc/self/cgroup"); never
// fails ("default" when nothing usable is found).
std::string portal_app_id();
// The id that a cgroup file with this content gives: letters, digits, '-' and
// '.' only, never empty.
std::string portal_app_id_from_cgroup(std::string_view cgroup_text);

// "remote-desktop.{app id}.token" and "remote-desktop.{app id}.granted" in the
// portal folder.
std::filesystem::path restore_token_path();
std::filesystem::path consent_marker_path();

// Opens `folder` for the portal files. It must be a real folder (not a link)
// of this user. With `create` it and its missing parents are made owner-only,
// and an existing one is closed to group and others.
Result<UniqueFd> open_private_folder(const std::filesystem::path& folder, bool create);

// Both writers replace the whole file, owner-only, through a temporary file
// renamed into place, in a private folder they create when missing; a link in
// the file's place is refused, and nothing at the path is ever opened.
// Writes "granted" (no line break).
Status write_consent_marker(const std::filesystem::path& path);
// Writes the token exactly.
Status write_restore_token(const std::filesystem::path& path, std::string_view token);
// The stored token without surrounding white space; none when the file is
// missing, not a regular file (a link, a FIFO), unreadable, not UTF-8 or
// blank. The read never waits.
std::optional<std::string> read_restore_token(const std::filesystem::path& path);

}  // namespace ostrel
