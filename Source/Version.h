#pragma once

/// The tool's version, as --version and every receipt give it.
constexpr const char* kToolVersion = "2.4.0";
