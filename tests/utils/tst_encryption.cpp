// EncryptionUtil: round trips, the stored form's layout, every failure, and
// the cipher checked against three independent references: the NIST
// SP 800-38A CTR-AES256 vector, a keystream built here from AES-256-ECB over
// a counter we increment ourselves, and the openssl command-line tool.
#include "utils/encryptionutil.h"

#include "buildconfig.h"
#include "testsupport.h"

#include <QProcess>
#include <QStandardPaths>
#include <QTest>

#include <openssl/evp.h>

#include <stdexcept>

namespace {

// A fixed 32-byte AES-256 key, bytes 0xa0 through 0xbf, so both the hand-built keystream and the
// openssl tool get the same key.
QByteArray testKey()
{
    QByteArray key;
    for (int i = 0; i < 32; ++i)
        key.append(char(0xa0 + i));
    return key;
}

// pad is always 1 to 16: 5 bytes get eleven 0x0b bytes, while 0 or 16 bytes get a whole block of
// sixteen 0x10 bytes.
QByteArray pkcs7(QByteArray bytes)
{
    const int pad = 16 - int(bytes.size() % 16);
    bytes.append(pad, char(pad));
    return bytes;
}

// Adds one to a 16-byte block read as a big-endian 128-bit number.
void incrementCounter(QByteArray &block)
{
    // Walks from the last byte; the carry moves on only while a byte wrapped to 0, so ...00ff
    // becomes ...0100 and sixteen 0xff bytes become all zeros.
    for (int i = 15; i >= 0; --i) {
        block[i] = char(static_cast<unsigned char>(block[i]) + 1);
        if (block[i] != 0)
            break;
    }
}

// Counter mode written out by hand: each keystream block is the AES-256-ECB
// encryption of the counter block.
QByteArray ctrByHand(const QByteArray &input, const QByteArray &key, QByteArray counter)
{
    // ECB with padding off turns each 16-byte update into exactly one encrypted counter block,
    // which is the CTR keystream.
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    EVP_EncryptInit_ex(ctx, EVP_aes_256_ecb(), nullptr, reinterpret_cast<const unsigned char *>(key.constData()),
                       nullptr);
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    QByteArray out(input.size(), Qt::Uninitialized);
    for (qsizetype offset = 0; offset < input.size(); offset += 16) {
        unsigned char keystream[32];
        int written = 0;
        EVP_EncryptUpdate(ctx, keystream, &written, reinterpret_cast<const unsigned char *>(counter.constData()), 16);
        // The min keeps a last short block from reading past the input; the callers here always
        // pass whole padded blocks.
        for (qsizetype i = offset; i < std::min(offset + 16, input.size()); ++i)
            out[i] = char(input[i] ^ keystream[i - offset]);
        incrementCounter(counter);
    }
    EVP_CIPHER_CTX_free(ctx);
    return out;
}

// Returns what() of a std::runtime_error; any other exception propagates. "<no failure>" fails the
// message checks in decryptFailures because it lacks the "Decryption failed: " prefix.
QString failureOf(const std::function<void()> &call)
{
    try {
        call();
    } catch (const std::runtime_error &e) {
        return QString::fromUtf8(e.what());
    }
    return QStringLiteral("<no failure>");
}

} // namespace

class TestEncryption final : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase() { ParvelloTest::isolate(); }

    void roundTrip_data();
    void roundTrip();
    void freshVectorEachTime();
    void usesTheBuildKey();
    void decryptFailures_data();
    void decryptFailures();
    void malformedUtf8BecomesReplacementCharacter();
    void nistVector();
    void counterMatchesHandBuiltKeystream_data();
    void counterMatchesHandBuiltKeystream();
    void matchesOpensslCommandLine_data();
    void matchesOpensslCommandLine();
};

void TestEncryption::roundTrip_data()
{
    QTest::addColumn<QString>("text");
    QTest::newRow("empty") << QString();
    QTest::newRow("one byte") << QStringLiteral("a");
    QTest::newRow("15 bytes") << QStringLiteral("123456789012345");
    QTest::newRow("16 bytes, a whole padding block") << QStringLiteral("1234567890123456");
    QTest::newRow("chinese and emoji") << QStringLiteral("模型列表 🚀 clé");
    QTest::newRow("json list") << QStringLiteral(R"([{"id":"custom_1","apiKey":"sk-秘密"}])");
    QTest::newRow("long") << QString(5000, QChar(u'x'));
}

void TestEncryption::roundTrip()
{
    QFETCH(QString, text);
    const QString stored = EncryptionUtil::encryptAES(text);
    const QByteArray raw = QByteArray::fromBase64(stored.toLatin1());
    // Re-encoding the decoded bytes must give back the stored text exactly, which rules out a
    // URL-safe alphabet or dropped '=' padding.
    QCOMPARE(QString::fromLatin1(raw.toBase64()), stored); // standard Base64 with padding
    const qsizetype utf8 = text.toUtf8().size();
    // A 16-byte IV plus the PKCS #7 length of the UTF-8 bytes: empty gives 32, 15 bytes 32, 16
    // bytes 48, and 5000 bytes 16 + 313 × 16 = 5024.
    QCOMPARE(raw.size(), 16 + (utf8 / 16 + 1) * 16);
    QCOMPARE(EncryptionUtil::decryptAES(stored), text);
}

void TestEncryption::freshVectorEachTime()
{
    const QString a = EncryptionUtil::encryptAES(QStringLiteral("same text"));
    const QString b = EncryptionUtil::encryptAES(QStringLiteral("same text"));
    QVERIFY(a != b);
    // The first 16 bytes are the IV, and they must differ between the two calls.
    QVERIFY(QByteArray::fromBase64(a.toLatin1()).left(16) != QByteArray::fromBase64(b.toLatin1()).left(16));
    QCOMPARE(EncryptionUtil::decryptAES(a), QStringLiteral("same text"));
    QCOMPARE(EncryptionUtil::decryptAES(b), QStringLiteral("same text"));
}

// The stored form is IV ‖ AES-256-CTR(key text, IV, PKCS #7(text)) in both
// directions, with the key being the build-time key text.
void TestEncryption::usesTheBuildKey()
{
    const QByteArray key(BuildConfig::aesKeyText);
    // The build-time key text is used directly as the 32-byte key, with no derivation step.
    QCOMPARE(key.size(), 32);
    // The last IV byte is 0xff, so the second block's counter carries into the byte before it.
    const QByteArray iv = QByteArray::fromHex("000102030405060708090a0b0c0d0eff");
    const QByteArray plain = QStringLiteral("built-in models ✓").toUtf8();

    const QByteArray made = iv + ctrByHand(pkcs7(plain), key, iv);
    QCOMPARE(EncryptionUtil::decryptAES(QString::fromLatin1(made.toBase64())), QString::fromUtf8(plain));

    const QByteArray raw = QByteArray::fromBase64(EncryptionUtil::encryptAES(QString::fromUtf8(plain)).toLatin1());
    // Applying CTR to encryptAES output recovers the padded plaintext, because CTR encryption and
    // decryption are the same operation.
    QCOMPARE(ctrByHand(raw.mid(16), key, raw.left(16)), pkcs7(plain));
}

void TestEncryption::decryptFailures_data()
{
    QTest::addColumn<QString>("stored");
    QTest::addColumn<QString>("cause");

    // The encryption of empty text is the IV (bytes 0 to 15) and one cipher block (16 to 31)
    // holding sixteen padding bytes of 16. In CTR, flipping a cipher bit flips the same plaintext
    // bit, so 0x10 ^ 0x01 = 17, 0x10 ^ 0x10 = 0, and byte 20 is padding byte 4.
    const QByteArray valid = QByteArray::fromBase64(EncryptionUtil::encryptAES(QString()).toLatin1());
    QByteArray badPadding = valid;
    badPadding[31] = char(badPadding[31] ^ 0x01); // padding byte 16 becomes 17
    QByteArray zeroPadding = valid;
    zeroPadding[31] = char(zeroPadding[31] ^ 0x10); // padding byte 16 becomes 0
    QByteArray unequalPadding = valid;
    unequalPadding[20] = char(unequalPadding[20] ^ 0x01); // one of the 16s becomes 17

    QTest::newRow("empty text") << QString() << "Invalid encrypted data";
    // 12 bytes is shorter than the IV, the same case as empty input.
    QTest::newRow("12 bytes") << QString::fromLatin1(QByteArray(12, 'k').toBase64()) << "Invalid encrypted data";
    QTest::newRow("not base64") << QStringLiteral("%%%not base64%%%") << "Invalid Base64 data";
    // Characters outside Latin-1 cannot be Base64, so this fails at decoding, not at length.
    QTest::newRow("non-latin text") << QStringLiteral("密文密文密文密文密文密文") << "Invalid Base64 data";
    // An IV with no cipher bytes is rejected for its padding.
    QTest::newRow("iv only, no cipher block") << QString::fromLatin1(valid.left(16).toBase64()) << "padding";
    // 15 cipher bytes are refused even though CTR itself handles any length, because padded data
    // must fill whole blocks.
    QTest::newRow("cipher of 15 bytes") << QString::fromLatin1(valid.left(31).toBase64()) << "multiple of 16";
    QTest::newRow("padding value 17") << QString::fromLatin1(badPadding.toBase64()) << "padding";
    QTest::newRow("padding value 0") << QString::fromLatin1(zeroPadding.toBase64()) << "padding";
    QTest::newRow("padding bytes differ") << QString::fromLatin1(unequalPadding.toBase64()) << "padding";
}

void TestEncryption::decryptFailures()
{
    QFETCH(QString, stored);
    QFETCH(QString, cause);
    // The decrypted value is ignored; only the thrown message is checked.
    const QString message = failureOf([&] { EncryptionUtil::decryptAES(stored); });
    QVERIFY2(message.startsWith(QStringLiteral("Decryption failed: ")), qPrintable(message));
    QVERIFY2(message.contains(cause), qPrintable(message));
}

void TestEncryption::malformedUtf8BecomesReplacementCharacter()
{
    const QByteArray iv(16, '\x42');
    // The literal is split in two so that \xff does not absorb the following b as a hex digit.
    // encryptBytes takes raw bytes, so invalid UTF-8 can be stored.
    const QByteArray cipher =
        EncryptionUtil::encryptBytes(QByteArray("a\xff" "b\xc3("), QByteArray(BuildConfig::aesKeyText), iv);
    const QString plain = EncryptionUtil::decryptAES(QString::fromLatin1((iv + cipher).toBase64()));
    // 0xff and the unfinished 0xc3 sequence each become one U+FFFD, and the '(' after 0xc3
    // survives.
    QCOMPARE(plain, QStringLiteral(u"a\uFFFDb\uFFFD("));
}

// NIST SP 800-38A, F.5.5 CTR-AES256.Encrypt. Its initial counter ends in 0xff,
// so the second block's counter carries into the next byte.
void TestEncryption::nistVector()
{
    const QByteArray key = QByteArray::fromHex("603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4");
    const QByteArray iv = QByteArray::fromHex("f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff");
    const QByteArray plain = QByteArray::fromHex("6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"
                                                 "30c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710");
    const QByteArray expected = QByteArray::fromHex("601ec313775789a5b7a7f504bbf3d228f443e3ca4d62b59aca84e990cacaf5c5"
                                                    "2b0930daa23de94ce87017ba2d84988ddfc9c58db67aada613c2dd08457941a6");
    const QByteArray cipher = EncryptionUtil::encryptBytes(plain, key, iv);
    // 64 bytes is a whole number of blocks, so PKCS #7 adds a full 16-byte block.
    QCOMPARE(cipher.size(), 80); // 64 bytes plus a whole block of padding
    // Only the first 64 bytes are compared, as the NIST vector has no padding.
    QCOMPARE(cipher.left(64).toHex(), expected.toHex());
    QCOMPARE(EncryptionUtil::decryptBytes(cipher, key, iv), plain);
}

namespace {
void addCounterRows()
{
    QTest::addColumn<QByteArray>("iv");
    QTest::addColumn<QByteArray>("plain");
    // 46 + 60 = 106 bytes pad to 112, seven blocks, so the counter steps six times within each
    // row.
    const QByteArray text = QByteArray("The counter is one 128-bit big-endian number; ") + QByteArray(60, '#');
    QTest::newRow("random-looking iv") << QByteArray::fromHex("3f9a0c77e1d24b8895aa10c4d6e2f001") << text;
    QTest::newRow("last byte 0xff") << QByteArray::fromHex("00112233445566778899aabbccddeeff") << text;
    QTest::newRow("last three bytes 0xff") << QByteArray::fromHex("0011223344556677889900ffffffffff") << text;
    // The carry crosses from the low 64 bits into the high 64 bits, which a counter kept in only
    // one 64-bit half would get wrong.
    QTest::newRow("low 64 bits all 0xff") << QByteArray::fromHex("0123456789abcdefffffffffffffffff") << text;
    // The whole 128-bit counter wraps to zero after the first block.
    QTest::newRow("all 0xff wraps to zero") << QByteArray(16, '\xff') << text;
    // Empty plaintext still gives one block of padding to encrypt.
    QTest::newRow("empty plain") << QByteArray::fromHex("0011223344556677889900aabbccddff") << QByteArray();
}
} // namespace

void TestEncryption::counterMatchesHandBuiltKeystream_data()
{
    addCounterRows();
}

void TestEncryption::counterMatchesHandBuiltKeystream()
{
    QFETCH(QByteArray, iv);
    QFETCH(QByteArray, plain);
    const QByteArray cipher = EncryptionUtil::encryptBytes(plain, testKey(), iv);
    // Hex is compared so a mismatch prints readable bytes.
    QCOMPARE(cipher.toHex(), ctrByHand(pkcs7(plain), testKey(), iv).toHex());
    QCOMPARE(EncryptionUtil::decryptBytes(cipher, testKey(), iv), plain);
}

void TestEncryption::matchesOpensslCommandLine_data()
{
    addCounterRows();
}

void TestEncryption::matchesOpensslCommandLine()
{
    QFETCH(QByteArray, iv);
    QFETCH(QByteArray, plain);
    const QString openssl = QStandardPaths::findExecutable(QStringLiteral("openssl"));
    if (openssl.isEmpty())
        QSKIP("The openssl command-line tool is not installed; the hand-built keystream check still runs.");

    QProcess process;
    // The test pads the input itself, so -nopad makes openssl encrypt exactly those bytes; -K and
    // -iv take hex, not a passphrase.
    process.start(openssl, {QStringLiteral("enc"), QStringLiteral("-aes-256-ctr"), QStringLiteral("-K"),
                            QString::fromLatin1(testKey().toHex()), QStringLiteral("-iv"),
                            QString::fromLatin1(iv.toHex()), QStringLiteral("-nopad")});
    QVERIFY(process.waitForStarted());
    process.write(pkcs7(plain));
    // Closing stdin sends end of input, without which openssl would wait for more data and never
    // finish.
    process.closeWriteChannel();
    QVERIFY(process.waitForFinished());
    QCOMPARE(process.exitCode(), 0);
    QCOMPARE(EncryptionUtil::encryptBytes(plain, testKey(), iv).toHex(), process.readAllStandardOutput().toHex());
}

QTEST_GUILESS_MAIN(TestEncryption)
#include "tst_encryption.moc"
