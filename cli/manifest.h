// manifest make: prints a release manifest of HEX files, so that nobody types a digest
// by hand.
#pragma once

#include <iosfwd>
#include <string>
#include <vector>

#include "cli/options.h"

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

}  // namespace zelmor::cli
