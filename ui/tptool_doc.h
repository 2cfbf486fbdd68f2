// The document: the program keeps no document data; its state lives in the frame
// and the device manager.
#pragma once

#include <QObject>

namespace zelmor::ui {

class CzelmorTPToolDoc final : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
    bool OnNewDocument() { return true; }
};

}  // namespace zelmor::ui
