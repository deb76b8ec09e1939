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

    // Every length and alignment against a bit-by-bit reference: the eight-byte steps, the
    // bytes left over after them, and a start that is not on an eight-byte boundary.
    void matchesBitwiseReference()
    {
        auto bitwise = [](const char *p, int n) {
            uint16_t crc = 0;
            for (int i = 0; i < n; ++i) {
                crc ^= uint16_t(uint8_t(p[i]) << 8);
                for (int bit = 0; bit < 8; ++bit)
                    crc = uint16_t(crc & 0x8000 ? (crc << 1) ^ 0x1021 : crc << 1);
            }
            return crc;
        };
        QByteArray data(1100, Qt::Uninitialized);
        quint32 seed = 12345;
        for (char &c : data) {
            seed = seed * 1103515245 + 12345;
            c = char(seed >> 16);
        }
        for (int offset = 0; offset < 8; ++offset) {
            for (int len : {1, 2, 7, 8, 9, 15, 16, 17, 63, 64, 65, 1024, 1024 + 7}) {
                const char *p = data.constData() + offset;
                QVERIFY2(crc16_ccitt(p, len) == bitwise(p, len),
                         qPrintable(QStringLiteral("offset %1 length %2").arg(offset).arg(len)));
            }
        }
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
