// Linked into every test program: a lock taken out of its order stops the test program, and
// every program it starts, at once, where an installed program only logs it.
#include <stdlib.h>

namespace {

const bool kStopAtBrokenLockOrder = [] {
    setenv("STOVARI_LOCK_ORDER_FATAL", "1", 1);
    return true;
}();

}  // namespace
