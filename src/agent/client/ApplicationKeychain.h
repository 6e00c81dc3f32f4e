#pragma once

#include <memory>
#include <optional>
#include <string>

#include "platform/Keychain.h"

// The agent's private keychain: "stovari.keychain" in the user's Keychains folder, opened and
// unlocked with the keychain password setting, or made when missing. Nothing when the folder
// cannot be made or the file does not open with the password (it is then left alone).
std::unique_ptr<platform::Keychain> copyApplicationKeychain();

// The access list given to the keychain's items: the agent and the virtual drive as installed.
std::optional<platform::Keychain::Access> createSecAccessForAll(const std::string& description);
