/*
 * Obtains one authorization and runs a whole list of programs with it.
 */
#include "common/STVProgramList.h"

#include "common/STVGenericProgram.h"
#include "common/STVLocalSystemAuthorization.h"

bool STVProgramList::executeAsRoot(const std::vector<const STVGenericProgram*>& programs) {
    auto authorization = STVLocalSystemAuthorization::create();
    if (!authorization) return false;
    // Stays true for an empty list, or one of nulls alone, once the authorization is there.
    bool allSucceeded = true;
    for (const STVGenericProgram* program : programs) {
        if (program != nullptr && !program->executeWithAuthorization(*authorization)) {
            allSucceeded = false;
        }
    }
    return allSucceeded;
}
