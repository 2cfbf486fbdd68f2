// The desktop program's records: each upgrade and calibration it runs goes into the
// history as the command-line tool's do, failures included, on the default bench with
// the virtual clock.
#include <QDir>
#include <QFile>
#include <QListWidget>
#include <QSettings>
#include <QTemporaryDir>
#include <QTest>
#include <array>
#include <fstream>
#include <mutex>

#include "frontend/device_info_text.h"
#include "platform/sha256.h"
#include "record/history.h"
#include "support/signify_keys.h"
#include "ui/resource.h"
#include "ui/tools/hex_text.h"
#include "ui/tptool_view.h"
#include "ui/upgrade_page.h"
#include "ui_fixture.h"

using namespace zelmor;
using namespace zelmor::ui;
using namespace zelmor::ui::test;

namespace {

constexpr int I2C_TOUCH = 1;  // the controller behind the bridge, in the device table
// Past the version the controller reports from its flash (at 0xFFC), and ending inside
// a block: the upgrade sends the last block whole.
constexpr size_t IMAGE_SIZE = 0x1003;

std::vector<HistoryEntry> Entries(const std::string& file) {
    HistoryStoreOptions options;
    options.file = file;
    std::string error;
    auto entries = OpenHistoryStore(options)->List({}, error);
    if (!entries) qWarning("%s", error.c_str());
    return entries.value_or(std::vector<HistoryEntry>{});
}

}  // namespace

class HistoryTest : public QObject {
    Q_OBJECT

    std::unique_ptr<TemporarySettings> m_settings;
    std::unique_ptr<QTemporaryDir> m_files;
    std::string m_database;

    // A frame that records into a database of the test's own, as the program does with
    // --simulate --history FILE, searched, with the controller behind the bridge chosen.
    void Prepare(FrameFixture& f) {
        f.frame->m_history = {m_database, false, true};
        QVERIFY(f.Search());
        Select(f);
    }
    static void Select(FrameFixture& f) {
        f.View().m_wndTab->setCurrentIndex(1);
        f.Page().m_listDevice->setCurrentRow(I2C_TOUCH);
    }

private slots:
    void init() {
        m_settings = std::make_unique<TemporarySettings>();
        m_files = std::make_unique<QTemporaryDir>();
        m_database = m_files->filePath("history.db").toStdString();
    }
    void cleanup() {
        m_files.reset();
        m_settings.reset();
    }

    void recordsAnUpgradeThenACalibrationOnTheNewFirmware() {
        FrameFixture f;
        const QString hex = WriteHexFile(*m_files, "odd.hex", IMAGE_SIZE);
        f.Page().SetHexPathText(hex);
        Prepare(f);
        f.Page().OnBnClickedStartUpgrade();
        QVERIFY(f.WaitIdle());
        Select(f);  // the search after the upgrade cleared the choice
        f.frame->OnCalibrateDevice();
        QVERIFY(f.WaitIdle());

        const std::vector<uint8_t> image = HexPattern(IMAGE_SIZE);
        const std::string flashed =
            VersionText({image[0xFFC], image[0xFFD], image[0xFFE], image[0xFFF]});
        const auto entries = Entries(m_database);
        QCOMPARE(entries.size(), size_t{2});
        const HistoryEntry& upgrade = entries[0];
        QCOMPARE(upgrade.operation, std::string("upgrade"));
        QCOMPARE(upgrade.outcome, std::string("success"));
        QCOMPARE(upgrade.port, std::string("1-1"));
        QCOMPARE(upgrade.deviceKind, std::string("I2C Touch Device"));
        QCOMPARE(upgrade.firmwareBefore, std::string("1.0.0.4"));
        QCOMPARE(upgrade.firmwareAfter, flashed);
        QCOMPARE(upgrade.verifiedBy, std::string("port"));
        QCOMPARE(upgrade.hexPath, hex.toStdString());
        // The digest of the file's range, as hex-check prints it, not of the whole
        // blocks that were sent.
        QCOMPARE(upgrade.imageSha256, Sha256Hex(image));
        QVERIFY(upgrade.seconds > 0);
        QVERIFY(upgrade.simulated);

        const HistoryEntry& calibration = entries[1];
        QCOMPARE(calibration.operation, std::string("calibrate"));
        QCOMPARE(calibration.outcome, std::string("success"));
        QCOMPARE(calibration.port, std::string("1-1"));
        QCOMPARE(calibration.firmwareBefore, flashed);
        QCOMPARE(calibration.firmwareAfter, std::string());
        QCOMPARE(calibration.imageSha256, std::string());
        QCOMPARE(calibration.failure, std::string());
        QVERIFY(calibration.simulated);
    }

    void recordsFailuresWithTheirTexts() {
        FrameFixture f;
        f.Page().SetHexPathText(WriteHexFile(*m_files, "stop.hex", IMAGE_SIZE));
        Prepare(f);
        QObject::connect(f.frame.get(), &CMainFrame::LogTextHandled, f.frame.get(),
                         [&](const QString& text) {
                             if (text == "Start to upgrade firmware...")
                                 f.frame->m_DeviceManager->RequestStop();
                         });
        f.Page().OnBnClickedStartUpgrade();
        QVERIFY(f.WaitIdle());
        {
            std::lock_guard lock(f.bench->Lock());
            BridgedController(*f.bench).MutableConfig().rejectCalibrate = true;
        }
        Select(f);
        f.frame->OnCalibrateDevice();
        QVERIFY(f.WaitIdle());

        const auto entries = Entries(m_database);
        QCOMPARE(entries.size(), size_t{2});
        QCOMPARE(entries[0].operation, std::string("upgrade"));
        QCOMPARE(entries[0].outcome, std::string("stopped"));
        QCOMPARE(entries[0].failure, std::string("Cancel firmware upgrade"));
        QCOMPARE(entries[0].firmwareAfter, std::string());
        QCOMPARE(entries[1].operation, std::string("calibrate"));
        QCOMPARE(entries[1].outcome, std::string("failed"));
        QCOMPARE(QString::fromStdString(entries[1].failure), f.BoxTexts().back());
    }

    // A controller that does not return to its application after its whole image was
    // sent holds the new firmware and is not back: not verified, the box's text as why.
    void recordsAControllerNotBackAfterItsImageAsNotVerified() {
        FrameFixture f;
        f.Page().SetHexPathText(WriteHexFile(*m_files, "fw.hex", IMAGE_SIZE));
        Prepare(f);
        {
            // Every report that asks the controller back into its application fails.
            std::lock_guard lock(f.bench->Lock());
            f.bench->Devices()[0].primary->faults.failPrefix = {3, 0xA3, 1, 0, 0xC1};
        }
        f.Page().OnBnClickedStartUpgrade();
        QVERIFY(f.WaitIdle());
        QCOMPARE(f.BoxTexts().back(), QString("Change Application mode failed"));
        const auto entries = Entries(m_database);
        QCOMPARE(entries.size(), size_t{1});
        QCOMPARE(entries[0].outcome, std::string("not-verified"));
        QCOMPARE(entries[0].failure, std::string("Change Application mode failed"));
        QCOMPARE(entries[0].firmwareAfter, std::string());
    }

    // With a release policy in the settings, an image the manifest does not list is
    // refused before anything is sent: a box names the rule, and the refusal is recorded.
    void refusesAnImageThePolicyDoesNotListAndSendsNothing() {
        const std::string folder = m_files->path().toStdString();
        const zelmor::test::SignifyKeyFiles key = zelmor::test::MakeSignifyKey(folder, "release");
        const std::string manifest = folder + "/release.json";
        {
            std::ofstream out(manifest);
            // (No raw string literals: moc does not read them.)
            out << "{\"format\": 1, \"images\": [{\"name\": \"other.hex\", \"sha256\": \""
                << std::string(64, '0')
                << "\", \"version\": \"1.0.0.5\", \"kinds\": [\"I2C Touch Device\"]}]}\n";
        }
        zelmor::test::SignWithSignify(key.secretKey, manifest);
        {
            QSettings settings(QSettings::NativeFormat, QSettings::UserScope, SETTINGS_ORGANIZATION,
                               SETTINGS_APPLICATION);
            settings.setValue(SETTINGS_POLICY_FILE, QString::fromStdString(manifest));
            settings.setValue(SETTINGS_TRUSTED_KEY, QString::fromStdString(key.publicKey));
        }
        FrameFixture f;
        f.Page().SetHexPathText(WriteHexFile(*m_files, "fw.hex", IMAGE_SIZE));
        Prepare(f);
        std::vector<uint8_t> before;
        {
            std::lock_guard lock(f.bench->Lock());
            before = BridgedController(*f.bench).Flash();
        }
        f.Page().OnBnClickedStartUpgrade();
        QVERIFY(f.WaitIdle());
        QVERIFY(!f.BoxTexts().empty());
        QVERIFY2(f.BoxTexts().back().startsWith(
                     "Refused by the release policy, rule \"listed\": the image (SHA-256 "),
                 qPrintable(f.BoxTexts().back()));
        {
            std::lock_guard lock(f.bench->Lock());
            QVERIFY(BridgedController(*f.bench).Flash() == before);
        }
        const auto entries = Entries(m_database);
        QCOMPARE(entries.size(), size_t{1});
        QCOMPARE(entries[0].outcome, std::string("refused"));
        QCOMPARE(QString::fromStdString(entries[0].failure), f.BoxTexts().back());
    }

    // A settings file that is there but cannot be read may name a release policy: every
    // upgrade is refused, naming the file, and nothing is sent. (A folder stands in for
    // a file without read permission, which root could read all the same.)
    void refusesEveryUpgradeWhileTheSettingsFileCannotBeRead() {
        QVERIFY(QDir().mkpath(m_settings->FilePath()));
        FrameFixture f;
        f.Page().SetHexPathText(WriteHexFile(*m_files, "fw.hex", IMAGE_SIZE));
        Prepare(f);
        std::vector<uint8_t> before;
        {
            std::lock_guard lock(f.bench->Lock());
            before = BridgedController(*f.bench).Flash();
        }
        f.Page().OnBnClickedStartUpgrade();
        QVERIFY(f.WaitIdle());
        QVERIFY(!f.BoxTexts().empty());
        QCOMPARE(f.BoxTexts().back(),
                 "Refused by the release policy, rule \"manifest\": the settings file " +
                     m_settings->FilePath() +
                     " cannot be read, so whether it names a release policy (PolicyFile) is not "
                     "known");
        {
            std::lock_guard lock(f.bench->Lock());
            QVERIFY(BridgedController(*f.bench).Flash() == before);
        }
        const auto entries = Entries(m_database);
        QCOMPARE(entries.size(), size_t{1});
        QCOMPARE(entries[0].outcome, std::string("refused"));
    }

    // A history that cannot take the record leaves it in the log, and the upgrade is
    // not failed by it.
    void aRecordTheHistoryCannotTakeIsLogged() {
        FrameFixture f;
        QFile blocker(m_files->filePath("not-a-folder"));
        QVERIFY(blocker.open(QIODevice::WriteOnly));
        blocker.close();
        f.Page().SetHexPathText(WriteHexFile(*m_files, "fw.hex", IMAGE_SIZE));
        m_database = m_files->filePath("not-a-folder/history.db").toStdString();
        Prepare(f);
        f.Page().OnBnClickedStartUpgrade();
        QVERIFY(f.WaitIdle());
        QCOMPARE(f.BoxTexts().back(), QString("Upgrade firmware success"));
        QVERIFY(f.LogText().contains("Warning: cannot record in the history "));
        QVERIFY(f.LogText().contains("\nHistory record: time="));
        QVERIFY(f.LogText().contains(" operation=upgrade "));
    }
};

QTEST_MAIN(HistoryTest)
#include "ui_history_test.moc"
