#pragma once

#include <optional>
#include <string>

// Rows and rules that name no place on the volume: a device row without a usable mount point,
// a file row whose chain of parents does not reach the root row, a folder rule without a
// folder. Whoever meets one leaves it alone (no listing, no operation): taken for the volume's
// root, it would compare the wrong folder or send the wrong file. The log says so once for each
// item, however often a rescan meets it again.
namespace no_place {

// Writes "Left alone, as it names no place on the volume: <what>" the first time for `what`.
void note(const std::string& what);
// The same for a device whose row has no mount point, or one that is no absolute path.
void noteDevice(const std::optional<std::string>& deviceId);

}  // namespace no_place
