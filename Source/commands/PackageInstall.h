#pragma once

#include <filesystem>
#include <string>

class ArgumentList;
struct RunContext;

/// The "--install-pkg" step: verifies and installs one package; its result
/// code (the result file's value) goes into the context's audit record as
/// result=N.
void runInstallPackageCommand(const ArgumentList& arguments, int& runResultCode, RunContext& context);

/// What one package run came to: its result code (the result file's value:
/// 31, 32, 33, or the installer's raw wait status) and whether that code is
/// the installer's.
struct PackageOutcome
{
    int resultCode;
    bool installerRan;
};

/// Classifies, verifies and installs |packagePath|; returns the result code.
int launchPKGInstaller(const std::filesystem::path& packagePath, const std::string& channel,
                       const RunContext& context);
/// The same, with what the result code stands for; |withProgress| runs the
/// installer with -verboseR and turns its percentages into progress lines.
PackageOutcome installPackage(const std::filesystem::path& packagePath, const std::string& channel,
                              bool withProgress, const RunContext& context);

/// The process exit code for |outcome|: an installer's wait status becomes
/// its exit status, or 128 + the signal that ended it (-1 stays -1); the
/// command's own codes stay as they are.
int getExitCodeForPackageOutcome(const PackageOutcome& outcome);

/// True when the signature report's status line is a trusted status and the
/// first certificate of its chain is one of the accepted installer identities.
bool isSignatureReportAccepted(const std::string& report);

/// "/tmp/brenvik/" + the package's file name + |suffix|.
std::string getStatusFilePath(const std::filesystem::path& packagePath, const std::string& suffix);
/// Creates the installing indicator afresh (and the scratch folder when missing).
void beginInstallStatus(const std::filesystem::path& packagePath, const RunContext& context);
/// Writes the result file, then removes the installing indicator.
void endInstallStatus(const std::filesystem::path& packagePath, int resultCode,
                      const RunContext& context);
