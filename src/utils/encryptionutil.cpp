// AES-256-CTR with PKCS #7 padding through OpenSSL's EVP interface. OpenSSL's
// CTR mode increments the whole 16-byte counter block as one big-endian
// number (the carry runs across all bytes), which is the counter this format
// needs; the tests check that against an independent keystream.
#include "utils/encryptionutil.h"

#include "buildconfig.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <memory>
#include <stdexcept>
#include <string>

namespace {

std::string openSslError(const char *step)
{
    const unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (code == 0)
        return step;
    char buffer[256];
    ERR_error_string_n(code, buffer, sizeof buffer);
    return std::string(step) + " (" + buffer + ")";
}

struct CipherContextDeleter
{
    void operator()(EVP_CIPHER_CTX *ctx) const { EVP_CIPHER_CTX_free(ctx); }
};

// Counter mode is its own inverse: the same call encrypts and decrypts.
QByteArray aesCtr(const QByteArray &input, const QByteArray &key, const QByteArray &iv)
{
    if (key.size() != EncryptionUtil::keyLength)
        throw std::runtime_error("Invalid key length");
    if (iv.size() != EncryptionUtil::ivLength)
        throw std::runtime_error("Invalid IV length");

    std::unique_ptr<EVP_CIPHER_CTX, CipherContextDeleter> ctx(EVP_CIPHER_CTX_new());
    if (!ctx)
        throw std::runtime_error(openSslError("Cannot create cipher context"));
    if (EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_ctr(), nullptr,
                           reinterpret_cast<const unsigned char *>(key.constData()),
                           reinterpret_cast<const unsigned char *>(iv.constData()))
        != 1)
        throw std::runtime_error(openSslError("Cannot initialise AES-256-CTR"));

    QByteArray output(input.size(), Qt::Uninitialized);
    // EVP takes int lengths; feed large inputs in pieces of whole blocks so
    // the counter continues seamlessly.
    constexpr qsizetype chunk = qsizetype(1) << 30;
    qsizetype done = 0;
    while (done < input.size()) {
        const int length = int(std::min(chunk, input.size() - done));
        int written = 0;
        if (EVP_EncryptUpdate(ctx.get(), reinterpret_cast<unsigned char *>(output.data() + done), &written,
                              reinterpret_cast<const unsigned char *>(input.constData() + done), length)
                != 1
            || written != length)
            throw std::runtime_error(openSslError("AES-256-CTR failed"));
        done += length;
    }
    int tail = 0;
    unsigned char rest[EncryptionUtil::blockLength];
    if (EVP_EncryptFinal_ex(ctx.get(), rest, &tail) != 1 || tail != 0)
        throw std::runtime_error(openSslError("AES-256-CTR failed"));
    return output;
}

QByteArray keyBytes()
{
    return QByteArray(BuildConfig::aesKeyText);
}

QString causeOf(const std::exception &e)
{
    return QString::fromUtf8(e.what());
}

} // namespace

QByteArray EncryptionUtil::encryptBytes(const QByteArray &plain, const QByteArray &key, const QByteArray &iv)
{
    const int pad = blockLength - int(plain.size() % blockLength);
    QByteArray padded = plain;
    padded.append(pad, char(pad));
    return aesCtr(padded, key, iv);
}

QByteArray EncryptionUtil::decryptBytes(const QByteArray &cipher, const QByteArray &key, const QByteArray &iv)
{
    if (cipher.size() % blockLength != 0)
        throw std::runtime_error("Cipher text length is not a multiple of 16");
    QByteArray plain = aesCtr(cipher, key, iv);
    if (plain.isEmpty())
        throw std::runtime_error("Invalid PKCS7 padding");
    const int pad = static_cast<unsigned char>(plain.back());
    if (pad < 1 || pad > blockLength)
        throw std::runtime_error("Invalid PKCS7 padding");
    for (qsizetype i = plain.size() - pad; i < plain.size(); ++i)
        if (static_cast<unsigned char>(plain[i]) != pad)
            throw std::runtime_error("Invalid PKCS7 padding");
    plain.chop(pad);
    return plain;
}

QString EncryptionUtil::encryptAES(const QString &text)
{
    try {
        QByteArray iv(ivLength, Qt::Uninitialized);
        if (RAND_bytes(reinterpret_cast<unsigned char *>(iv.data()), ivLength) != 1)
            throw std::runtime_error(openSslError("No secure random bytes"));
        const QByteArray cipher = encryptBytes(text.toUtf8(), keyBytes(), iv);
        return QString::fromLatin1((iv + cipher).toBase64());
    } catch (const std::exception &e) {
        throw std::runtime_error((QStringLiteral("Encryption failed: ") + causeOf(e)).toStdString());
    }
}

void EncryptionUtil::loadCipher()
{
    // The fetch fills OpenSSL's method store, which the cipher's first
    // initialisation would otherwise build.
    EVP_CIPHER_free(EVP_CIPHER_fetch(nullptr, "AES-256-CTR", nullptr));
}

QString EncryptionUtil::decryptAES(const QString &stored)
{
    try {
        const auto decoded = QByteArray::fromBase64Encoding(stored.toLatin1(),
                                                            QByteArray::AbortOnBase64DecodingErrors);
        // toLatin1 maps anything outside Latin-1 to '?', which is no Base64
        // character, so such input fails here too.
        if (!decoded)
            throw std::runtime_error("Invalid Base64 data");
        const QByteArray &data = *decoded;
        if (data.size() < ivLength)
            throw std::runtime_error("Invalid encrypted data");
        const QByteArray plain = decryptBytes(data.mid(ivLength), keyBytes(), data.left(ivLength));
        return QString::fromUtf8(plain);
    } catch (const std::exception &e) {
        throw std::runtime_error((QStringLiteral("Decryption failed: ") + causeOf(e)).toStdString());
    }
}
