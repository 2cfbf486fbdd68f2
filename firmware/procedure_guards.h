// What a procedure opens and must undo, undone on every way out of the step that
// opened it, so that the steps themselves are plain early returns.
#pragma once

#include <utility>

#include "device/touch_device_manager.h"

namespace zelmor {

// A record's device, opened from its path for the length of a step and closed on
// every way out of it. An index outside the table opens nothing.
class OpenedDevice {
public:
    OpenedDevice(CTouchDeviceManager& manager, int index, platform::HidShare share)
        : m_manager(manager), m_index(index) {
        if (index < 0 || index >= MAX_TOUCH_DEVICES) return;
        TOUCH_DEVICE_INFO& record = manager.m_Devices[index];
        record.hDevice = manager.OpenDevicePath(record.szDevicePath, share);
        m_open = record.hDevice != INVALID_HANDLE_VALUE;
        if (m_open && !manager.IsRecordedDevice(index)) Close();
    }
    ~OpenedDevice() { Close(); }
    OpenedDevice(const OpenedDevice&) = delete;
    OpenedDevice& operator=(const OpenedDevice&) = delete;

    explicit operator bool() const { return m_open; }

    void Close() {
        if (!std::exchange(m_open, false)) return;
        m_manager.CloseDeviceHandle(m_manager.m_Devices[m_index].hDevice);
    }

private:
    CTouchDeviceManager& m_manager;
    int m_index;
    bool m_open = false;
};

// Runs `undo` when the scope it guards ends, whichever way it ends.
template <typename Undo>
class ScopeExit {
public:
    explicit ScopeExit(Undo undo) : m_undo(std::move(undo)) {}
    ~ScopeExit() { m_undo(); }
    ScopeExit(const ScopeExit&) = delete;
    ScopeExit& operator=(const ScopeExit&) = delete;

private:
    Undo m_undo;
};

}  // namespace zelmor
