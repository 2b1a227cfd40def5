/*
 * Derives the run's two user identities, one converted per call, one cached.
 */
#include "RunContext.h"

#include "ActualUser.h"

CallerUser RunContext::getCallerUser() const
{
    return caller ? CallerUser{caller->user, caller->group} : CallerUser{};
}

const std::string& RunContext::getHandOverUser()
{
    // An empty answer is kept too.
    if (!handOverUser)
        handOverUser = dryRun ? getActualUserWithoutTools() : getActualUser();
    return *handOverUser;
}
