#pragma once

#include <filesystem>
#include <string>

class ArgumentList;

/// The "--install-pkg" step: verifies and installs one package.
void runInstallPackageCommand(const ArgumentList& arguments, int& runResultCode);

/// Classifies, verifies and installs |packagePath|; returns the result code.
int launchPKGInstaller(const std::filesystem::path& packagePath, const std::string& channel);

/// True when the signature report's status line is a trusted status and the
/// first certificate of its chain is one of the accepted installer identities.
bool isSignatureReportAccepted(const std::string& report);

/// "/tmp/brenvik/" + the package's file name + |suffix|.
std::string getStatusFilePath(const std::filesystem::path& packagePath, const std::string& suffix);
/// Creates the installing indicator afresh (and the scratch folder when missing).
void beginInstallStatus(const std::filesystem::path& packagePath);
/// Writes the result file, then removes the installing indicator.
void endInstallStatus(const std::filesystem::path& packagePath, int resultCode);
