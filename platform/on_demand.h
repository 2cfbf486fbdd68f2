#pragma once
// A shared library that only some runs need (libudev, SQLite, libpq, libhogweed, inih,
// libmosquitto) is opened the first time it is used rather than at the start of every
// process: loading and relocating it would otherwise cost every run of the command-line
// tool, hex-check and list included, a good part of its start-up. Its functions are
// looked up in it alone (RTLD_LOCAL), so a process that also links the library, as some
// tests do, ends up in the same functions. POSIX only.
#include <dlfcn.h>

namespace zelmor {

class OnDemandLibrary {
public:
    explicit OnDemandLibrary(const char* soname)
        : m_handle(dlopen(soname, RTLD_NOW | RTLD_LOCAL)) {}

    // Sets `slot` to the library's function `name`, or to null when it has none.
    template <typename Function>
    void Find(const char* name, Function& slot) {
        slot = m_handle != nullptr ? reinterpret_cast<Function>(dlsym(m_handle, name)) : nullptr;
        m_complete = m_complete && slot != nullptr;
    }

    // Whether the library was opened and every function asked for was found.
    bool Complete() const { return m_handle != nullptr && m_complete; }

private:
    void* m_handle;
    bool m_complete = true;
};

// A table of a library's functions is a struct of slots named as the functions are, listed
// once by an X-macro: FUNCTIONS(ZELMOR_ON_DEMAND_SLOT) declares the slots, and
// FUNCTIONS(ZELMOR_ON_DEMAND_FIND) fills a table named `functions` from an
// OnDemandLibrary named `library`.
#define ZELMOR_ON_DEMAND_SLOT(name) decltype(&::name) name = nullptr;
#define ZELMOR_ON_DEMAND_FIND(name) library.Find(#name, functions.name);

}  // namespace zelmor
