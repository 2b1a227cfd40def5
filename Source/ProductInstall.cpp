#include "ProductInstall.h"

#include "ArgumentList.h"

void runInstallProductsCommand(const ArgumentList&, int&) {}
