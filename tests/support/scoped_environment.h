// An environment variable set (or unset, for nullptr) for as long as the object lives,
// then given its old value back. POSIX only: setenv and unsetenv.
#pragma once

#ifndef _WIN32
#include <cstdlib>
#include <optional>
#include <string>

namespace zelmor::test {

class ScopedEnvironment {
public:
    ScopedEnvironment(const char* name, const char* value) : m_name(name) {
        if (const char* old = std::getenv(name)) m_old = old;
        if (value) {
            setenv(name, value, 1);
        } else {
            unsetenv(name);
        }
    }
    ~ScopedEnvironment() {
        if (m_old) {
            setenv(m_name, m_old->c_str(), 1);
        } else {
            unsetenv(m_name);
        }
    }

private:
    const char* m_name;
    std::optional<std::string> m_old;
};

}  // namespace zelmor::test
#endif
