/*
 * Draws signed 32-bit numbers from one randomly seeded Mersenne Twister engine per thread.
 */
#include "agent/client/RandomNumber.h"

#include <random>

namespace RandomNumber {

std::int32_t signed32() {
    thread_local std::mt19937 engine{std::random_device{}()};
    return static_cast<std::int32_t>(engine());
}

}  // namespace RandomNumber
