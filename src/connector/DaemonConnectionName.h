#pragma once

#include <chrono>
#include <optional>
#include <string>

// The agent's IPC port names: one per user and seed. The agent registers under the seed of the
// moment it starts; clients try the seeds from 0 upwards.

// "%@" stands for the user name, "%u" for the seed in decimal.
extern const char* const kIDaemonConnectionNameTemplate;

// Nothing for an empty user name.
std::optional<std::string> daemonConnectionNameAndSeed(const std::string& userName, unsigned seed);

// The number of seeds; valid seeds are 0 to 29.
unsigned daemonConnectionNameMaximalSeed();

// The seed for a moment: its whole seconds since 2001-01-01 00:00:00 UTC modulo the number of
// seeds (0 for moments before then).
unsigned daemonConnectionNameSeed(
    std::chrono::system_clock::time_point now = std::chrono::system_clock::now());
