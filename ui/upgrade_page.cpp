/*
 * Lays out the page's controls from dialog-unit coordinates and turns user actions into calls on
 * the frame. The constructor creates the controls, and OnInitDialog must follow to load the stored
 * path and set fonts and colours; the settings object it opens is also what lets the destructor
 * store the path again. Selecting a row copies that device's record into the details box and
 * passes row, kind and path to the frame, and Start passes row and path once more before it runs
 * the command. Row numbers serve as device indexes throughout, so the list must keep the order in
 * which it was filled.
 */
#include "ui/upgrade_page.h"

#include <QKeyEvent>
#include <QLabel>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QSettings>
#include <QTextCursor>

#include "device/touch_device_manager.h"
#include "frontend/device_info_text.h"
#include "ui/main_frame.h"
#include "ui/resource.h"
#include "ui/resources.h"
#include "ui/svg_pixmap.h"
#include "ui/win_metrics.h"

namespace zelmor::ui {

namespace {
constexpr int PAGE_FONT_HEIGHT = 16;

// Yellow and light cyan are meant for the black ground that OnCtlColor gives the details box and
// the device list; the blue path text stays on the box's normal ground.
const QColor INFO_TEXT(255, 255, 0);
const QColor LIST_TEXT(64, 255, 255);
const QColor PATH_TEXT(0, 0, 255);

bool IsReturn(const QEvent* event) {
    // The event filter passes in events of every type, so the type has to be checked before the
    // cast to QKeyEvent.
    if (event->type() != QEvent::KeyPress) return false;
    const int key = static_cast<const QKeyEvent*>(event)->key();
    return key == Qt::Key_Return || key == Qt::Key_Enter;
}
}  // namespace

CzelmorTPToolTabCtrlDlg2::CzelmorTPToolTabCtrlDlg2(QWidget* parent) : QDialog(parent) {
    // A child page of the view, not a window of its own (QDialog makes itself one).
    setWindowFlags(Qt::Widget);
    // The pictures that DoDataExchange loads come from the ":/res/" resources, so these must be
    // registered first.
    InitResources();
    setObjectName("pageUpgrade");
    // From here on the control pointers are set, and the other methods use them without a null
    // check.
    DoDataExchange();
}

CzelmorTPToolTabCtrlDlg2::~CzelmorTPToolTabCtrlDlg2() {
    // Runs while the child controls still exist: the QWidget base destructor deletes them only
    // afterwards, so the path box can still be read.
    OnDestroy();
}

void CzelmorTPToolTabCtrlDlg2::DoDataExchange() {
    // The font comes first because the dialog units below are measured from it; another font
    // scales every position and size on the page.
    setFont(DialogFont());
    const DialogUnits du(font());
    auto place = [&](QWidget* w, int x, int y, int cx, int cy) {
        // If the font's base cell were 6 by 13 pixels, the rectangle 54, 6, 117, 11 would become
        // 81, 10, 176, 18: horizontal values are multiplied by 6/4, vertical ones by 13/8, and
        // halves are rounded up.
        w->setGeometry(du.Map(x, y, cx, cy));
    };
    auto label = [&](const char* text, int x, int y, int cx, int cy) {
        auto* l = new QLabel(QString::fromUtf8(text), this);
        l->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
        place(l, x, y, cx, cy);
        return l;
    };
    // A picture control takes the size of its bitmap at the control's place.
    auto picture = [&](const char* resource, int x, int y) {
        auto* l = new QLabel(this);
        const QPixmap pixmap = SvgPixmap(resource);
        l->setPixmap(pixmap);
        l->setGeometry(QRect(QPoint(du.X(x), du.Y(y)), pixmap.size()));
        return l;
    };
    auto button = [&](const char* text, int x, int y, int cx, int cy) {
        auto* b = new QPushButton(QString::fromUtf8(text), this);
        // Buttons in a QDialog are auto-default unless told otherwise, and Return would then click
        // the focused one. With this off, Return goes on to keyPressEvent, which swallows it;
        // Space still works.
        b->setAutoDefault(false);
        place(b, x, y, cx, cy);
        return b;
    };

    m_labelDeviceList = label("Device List", 54, 6, 117, 11);
    m_labelHexFile = label("Hex File Location", 54, 108, 65, 11);

    m_editHexPath = new QPlainTextEdit(this);
    m_editHexPath->setObjectName("hexPath");
    m_editHexPath->setLineWrapMode(QPlainTextEdit::NoWrap);
    m_editHexPath->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    m_editHexPath->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // Tab moves on to the next control instead of putting a tab character into the path.
    m_editHexPath->setTabChangesFocus(true);
    m_editHexPath->setUndoRedoEnabled(true);
    // Return must be caught before the box handles it; by the time it reached the page's own
    // keyPressEvent the line break would be in the text.
    m_editHexPath->installEventFilter(this);
    place(m_editHexPath, 54, 120, 285, 24);

    m_btnStartUpgrade = button("Start Upgrade", 54, 165, 75, 15);
    m_labelDeviceInfo = label("Device Information", 180, 6, 160, 11);

    m_editDeviceInfo = new QPlainTextEdit(this);
    m_editDeviceInfo->setObjectName("deviceInfo");
    m_editDeviceInfo->setReadOnly(true);
    m_editDeviceInfo->setUndoRedoEnabled(false);
    m_editDeviceInfo->setTabChangesFocus(true);
    m_editDeviceInfo->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    m_editDeviceInfo->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    place(m_editDeviceInfo, 180, 18, 160, 69);

    m_listDevice = new QListWidget(this);
    m_listDevice->setObjectName("deviceList");
    // Rows must stay in insertion order: the row number is what CopyDeviceRecord and the frame
    // receive, so sorting by label would pair a label with another device's record.
    m_listDevice->setSortingEnabled(false);
    m_listDevice->setSelectionMode(QAbstractItemView::SingleSelection);
    m_listDevice->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    m_listDevice->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    place(m_listDevice, 54, 18, 117, 69);

    m_btnLoadHexFile = button("Load Hex File", 264, 102, 75, 15);
    m_pictureRule[0] = picture(":/res/rule.svg", 6, 90);
    m_pictureRule[1] = picture(":/res/rule.svg", 6, 147);
    m_pictureRule[2] = picture(":/res/rule.svg", 6, 183);
    m_pictureStep[0] = picture(":/res/step1.svg", 9, 75);
    m_pictureStep[1] = picture(":/res/step2.svg", 9, 132);
    m_pictureStep[2] = picture(":/res/step3.svg", 9, 168);
    m_btnStopUpgrade = button("Stop Upgrade", 135, 165, 75, 15);

    m_btnStartUpgrade->setObjectName("startUpgrade");
    m_btnStopUpgrade->setObjectName("stopUpgrade");
    m_btnLoadHexFile->setObjectName("loadHexFile");

    // Tab order follows the template order of the controls that take the focus.
    setTabOrder(m_editHexPath, m_btnStartUpgrade);
    setTabOrder(m_btnStartUpgrade, m_editDeviceInfo);
    setTabOrder(m_editDeviceInfo, m_listDevice);
    setTabOrder(m_listDevice, m_btnLoadHexFile);
    setTabOrder(m_btnLoadHexFile, m_btnStopUpgrade);

    // The controls have no layout, so a later resize of the page by the view leaves them at the
    // places set above.
    resize(du.X(404), du.Y(204));

    // Driven by what the user selected: keyboard focus alone makes a current row
    // without selecting it, and must choose nothing.
    connect(m_listDevice, &QListWidget::itemSelectionChanged, this,
            [this] { OnLbnSelchangeDeviceList(); });
    connect(m_btnLoadHexFile, &QPushButton::clicked, this, [this] { OnBnClickedLoadHexFile(); });
    connect(m_btnStartUpgrade, &QPushButton::clicked, this, [this] { OnBnClickedStartUpgrade(); });
    connect(m_btnStopUpgrade, &QPushButton::clicked, this, [this] { OnBnClickedStopUpgrade(); });
}

bool CzelmorTPToolTabCtrlDlg2::OnInitDialog() {
    // Kept open for the life of the page. OnDestroy stores the path only if this is set, so a page
    // destroyed before this call does not overwrite the stored path with its empty box.
    m_hRegKey = OpenHexPathKey();
    // A stored path that does not fit the page's buffers leaves the box empty, and so
    // it is stored at exit.
    if (m_hRegKey && m_hRegKey->contains(SETTINGS_HEX_PATH))
        SetHexPathText(ReadHexPath(*m_hRegKey));

    m_font = FontWithCellHeight("Tahoma", PAGE_FONT_HEIGHT);
    m_editDeviceInfo->setFont(m_font);
    m_listDevice->setFont(m_font);

    // Must be set before OnCtlColor, which paints the black grounds with this brush.
    m_brushBlack = QBrush(Qt::black);
    OnCtlColor();

    m_btnStartUpgrade->setEnabled(false);
    m_btnStopUpgrade->setEnabled(false);
    return true;
}

void CzelmorTPToolTabCtrlDlg2::OnCtlColor() {
    auto colour = [&](QWidget* control, const QColor& text, bool blackGround, bool disabledToo) {
        QPalette palette = control->palette();
        for (auto group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled}) {
            // The device list is disabled while work runs; with disabledToo set it keeps its cyan
            // on black then, instead of falling back to the disabled colours.
            if (group == QPalette::Disabled && !disabledToo) continue;
            palette.setColor(group, QPalette::Text, text);
            if (blackGround) palette.setBrush(group, QPalette::Base, m_brushBlack);
        }
        control->setPalette(palette);
    };
    colour(m_editDeviceInfo, INFO_TEXT, true, true);
    colour(m_listDevice, LIST_TEXT, true, true);
    // A disabled path box shows the system's grey text, as the original platform does.
    colour(m_editHexPath, PATH_TEXT, false, false);
}

void CzelmorTPToolTabCtrlDlg2::OnDestroy() {
    if (m_hRegKey) {
        StoreHexPath(*m_hRegKey, HexPathText());
        // Dropping the key makes a second call do nothing.
        m_hRegKey.reset();
    }
}

CMainFrame* CzelmorTPToolTabCtrlDlg2::FindFrame() const {
    // Without a parent, window() would return the page itself. Handlers take a null result to mean
    // that there is no frame to tell, and skip that part of their work.
    if (!parentWidget()) return nullptr;
    return qobject_cast<CMainFrame*>(window());
}

QString CzelmorTPToolTabCtrlDlg2::HexPathText() const {
    return m_editHexPath->toPlainText();
}

void CzelmorTPToolTabCtrlDlg2::SetHexPathText(const QString& path) {
    m_editHexPath->setPlainText(path);
}

int CzelmorTPToolTabCtrlDlg2::SelectedRow() const {
    const QList<QListWidgetItem*> selected = m_listDevice->selectedItems();
    // The list is in single-selection mode, so the first selected item is the only one.
    return selected.isEmpty() ? -1 : m_listDevice->row(selected.front());
}

void CzelmorTPToolTabCtrlDlg2::OnLbnSelchangeDeviceList() {
    const int s = SelectedRow();
    CMainFrame* frame = FindFrame();
    // These checks and the record copy come before any change to the page, so an empty selection,
    // a row out of range or a refused copy leaves the details and the buttons as they were.
    if (!frame || s < 0 || s >= MAX_TOUCH_DEVICES) return;
    TOUCH_DEVICE_INFO record{};
    if (!frame->m_DeviceManager->CopyDeviceRecord(s, record)) return;

    m_editDeviceInfo->clear();
    // A cursor on the document can insert text although the box is read-only, which only holds
    // back the user.
    QTextCursor cursor(m_editDeviceInfo->document());
    for (const std::string& line : DeviceInfoLines(record)) {
        cursor.movePosition(QTextCursor::End);
        // Nothing is put between the strings, so a line break appears only where a string brings
        // its own.
        cursor.insertText(QString::fromStdString(line));
    }
    // The box opens at the device's first lines; the rest is a scroll away.
    cursor.movePosition(QTextCursor::Start);
    m_editDeviceInfo->setTextCursor(cursor);
    m_editDeviceInfo->ensureCursorVisible();

    // Every device can be started; the Upgrade command's starter refuses the Bridge
    // Device with a box that names the device to choose instead.
    m_btnStartUpgrade->setEnabled(true);
    // The list is disabled during an upgrade, so a selection made by the user comes at a time when
    // there is nothing to stop.
    m_btnStopUpgrade->setEnabled(false);

    frame->OnDeviceSelected(s, record.dwKind, HexPathText());
}

void CzelmorTPToolTabCtrlDlg2::OnBnClickedLoadHexFile() {
    // A missing dialog function counts as a cancelled dialog: the path is empty, and the box, the
    // stored path and the frame stay untouched.
    const QString chosen = m_openHexFile ? m_openHexFile(this) : QString();
    if (chosen.isEmpty()) return;
    SetHexPathText(chosen);
    // Stored at once, not just when the page closes, whereas a path typed into the box is stored
    // only by OnDestroy.
    if (m_hRegKey) StoreHexPath(*m_hRegKey, chosen);
    // The row is -1 when no device is selected; the frame is still told the new path.
    if (CMainFrame* frame = FindFrame()) frame->SelectDevice(SelectedRow(), HexPathText());
}

void CzelmorTPToolTabCtrlDlg2::OnBnClickedStartUpgrade() {
    CMainFrame* frame = FindFrame();
    if (!frame) return;
    // Typing in the path box notifies nobody, so the frame may have an older path. If a row was
    // selected with a.hex in the box and the text was then changed to b.hex, this call is what
    // hands over b.hex before the command runs.
    frame->SelectDevice(SelectedRow(), HexPathText());
    frame->OnUpgradeDevice();
}

void CzelmorTPToolTabCtrlDlg2::OnBnClickedStopUpgrade() {
    // This only asks for a stop and changes no control; the buttons wait until one of the state
    // methods below is called.
    if (CMainFrame* frame = FindFrame()) frame->m_DeviceManager->RequestStop();
}

void CzelmorTPToolTabCtrlDlg2::EnableUpgradePage() {
    // Start depends on the list having entries, not on a row being selected; an empty list keeps
    // it off.
    m_btnStartUpgrade->setEnabled(m_listDevice->count() > 0);
    m_btnStopUpgrade->setEnabled(false);
    m_listDevice->setEnabled(true);
    m_editHexPath->setEnabled(true);
    m_btnLoadHexFile->setEnabled(true);
}

void CzelmorTPToolTabCtrlDlg2::ClearDeviceList() {
    m_listDevice->clear();
    // The details belong to a row that no longer exists, so they go together with the list.
    m_editDeviceInfo->clear();
    m_btnStartUpgrade->setEnabled(false);
    m_btnStopUpgrade->setEnabled(false);
}

void CzelmorTPToolTabCtrlDlg2::DisableUpgradePage() {
    m_btnStartUpgrade->setEnabled(false);
    // Stop is off as well, which is the one difference from SetUpgradingState: this state offers
    // the user nothing to interrupt.
    m_btnStopUpgrade->setEnabled(false);
    m_listDevice->setEnabled(false);
    m_editHexPath->setEnabled(false);
    m_btnLoadHexFile->setEnabled(false);
}

void CzelmorTPToolTabCtrlDlg2::SetUpgradingState() {
    m_btnStartUpgrade->setEnabled(false);
    m_btnStopUpgrade->setEnabled(true);
    // Locking the list, the path box and the load button keeps the user from changing the
    // selection or the path while the upgrade runs.
    m_listDevice->setEnabled(false);
    m_editHexPath->setEnabled(false);
    m_btnLoadHexFile->setEnabled(false);
}

bool CzelmorTPToolTabCtrlDlg2::eventFilter(QObject* watched, QEvent* event) {
    // The path box holds one path: Return does not start a second line.
    if (watched == m_editHexPath && IsReturn(event)) return true;
    return QDialog::eventFilter(watched, event);
}

void CzelmorTPToolTabCtrlDlg2::keyPressEvent(QKeyEvent* event) {
    // The page is a part of the view, not a dialog of its own: Escape does not close
    // it, Return does not end it.
    if (event->key() == Qt::Key_Escape || IsReturn(event)) {
        // QDialog would answer Escape by rejecting, which hides the page and leaves an empty tab.
        // Accepting the event also keeps it from travelling on to the parent widgets.
        event->accept();
        return;
    }
    QDialog::keyPressEvent(event);
}

}  // namespace zelmor::ui
