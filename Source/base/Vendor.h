#pragma once

#include <string>

// The maker's vendor folder name (internal linkage: one copy per unit).
const std::string VENDOR = "Quillmoor";
