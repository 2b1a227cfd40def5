#pragma once

/// The tool's version, as --version, the banner and every receipt give it.
constexpr const char* kToolVersion = "2.4.0";
