#pragma once

#include <string>

/// The user the caller acts for: SUDO_USER when set, else the owner of the
/// console (the user logged in at the screen); empty text when unknown.
std::string getActualUser();

/// The same user found without starting a program (for a dry run): SUDO_USER
/// when set, else the owner of the console device as its status says.
std::string getActualUserWithoutTools();
