#include "ui/tptool_view.h"

#include <QListWidget>
#include <QTabBar>
#include <QTabWidget>

#include "ui/hex_path.h"
#include "ui/log_page.h"
#include "ui/main_frame.h"
#include "ui/resource.h"
#include "ui/upgrade_page.h"
#include "ui/win_metrics.h"

namespace zelmor::ui {

namespace {
// The view scrolls only when it is smaller than this.
constexpr int SCROLL_SIZE = 100;
constexpr int TAB_FONT_HEIGHT = 14;
}  // namespace

CzelmorTPToolView::CzelmorTPToolView(CzelmorTPToolDoc* document, QWidget* parent)
    : QScrollArea(parent), m_pDocument(document) {
    setObjectName("view");
    m_client = new QWidget;
    m_client->setObjectName("viewClient");
    m_client->setMinimumSize(SCROLL_SIZE, SCROLL_SIZE);
    setWidget(m_client);
    setWidgetResizable(true);
}

CzelmorTPToolView::~CzelmorTPToolView() {
    // The page stores its path box when it closes; one that was never built would have
    // opened empty for a stored path too long for it, and stored that.
    if (m_wndTab && !m_pageUpgrade) ClearHexPathThatDoesNotFit();
}

void CzelmorTPToolView::OnInitialUpdate() {
    if (m_wndTab) return;
    m_fontTab = FontWithCellHeight("Microsoft Sans Serif", TAB_FONT_HEIGHT);

    m_wndTab = new QTabWidget(m_client);
    m_wndTab->setObjectName("tab");
    m_wndTab->setFont(m_fontTab);
    m_wndTab->setGeometry(m_client->rect());
    // The tab control only draws the tabs and the display frame; the pages lie over it.
    m_wndTab->addTab(new QWidget, "Log Event");
    m_wndTab->addTab(new QWidget, "Upgrade Firmware");
    m_wndTab->setCurrentIndex(0);
    m_wndTab->show();
    connect(m_wndTab, &QTabWidget::currentChanged, this,
            [this](int item) { OnTabSelChange(item); });

    m_pageLog = new CzelmorTPToolTabCtrlDlg1(m_client);
    m_pageLog->OnInitDialog();
    m_pageLog->show();

    LayoutPages();
}

CzelmorTPToolTabCtrlDlg2* CzelmorTPToolView::UpgradePage() {
    if (!m_wndTab) return nullptr;
    if (!m_pageUpgrade) {
        m_pageUpgrade = new CzelmorTPToolTabCtrlDlg2(m_client);
        m_pageUpgrade->OnInitDialog();
        m_pageUpgrade->setVisible(m_wndTab->currentIndex() == 1);
        LayoutPages();
    }
    return m_pageUpgrade;
}

void CzelmorTPToolView::OnTabSelChange(int item) {
    if (!m_pageLog) return;
    if (item == 0) {
        m_pageLog->show();
        if (m_pageUpgrade) m_pageUpgrade->hide();
    } else if (item == 1) {
        m_pageLog->hide();
        UpgradePage()->show();
    }
}

void CzelmorTPToolView::LayoutPages() {
    if (!m_wndTab) return;
    const int width = viewport()->width();
    const int height = viewport()->height();
    // The frame's status bar lies over the bottom of the view.
    const auto* frame = qobject_cast<const CMainFrame*>(window());
    const int statusHeight = frame ? frame->StatusBarHeight() : 0;
    m_wndTab->setGeometry(0, 0, width, height - statusHeight);

    const int tabWidth = m_wndTab->width();
    const int tabHeight = m_wndTab->height();
    const int itemHeight = m_wndTab->tabBar()->tabRect(0).height();
    const QRect page(0, itemHeight + 5, tabWidth - 3, tabHeight - itemHeight - 8);
    if (m_pageLog) {
        m_pageLog->setGeometry(page);
        m_pageLog->FitLogControl();
    }
    if (m_pageUpgrade) m_pageUpgrade->setGeometry(page);
}

void CzelmorTPToolView::resizeEvent(QResizeEvent* event) {
    QScrollArea::resizeEvent(event);
    // Also when the frame keeps its size and the view changes (a toolbar docked
    // elsewhere).
    LayoutPages();
}

void CzelmorTPToolView::AppendLog(const QString& text) {
    if (m_pageLog) m_pageLog->AppendLog(text);
}

void CzelmorTPToolView::ClearDeviceList() {
    if (CzelmorTPToolTabCtrlDlg2* page = UpgradePage()) page->ClearDeviceList();
}

void CzelmorTPToolView::DisableUpgradePage() {
    if (CzelmorTPToolTabCtrlDlg2* page = UpgradePage()) page->DisableUpgradePage();
}

void CzelmorTPToolView::EnableUpgradePage() {
    if (CzelmorTPToolTabCtrlDlg2* page = UpgradePage()) page->EnableUpgradePage();
}

void CzelmorTPToolView::SetUpgradingState() {
    if (CzelmorTPToolTabCtrlDlg2* page = UpgradePage()) page->SetUpgradingState();
}

void CzelmorTPToolView::AddDeviceLabel(const QString& label, const QString& where) {
    CzelmorTPToolTabCtrlDlg2* page = UpgradePage();
    if (!page) return;
    auto* item = new QListWidgetItem(label, page->m_listDevice);
    item->setToolTip(where);
}

void CzelmorTPToolView::SetHexPathText(const QString& path) {
    if (CzelmorTPToolTabCtrlDlg2* page = UpgradePage()) page->SetHexPathText(path);
}

}  // namespace zelmor::ui
