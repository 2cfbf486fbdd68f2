#include "ui/resources.h"

#include <QtGlobal>
#include <mutex>

// Q_INIT_RESOURCE names a global function and must be used outside any namespace.
static void RegisterResources() {
    Q_INIT_RESOURCE(tptool);
    Q_INIT_RESOURCE(toolbar_disabled);
    Q_INIT_RESOURCE(prerendered);
}

namespace zelmor::ui {

void InitResources() {
    static std::once_flag once;
    std::call_once(once, RegisterResources);
}

}  // namespace zelmor::ui
