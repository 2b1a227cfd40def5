/*
 * Leaves the caller's result code as it was, whatever the arguments.
 */
#include "PackageInstall.h"

#include "ArgumentList.h"

void runInstallPackageCommand(const ArgumentList&, int&) {}
