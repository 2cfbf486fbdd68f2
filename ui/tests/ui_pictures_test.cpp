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

// Compares pictures stored in the resources with the same pictures drawn now. One group of tests
// looks up the stored files by name, decodes them and sets them against the SVG's pixels, at
// ratios 1 and 2. The other takes icons that are built on first use and compares them with icons
// built directly. Tests that read from :/res call InitResources first, so each can also run alone.
class PicturesTest : public QObject {
    Q_OBJECT
private slots:
    void theStartUpPicturesAreDrawnAlready() {
        InitResources();
        // Two pictures at two densities: four files must exist. The name is built from the SVG,
        // the size and the ratio, so a change of any of them needs a newly drawn file.
        for (const char* svg : {":/res/toolbar.svg", ":/res/toolbar_disabled.svg"}) {
            for (const qreal ratio : {1.0, 2.0}) {
                const QString name = PrerenderedName(svg, QSize(192, 48), ratio);
                QVERIFY2(QFile::exists(":/res/prerendered/" + name), qPrintable(name));
            }
        }
        // These are drawn without a given size. An empty QSize leaves the size part out of the
        // file name.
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
        const QRegularExpression pattern(R"(^(.+?)(?:-(\d+)x(\d+))?@([12])x\.argb$)");
        const QStringList names = QDir(":/res/prerendered").entryList(QDir::Files);
        // An empty directory would let the loop pass without comparing anything.
        QVERIFY(!names.isEmpty());
        for (const QString& name : names) {
            const QRegularExpressionMatch match = pattern.match(name);
            QVERIFY2(match.hasMatch(), qPrintable(name));
            const QSize size = match.captured(2).isEmpty()
                                   ? QSize()
                                   : QSize(match.captured(2).toInt(), match.captured(3).toInt());
            const qreal ratio = match.captured(4).toInt();
            const QImage fresh = RenderSvg(":/res/" + match.captured(1) + ".svg", size, ratio);
            QFile file(":/res/prerendered/" + name);
            QVERIFY(file.open(QIODevice::ReadOnly));
            const QImage drawn = DecodePrerendered(file.readAll());
            QVERIFY2(!fresh.isNull() && !drawn.isNull(), qPrintable(name));
            QCOMPARE(drawn.format(), QImage::Format_ARGB32_Premultiplied);
            // Sizes are compared before the pixels, so that a wrong size is reported as such.
            QCOMPARE(drawn.size(), fresh.size());
            // Both sides must have the same format, because QImage counts images of different
            // formats as unequal.
            QVERIFY2(drawn == fresh.convertToFormat(QImage::Format_ARGB32_Premultiplied),
                     qPrintable(name));
        }
    }

    void aPrerenderedImageIsReadAsItWasWritten() {
        QImage image(3, 2, QImage::Format_ARGB32_Premultiplied);
        // Covers transparent, opaque and partly transparent pixels. The values are valid
        // premultiplied colours: no channel exceeds alpha, as in 0x80402010.
        const QRgb pixels[] = {0x00000000, 0xFF102030, 0x80402010,
                               0xFFFFFFFF, 0x01010101, 0x7F000000};
        // Fills row by row: i = 4 goes to column 1 of row 1.
        for (int i = 0; i < 6; ++i)
            image.setPixel(i % 3, i / 3, pixels[i]);
        const QByteArray bytes = EncodePrerendered(image);
        QCOMPARE(DecodePrerendered(bytes), image);
        // A header that does not match the pixels after it is no image.
        for (const QByteArray& damaged : {bytes.left(bytes.size() - 1), bytes + "x",
                                          QByteArray("ZELMORPY") + bytes.mid(8), QByteArray()}) {
            // The four inputs are one byte short, one byte too long, changed in the first eight
            // bytes, and empty. A null image is the decoder's answer to each.
            QVERIFY(DecodePrerendered(damaged).isNull());
        }
    }

    // The window icon at the sizes the window is shown with comes from the pictures drawn
    // at build time, and equals what the SVG gives; other sizes are drawn from the SVG.
    void theWindowIconIsTheSvgsAtEverySize() {
        InitResources();
        const char* svg = ":/res/zelmor-tptool.svg";
        const QIcon icon = PrerenderedIcon(svg, {16, 32, 64, 128});
        const QIcon drawn(svg);
        QCOMPARE(icon.availableSizes(),
                 (QList<QSize>{QSize(16, 16), QSize(32, 32), QSize(64, 64), QSize(128, 128)}));
        for (const int side : {16, 32, 64, 128}) {
            // Shows that the stored pictures are really there. Without this the comparison below
            // could pass with both icons drawn from the SVG.
            QVERIFY(!ReadPrerendered(svg, QSize(side, side), 1.0).isNull());
            QVERIFY(!ReadPrerendered(svg, QSize(side, side), 2.0).isNull());
        }
        // 24 and 48 are not among the icon's listed sizes, so these two test the drawing from the
        // SVG.
        for (const int side : {16, 24, 32, 48, 64, 128}) {
            for (const qreal ratio : {1.0, 2.0}) {
                const QImage got = icon.pixmap(QSize(side, side), ratio).toImage();
                const QImage want = drawn.pixmap(QSize(side, side), ratio).toImage();
                QCOMPARE(got.size(), want.size());
                QVERIFY2(got.convertToFormat(QImage::Format_ARGB32_Premultiplied) ==
                             want.convertToFormat(QImage::Format_ARGB32_Premultiplied),
                         qPrintable(QString("%1 at %2x").arg(side).arg(ratio)));
            }
        }
    }

    void deferredIconsDrawWhatTheirStyleGives_data() {
        QTest::addColumn<int>("icon");
        QTest::addColumn<int>("direction");
        const std::pair<const char*, QStyle::StandardPixmap> icons[] = {
            {"toolbar extension", QStyle::SP_ToolBarHorizontalExtensionButton},
            {"vertical extension", QStyle::SP_ToolBarVerticalExtensionButton},
            {"back arrow", QStyle::SP_ArrowBack}};
        // Three icons in two directions make six rows.
        for (const auto& [name, icon] : icons) {
            QTest::addRow("%s, left to right", name) << int(icon) << int(Qt::LeftToRight);
            QTest::addRow("%s, right to left", name) << int(icon) << int(Qt::RightToLeft);
        }
    }
    void deferredIconsDrawWhatTheirStyleGives() {
        QFETCH(int, icon);
        QFETCH(int, direction);
        const auto which = QStyle::StandardPixmap(icon);
        // Wraps a style with the name of the application's own. Its baseStyle gives the direct
        // icons, so both sides come from the same style.
        const DeferredIconStyle style(QApplication::style()->name());
        QStyleOption option;
        option.direction = Qt::LayoutDirection(direction);
        // standardIcon may be called without an option. The direction then plays no part, and the
        // deferred icon must cope with the null pointer too.
        const QStyleOption* const options[] = {nullptr, &option};
        for (const QStyleOption* given : options) {
            const QIcon deferred = style.standardIcon(which, given);
            const QIcon direct = style.baseStyle()->standardIcon(which, given);
            QCOMPARE(deferred.availableSizes(), direct.availableSizes());
            QCOMPARE(deferred.pixmap(16).toImage(), direct.pixmap(16).toImage());
            // On a screen of twice the density: the same pixels, not twice as many again.
            const QPixmap twice = deferred.pixmap(QSize(16, 16), 2.0);
            QCOMPARE(twice.devicePixelRatio(), 2.0);
            QCOMPARE(twice.toImage(), direct.pixmap(QSize(16, 16), 2.0).toImage());
        }
    }

    void aDeferredIconIsMadeWhenFirstAskedAndOnce() {
        int made = 0;
        const QIcon icon = DeferredIcon([&made] {
            ++made;
            return QIcon(":/res/zelmor-tptool.svg");
        });
        // Making the icon has not run the function yet.
        QCOMPARE(made, 0);
        // Called only after the icon exists: the SVG has to be available when the icon is first
        // drawn, not when it is made.
        InitResources();
        QCOMPARE(icon.pixmap(32).toImage(), QIcon(":/res/zelmor-tptool.svg").pixmap(32).toImage());
        QVERIFY(!icon.isNull());
        // The icon was used twice, by pixmap and by isNull, yet the function ran once.
        QCOMPARE(made, 1);
    }
};

QTEST_MAIN(PicturesTest)
#include "ui_pictures_test.moc"
