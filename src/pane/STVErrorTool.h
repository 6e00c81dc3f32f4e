#pragma once

#include <optional>
#include <string>

#include "connector/STVError.h"

// The alert texts of the errors the agent reports (login and device errors), and whether the
// user may retry what failed.
namespace STVErrorTool {

// Fills the title and the text that are asked for; "Unknown Error" and "" for an error this
// table does not know, or none.
void returnForError(const std::optional<STVError>& error, std::string* messageText,
                    std::string* informativeText);

// Only a device error of code 1, 2 or 4 whose network flag is a true number: the service could
// not be reached, and a later try may work.
bool isErrorRetriable(const std::optional<STVError>& error);

}  // namespace STVErrorTool
