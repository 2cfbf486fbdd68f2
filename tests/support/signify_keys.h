// Keys and signatures made by signify itself (signify-openbsd), in a test's temporary
// folder. A secret key stays in its file: nothing here prints it.
#pragma once

#include <string>

namespace zelmor::test {

struct SignifyKeyFiles {
    std::string publicKey;  // FOLDER/NAME.pub
    std::string secretKey;  // FOLDER/NAME.sec, without a passphrase
};

// Makes the key pair NAME.pub and NAME.sec in `folder`; the test fails when signify does.
SignifyKeyFiles MakeSignifyKey(const std::string& folder, const std::string& name);

// Signs `file` with the secret key into FILE.sig, as a release engineer does.
void SignWithSignify(const std::string& secretKey, const std::string& file);

}  // namespace zelmor::test
