#pragma once

#include <memory>
#include <optional>
#include <string>

#include "platform/Keychain.h"

// The agent's private keychain: "stovari.keychain" in the user's Keychains folder, made when
// missing. Its password is a random one of the user's kept in the session's secret store when
// the session has one, else the keychain password setting; a keychain sealed with the setting
// moves to the secret store's password once a store answers. A file that does not open with
// its password is renamed with the date (a WARN line says so) and a new keychain is made.
// Nothing when the folder cannot be made, or the file needs the secret store and it is locked
// or not running (the file is then left alone). Without `makeIfMissing`, a missing keychain is
// nothing too: what only reads finds nothing there, and makes no file.
std::unique_ptr<platform::Keychain> copyApplicationKeychain(bool makeIfMissing = true);

// The access list given to the keychain's items: the agent and the virtual drive as installed.
std::optional<platform::Keychain::Access> createSecAccessForAll(const std::string& description);
