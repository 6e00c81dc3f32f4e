#pragma once

#include <cstdint>

// Fresh random numbers for the values that keep two sends of a message apart.
namespace RandomNumber {

std::int32_t signed32();

}  // namespace RandomNumber
