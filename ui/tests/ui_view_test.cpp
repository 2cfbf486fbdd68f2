// The view and the event log: the tabs and pages, LayoutPages geometry, the log's
// look and initial text, the keys that empty it, Escape, and AppendLog.
#include <QFontInfo>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QScrollBar>
#include <QTabBar>
#include <QTabWidget>
#include <QTest>

#include "ui/log_page.h"
#include "ui/resource.h"
#include "ui/status_window.h"
#include "ui/tptool_view.h"
#include "ui/upgrade_page.h"
#include "ui/win_metrics.h"
#include "ui_fixture.h"

using namespace zelmor::ui;
using namespace zelmor::ui::test;

class ViewTest : public QObject {
    Q_OBJECT

    std::unique_ptr<TemporarySettings> m_settings;

private slots:
    // Fresh settings for each test and each data row, so the frames neither read nor change a path
    // stored elsewhere.
    void init() { m_settings = std::make_unique<TemporarySettings>(); }
    void cleanup() { m_settings.reset(); }

    void theLogStartsWithItsTextColoursAndFont() {
        FrameFixture f;
        CzelmorLogEventRichEdit& log = *f.LogPage().m_wndLog;
        QCOMPARE(log.toPlainText(), QString(INITIAL_LOG_TEXT));
        QVERIFY(log.isReadOnly());
        QCOMPARE(log.palette().color(QPalette::Base), QColor(64, 128, 128));
        QCOMPARE(log.palette().color(QPalette::Text), QColor(255, 255, 255));
        const QFontInfo font(log.font());
        QVERIFY2(font.family() == "Courier New" || font.family() == "Liberation Mono",
                 qPrintable(font.family()));
        // The cell is the font's full line height, not its pixel size; 14 to 16 leaves room for
        // the substitute font's metrics.
        const int cell = QFontMetrics(log.font()).height();
        QVERIFY2(cell <= 16 && cell >= 14, qPrintable(QString::number(cell)));
        QVERIFY(f.LogPage().isVisible());
        // The page exists but is hidden: isVisible() is true only when the widget and all its
        // parents are shown.
        QVERIFY(!f.Page().isVisible());
        QCOMPARE(f.View().m_wndTab->tabText(0), QString("Log Event"));
        QCOMPARE(f.View().m_wndTab->tabText(1), QString("Upgrade Firmware"));
    }

    // The keys and modifiers travel as int, a type the data table knows without registration, and
    // are cast back in the test. The plain c and ctrl+a rows show that neither the letter nor the
    // modifier alone empties the log.
    void spaceAndCtrlCEmptyTheLogOtherKeysDoNot_data() {
        QTest::addColumn<int>("key");
        QTest::addColumn<int>("modifiers");
        QTest::addColumn<bool>("empties");
        QTest::newRow("space") << int(Qt::Key_Space) << int(Qt::NoModifier) << true;
        QTest::newRow("ctrl+c") << int(Qt::Key_C) << int(Qt::ControlModifier) << true;
        QTest::newRow("c") << int(Qt::Key_C) << int(Qt::NoModifier) << false;
        QTest::newRow("return") << int(Qt::Key_Return) << int(Qt::NoModifier) << false;
        QTest::newRow("ctrl+a") << int(Qt::Key_A) << int(Qt::ControlModifier) << false;
    }
    void spaceAndCtrlCEmptyTheLogOtherKeysDoNot() {
        QFETCH(int, key);
        QFETCH(int, modifiers);
        QFETCH(bool, empties);
        FrameFixture f;
        // Adds a line so that the text before the key differs from the initial text; a log reset
        // to its start would be noticed.
        f.LogPage().AppendLog("Search touch device...\n");
        const QString before = f.LogText();
        QTest::keyClick(f.LogPage().m_wndLog, Qt::Key(key), Qt::KeyboardModifiers(modifiers));
        QCOMPARE(f.LogText(), empties ? QString() : before);
        // Typed characters never enter the text, the log being read-only.
        QTest::keyClicks(f.LogPage().m_wndLog, "abc");
        // The typed text includes a plain c, which must not act like Ctrl+C. In the emptying rows
        // the log has to stay empty.
        QCOMPARE(f.LogText(), empties ? QString() : before);
    }

    void escapeIsConsumedByTheLogPage() {
        FrameFixture f;
        // Without the page's handling a dialog takes Escape as Cancel and hides itself.
        QTest::keyClick(f.LogPage().m_wndLog, Qt::Key_Escape);
        // The first key reaches the page through the log, this one directly, so both ways are
        // covered.
        QTest::keyClick(&f.LogPage(), Qt::Key_Escape);
        QVERIFY(f.LogPage().isVisible());
        QCOMPARE(f.LogText(), QString(INITIAL_LOG_TEXT));
        // The upgrade page does not close itself either.
        f.View().m_wndTab->setCurrentIndex(1);
        QTest::keyClick(&f.Page(), Qt::Key_Escape);
        QVERIFY(f.Page().isVisible());
    }

    void appendLogAddsAtTheEndAndFocusesTheLog() {
        FrameFixture f;
        CzelmorLogEventRichEdit& log = *f.LogPage().m_wndLog;
        // Takes the focus away from the log, so the focus check at the end can only pass if
        // AppendLog brings it back.
        f.View().m_wndTab->setFocus();
        QTextCursor start(log.document());
        // Text inserted at the cursor would now land before the initial text.
        log.setTextCursor(start);  // the user clicked at the top
        f.View().AppendLog("Found 0 ZELMOR Touch Device\n");
        // A second piece without a line break shows that AppendLog adds none of its own: the tab
        // follows the previous newline directly.
        f.View().AppendLog("\t");
        QCOMPARE(log.toPlainText(), QString(INITIAL_LOG_TEXT) + "Found 0 ZELMOR Touch Device\n\t");
        QVERIFY(log.textCursor().atEnd());
        // Asks the frame for its focus widget, which is known even when the window is not the
        // active one.
        QCOMPARE(f.frame->focusWidget(), &log);
    }

    void switchingTabsShowsOnePageAndKeepsTheLog() {
        FrameFixture f;
        f.View().m_wndTab->setCurrentIndex(1);
        QVERIFY(f.Page().isVisible());
        QVERIFY(!f.LogPage().isVisible());
        // The log must take text while its page is hidden, since lines may arrive while the
        // upgrade tab is open.
        f.View().AppendLog("while hidden\n");
        f.View().m_wndTab->setCurrentIndex(0);
        QVERIFY(f.LogPage().isVisible());
        QVERIFY(!f.Page().isVisible());
        QVERIFY(f.LogText().endsWith("while hidden\n"));
    }

    // The window opens on the log; the upgrade page is built when first needed.
    void theUpgradePageIsBuiltInItsPlaceWhenItsTabIsFirstChosen() {
        auto clock = std::make_shared<zelmor::platform::VirtualClock>();
        auto bench = zelmor::sim::Bench::MakeDefault(clock, {});
        // Declared last, so the frame is destroyed before the bench and the clock it works with.
        CMainFrame frame(zelmor::DeviceManagerEnvironment{bench->Backend(), clock, nullptr, {}});
        QVERIFY(frame.OnCreate());
        frame.InitialUpdateFrame();
        frame.show();
        CzelmorTPToolView& view = *frame.GetActiveView();
        view.m_wndTab->setCurrentIndex(1);
        const CzelmorTPToolTabCtrlDlg2& page = *view.UpgradePage();
        QVERIFY(page.isVisible());
        QVERIFY(!view.m_pageLog->isVisible());
        // The log page was laid out before this one existed, so equal geometry shows that a page
        // built late still gets its place.
        QCOMPARE(page.geometry(), view.m_pageLog->geometry());
    }

    // The size search starts near its answer; it must find what trying every size from
    // the cell height down finds.
    void aCellHeightFontIsTheLargestWhoseCellFits_data() {
        QTest::addColumn<QString>("face");
        QTest::addColumn<int>("cell");
        // Four faces with eight heights each make 32 rows, from heights of 1 and 2, where hardly
        // any font fits, up to 97.
        for (const char* face : {"Courier New", "Tahoma", "DejaVu Sans", "DejaVu Serif"}) {
            for (int cell : {1, 2, 7, 14, 16, 23, 40, 97})
                QTest::addRow("%s %d", face, cell) << QString(face) << cell;
        }
    }
    void aCellHeightFontIsTheLargestWhoseCellFits() {
        QFETCH(QString, face);
        QFETCH(int, cell);
        const QFont font = FontWithCellHeight(face, cell);
        // A copy of the result, so that the sizes tried differ from it in nothing but the pixel
        // size.
        QFont tried = font;
        int pixels = cell;
        // Counts down and stops at the first size whose cell fits, the largest one from the cell
        // height down. If none fits, or the cell is 1, pixels ends at 1, the smallest size
        // allowed.
        for (; pixels > 1; --pixels) {
            tried.setPixelSize(pixels);
            if (QFontMetrics(tried).height() <= cell) break;
        }
        QCOMPARE(font.pixelSize(), pixels);
    }

    void layoutPagesFitsTheTabAndThePagesToTheView_data() {
        QTest::addColumn<QSize>("frameSize");
        QTest::newRow("start size") << QSize(600, 620);
        QTest::newRow("wide") << QSize(1024, 500);
        QTest::newRow("tall") << QSize(480, 900);
    }
    void layoutPagesFitsTheTabAndThePagesToTheView() {
        QFETCH(QSize, frameSize);
        FrameFixture f;
        f.frame->resize(frameSize);
        // A window system may apply a resize later, so the test waits for the size before it
        // measures.
        QVERIFY(WaitUntil([&] { return f.frame->size() == frameSize; }));
        QCoreApplication::processEvents();
        CzelmorTPToolView& view = f.View();
        const QSize client = view.viewport()->size();
        const int status = f.frame->StatusBarHeight();
        QVERIFY(status > 0);
        // The tab fills the view except for a strip at the bottom as high as the status bar.
        QCOMPARE(view.m_wndTab->geometry(), QRect(0, 0, client.width(), client.height() - status));
        const int tabWidth = view.m_wndTab->width();
        const int tabHeight = view.m_wndTab->height();
        const int item = view.m_wndTab->tabBar()->tabRect(0).height();
        // For a tab of 600 by 580 with an item height of 24 this is (0, 29, 597, 548): the page
        // starts 5 pixels below the item and ends 3 before the tab's right and bottom edges.
        const QRect page(0, item + 5, tabWidth - 3, tabHeight - item - 8);
        QCOMPARE(f.LogPage().geometry(), page);
        QCOMPARE(f.Page().geometry(), page);
        // Relative to the page: one pixel is left free at the left and top, none at the right and
        // bottom.
        QCOMPARE(f.LogPage().m_wndLog->geometry(),
                 QRect(1, 1, page.width() - 1, page.height() - 1));
        // The status bar lies at the bottom of the frame with the version part last.
        QCOMPARE(f.frame->m_hStatusBar->geometry().bottom(), f.frame->rect().bottom());
        QCOMPARE(f.frame->m_hStatusBar->width(), f.frame->width());
        const QRect bar = f.frame->m_hProgressBar->geometry();
        // In a frame 600 wide the bar covers 400 to 500, and the last 100 pixels stay free for the
        // version.
        QCOMPARE(bar, QRect(f.frame->width() - 200, 0, 100, f.frame->m_hStatusBar->height()));
    }
};

QTEST_MAIN(ViewTest)
#include "ui_view_test.moc"
