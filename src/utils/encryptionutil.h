// Encryption of the model lists kept in the preferences (the downloaded
// built-in list and the user's custom models with their API keys).
//
// AES-256 in counter mode: the 16-byte IV is the first counter block and the
// whole block counts as one 128-bit big-endian number, increased by one per
// block. The plain text is PKCS #7 padded first, so the cipher text is 16 to
// 16 × n bytes. Stored form: standard Base64 of IV followed by cipher text.
// The key is the 32-byte build-time key text; one key serves every
// installation, so changing it makes every stored list unreadable.
#pragma once

#include <QByteArray>
#include <QString>

class EncryptionUtil final
{
public:
    EncryptionUtil() = delete;

    static constexpr int keyLength = 32;
    static constexpr int ivLength = 16;
    static constexpr int blockLength = 16;

    // Stored form of text (UTF-8) under a fresh random IV. Throws
    // std::runtime_error "Encryption failed: <cause>".
    static QString encryptAES(const QString &text);

    // Plain text of a stored form; malformed UTF-8 decodes as U+FFFD.
    // Throws std::runtime_error "Decryption failed: <cause>" for Base64 that
    // does not decode, data shorter than an IV ("Invalid encrypted data"),
    // cipher text whose length is no multiple of 16 and bad padding.
    static QString decryptAES(const QString &stored);

    // Loads OpenSSL's AES implementation ahead of the first use, which would
    // otherwise pay for it (a few ms). Safe from any thread.
    static void loadCipher();

    // The cipher itself with an explicit key (32 bytes) and IV (16 bytes):
    // pads plain with PKCS #7 and encrypts it, or decrypts and unpads. Throw
    // std::runtime_error carrying only the cause. Used by the two above and
    // by the cross-checks.
    static QByteArray encryptBytes(const QByteArray &plain, const QByteArray &key, const QByteArray &iv);
    static QByteArray decryptBytes(const QByteArray &cipher, const QByteArray &key, const QByteArray &iv);
};
