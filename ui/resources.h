// The program's pictures are compiled into the ui library; a static library's
// resources are registered only when something asks for them, so every class that
// draws one calls this first.
#pragma once

namespace zelmor::ui {
void InitResources();
}
