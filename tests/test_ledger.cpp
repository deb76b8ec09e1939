// The station's ledger played through whole runs in tables: which device is flashed, done
// already or given up when it announces itself, and what the run counts, with time given as
// values.
#include "station/stationledger.h"

#include <QTest>

using kelvra::FlashRecord;
using kelvra::StationLedger;
using kelvra::StationTally;
using Decision = StationLedger::Decision;

namespace kelvra
{

// Found by argument-dependent lookup because it sits in the namespace of StationTally, so a failed
// QCOMPARE of two tallies prints both sets of numbers. Outside that namespace the comparison would
// still work, but without readable values.
char *toString(const StationTally &t)
{
    // QTest frees the returned string with delete[], so it has to be a qstrdup copy; the byte
    // array from toUtf8() dies at the end of this statement.
    return qstrdup(
        QStringLiteral(
            "{devices %1, ok %2, not ok %3, attempts %4, failed %5, last hour %6, aborted %7}")
            .arg(t.devices)
            .arg(t.ok)
            .arg(t.notOk)
            .arg(t.attempts)
            .arg(t.failedAttempts)
            .arg(t.lastHour)
            .arg(t.aborted)
            .toUtf8()
            .constData());
}

} // namespace kelvra

namespace
{

// One thing that happens in a run: a device announces itself (and what the ledger must answer),
// or one of its downloads ends.
struct Step {
    // Tells play() which half of the fields to read. uid and sha256 serve both kinds; the fields
    // of the other kind keep their defaults and are ignored.
    enum class Kind { Announce, End } kind = Kind::Announce;
    QString uid;
    QString sha256;
    // Announce
    bool again = false;
    Decision decision = Decision::Flash;
    int failures = 0;
    bool sayGivenUp = false;
    // End
    QString result;
    qint64 atMs = 0;
};

// 64 characters, the length of a SHA-256 in hex. The tests only need two values that differ.
const QString ImageA = QString(64, QLatin1Char('a'));
const QString ImageB = QString(64, QLatin1Char('b'));
// A fixed instant instead of the clock, so the rows at the edge of the hour give the same result
// on every run.
constexpr qint64 Now = 1'800'000'000'000; // ms since the epoch
constexpr qint64 HourMs = 3600 * 1000;

Step announce(const QString &uid, const QString &sha256, Decision decision, int failures = 0,
              bool sayGivenUp = false)
{
    // kind keeps its default, Announce, and again stays false.
    Step s;
    s.uid = uid;
    s.sha256 = sha256;
    s.decision = decision;
    s.failures = failures;
    s.sayGivenUp = sayGivenUp;
    return s;
}

// As --again asks.
Step announceAgain(const QString &uid, const QString &sha256, Decision decision, int failures = 0,
                   bool sayGivenUp = false)
{
    Step s = announce(uid, sha256, decision, failures, sayGivenUp);
    s.again = true;
    return s;
}

// The defaults suit rows where neither image nor time matters: the ending is for ImageA and at
// Now, so it falls within the last hour of a tally taken at Now.
Step end(const QString &uid, const QString &result, const QString &sha256 = ImageA,
         qint64 atMs = Now)
{
    Step s;
    s.kind = Step::Kind::End;
    s.uid = uid;
    s.result = result;
    s.sha256 = sha256;
    s.atMs = atMs;
    return s;
}

// Builds the record the ledger is fed for an ending. number is the ending's place in the run,
// counted from 1 by play().
FlashRecord record(const Step &s, int number)
{
    FlashRecord r;
    r.uid = s.uid;
    // Cycles through four ports, so one device's endings can come from different ones: ending 1 is
    // on ttyUSB1, ending 4 on ttyUSB0. The expected results depend on the uid, not on the port.
    r.port = QStringLiteral("/dev/ttyUSB%1").arg(number % 4);
    r.imageSha256 = s.sha256;
    r.result = s.result;
    r.detail = QStringLiteral("ending %1").arg(number); // which ending a list shows
    r.finishedAt = QDateTime::fromMSecsSinceEpoch(s.atMs, Qt::UTC);
    // Derived from finishedAt, so each download has lasted 1.5 s whatever time the step gives.
    r.startedAt = r.finishedAt.addMSecs(-1500);
    return r;
}

// Plays `steps` into `ledger`, checking every announcement's verdict.
void play(StationLedger &ledger, const QList<Step> &steps, int attempts)
{
    // Counts End steps only, so "ending 3" in an expected list is the third ending, not the third
    // step.
    int endings = 0;
    for (int i = 0; i < steps.size(); ++i) {
        const Step &s = steps[i];
        switch (s.kind) {
        case Step::Kind::End:
            ledger.ended(record(s, ++endings));
            break;
        case Step::Kind::Announce: {
            // The verdict rests on the endings played so far, which is why the order of steps in a
            // row matters. attempts is the limit of failures at which a device is given up.
            const StationLedger::Verdict v = ledger.decide(s.uid, s.sha256, s.again, attempts);
            // Names the step by its index from 0, since one row may hold many announcements and
            // the failing line is the same for all of them.
            const QByteArray got = QStringLiteral("step %1, %2: decision %3, said %4, failures %5")
                                       .arg(i)
                                       .arg(s.uid)
                                       .arg(int(v.decision))
                                       .arg(v.sayGivenUp)
                                       .arg(v.failures)
                                       .toUtf8();
            // On a mismatch this returns from play() only, not from the test that called it, so a
            // caller with more checks has to ask QTest::currentTestFailed().
            QVERIFY2(v.decision == s.decision && v.sayGivenUp == s.sayGivenUp &&
                         v.failures == s.failures,
                     got.constData());
            break;
        }
        }
    }
}

} // namespace

// Needed to carry the types through the test tables; with Step declared, QList<Step> can be a
// column too.
Q_DECLARE_METATYPE(Step)
Q_DECLARE_METATYPE(StationTally)

class TestLedger : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void decisions_data()
    {
        QTest::addColumn<int>("attempts");
        QTest::addColumn<QList<Step>>("steps");

        QTest::newRow("a new device is flashed")
            << 3 << QList<Step>{announce("A", ImageA, Decision::Flash)};
        // With a limit of 3, announcements after 0, 1 and 2 failures still flash; the third
        // failure turns the answer into GiveUp. sayGivenUp is true at the first such answer and
        // false at later ones, so the operator is told once.
        QTest::newRow("given up after its attempts, said once")
            << 3 << QList<Step>{announce("A", ImageA, Decision::Flash),
                                end("A", "failed"),
                                announce("A", ImageA, Decision::Flash, 1),
                                end("A", "timeout"),
                                announce("A", ImageA, Decision::Flash, 2),
                                end("A", "canceled"),
                                announce("A", ImageA, Decision::GiveUp, 3, true),
                                announce("A", ImageA, Decision::GiveUp, 3),
                                announce("A", ImageA, Decision::GiveUp, 3)};
        // Five endings come before the first announcement, but it expects 4 failures: the
        // interrupted one is left out. The timeout then makes 5 and reaches the limit.
        QTest::newRow("every ending but ok and interrupted is a failed attempt")
            << 5
            << QList<Step>{end("A", "failed"),    end("A", "canceled"),
                           end("A", "restarted"), end("A", "interrupted"),
                           end("A", "lost"),      announce("A", ImageA, Decision::Flash, 4),
                           end("A", "timeout"),   announce("A", ImageA, Decision::GiveUp, 5, true)};
        // The limit of 1 makes this strict: a single counted failure would already give the device
        // up.
        QTest::newRow("a stop is not the device's fault")
            << 1
            << QList<Step>{end("A", "interrupted"), end("A", "interrupted"),
                           announce("A", ImageA, Decision::Flash)};
        // Both the failure count and the "already said" mark belong to a device: B's giving up is
        // announced although A's was, and A's is not announced again after B's.
        QTest::newRow("attempts are counted per device")
            << 1
            << QList<Step>{end("A", "failed"),
                           announce("A", ImageA, Decision::GiveUp, 1, true),
                           announce("B", ImageA, Decision::Flash),
                           end("B", "lost"),
                           announce("B", ImageA, Decision::GiveUp, 1, true),
                           announce("A", ImageA, Decision::GiveUp, 1)};
        // Failures add up across images as well: two with ImageA are still there when ImageB is
        // asked for, and one more with ImageB makes 3.
        QTest::newRow("an ok does not forgive earlier failures")
            << 3
            << QList<Step>{
                   end("A", "failed"),         end("A", "failed"),
                   end("A", "ok", ImageA),     announce("A", ImageB, Decision::Flash, 2),
                   end("A", "failed", ImageB), announce("A", ImageB, Decision::GiveUp, 3, true)};
        QTest::newRow("done once flashed OK with this image")
            << 3
            << QList<Step>{announce("A", ImageA, Decision::Flash), end("A", "ok"),
                           announce("A", ImageA, Decision::Done),
                           announce("A", ImageA, Decision::Done),
                           announce("B", ImageA, Decision::Flash)};
        // The last step asks for ImageA after ImageB went on: still Done. Every image a device
        // passed with is remembered, not just the latest.
        QTest::newRow("done only for the image it got")
            << 3
            << QList<Step>{end("A", "ok", ImageA), announce("A", ImageB, Decision::Flash),
                           end("A", "ok", ImageB), announce("A", ImageB, Decision::Done),
                           announce("A", ImageA, Decision::Done)};
        QTest::newRow("a failed download of the image is not done")
            << 3 << QList<Step>{end("A", "failed"), announce("A", ImageA, Decision::Flash, 1)};
        // again passes over the Done answer each time, not just once, as the second round shows.
        QTest::newRow("again flashes a device that has the image")
            << 3
            << QList<Step>{end("A", "ok"), announceAgain("A", ImageA, Decision::Flash),
                           end("A", "ok"), announceAgain("A", ImageA, Decision::Flash)};
        QTest::newRow("again does not take back giving up")
            << 2
            << QList<Step>{end("A", "failed"), end("A", "canceled"),
                           announceAgain("A", ImageA, Decision::GiveUp, 2, true)};
        QTest::newRow("a good board back on another slot is done, not flashed again")
            << 3
            << QList<Step>{
                   announce("A", ImageA, Decision::Flash), end("A", "ok"),
                   announce("B", ImageA, Decision::Flash), end("B", "ok"),
                   announce("A", ImageA, Decision::Done),  announce("B", ImageA, Decision::Done)};
        // "aborted" and "canceled" differ here: two aborts leave the count at 0, while one cancel
        // brings it to the limit of 1.
        QTest::newRow("the operator's abort is not the device's failure")
            << 1
            << QList<Step>{end("A", "aborted"), end("A", "aborted"),
                           announce("A", ImageA, Decision::Flash), end("A", "canceled"),
                           announce("A", ImageA, Decision::GiveUp, 1, true)};
        QTest::newRow("an aborted board is flashed again, and done once OK")
            << 3
            << QList<Step>{end("A", "aborted"), announce("A", ImageA, Decision::Flash),
                           end("A", "ok"), announce("A", ImageA, Decision::Done)};
        // Shows the order of the checks. Having the image wins over the limit, so ImageA gives
        // Done even with 2 failures, which are still reported. With again the Done check is
        // skipped and the limit applies. It is not said anew, because ImageB's GiveUp already said
        // it for this device.
        QTest::newRow("a device that has the image is done, not given up")
            << 2
            << QList<Step>{end("A", "ok", ImageA),
                           end("A", "failed", ImageB),
                           end("A", "failed", ImageB),
                           announce("A", ImageB, Decision::GiveUp, 2, true),
                           announce("A", ImageA, Decision::Done, 2),
                           announceAgain("A", ImageA, Decision::GiveUp, 2)};
    }
    void decisions()
    {
        QFETCH(int, attempts);
        QFETCH(QList<Step>, steps);
        StationLedger ledger;
        play(ledger, steps, attempts);
    }

    // What a run counts, and which devices it lists as not OK, after `endings`, at `now`.
    void tally_data()
    {
        QTest::addColumn<QList<Step>>("endings");
        QTest::addColumn<qint64>("now");
        QTest::addColumn<StationTally>("tally");
        QTest::addColumn<QStringList>("notOk"); // "uid result detail" of the devices not OK

        // Arguments go by position: devices, ok, not ok, attempts, failed attempts, devices in the
        // last hour, aborted devices.
        auto counts = [](int devices, int ok, int notOk, int attempts, int failed, int lastHour,
                         int aborted = 0) {
            return StationTally{devices, ok, notOk, attempts, failed, lastHour, aborted};
        };
        QTest::newRow("nothing ended")
            << QList<Step>{} << Now << counts(0, 0, 0, 0, 0, 0) << QStringList{};
        // A ends ok, B canceled and C lost, so 1 ok and 2 not ok of 3 devices. Attempts count all
        // 5 endings, and failed ones are failed, canceled and lost: 3. The last hour counts
        // devices, hence 3 and not 5.
        QTest::newRow("devices by their last ending, every ending an attempt")
            << QList<Step>{end("A", "failed"), end("A", "ok"), end("B", "canceled"), end("C", "ok"),
                           end("C", "lost")}
            << Now << counts(3, 1, 2, 5, 3, 3)
            << QStringList{"B canceled ending 3", "C lost ending 5"};
        // Unlike in decide(), where an interrupted download is not held against the device.
        QTest::newRow("an interrupted download is a failed attempt here")
            << QList<Step>{end("A", "interrupted")} << Now << counts(1, 0, 1, 1, 1, 1)
            << QStringList{"A interrupted ending 1"};
        QTest::newRow("an aborted device is neither ok nor failed")
            << QList<Step>{end("A", "aborted"), end("B", "ok"), end("C", "failed")} << Now
            << counts(3, 1, 1, 3, 1, 3, 1) << QStringList{"C failed ending 3"};
        // A and C end aborted, B ends ok: 1 ok, 2 aborted, none not ok. A's earlier failure still
        // counts as the 1 failed attempt of 6.
        QTest::newRow("a device is aborted by its last ending only")
            << QList<Step>{end("A", "failed"), end("A", "aborted"), end("B", "aborted"),
                           end("B", "ok"),     end("C", "ok"),      end("C", "aborted")}
            << Now << counts(3, 1, 0, 6, 1, 3, 2) << QStringList{};
        QTest::newRow("listed in the order they first ended, with their last ending")
            << QList<Step>{end("A", "failed"), end("B", "failed"), end("A", "timeout")} << Now
            << counts(2, 0, 2, 3, 3, 2) << QStringList{"A timeout ending 3", "B failed ending 2"};
        QTest::newRow("a device that passed leaves the list")
            << QList<Step>{end("A", "failed"), end("B", "failed"), end("A", "ok")} << Now
            << counts(2, 1, 1, 3, 2, 2) << QStringList{"B failed ending 2"};
        // A's place comes from its first ending even though that one was ok and kept it off the
        // list.
        QTest::newRow("a device that fails after passing comes back in its first place")
            << QList<Step>{end("A", "ok"), end("B", "failed"), end("A", "restarted")} << Now
            << counts(2, 0, 2, 3, 2, 2) << QStringList{"A restarted ending 3", "B failed ending 2"};
        QTest::newRow("ok with two images is one device")
            << QList<Step>{end("A", "ok", ImageA), end("A", "ok", ImageB)} << Now
            << counts(1, 1, 0, 2, 0, 1) << QStringList{};
        // A ended exactly one hour before now and counts; B, one millisecond earlier, does not.
        // With C that makes 2.
        QTest::newRow("the last hour includes an hour ago to the millisecond")
            << QList<Step>{end("A", "ok", ImageA, Now - HourMs),
                           end("B", "ok", ImageA, Now - HourMs - 1),
                           end("C", "failed", ImageA, Now)}
            << Now << counts(3, 2, 1, 3, 1, 2) << QStringList{"C failed ending 3"};
        QTest::newRow("the last hour counts devices, by their last ending")
            << QList<Step>{end("A", "failed", ImageA, Now - 2 * HourMs),
                           end("A", "ok", ImageA, Now - 60'000),
                           end("B", "ok", ImageA, Now - 2 * HourMs),
                           end("A", "ok", ImageB, Now - 1000)}
            << Now << counts(2, 2, 0, 4, 1, 1) << QStringList{};
        // The ending is HourMs + 1 old at this now, so it leaves the last hour while the other
        // counts stay.
        QTest::newRow("the last hour moves with now")
            << QList<Step>{end("A", "ok", ImageA, Now - 60'000)} << Now + HourMs - 60'000 + 1
            << counts(1, 1, 0, 1, 0, 0) << QStringList{};
    }
    void tally()
    {
        QFETCH(QList<Step>, endings);
        QFETCH(qint64, now);
        QFETCH(StationTally, tally);
        QFETCH(QStringList, notOk);
        StationLedger ledger;
        // The limit of 3 has no effect, since these rows hold endings only and decide() is not
        // called.
        play(ledger, endings, 3);
        if (QTest::currentTestFailed())
            return;
        QCOMPARE(ledger.tally(now), tally);
        QStringList listed;
        for (const FlashRecord &r : ledger.notOkDevices())
            listed << QStringList{r.uid, r.result, r.detail}.join(QLatin1Char(' '));
        QCOMPARE(listed, notOk);
    }

    // The yield is of the devices: passed of those that count, and the operator's aborts do not
    // count (-1: none does).
    void yield_data()
    {
        QTest::addColumn<QList<Step>>("endings");
        QTest::addColumn<double>("yield");
        // -1 keeps "no device counts" apart from a real yield of 0 percent.
        QTest::newRow("none") << QList<Step>{} << -1.0;
        QTest::newRow("only aborted") << QList<Step>{end("A", "aborted")} << -1.0;
        QTest::newRow("aborted left out")
            << QList<Step>{end("A", "ok"), end("B", "aborted"), end("C", "failed")} << 50.0;
        // A's last ending is ok, so 2 of 2 devices passed: 100, although one of the 3 attempts
        // failed.
        QTest::newRow("a device, not an attempt")
            << QList<Step>{end("A", "failed"), end("A", "ok"), end("B", "ok")} << 100.0;
        QTest::newRow("aborted then ok counts")
            << QList<Step>{end("A", "aborted"), end("A", "ok"), end("B", "timeout")} << 50.0;
    }
    void yield()
    {
        QFETCH(QList<Step>, endings);
        QFETCH(double, yield);
        StationLedger ledger;
        play(ledger, endings, 3);
        QCOMPARE(ledger.tally(Now).yieldPercent(), yield);
    }

    // Deciding changes nothing the run counts: a device skipped or given up at every
    // announcement is not a device more, nor an attempt.
    void decidingCountsNothing()
    {
        StationLedger ledger;
        ledger.ended(record(end("A", "ok"), 1));
        ledger.ended(record(end("B", "failed"), 2));
        const StationTally before = ledger.tally(Now);
        // Repeated so that anything decide() added to the counts would show. C never has an
        // ending, so it must not become a third device.
        for (int i = 0; i < 5; ++i) {
            QVERIFY(ledger.decide("A", ImageA, false, 1).decision == Decision::Done);
            QVERIFY(ledger.decide("B", ImageA, false, 1).decision == Decision::GiveUp);
            QVERIFY(ledger.decide("C", ImageA, false, 1).decision == Decision::Flash);
        }
        QCOMPARE(ledger.tally(Now), before);
        QCOMPARE(ledger.notOkDevices().size(), 1);
    }
};

// Runs without a GUI application, so the test needs no display.
QTEST_GUILESS_MAIN(TestLedger)
#include "test_ledger.moc"
