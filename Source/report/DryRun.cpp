/*
 * Prints plan lines, flushing each at once, and quotes paths for messages.
 */
#include "DryRun.h"

#include "Escape.h"

#include <iostream>

void printPlannedAction(const std::string& action)
{
    std::cout << "dry-run: " << action << std::endl;
}

std::string quotePath(const std::string& path)
{
    return "'" + escapeName(path) + "'";
}
