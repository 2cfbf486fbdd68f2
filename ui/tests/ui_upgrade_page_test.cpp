// The upgrade page: its controls at their places in dialog units, its colours and
// fonts, the stored HEX path, "Load Hex File", and the real file dialog's filter.
#include <sys/stat.h>
#include <QFile>
#include <QFileDialog>
#include <QFontInfo>
#include <QLabel>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QSettings>
#include <QTabWidget>
#include <QTest>
#include <QTextBlock>
#include <QTimer>

#include "ui/hex_path.h"
#include "ui/resource.h"
#include "ui/tptool_view.h"
#include "ui/upgrade_page.h"
#include "ui/win_metrics.h"
#include "ui_fixture.h"

using namespace zelmor::ui;
using namespace zelmor::ui::test;

namespace {

// The settings file's identity and last change, which a rewrite would change.
std::pair<ino_t, long long> FileVersion(const QString& path) {
    // The word struct is needed because stat also names the function. A failed call gives {0, -1},
    // so two looks at a missing file compare equal, and the callers check separately that the file
    // is there.
    struct stat status {};
    if (stat(QFile::encodeName(path).constData(), &status) != 0) return {0, -1};
    // A file renamed over the old one brings another inode number, and a write in place changes
    // the time. The seconds are widened before the multiplication: 2 s and 5 ns give 2000000005.
    return {status.st_ino,
            static_cast<long long>(status.st_mtim.tv_sec) * 1000000000LL + status.st_mtim.tv_nsec};
}

// Tells three states apart: no file, a file without the key, and a stored value, which may be the
// empty string.
QString StoredHexPath(const TemporarySettings& settings) {
    QFile file(settings.FilePath());
    // QSettings accepts a missing file and just returns the default, so the file is opened first
    // to tell the two apart.
    if (!file.open(QIODevice::ReadOnly)) return "<no file>";
    QSettings stored(settings.FilePath(), QSettings::IniFormat);
    return stored.value(SETTINGS_HEX_PATH, "<no value>").toString();
}

// A page of its own, as the view makes it, without a frame around it.
std::unique_ptr<CzelmorTPToolTabCtrlDlg2> MakePage(QWidget* parent = nullptr) {
    // The unique_ptr owns the page even under a parent. The page must then go before that parent,
    // which would otherwise delete its child a second time.
    auto page = std::make_unique<CzelmorTPToolTabCtrlDlg2>(parent);
    page->OnInitDialog();
    return page;
}

}  // namespace

// Qt Test runs the private slots: initTestCase once, then init and cleanup around each test, so no
// test depends on a path another one stored.
class UpgradePageTest : public QObject {
    Q_OBJECT

    std::unique_ptr<TemporarySettings> m_settings;

private slots:
    void initTestCase() { InstallFontSubstitutions(); }
    void init() { m_settings = std::make_unique<TemporarySettings>(); }
    // The pages are locals of the test functions and are gone by now. That order matters, since a
    // page still writes its path when it is destroyed.
    void cleanup() { m_settings.reset(); }

    void controlsSitAtTheirDialogUnits() {
        auto page = MakePage();
        const DialogUnits du(DialogFont());
        // The base comes from the font found on the machine, so it is checked as a range. The
        // places below are computed from the same du and then have to match exactly.
        QVERIFY(du.BaseX() >= 5 && du.BaseX() <= 7);
        QVERIFY(du.BaseY() >= 12 && du.BaseY() <= 15);
        struct Expected {
            QWidget* control;
            QRect units;
            const char* text;
        };
        // Units are x, y, width and height. A nullptr marks a control whose text is not compared.
        const Expected controls[] = {
            {page->m_labelDeviceList, {54, 6, 117, 11}, "Device List"},
            {page->m_labelHexFile, {54, 108, 65, 11}, "Hex File Location"},
            {page->m_editHexPath, {54, 120, 285, 24}, nullptr},
            {page->m_btnStartUpgrade, {54, 165, 75, 15}, "Start Upgrade"},
            {page->m_labelDeviceInfo, {180, 6, 160, 11}, "Device Information"},
            {page->m_editDeviceInfo, {180, 18, 160, 69}, nullptr},
            {page->m_listDevice, {54, 18, 117, 69}, nullptr},
            {page->m_btnLoadHexFile, {264, 102, 75, 15}, "Load Hex File"},
            {page->m_btnStopUpgrade, {135, 165, 75, 15}, "Stop Upgrade"},
        };
        for (const Expected& e : controls) {
            const QRect& u = e.units;
            QCOMPARE(e.control->geometry(), du.Map(u.x(), u.y(), u.width(), u.height()));
            // The cast gives null for a widget of another class, so the control's own type decides
            // which text check runs.
            if (auto* label = qobject_cast<QLabel*>(e.control))
                QCOMPARE(label->text(), QString(e.text));
            if (auto* button = qobject_cast<QPushButton*>(e.control))
                QCOMPARE(button->text(), QString(e.text));
        }
        // Pictures keep their bitmap's size at the control's place.
        const QPoint rules[] = {{6, 90}, {6, 147}, {6, 183}};
        const QPoint steps[] = {{9, 75}, {9, 132}, {9, 168}};
        for (int i = 0; i < 3; ++i) {
            // Only the position is scaled from dialog units; 500 by 1 are plain pixels and stay
            // the same with any font.
            QCOMPARE(page->m_pictureRule[i]->geometry(),
                     QRect(du.X(rules[i].x()), du.Y(rules[i].y()), 500, 1));
            QCOMPARE(page->m_pictureStep[i]->geometry(),
                     QRect(du.X(steps[i].x()), du.Y(steps[i].y()), 53, 18));
        }
        const QImage rule = page->m_pictureRule[0]->pixmap().toImage();
        // Pixel 250 lies in the middle of the 500 pixel wide line.
        QCOMPARE(rule.pixelColor(250, 0), QColor(208, 208, 191));
        QCOMPARE(page->size(), QSize(du.X(404), du.Y(204)));
    }

    void colorsAndFontsOfTheControls() {
        auto page = MakePage();
        QCOMPARE(page->m_editDeviceInfo->palette().color(QPalette::Text), QColor(255, 255, 0));
        QCOMPARE(page->m_editDeviceInfo->palette().color(QPalette::Base), QColor(Qt::black));
        QCOMPARE(page->m_listDevice->palette().color(QPalette::Text), QColor(64, 255, 255));
        QCOMPARE(page->m_listDevice->palette().color(QPalette::Base), QColor(Qt::black));
        QCOMPARE(page->m_editHexPath->palette().color(QPalette::Text), QColor(0, 0, 255));
        // Compared with the page's own base colour, not a fixed one, so the check holds under any
        // palette.
        QCOMPARE(page->m_editHexPath->palette().color(QPalette::Base),
                 page->palette().color(QPalette::Base));
        // The casts give both pointers one type; without them the type of the braced list could
        // not be deduced.
        for (QWidget* w : {static_cast<QWidget*>(page->m_listDevice),
                           static_cast<QWidget*>(page->m_editDeviceInfo)}) {
            // QFontInfo names the font really in use, while the QFont would only repeat the family
            // asked for. Either the wanted face or its substitute will do.
            const QString family = QFontInfo(w->font()).family();
            QVERIFY2(family == "Tahoma" || family == "Liberation Sans", qPrintable(family));
            QVERIFY(QFontMetrics(w->font()).height() <= 16);
        }
        QCOMPARE(page->m_editHexPath->font(), DialogFont());
        // The list is still empty, so there is nothing to upgrade; loading a file needs no device
        // and is possible from the start.
        QVERIFY(!page->m_btnStartUpgrade->isEnabled());
        QVERIFY(!page->m_btnStopUpgrade->isEnabled());
        QVERIFY(page->m_listDevice->isEnabled());
        QVERIFY(page->m_btnLoadHexFile->isEnabled());
    }

    // A page reads the stored path when it is made and writes it when it is destroyed. Each step
    // therefore ends a page's life before it looks at the file.
    void theHexPathIsStoredAndReadBackWhenItFits() {
        {
            auto page = MakePage();
            QVERIFY(page->HexPathText().isEmpty());  // nothing stored yet
            page->SetHexPathText("/never/used.hex");
        }
        // Typed, never used, and still stored at exit.
        QCOMPARE(StoredHexPath(*m_settings), QString("/never/used.hex"));
        QVERIFY(QFile::exists(m_settings->FilePath()));
        {
            QFile file(m_settings->FilePath());
            QVERIFY(file.open(QIODevice::ReadOnly));
            const QByteArray text = file.readAll();
            // Looks at the raw bytes, as reading through QSettings would not show the layout. The
            // INI format puts a key without a group under [General].
            QVERIFY2(text.startsWith("[General]\nHexPath="), text.constData());
        }

        // Closed with the path it opened with, the page leaves the stored file alone.
        const auto written = FileVersion(m_settings->FilePath());
        QTest::qWait(20);  // a rewrite would show a later time as well as a new file
        // Makes a page and destroys it at once: one start and one exit with the path unchanged.
        MakePage().reset();
        QCOMPARE(FileVersion(m_settings->FilePath()), written);
        QCOMPARE(StoredHexPath(*m_settings), QString("/never/used.hex"));

        // The longest path the page reads back: 254 characters.
        const QString longest = "/" + QString(247, 'd') + "/a.hex";
        // 1 for the slash, 247 for the directory and 6 for "/a.hex" make 254.
        QCOMPARE(longest.size(), 254);
        {
            auto page = MakePage();
            QCOMPARE(page->HexPathText(), QString("/never/used.hex"));
            page->SetHexPathText(longest);
        }
        QCOMPARE(StoredHexPath(*m_settings), longest);
        QCOMPARE(MakePage()->HexPathText(), longest);

        // A path typed longer than that is used and stored whole; the next start does not
        // read it back, and stores the empty box at its exit.
        const QString longPath = "/" + QString(300, 'd') + "/firmware image.Hex";
        // The path has 1 + 300 + 19 = 320 characters. The temporary page dies at the end of this
        // statement and stores it.
        MakePage()->SetHexPathText(longPath);
        QCOMPARE(StoredHexPath(*m_settings), longPath);
        // This page opens with an empty box and writes that empty text as it goes, which the next
        // line finds in the file.
        QVERIFY(MakePage()->HexPathText().isEmpty());
        // A null QString equals an empty one, but not "<no value>", so this also shows that the
        // key is still there.
        QCOMPARE(StoredHexPath(*m_settings), QString());
        QVERIFY(MakePage()->HexPathText().isEmpty());
    }

    // The window opens on the log and builds the upgrade page only when it is needed: a
    // stored path too long for the page is cleared at exit all the same, and one that
    // fits is left alone.
    void aStoredPathTooLongIsClearedAtExitWithoutThePage() {
        const auto closeWithoutThePage = [] {
            auto clock = std::make_shared<zelmor::platform::VirtualClock>();
            auto bench = zelmor::sim::Bench::MakeDefault(clock, {});
            // Declared after the clock and the bench, the frame is destroyed before them and can
            // use both until its end.
            CMainFrame frame(
                zelmor::DeviceManagerEnvironment{bench->Backend(), clock, nullptr, {}});
            QVERIFY(frame.OnCreate());
            frame.InitialUpdateFrame();
            frame.show();
            frame.close();
            // Proves that the path was handled without the page; had it been built, its own exit
            // code could have done the work.
            QVERIFY(!frame.findChild<CzelmorTPToolTabCtrlDlg2*>());
        };
        // 255 characters, one more than the page reads back; the path further down has 254 and
        // just fits.
        const QString tooLong = "/" + QString(254, 'd');
        QVERIFY(StoreHexPath(tooLong));
        closeWithoutThePage();
        QCOMPARE(StoredHexPath(*m_settings), QString());

        const QString fits = "/" + QString(253, 'd');
        QVERIFY(StoreHexPath(fits));
        const auto written = FileVersion(m_settings->FilePath());
        closeWithoutThePage();
        QCOMPARE(StoredHexPath(*m_settings), fits);
        QCOMPARE(FileVersion(m_settings->FilePath()), written);
    }

    void loadHexFileSetsTheBoxTheSettingsAndTheFrame() {
        FrameFixture f;
        QVERIFY(f.Search());
        CzelmorTPToolTabCtrlDlg2& page = f.Page();
        page.m_listDevice->setCurrentRow(1);
        page.SetHexPathText("/old.hex");
        // Gives the frame a known device and path, so that a change made by the cancelled dialog
        // would show.
        f.frame->SelectDevice(1, "/old.hex");

        // With no row selected, a handler that passed the selection on in spite of the cancel
        // would overwrite device 1.
        page.m_listDevice->clearSelection();
        page.m_listDevice->setCurrentRow(-1);
        QTest::mouseClick(page.m_btnLoadHexFile, Qt::LeftButton);  // cancelled
        QCOMPARE(f.fileDialogs, 1);
        QCOMPARE(page.HexPathText(), QString("/old.hex"));
        QCOMPARE(f.frame->m_nSelectedDevice, 1);
        QCOMPARE(f.frame->m_szHexPath, QString("/old.hex"));
        // Text in the box is not stored while the page lives, and a cancelled dialog stores
        // nothing either.
        QCOMPARE(StoredHexPath(*m_settings), QString("<no file>"));

        page.m_listDevice->setCurrentRow(2);
        // The answer the next dialog gives. Row 2 is now current, so the frame has to move from
        // device 1 to 2 as well.
        f.files = {"/chosen/new.Hex"};
        QTest::mouseClick(page.m_btnLoadHexFile, Qt::LeftButton);
        QCOMPARE(page.HexPathText(), QString("/chosen/new.Hex"));
        // The page is still alive here, so the chosen path was stored by the click and not at
        // exit.
        QCOMPARE(StoredHexPath(*m_settings), QString("/chosen/new.Hex"));
        QCOMPARE(f.frame->m_nSelectedDevice, 2);
        QCOMPARE(f.frame->m_szHexPath, QString("/chosen/new.Hex"));
    }

    // The USB controller's eight lines are more than the box shows at once: selecting a
    // device shows its first lines, also after the box was scrolled down for another.
    void theDeviceInformationOpensAtItsFirstLine() {
        FrameFixture f;
        QVERIFY(f.Search());
        f.View().m_wndTab->setCurrentIndex(1);
        CzelmorTPToolTabCtrlDlg2& page = f.Page();
        QPlainTextEdit& box = *page.m_editDeviceInfo;
        // The text of the line at the viewport's top left corner, which is what the user sees
        // first.
        auto topLine = [&] { return box.cursorForPosition(QPoint(0, 0)).block().text(); };
        const struct {
            int row;
            const char* first;
        } selections[] = {{2, "USB VID: 0x2D1F"}, {1, "X Channel: 30"}, {2, "USB VID: 0x2D1F"}};
        // Row 2 comes twice: the second time the box has held another device's text in between.
        for (const auto& s : selections) {
            box.verticalScrollBar()->setValue(box.verticalScrollBar()->maximum());
            page.m_listDevice->setCurrentRow(s.row);
            QCoreApplication::processEvents();
            // If the text fitted, the scroll bar could only stand at 0 and the next check would
            // prove nothing.
            if (s.row == 2)
                QVERIFY2(box.verticalScrollBar()->maximum() > 0, "the lines fit the box");
            QCOMPARE(box.verticalScrollBar()->value(), 0);
            QCOMPARE(topLine(), QString(s.first));
        }
    }

    void handlersWithoutAFrameDoNothing() {
        QWidget parent;
        // The parent is a plain widget, so the page finds no main frame above it.
        auto page = MakePage(&parent);
        page->m_listDevice->addItem("1. Bridge Device");
        // Runs the selection handler, which without a frame has no device to describe and leaves
        // the box empty.
        page->m_listDevice->setCurrentRow(0);
        QVERIFY(page->m_editDeviceInfo->toPlainText().isEmpty());
        QVERIFY(!page->m_btnStartUpgrade->isEnabled());
        page->OnBnClickedStartUpgrade();
        page->OnBnClickedStopUpgrade();
        page->EnableUpgradePage();
        QVERIFY(page->m_btnStartUpgrade->isEnabled());  // the list holds an item
    }

    void theFileDialogOffersHexFiles() {
        QWidget owner;
        QStringList filters;
        QString suffix;
        bool found = false;
        // RunHexFileDialog blocks until the dialog closes, so the timer is set beforehand and
        // fires inside the dialog's own event loop. The captured locals are still alive then.
        QTimer::singleShot(0, [&] {
            auto* dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
            if (!dialog) return;
            found = true;
            filters = dialog->nameFilters();
            suffix = dialog->defaultSuffix();
            dialog->reject();
        });
        QCOMPARE(RunHexFileDialog(&owner), QString());
        // Without this, a dialog that was never seen would show up only as empty filters.
        QVERIFY(found);
        QCOMPARE(filters, QStringList({"Hex Files (*.Hex)"}));
        QCOMPARE(suffix, QString("Hex"));
    }
};

// Supplies main() with a QApplication. The .moc include after it is needed because the Q_OBJECT
// class is defined in a .cpp file.
QTEST_MAIN(UpgradePageTest)
#include "ui_upgrade_page_test.moc"
