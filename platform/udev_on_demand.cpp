// libudev, opened the first time the hidraw backend calls it (platform/on_demand.h). The
// functions the backend uses are defined here under their own names and forward to the
// library's. Without the library every call fails as libudev's calls fail: null, or a
// negative error number. A new libudev function used by the backend needs a line here,
// or the program does not link.
#include <libudev.h>

#include <cerrno>

#include "platform/on_demand.h"

namespace {

// One pointer for each function in the list, named exactly like the function, because the
// forwarders reach it as udev->name.
struct Udev {
// The list is expanded twice, to declare the members here and to look the functions up in
// Library(). A forwarder for a function that is not listed does not compile, since Udev then has
// no member of that name. The order of the entries does not matter, and the forwarders below stand
// in a slightly different one.
#define ZELMOR_UDEV_FUNCTIONS(X)                       \
    X(udev_new)                                        \
    X(udev_unref)                                      \
    X(udev_enumerate_new)                              \
    X(udev_enumerate_unref)                            \
    X(udev_enumerate_add_match_subsystem)              \
    X(udev_enumerate_scan_devices)                     \
    X(udev_enumerate_get_list_entry)                   \
    X(udev_list_entry_get_next)                        \
    X(udev_list_entry_get_name)                        \
    X(udev_device_new_from_syspath)                    \
    X(udev_device_unref)                               \
    X(udev_device_get_devnode)                         \
    X(udev_device_get_sysnum)                          \
    X(udev_device_get_sysname)                         \
    X(udev_device_get_property_value)                  \
    X(udev_device_get_sysattr_value)                   \
    X(udev_device_get_parent_with_subsystem_devtype)   \
    X(udev_device_new_from_subsystem_sysname)          \
    X(udev_monitor_new_from_netlink)                   \
    X(udev_monitor_filter_add_match_subsystem_devtype) \
    X(udev_monitor_enable_receiving)                   \
    X(udev_monitor_get_fd)                             \
    X(udev_monitor_receive_device)                     \
    X(udev_monitor_unref)
    ZELMOR_UDEV_FUNCTIONS(ZELMOR_ON_DEMAND_SLOT)
};

// The library's functions, or null when it or one of them cannot be loaded.
const Udev* Library() {
    // The initializer of a local static runs once, on the first call from whichever thread comes
    // first, while other threads wait for it. Its result is kept either way: after a failed load
    // the null stays for the life of the process, and installing the library later has no effect
    // until a restart.
    static const Udev* const loaded = []() -> const Udev* {
        // Static, because the returned pointer is used long after the lambda has ended.
        static Udev functions;
        // This object ends with the lambda, while the pointers found through it go on being
        // called. They depend on the library staying loaded past this scope.
        zelmor::OnDemandLibrary library("libudev.so.1");
        // Expands to one lookup per listed function. A single missing one makes the whole library
        // count as absent, so no forwarder can meet a null member in a table that was handed out.
        ZELMOR_UDEV_FUNCTIONS(ZELMOR_ON_DEMAND_FIND)
        return library.Complete() ? &functions : nullptr;
    }();
    return loaded;
}

}  // namespace

// Defines one forwarder. `parameters` and `arguments` bring their own parentheses, so udev_new
// becomes a function that returns udev->udev_new () or nullptr. The local variable is called udev,
// which is why the parameters below have other names, such as u: a parameter named udev would
// clash with it.
#define ZELMOR_UDEV_FORWARD(result, name, parameters, arguments, failure) \
    result name parameters {                                              \
        const Udev* udev = Library();                                     \
        return udev != nullptr ? udev->name arguments : failure;          \
    }

extern "C" {

// C linkage gives these definitions the plain names that libudev.h declares and the backend links
// against. Functions that return a pointer fail with null, those that return int with -ENOSYS,
// which for udev_monitor_get_fd is also no valid descriptor. Without the library the creating
// calls return null, so there is no object that an unref could leak.
ZELMOR_UDEV_FORWARD(struct udev*, udev_new, (void), (), nullptr)
ZELMOR_UDEV_FORWARD(struct udev*, udev_unref, (struct udev * u), (u), nullptr)
ZELMOR_UDEV_FORWARD(struct udev_enumerate*, udev_enumerate_new, (struct udev * u), (u), nullptr)
ZELMOR_UDEV_FORWARD(struct udev_enumerate*, udev_enumerate_unref, (struct udev_enumerate * e), (e),
                    nullptr)
ZELMOR_UDEV_FORWARD(int, udev_enumerate_add_match_subsystem,
                    (struct udev_enumerate * e, const char* subsystem), (e, subsystem), -ENOSYS)
ZELMOR_UDEV_FORWARD(int, udev_enumerate_scan_devices, (struct udev_enumerate * e), (e), -ENOSYS)
ZELMOR_UDEV_FORWARD(struct udev_list_entry*, udev_enumerate_get_list_entry,
                    (struct udev_enumerate * e), (e), nullptr)
ZELMOR_UDEV_FORWARD(struct udev_list_entry*, udev_list_entry_get_next,
                    (struct udev_list_entry * entry), (entry), nullptr)
ZELMOR_UDEV_FORWARD(const char*, udev_list_entry_get_name, (struct udev_list_entry * entry),
                    (entry), nullptr)
ZELMOR_UDEV_FORWARD(struct udev_device*, udev_device_new_from_syspath,
                    (struct udev * u, const char* syspath), (u, syspath), nullptr)
ZELMOR_UDEV_FORWARD(struct udev_device*, udev_device_unref, (struct udev_device * d), (d), nullptr)
ZELMOR_UDEV_FORWARD(const char*, udev_device_get_devnode, (struct udev_device * d), (d), nullptr)
ZELMOR_UDEV_FORWARD(const char*, udev_device_get_sysname, (struct udev_device * d), (d), nullptr)
ZELMOR_UDEV_FORWARD(const char*, udev_device_get_property_value,
                    (struct udev_device * d, const char* key), (d, key), nullptr)
ZELMOR_UDEV_FORWARD(const char*, udev_device_get_sysattr_value,
                    (struct udev_device * d, const char* name), (d, name), nullptr)
// The parent belongs to the child (as libudev has it): it is not unreferenced.
ZELMOR_UDEV_FORWARD(struct udev_device*, udev_device_get_parent_with_subsystem_devtype,
                    (struct udev_device * d, const char* subsystem, const char* devtype),
                    (d, subsystem, devtype), nullptr)
ZELMOR_UDEV_FORWARD(struct udev_monitor*, udev_monitor_new_from_netlink,
                    (struct udev * u, const char* name), (u, name), nullptr)
ZELMOR_UDEV_FORWARD(int, udev_monitor_filter_add_match_subsystem_devtype,
                    (struct udev_monitor * m, const char* subsystem, const char* devtype),
                    (m, subsystem, devtype), -ENOSYS)
ZELMOR_UDEV_FORWARD(int, udev_monitor_enable_receiving, (struct udev_monitor * m), (m), -ENOSYS)
ZELMOR_UDEV_FORWARD(int, udev_monitor_get_fd, (struct udev_monitor * m), (m), -ENOSYS)
ZELMOR_UDEV_FORWARD(struct udev_device*, udev_monitor_receive_device, (struct udev_monitor * m),
                    (m), nullptr)
ZELMOR_UDEV_FORWARD(struct udev_monitor*, udev_monitor_unref, (struct udev_monitor * m), (m),
                    nullptr)
ZELMOR_UDEV_FORWARD(struct udev_device*, udev_device_new_from_subsystem_sysname,
                    (struct udev * u, const char* subsystem, const char* sysname),
                    (u, subsystem, sysname), nullptr)
ZELMOR_UDEV_FORWARD(const char*, udev_device_get_sysnum, (struct udev_device * d), (d), nullptr)

}  // extern "C"
