// The worker-to-frame contract: blocking sends, queued posts, blocking boxes answered
// on the GUI thread, and a close that releases every waiting worker at once.
#include <QObject>
#include <QTest>
#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/message.h"
#include "ui/frame_target.h"
#include "ui_fixture.h"

using namespace zelmor;
using namespace zelmor::platform;
using zelmor::ui::FrameTarget;
using zelmor::ui::test::WaitUntil;

namespace {

// A target whose handlers record what reached the GUI thread.
struct Recorder {
    // One call that reached a handler. A box is stored with msg 0 and its text and caption joined
    // by "|".
    struct Handled {
        uint32_t msg;
        uintptr_t wParam;
        std::string text;
        bool onGuiThread;
    };
    // Must be constructed on the GUI thread: the thread id taken here is the one that each handler
    // call is compared with.
    explicit Recorder(int boxAnswer = IDOK) {
        const std::thread::id gui = std::this_thread::get_id();
        target = FrameTarget::Create(
            owner.get(),
            [this, gui](uint32_t msg, uintptr_t wParam, intptr_t) -> intptr_t {
                std::string text;
                // For a log text wParam is a pointer into the sender's string, good only while
                // Send blocks. The text is copied now and 0 is stored in place of the pointer.
                if (msg == UWM_LOG_TEXT) text = reinterpret_cast<const char*>(wParam);
                handled.push_back({msg, msg == UWM_LOG_TEXT ? 0 : wParam, text,
                                   std::this_thread::get_id() == gui});
                // Counted after the entry is stored. Workers may read this atomic count, but not
                // the vector.
                handledCount.fetch_add(1);
                // Send hands this 1 back to its caller, which tells a handled message from the 0
                // of a closed target.
                return 1;
            },
            [this, gui, boxAnswer](std::string_view text, std::string_view caption, uint32_t) {
                handled.push_back({0, 0, std::string(text) + "|" + std::string(caption),
                                   std::this_thread::get_id() == gui});
                handledCount.fetch_add(1);
                return boxAnswer;
            });
    }
    std::unique_ptr<QObject> owner = std::make_unique<QObject>();
    std::shared_ptr<FrameTarget> target;
    std::vector<Handled> handled;  // GUI thread only
    std::atomic<int> handledCount{0};
};

// Waits, without handling events, until `count` callers block in the target.
bool WaitForBlockedCallers(const FrameTarget& target, int count) {
    // Up to 20000 sleeps of 1 ms, so at least 20 seconds before giving up. Handling events here
    // would release the very callers being counted.
    for (int i = 0; i < 20000; ++i) {
        if (target.WaitingCallers() == count) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

}  // namespace

class FrameTargetTest : public QObject {
    Q_OBJECT
private slots:
    // One worker posts, sends, then posts again. The three must arrive in that order, on the GUI
    // thread, with only the send waiting for its handler.
    void sendWaitsForTheGuiThreadAndPostsDoNot() {
        Recorder r;
        bool handledBeforeReturn = false;
        intptr_t sent = 0;
        std::thread worker([&] {
            r.target->Post(UWM_PROGRESS, 10, 0);
            std::string text = "Search touch device...";
            sent = r.target->Send(UWM_LOG_TEXT, reinterpret_cast<uintptr_t>(text.c_str()), 0);
            // Read right after Send returns: 2 means that the earlier post and the send itself had
            // both been handled by then.
            handledBeforeReturn = r.handledCount.load() == 2;
            text.assign(text.size(), 'x');  // the frame keeps no pointer to it
            r.target->Post(UWM_SEARCH_DONE, 3, 0);
        });
        // Events have to run before the join. The worker blocks in Send until this thread handles
        // it, so joining first would hang.
        QVERIFY(WaitUntil([&] { return r.handledCount.load() == 3; }));
        // The join also makes the worker's plain variables, sent and handledBeforeReturn, ready to
        // be read here.
        worker.join();
        QCOMPARE(sent, intptr_t{1});
        QVERIFY(handledBeforeReturn);
        QCOMPARE(r.handled.size(), size_t{3});
        QCOMPARE(r.handled[0].msg, uint32_t{UWM_PROGRESS});
        QCOMPARE(r.handled[0].wParam, uintptr_t{10});
        QCOMPARE(r.handled[1].text, std::string("Search touch device..."));
        QCOMPARE(r.handled[2].msg, uint32_t{UWM_SEARCH_DONE});
        for (const auto& h : r.handled)
            QVERIFY(h.onGuiThread);
    }

    void postsReturnWithoutTheGuiThread() {
        Recorder r;
        int queued = 0;
        std::thread worker([&] {
            // Posts 0, 25, 50, 75 and 100, hence the five expected below.
            for (uintptr_t p = 0; p <= 100; p += 25)
                queued += r.target->Post(UWM_PROGRESS, p, 0) ? 1 : 0;
        });
        // If Post waited for the GUI thread, this join would never return.
        worker.join();  // no event handled yet
        QCOMPARE(queued, 5);
        QCOMPARE(r.handledCount.load(), 0);
        QVERIFY(WaitUntil([&] { return r.handledCount.load() == 5; }));
        // Queued posts keep their order: entry i carries 25 * i, so entry 3 holds 75.
        for (size_t i = 0; i < 5; ++i)
            QCOMPARE(r.handled[i].wParam, uintptr_t{25 * i});
    }

    void aWorkersBoxIsAnsweredOnTheGuiThread() {
        Recorder r(IDCANCEL);
        int answer = 0;
        std::thread worker([&] {
            answer = r.target->MessageBox("Calibrate touch device ?", "Calibrate Device",
                                          MB_OKCANCEL | MB_ICONEXCLAMATION);
        });
        // First the worker is seen blocked while no event runs; only then are events handled,
        // until nobody waits.
        QVERIFY(WaitForBlockedCallers(*r.target, 1));
        QVERIFY(WaitUntil([&] { return r.target->WaitingCallers() == 0; }));
        worker.join();
        QCOMPARE(answer, int{IDCANCEL});
        QCOMPARE(r.handled.size(), size_t{1});
        QCOMPARE(r.handled[0].text, std::string("Calibrate touch device ?|Calibrate Device"));
        QVERIFY(r.handled[0].onGuiThread);
    }

    // No event is processed in this test, so both calls must reach their handlers directly. Queued
    // to its own thread, a blocking call would wait for itself.
    void callsOnTheGuiThreadRunAtOnce() {
        Recorder r;
        const char* text = "Check Hex file...";
        QCOMPARE(r.target->Send(UWM_LOG_TEXT, reinterpret_cast<uintptr_t>(text), 0), intptr_t{1});
        QCOMPARE(r.target->MessageBox("Open Hex file failed", "Upgrade Firmware", MB_OK), IDOK);
        QCOMPARE(r.handled.size(), size_t{2});
        QCOMPARE(r.handled[0].text, std::string(text));
    }

    void closeReleasesWaitingWorkersAndSilencesLaterCalls() {
        Recorder r;
        // Both start at -1, so the 0 and IDCANCEL checked later can only come from the released
        // calls.
        intptr_t sent = -1;
        int answer = -1;
        std::thread sender([&] {
            const char* text = "Upgrade firmware (Complete 12%)";
            sent = r.target->Send(UWM_LOG_TEXT, reinterpret_cast<uintptr_t>(text), 0);
        });
        std::thread asker([&] {
            answer = r.target->MessageBox("Upgrade firmware failed", "Upgrade Firmware",
                                          MB_OK | MB_ICONERROR);
        });
        // This post stays in the queue and its caller does not wait, so the blocked callers are
        // just the sender and the asker.
        r.target->Post(UWM_PROGRESS, 50, 0);
        // The GUI thread handles nothing: both workers wait for it, as they do while the
        // frame is in its destructor.
        QVERIFY(WaitForBlockedCallers(*r.target, 2));
        // Close has to come before the joins, as nothing else would wake the two workers.
        r.target->Close();
        sender.join();
        asker.join();
        QCOMPARE(sent, intptr_t{0});
        QCOMPARE(answer, int{IDCANCEL});

        // The starting values differ from the expected ones, so each late call has to return its
        // own refusal: false, 0 and IDCANCEL.
        bool posted = true;
        intptr_t lateSent = -1;
        int lateAnswer = -1;
        std::thread late([&] {
            posted = r.target->Post(UWM_UPGRADE_DONE, 0, 0);
            lateSent = r.target->Send(UWM_PROGRESS, 1, 0);
            lateAnswer = r.target->MessageBox("x", "y", MB_OKCANCEL);
        });
        late.join();
        QVERIFY(!posted);
        QCOMPARE(lateSent, intptr_t{0});
        QCOMPARE(lateAnswer, int{IDCANCEL});
        // Runs the event loop for a moment, so that a message still queued would be delivered and
        // counted.
        QTest::qWait(20);
        QCOMPARE(r.handledCount.load(), 0);  // queued messages were dropped
    }

    void destroyingTheOwnerClosesTheTarget() {
        Recorder r;
        r.target->Post(UWM_PROGRESS, 5, 0);
        // The recorder's shared pointer keeps the target alive after its owner is gone, so it can
        // still be asked whether it closed.
        r.owner.reset();
        QVERIFY(r.target->IsClosed());
        QTest::qWait(20);
        QCOMPARE(r.handledCount.load(), 0);
    }
};

// The test methods run on the main thread, which is the GUI thread here, under an application
// whose events WaitUntil and qWait process.
QTEST_MAIN(FrameTargetTest)
#include "ui_frame_target_test.moc"
