// The "Upgrade Firmware" page: step 1 picks a device in the device list and shows its
// details, step 2 picks the HEX file, step 3 starts and stops the upgrade. The page
// never talks to a device: it hands the selection and the path to the frame and runs
// the frame's Upgrade command; the frame switches the page's controls while work runs.
#pragma once

#include <QBrush>
#include <QDialog>
#include <QFont>
#include <memory>

#include "ui/hex_path.h"

class QLabel;
class QListWidget;
class QPlainTextEdit;
class QPushButton;
class QSettings;

namespace zelmor::ui {

class CMainFrame;

class CzelmorTPToolTabCtrlDlg2 final : public QDialog {
    Q_OBJECT
public:
    explicit CzelmorTPToolTabCtrlDlg2(QWidget* parent);
    ~CzelmorTPToolTabCtrlDlg2() override;

    // Reads "HexPath", sets the fonts and colours, disables both upgrade buttons.
    bool OnInitDialog();

    // Handlers.
    void OnLbnSelchangeDeviceList();
    // The row the user selected, or -1.
    int SelectedRow() const;
    void OnBnClickedLoadHexFile();
    void OnBnClickedStartUpgrade();
    void OnBnClickedStopUpgrade();

    // An upgrade or a calibration has ended.
    void EnableUpgradePage();
    // Control states the frame and the view set (see the frame's commands).
    void ClearDeviceList();
    void DisableUpgradePage();
    void SetUpgradingState();

    QString HexPathText() const;
    void SetHexPathText(const QString& path);

    // The dialog that "Load Hex File" shows; tests replace it.
    HexFileDialog m_openHexFile = RunHexFileDialog;

    // Members in the order of the original page.
    std::unique_ptr<QSettings> m_hRegKey;
    QListWidget* m_listDevice = nullptr;
    QPlainTextEdit* m_editDeviceInfo = nullptr;
    QPlainTextEdit* m_editHexPath = nullptr;
    QPushButton* m_btnStartUpgrade = nullptr;
    QPushButton* m_btnStopUpgrade = nullptr;
    QFont m_font;
    QPushButton* m_btnLoadHexFile = nullptr;
    QBrush m_brushBlack;

    // The static texts and pictures, in template order.
    QLabel* m_labelDeviceList = nullptr;
    QLabel* m_labelHexFile = nullptr;
    QLabel* m_labelDeviceInfo = nullptr;
    QLabel* m_pictureRule[3] = {};
    QLabel* m_pictureStep[3] = {};

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

private:
    // Builds the controls of the page at their places (dialog units of the page font).
    void DoDataExchange();
    void OnCtlColor();
    void OnDestroy();
    // The frame, found anew by every handler that needs it: the page must have a
    // parent, and its top-level window must be the frame.
    CMainFrame* FindFrame() const;
};

}  // namespace zelmor::ui
