#include "DryRun.h"

#include "Escape.h"

#include <iostream>

namespace
{
bool runIsDry = false;
} // namespace

bool isDryRun()
{
    return runIsDry;
}

void setDryRun(bool dryRun)
{
    runIsDry = dryRun;
}

void printPlannedAction(const std::string& action)
{
    std::cout << "dry-run: " << action << std::endl;
}

std::string quotePath(const std::string& path)
{
    return "'" + escapeName(path) + "'";
}
