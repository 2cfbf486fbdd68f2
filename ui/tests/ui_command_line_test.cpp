// The desktop program's options and how they map to the front end's environment.
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include "ui/tptool_app.h"

using zelmor::ui::CommandLine;
using zelmor::ui::ParseCommandLine;

// Tests the program's options on two levels: some slots call ParseCommandLine directly and compare
// the fields it returns, the others start the built program at ZELMOR_UI_PATH and judge it by its
// exit status and its error output. Qt Test runs a slot once per row of the slot with the same
// name plus "_data", and QFETCH picks a row's values by column name and type. The slots share no
// state, so they can run singly or in any order.
class CommandLineTest : public QObject {
    Q_OBJECT
private slots:
    // A row's values must be streamed in the order of the addColumn calls and with the column's
    // exact type, hence int() around the enumerators; a plain literal is stored as a QString.
    void optionsMapToTheEnvironment_data() {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<int>("action");
        QTest::addColumn<bool>("simulate");
        QTest::addColumn<QString>("bench");
        QTest::addColumn<bool>("virtualTime");
        QTest::addColumn<QString>("profile");
        QTest::newRow("real devices")
            << QStringList() << int(CommandLine::Run) << false << "" << false << "";
        QTest::newRow("default bench") << QStringList({"--simulate", "--virtual-time"})
                                       << int(CommandLine::Run) << true << "" << true << "";
        // The bench file is joined to the option with "=", since a bare --simulate is valid too.
        // The space in the name needs no quoting, because the list is passed without a shell.
        QTest::newRow("bench file")
            << QStringList({"--simulate=benches/two bridges.json", "--profile", "p.json"})
            << int(CommandLine::Run) << true << "benches/two bridges.json" << false << "p.json";
        QTest::newRow("help") << QStringList({"--help"}) << int(CommandLine::Help) << false << ""
                              << false << "";
        QTest::newRow("unknown option")
            << QStringList({"--bogus"}) << int(CommandLine::Error) << false << "" << false << "";
        // A separate word after --simulate is not taken as the bench file, so "firmware.hex" is
        // left over and gives Error. The columns after the action are not compared for such a row.
        QTest::newRow("stray argument") << QStringList({"--simulate", "firmware.hex"})
                                        << int(CommandLine::Error) << true << "" << false << "";
    }
    void optionsMapToTheEnvironment() {
        QFETCH(QStringList, arguments);
        QFETCH(int, action);
        QFETCH(bool, simulate);
        QFETCH(QString, bench);
        QFETCH(bool, virtualTime);
        QFETCH(QString, profile);
        // The parser expects the program's name as the first element, as in argv.
        const CommandLine command = ParseCommandLine(QStringList("zelmor-tptool") + arguments);
        QCOMPARE(int(command.action), action);
        if (action == CommandLine::Help) QVERIFY(command.message.contains("--simulate"));
        // Only a Run result has its options compared; for Help and Error the remaining columns are
        // just fillers.
        if (action != CommandLine::Run) return;
        QCOMPARE(command.options.simulate, simulate);
        QCOMPARE(QString::fromStdString(command.options.benchFile), bench);
        QCOMPARE(command.options.virtualTime, virtualTime);
        QCOMPARE(QString::fromStdString(command.options.profileFile), profile);
        QCOMPARE(command.quitAfterFirstPaint, false);
    }

    // Where the frame records: the default history on real devices, none on the
    // simulated bench unless a file is named, and none at all with --no-history.
    void historyOptionsSayWhereTheRecordsGo_data() {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<QString>("file");
        QTest::addColumn<bool>("disabled");
        QTest::addColumn<bool>("simulated");
        QTest::addColumn<bool>("keeps");
        QTest::newRow("real devices") << QStringList() << "" << false << false << true;
        QTest::newRow("named file")
            << QStringList({"--history", "line 3.db"}) << "line 3.db" << false << false << true;
        // Here disabled stays false although nothing is kept: KeepsHistory has to conclude that
        // from simulated being true and file being empty.
        QTest::newRow("simulated") << QStringList({"--simulate"}) << "" << false << true << false;
        QTest::newRow("simulated into a file")
            << QStringList({"--simulate=bench.json", "--history", "demo.db"}) << "demo.db" << false
            << true << true;
        // The file name is still stored, but disabled outweighs it, so keeps is false.
        QTest::newRow("none") << QStringList({"--no-history", "--history", "line 3.db"})
                              << "line 3.db" << true << false << false;
    }
    void historyOptionsSayWhereTheRecordsGo() {
        QFETCH(QStringList, arguments);
        QFETCH(QString, file);
        QFETCH(bool, disabled);
        QFETCH(bool, simulated);
        QFETCH(bool, keeps);
        const CommandLine command = ParseCommandLine(QStringList("zelmor-tptool") + arguments);
        QCOMPARE(int(command.action), int(CommandLine::Run));
        QCOMPARE(QString::fromStdString(command.history.file), file);
        QCOMPARE(command.history.disabled, disabled);
        QCOMPARE(command.history.simulated, simulated);
        QCOMPARE(zelmor::KeepsHistory(command.history), keeps);
    }

    // The start-up benchmark's option: the program shows its window, paints it and ends
    // by itself with status 0.
    void quitsAfterTheFirstPaint() {
        QCOMPARE(
            ParseCommandLine({"zelmor-tptool", "--quit-after-first-paint"}).quitAfterFirstPaint,
            true);
        // An empty settings folder keeps the user's own settings out of the run. Declared before
        // the QProcess, it is destroyed after it, so the folder outlives the child.
        QTemporaryDir config;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        // Qt's offscreen platform paints without a display, so this also runs on a machine that
        // has none.
        environment.insert("QT_QPA_PLATFORM", "offscreen");
        environment.insert("XDG_CONFIG_HOME", config.path());
        QProcess program;
        program.setProcessEnvironment(environment);
        program.start(ZELMOR_UI_PATH, {"--simulate", "--virtual-time", "--quit-after-first-paint"});
        // False after 60 seconds or if the program could not start; the exit values below mean
        // something only once it has ended.
        QVERIFY(program.waitForFinished(60000));
        QCOMPARE(program.exitStatus(), QProcess::NormalExit);
        QCOMPARE(program.exitCode(), 0);
    }

    // Without a display Qt would abort after a page about its plugins; the program says
    // how to run it instead and ends with status 1.
    void withoutADisplaySaysHowToRunIt_data() {
        QTest::addColumn<QString>("display");
        QTest::addColumn<QString>("says");
        QTest::newRow("none") << QString() << "neither DISPLAY nor WAYLAND_DISPLAY is set";
        QTest::newRow("one that cannot be opened") << ":9999"
                                                   << "(DISPLAY=:9999)";
    }
    void withoutADisplaySaysHowToRunIt() {
        QFETCH(QString, display);
        QFETCH(QString, says);
        QTemporaryDir config;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        // Any of these inherited from the caller could let Qt find a working platform; the window
        // would then open and the program would not end by itself.
        for (const char* name :
             {"QT_QPA_PLATFORM", "DISPLAY", "WAYLAND_DISPLAY", "XDG_SESSION_TYPE"})
            environment.remove(name);
        // The "none" row leaves DISPLAY unset rather than setting it to an empty value.
        if (!display.isEmpty()) environment.insert("DISPLAY", display);
        environment.insert("XDG_CONFIG_HOME", config.path());
        QProcess program;
        program.setProcessEnvironment(environment);
        program.start(ZELMOR_UI_PATH, {"--simulate", "--virtual-time"});
        QVERIFY(program.waitForFinished(60000));
        QCOMPARE(program.exitStatus(), QProcess::NormalExit);
        QCOMPARE(program.exitCode(), 1);
        const QString err = QString::fromLocal8Bit(program.readAllStandardError());
        // The whole error output is printed on failure, since a bare false would not show which
        // part was missing.
        QVERIFY2(err.contains("zelmor-tptool: ") && err.contains(says), qPrintable(err));
        QVERIFY2(err.contains("use zelmor-tptool-cli on a terminal"), qPrintable(err));
    }

    // --help and --version whose text cannot be written (a full disk) end with 1, as
    // the command-line tool's do, saying so.
    void helpAndVersionToAFullDiskFail_data() {
        QTest::addColumn<QString>("option");
        QTest::newRow("help") << "--help";
        QTest::newRow("version") << "--version";
    }
    void helpAndVersionToAFullDiskFail() {
        QFETCH(QString, option);
        QProcess program;
        // Opening /dev/full succeeds and writing to it fails with "no space left", so the error
        // arises only when the text is written out. The redirection must be set before start().
        program.setStandardOutputFile("/dev/full");
        program.start(ZELMOR_UI_PATH, {option});
        QVERIFY(program.waitForFinished(60000));
        QCOMPARE(program.exitStatus(), QProcess::NormalExit);
        QCOMPARE(program.exitCode(), 1);
        const QString err = QString::fromLocal8Bit(program.readAllStandardError());
        QVERIFY2(err.contains("zelmor-tptool: standard output could not be written"),
                 qPrintable(err));
    }
};

// The guiless main creates only a QCoreApplication, so the test process needs no display itself;
// windows exist only in the programs it starts.
QTEST_GUILESS_MAIN(CommandLineTest)
#include "ui_command_line_test.moc"
