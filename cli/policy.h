// The release policy on the command line: its sources and overrides from the options,
// a refusal as a command ends on it, and what hex-check says of a file under it.
#pragma once

#include <iosfwd>
#include <nlohmann/json.hpp>
#include <string>

#include "cli/options.h"
#include "policy/release_policy.h"

namespace zelmor::cli {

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
