// The view: fills the frame's client area and shows the two pages, "Log Event" and
// "Upgrade Firmware", over a tab control. The pages are children of the view laid
// over the tab control's display area, not pages of the tab control itself.
#pragma once

#include <QFont>
#include <QScrollArea>

class QTabWidget;

namespace zelmor::ui {

class CzelmorTPToolDoc;
class CzelmorTPToolTabCtrlDlg1;
class CzelmorTPToolTabCtrlDlg2;

class CzelmorTPToolView final : public QScrollArea {
    Q_OBJECT
public:
    CzelmorTPToolView(CzelmorTPToolDoc* document, QWidget* parent);
    // Without the upgrade page, does to the stored HEX path what the page's exit would.
    ~CzelmorTPToolView() override;

    CzelmorTPToolDoc* GetDocument() const { return m_pDocument; }

    // Builds the tab control and the log page; before it the view is empty and
    // LayoutPages does nothing.
    void OnInitialUpdate();

    // The upgrade page, built when it is first needed (its tab chosen, or a device, a
    // state or a path given to it) rather than with the window, which shows the log
    // first; null before OnInitialUpdate.
    CzelmorTPToolTabCtrlDlg2* UpgradePage();

    void AppendLog(const QString& text);
    void LayoutPages();
    void ClearDeviceList();
    void DisableUpgradePage();

    // The upgrade page's operations the frame uses; nothing before OnInitialUpdate.
    void EnableUpgradePage();
    void SetUpgradingState();
    // A device's label in the upgrade page's list, with where it sits as its tooltip.
    void AddDeviceLabel(const QString& label, const QString& where);
    void SetHexPathText(const QString& path);

    // The scrolled area that holds the tab control and the pages.
    QWidget* Client() const { return m_client; }

    QTabWidget* m_wndTab = nullptr;
    QFont m_fontTab;
    CzelmorTPToolTabCtrlDlg1* m_pageLog = nullptr;

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    CzelmorTPToolTabCtrlDlg2* m_pageUpgrade = nullptr;

    void OnTabSelChange(int item);

    CzelmorTPToolDoc* m_pDocument = nullptr;
    QWidget* m_client = nullptr;
};

}  // namespace zelmor::ui
