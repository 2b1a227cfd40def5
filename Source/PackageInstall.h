#pragma once

#include <filesystem>
#include <string>

class ArgumentList;

/// The "--install-pkg" step: verifies and installs one package.
void runInstallPackageCommand(const ArgumentList& arguments, int& runResultCode);

/// Classifies, verifies and installs |packagePath|; returns the result code.
int launchPKGInstaller(const std::filesystem::path& packagePath, const std::string& channel);

/// "/tmp/brenvik/" + the package's file name + |suffix|.
std::string getStatusFilePath(const std::filesystem::path& packagePath, const std::string& suffix);
void beginInstallStatus(const std::filesystem::path& packagePath);
void endInstallStatus(const std::filesystem::path& packagePath, int resultCode);
