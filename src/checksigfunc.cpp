/*
 * Checks a downloaded file in one of two ways: against an expected SHA-512 hex digest, or, when no
 * digest is given, against a detached signature in the same path with ".sig" appended, verified
 * with the embedded update public key. The hash path opens the file through NoFollowFile, in the
 * task's folder when it holds one, and hashes it by descriptor. The signature path reads both
 * files whole, each under its own size cap. Every failure emits a message or logs, and returns
 * false.
 */
#include "checksigfunc.h"

#include "cryptwrapper.h"
#include "filehash.h"
#include "nofollowfile.h"
#include "fd.h"
#include "scopedrsakey.h"
#include "updatepublickey.h"

#include <QDebug>
#include <QFile>

CheckSigFunc::CheckSigFunc(const QString& file, const QString& expectedHash)
    : m_File(file)
    , m_ExpectedHash(expectedHash)
{
}

bool CheckSigFunc::run()
{
    // Any non-empty expected hash selects the hash check alone, even one that is not valid hex;
    // only an empty one leads to the signature.
    if (!m_ExpectedHash.isEmpty())
        return checkHash();
    return checkSignature();
}

QString CheckSigFunc::sha512Hex(const QString& path)
{
    return FileHash::sha512Hex(path);
}

bool CheckSigFunc::fileMatchesHash(const QString& path, const QString& expectedHash)
{
    return hexMatches(sha512Hex(path), expectedHash);
}

bool CheckSigFunc::hexMatches(const QString& actualHex, const QString& expectedHash)
{
    // An empty computed digest never matches, so a file that could not be hashed fails even
    // against an empty expected hash.
    return !actualHex.isEmpty() && actualHex.compare(expectedHash, Qt::CaseInsensitive) == 0;
}

bool CheckSigFunc::checkHash()
{
    // Reached by descriptor: in the folder the task holds, when it holds one.
    const voxfs::Fd fd = NoFollowFile::openForReading(m_File, m_Folder.get());
    QByteArray digest;
    // An invalid descriptor is treated as OpenFailed, so both kinds of open failure give the same
    // message.
    switch (fd.valid() ? FileHash::sha512Of(fd.get(), digest) : FileHash::OpenFailed) {
    case FileHash::Ok:
        break;
    case FileHash::OpenFailed:
        emit message(tr("Could not open file %1 for reading").arg(m_File));
        return false;
    case FileHash::ReadFailed:
        emit message(tr("could not read file %1 correctly").arg(m_File));
        return false;
    }
    const QString actual = QString::fromLatin1(digest.toHex());
    // toHex gives lowercase, so the comparison ignores case to accept an expected digest in
    // uppercase.
    return actual.compare(m_ExpectedHash, Qt::CaseInsensitive) == 0;
}

bool CheckSigFunc::readFile(const QString& path, qint64 maxSize, QByteArray& content)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        emit message(tr("Could not open file %1 for reading").arg(path));
        return false;
    }
    const qint64 size = file.size();
    // The cap is checked before reading, so an oversized file is refused without being loaded into
    // memory.
    if (size < 0 || size > maxSize) {
        emit message(tr("File %1 is too large to be checked").arg(path));
        return false;
    }
    content = file.read(size);
    // Reading once more tells a file that grew since size() from one that is complete.
    const bool complete = content.size() == size && file.read(1).isEmpty();
    file.close();
    if (!complete) {
        emit message(tr("could not read file %1 correctly").arg(path));
        return false;
    }
    return true;
}

bool CheckSigFunc::checkSignature()
{
    QByteArray content;
    if (!readFile(m_File, kMaxSignedFileSize, content))
        return false;
    QByteArray signature;
    if (!readFile(m_File + QStringLiteral(".sig"), kMaxSignatureSize, signature))
        return false;

    // A crypt_exception from the key import or the verification is logged and turns into false
    // instead of leaving run().
    try {
        ScopedRsaKey key;
        importKey(key.get(), updatePublicKeyData(), updatePublicKeySize());
        key.markLoaded();
        return verifySignature(key.get(),
                               reinterpret_cast<const unsigned char*>(content.constData()),
                               static_cast<unsigned long>(content.size()),
                               reinterpret_cast<const unsigned char*>(signature.constData()),
                               static_cast<unsigned long>(signature.size()));
    } catch (const crypt_exception& e) {
        qDebug() << Q_FUNC_INFO << "signature check of" << m_File << "failed:" << e.what();
        return false;
    }
}
