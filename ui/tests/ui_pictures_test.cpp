// The pictures drawn at build time: the ones the window shows when it opens are there,
// at both densities, and each holds exactly the pixels its SVG gives when drawn now.
// Icons read when first drawn draw what they would have drawn read at once.
#include <QApplication>
#include <QDir>
#include <QRegularExpression>
#include <QStyleOption>
#include <QTest>

#include "ui/deferred_icon.h"
#include "ui/resources.h"
#include "ui/svg_pixmap.h"

using namespace zelmor::ui;

class PicturesTest : public QObject {
    Q_OBJECT
private slots:
    void theStartUpPicturesAreDrawnAlready() {
        InitResources();
        for (const char* svg : {":/res/toolbar.svg", ":/res/toolbar_disabled.svg"}) {
            for (const qreal ratio : {1.0, 2.0}) {
                const QString name = PrerenderedName(svg, QSize(192, 48), ratio);
                QVERIFY2(QFile::exists(":/res/prerendered/" + name), qPrintable(name));
            }
        }
        for (const char* svg :
             {":/res/rule.svg", ":/res/step1.svg", ":/res/step2.svg", ":/res/step3.svg"}) {
            for (const qreal ratio : {1.0, 2.0}) {
                const QString name = PrerenderedName(svg, QSize(), ratio);
                QVERIFY2(QFile::exists(":/res/prerendered/" + name), qPrintable(name));
            }
        }
    }

    void everyDrawnPictureEqualsItsSvg() {
        InitResources();
        const QRegularExpression pattern(R"(^(.+?)(?:-(\d+)x(\d+))?@([12])x\.png$)");
        const QStringList names = QDir(":/res/prerendered").entryList(QDir::Files);
        QVERIFY(!names.isEmpty());
        for (const QString& name : names) {
            const QRegularExpressionMatch match = pattern.match(name);
            QVERIFY2(match.hasMatch(), qPrintable(name));
            const QSize size = match.captured(2).isEmpty()
                                   ? QSize()
                                   : QSize(match.captured(2).toInt(), match.captured(3).toInt());
            const qreal ratio = match.captured(4).toInt();
            const QImage fresh = RenderSvg(":/res/" + match.captured(1) + ".svg", size, ratio);
            QImage drawn(":/res/prerendered/" + name);
            QVERIFY2(!fresh.isNull() && !drawn.isNull(), qPrintable(name));
            drawn = drawn.convertToFormat(QImage::Format_ARGB32_Premultiplied);
            QCOMPARE(drawn.size(), fresh.size());
            QVERIFY2(drawn == fresh.convertToFormat(QImage::Format_ARGB32_Premultiplied),
                     qPrintable(name));
        }
    }

    void deferredIconsDrawWhatTheirStyleGives_data() {
        QTest::addColumn<int>("icon");
        QTest::addColumn<int>("direction");
        const std::pair<const char*, QStyle::StandardPixmap> icons[] = {
            {"toolbar extension", QStyle::SP_ToolBarHorizontalExtensionButton},
            {"vertical extension", QStyle::SP_ToolBarVerticalExtensionButton},
            {"back arrow", QStyle::SP_ArrowBack}};
        for (const auto& [name, icon] : icons) {
            QTest::addRow("%s, left to right", name) << int(icon) << int(Qt::LeftToRight);
            QTest::addRow("%s, right to left", name) << int(icon) << int(Qt::RightToLeft);
        }
    }
    void deferredIconsDrawWhatTheirStyleGives() {
        QFETCH(int, icon);
        QFETCH(int, direction);
        const auto which = QStyle::StandardPixmap(icon);
        const DeferredIconStyle style(QApplication::style()->name());
        QStyleOption option;
        option.direction = Qt::LayoutDirection(direction);
        const QStyleOption* const options[] = {nullptr, &option};
        for (const QStyleOption* given : options) {
            const QIcon deferred = style.standardIcon(which, given);
            const QIcon direct = style.baseStyle()->standardIcon(which, given);
            QCOMPARE(deferred.availableSizes(), direct.availableSizes());
            QCOMPARE(deferred.pixmap(16).toImage(), direct.pixmap(16).toImage());
        }
    }

    void aDeferredIconIsMadeWhenFirstAskedAndOnce() {
        int made = 0;
        const QIcon icon = DeferredIcon([&made] {
            ++made;
            return QIcon(":/res/zelmor-tptool.svg");
        });
        QCOMPARE(made, 0);
        InitResources();
        QCOMPARE(icon.pixmap(32).toImage(), QIcon(":/res/zelmor-tptool.svg").pixmap(32).toImage());
        QVERIFY(!icon.isNull());
        QCOMPARE(made, 1);
    }
};

QTEST_MAIN(PicturesTest)
#include "ui_pictures_test.moc"
