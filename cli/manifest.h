// The release policy on the command line: `manifest make`, which prints a manifest of
// HEX files, what hex-check says of a file under a policy, and the policy's sources
// from the options.
#pragma once

#include <iosfwd>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "cli/options.h"
#include "frontend/release_policy.h"

namespace zelmor::cli {

struct ManifestMakeOptions {
    std::string version;                // --version, "1.0.0.5"
    std::vector<std::string> kinds;     // --kind, as list shows them
    std::string name;                   // --name, of the one file
    std::vector<std::string> minimums;  // --minimum KIND=VERSION
    std::vector<std::string> hexPaths;
};

// Prints the manifest of the files: each image's digest as hex-check prints it.
int RunManifestMake(const GlobalOptions& options, const ManifestMakeOptions& make,
                    std::ostream& out, std::ostream& err);

// --policy and --trusted-key.
PolicySources PolicySourcesOf(const GlobalOptions& options);

// --allow-downgrade, --reason and --reflash, with the user who gave them.
PolicyOverrides PolicyOverridesOf(const GlobalOptions& options);

// A policy that cannot be used, as a command ends on it: the refusal on `err`, or with
// --json an object on `out` ("outcome": "refused", "refused": the text, "rule").
// Returns EXIT_REFUSED.
int RefuseByPolicy(const GlobalOptions& options, std::ostream& err, std::ostream& out,
                   const char* command, const PolicyRefusal& refusal);

// What hex-check says of an image under the policy: approved for which kinds, or
// refused and why.
struct ImageApproval {
    bool approved = false;
    std::string line;     // "Approved by the release policy: ..." or the refusal
    nlohmann::json json;  // the "policy" member of hex-check's object
};
ImageApproval ApprovalOf(const ReleasePolicy& policy, const std::string& imageSha256);

}  // namespace zelmor::cli
