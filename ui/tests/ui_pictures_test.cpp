// The pictures drawn at build time: the ones the window shows when it opens are there,
// at both densities, and each holds exactly the pixels its SVG gives when drawn now.
#include <QDir>
#include <QRegularExpression>
#include <QTest>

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
};

QTEST_MAIN(PicturesTest)
#include "ui_pictures_test.moc"
