#pragma once

#include <string>

// The platform's privacy protection. On macOS a process may be refused a
// file its credentials allow (Downloads, Desktop, Documents, removable and
// network volumes) until the user grants the application that started it
// Full Disk Access; the refusal comes as EPERM, never as EACCES. Elsewhere
// there is no such protection.

/// Whether |error| from opening a file to read it is the privacy
/// protection's refusal (macOS: EPERM).
bool isPrivacyRefusal(int error);

/// The words for such a refusal, naming the setting where the running
/// macOS version shows it.
std::string describePrivacyRefusal();
