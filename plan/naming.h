// How an entry name becomes the path of an output file.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/file.h"

namespace pelorin {

// Which naming rule an output follows: a plain entry or a container's first
// image keeps the entry's name; a container's second image gets "_m" and a
// suffix chosen by its signature.
enum class output_role { first_image, second_image };

// The name without its last extension; a dot before the last separator is
// not an extension. Works on bytes, knowing nothing of Shift-JIS.
std::string strip_extension(const std::string& name);

// The output name for an entry name under the naming rules. `repaired` says
// the block's disguised PNG signature was put back; `suffix` is the suffix
// detected for a second image (after that repair).
std::string output_name(const std::string& entry_name, bool repaired, output_role role,
                        std::string_view suffix);
// The same into `name`, whose room a walk reuses.
void output_name(const std::string& entry_name, bool repaired, output_role role, std::string_view suffix,
                 std::string& name);

// Whether the byte after this one is shielded from being a separator: the
// lead bytes of Shift-JIS as the archives' names were made, 0x81-0x9F and
// 0xE0-0xEF. Narrower on purpose than CP932's lead bytes (which run to
// 0xFC, see platform/host_name.cpp): 0xF0-0xFC followed by 0x5C still
// separate directories.
constexpr bool shields_next_byte(unsigned char b) { return (b >= 0x81 && b <= 0x9F) || (b >= 0xE0 && b <= 0xEF); }

// The pieces of a name between its separators (0x2F and 0x5C, except as the
// second byte of a Shift-JIS character), empty pieces included.
std::vector<std::string_view> split_components(std::string_view name);
// The same into `parts`, which it empties first: a walk reuses its room.
void split_components(std::string_view name, std::vector<std::string_view>& parts);

// Where an output name may be written, decided on the components that will
// be opened: leading separators and a drive prefix ("C:") are dropped, as are
// empty and "." components.
struct output_path {
  enum class verdict { ok, parent_component, no_file_name };
  verdict result = verdict::ok;
  bool was_absolute = false;  // something was dropped from the front
  std::vector<std::string_view> components;
};
output_path resolve_output_path(std::string_view name);
// The same into `path`, all of it set afresh but the room its components had.
void resolve_output_path(std::string_view name, output_path& path);

// One component of an output path (CP932 bytes, split at the separators
// already) as the host file name. A byte that is not part of a valid
// character, and a byte that would act as a separator, becomes %XX; a "%"
// that two hex digits follow becomes %25, so that no two stored names give
// one file name. Where the host has Windows' names
// (platform::host_has_windows_names), the characters it refuses and a
// trailing dot or space become %XX too, and a device name gets a leading
// "_".
platform::host_string host_component(std::string_view component);
// Appends host_component(component) to `path`, without a string of its own
// where the bytes are the host's already.
void append_host_component(platform::host_string& path, std::string_view component);

// The stored bytes (CP932) of one host file-name component, the way back
// from host_component(): a %XX escape becomes its byte, every character its
// CP932 bytes, and a device name loses the "_" it was given. False when a
// character has no CP932 form.
bool stored_component(const platform::host_string& component, std::string& out);

// The directory one of several archives is extracted into, as one component
// the host takes: the archive's file name less its last suffix ("data" for
// disc1/data.ykc), or the whole file name where that would leave nothing
// or only dots ("...ykc"). A name of dots alone has them as %2E, an empty
// one is "_", and where the host has Windows' names, what it refuses goes
// as in host_component(): a trailing dot or space as %XX, a device name
// with a leading "_".
platform::host_string archive_directory_name(const platform::host_string& archive_path);

// Whether Windows opens a device for this name in any directory: CON, PRN,
// AUX, NUL, CONIN$, CONOUT$, COM1-9 and LPT1-9, in any letter case, with
// or without an extension, and with spaces before it.
bool is_device_name(const platform::host_string& name);

}  // namespace pelorin
