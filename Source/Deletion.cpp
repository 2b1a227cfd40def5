#include "Deletion.h"

#include "ArgumentList.h"

void runDeleteCommand(const ArgumentList&, int&) {}
