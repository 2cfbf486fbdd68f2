/*
 * Shows the log in a read-only text control that fills a dialog page. OnInitDialog builds the
 * control and has to run first: until then FitLogControl and AppendLog find a null pointer and do
 * nothing. A key typed in the log passes the page's event filter, which swallows Escape, and then
 * the control's own handler, which may empty the text before the default handling runs.
 */
#include "ui/log_page.h"

#include <QKeyEvent>
#include <QScrollBar>
#include <QTextCursor>

#include "ui/resource.h"
#include "ui/win_metrics.h"

namespace zelmor::ui {

namespace {
const QColor LOG_BACKGROUND(64, 128, 128);
const QColor LOG_TEXT(255, 255, 255);
constexpr int LOG_FONT_HEIGHT = 16;
// Tab stops every half inch on a 96-dpi screen, the log control's default.
constexpr qreal LOG_TAB_STOP = 48.0;

// Qt offers a key as a ShortcutOverride before it sends the KeyPress, so both forms have to match.
// The type test also makes the cast below valid.
bool IsEscape(const QEvent* event) {
    if (event->type() != QEvent::KeyPress && event->type() != QEvent::ShortcutOverride)
        return false;
    return static_cast<const QKeyEvent*>(event)->key() == Qt::Key_Escape;
}
}  // namespace

CzelmorLogEventRichEdit::CzelmorLogEventRichEdit(QWidget* parent) : QPlainTextEdit(parent) {
    setObjectName("log");
    setReadOnly(true);
    // Read-only, yet it takes the focus and the keyboard, so typed characters reach it.
    setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    setFocusPolicy(Qt::StrongFocus);
    setUndoRedoEnabled(false);
    setLineWrapMode(QPlainTextEdit::NoWrap);
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
}

void CzelmorLogEventRichEdit::keyPressEvent(QKeyEvent* event) {
    OnChar(event);
    QPlainTextEdit::keyPressEvent(event);
}

void CzelmorLogEventRichEdit::OnChar(QKeyEvent* event) {
    const QString text = event->text();
    const bool space = text == QStringLiteral(" ");
    // Ctrl+C counts either by its control character or by key and modifiers; Alt or Meta held as
    // well rules out only the second form.
    const bool ctrlC = text == QStringLiteral("\x03") ||
                       (event->key() == Qt::Key_C && (event->modifiers() & Qt::ControlModifier) &&
                        !(event->modifiers() & (Qt::AltModifier | Qt::MetaModifier)));
    if (space || ctrlC) clear();
}

CzelmorTPToolTabCtrlDlg1::CzelmorTPToolTabCtrlDlg1(QWidget* parent) : QDialog(parent) {
    // A child page of the view, not a window of its own (QDialog makes itself one).
    setWindowFlags(Qt::Widget);
    setObjectName("pageLog");
}

bool CzelmorTPToolTabCtrlDlg1::OnInitDialog() {
    m_wndLog = new CzelmorLogEventRichEdit(this);
    m_wndLog->installEventFilter(this);
    FitLogControl();

    QPalette palette = m_wndLog->palette();
    // All three groups are set, so the colours stay when the window loses activation.
    for (auto group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled}) {
        palette.setColor(group, QPalette::Base, LOG_BACKGROUND);
        palette.setColor(group, QPalette::Text, LOG_TEXT);
    }
    m_wndLog->setPalette(palette);

    m_fontLog = FontWithCellHeight("Courier New", LOG_FONT_HEIGHT);
    m_wndLog->setFont(m_fontLog);
    m_wndLog->setTabStopDistance(LOG_TAB_STOP);

    m_wndLog->setPlainText(QString::fromUtf8(INITIAL_LOG_TEXT));
    return true;
}

void CzelmorTPToolTabCtrlDlg1::FitLogControl() {
    if (!m_wndLog) return;
    const QRect client = rect();
    m_wndLog->setGeometry(1, 1, client.width() - 1, client.height() - 1);
}

void CzelmorTPToolTabCtrlDlg1::AppendLog(const QString& text) {
    if (!m_wndLog) return;
    // A separate cursor appends at the end even if the user has selected text elsewhere; setting
    // it on the control afterwards drops that selection.
    QTextCursor cursor(m_wndLog->document());
    cursor.movePosition(QTextCursor::End);
    cursor.insertText(text);
    m_wndLog->setTextCursor(cursor);
    m_wndLog->ensureCursorVisible();
    m_wndLog->setFocus(Qt::OtherFocusReason);
}

bool CzelmorTPToolTabCtrlDlg1::PreTranslateMessage(QEvent* event) {
    if (!IsEscape(event)) return false;
    event->accept();
    return true;
}

bool CzelmorTPToolTabCtrlDlg1::eventFilter(QObject* watched, QEvent* event) {
    // Returning true keeps the event from the control.
    if (watched == m_wndLog && PreTranslateMessage(event)) return true;
    return QDialog::eventFilter(watched, event);
}

void CzelmorTPToolTabCtrlDlg1::keyPressEvent(QKeyEvent* event) {
    if (PreTranslateMessage(event)) return;
    QDialog::keyPressEvent(event);
}

}  // namespace zelmor::ui
