#include "transfer/crc16.h"

#include <QTest>

class TestCrc16 : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void checkValues_data()
    {
        QTest::addColumn<QByteArray>("input");
        QTest::addColumn<int>("crc");
        QTest::newRow("check string") << QByteArray("123456789") << 0x31C3;
        QTest::newRow("abc") << QByteArray("abc") << 0x9DD6;
        QTest::newRow("1024 zero bytes") << QByteArray(1024, '\0') << 0x0000;
        QTest::newRow("single 0x01") << QByteArray(1, '\x01') << 0x1021;
        // Bytes of 0x80 and above index the table as 128..255, never as negative values.
        QTest::newRow("single 0x80") << QByteArray(1, '\x80') << 0x9188;
        QTest::newRow("single 0xFF") << QByteArray(1, '\xff') << 0x1EF0;
        QTest::newRow("high bytes") << QByteArray("\xff\xfe\x80\x81", 4) << 0x29C1;
    }
    void checkValues()
    {
        QFETCH(QByteArray, input);
        QFETCH(int, crc);
        QCOMPARE(crc16_ccitt(input.constData(), int(input.size())), uint16_t(crc));
    }

    void nonPositiveLengthReadsNothing_data()
    {
        QTest::addColumn<int>("len");
        QTest::newRow("zero") << 0;
        QTest::newRow("negative") << -5;
    }
    void nonPositiveLengthReadsNothing()
    {
        QFETCH(int, len);
        // A null buffer: any read would crash (and trip the sanitizer build).
        QCOMPARE(crc16_ccitt(nullptr, len), uint16_t(0));
    }
};

QTEST_APPLESS_MAIN(TestCrc16)
#include "test_crc16.moc"
