/*
 * Computes SHA-512 digests of files with OpenSSL's EVP interface. sha512 opens the path read-only
 * and hands the descriptor to sha512Of, which reads the file by offset in pieces and feeds each
 * piece to the digest. sha512Hex turns the digest into hex text, or into an empty string on any
 * failure.
 */
#include "filehash.h"

#include <openssl/evp.h>

#include "fd.h"

#include <QFile>

#include <cerrno>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

namespace {
// Large enough that the read calls cost nothing next to the hashing, small enough to stay in
// the cache between the read and the hash.
const qint64 kReadPiece = 256 * 1024;

struct DigestContextFree
{
    // Lets unique_ptr free the digest context on every return path, failed ones included.
    void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};
} // namespace

FileHash::Result FileHash::sha512(const QString& path, QByteArray& digest)
{
    const voxfs::Fd fd(::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid())
        return OpenFailed;
    return sha512Of(fd.get(), digest);
}

FileHash::Result FileHash::sha512Of(int fd, QByteArray& digest)
{
    struct stat st
    {
    };
    if (::fstat(fd, &st) != 0)
        return ReadFailed;
    if (S_ISDIR(st.st_mode))
        return OpenFailed; // as a file open of a folder fails
    // The size at the start is the expected total, so a file that grows or shrinks during the read
    // ends in ReadFailed.
    const qint64 size = st.st_size;

    std::unique_ptr<EVP_MD_CTX, DigestContextFree> context(EVP_MD_CTX_new());
    if (!context || EVP_DigestInit_ex(context.get(), EVP_sha512(), nullptr) != 1)
        return ReadFailed;
    QByteArray buffer(static_cast<int>(kReadPiece), Qt::Uninitialized);
    qint64 total = 0;
    for (;;) {
        // Reading by offset leaves the descriptor's own position alone and always starts at byte
        // 0, e.g. the third piece starts at 524288.
        const ssize_t got = ::pread(fd, buffer.data(), size_t(kReadPiece), off_t(total));
        // An interrupted read is retried at the same offset.
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return ReadFailed;
        // Zero bytes read marks the end of the file.
        if (got == 0)
            break;
        if (EVP_DigestUpdate(context.get(), buffer.constData(), static_cast<size_t>(got)) != 1)
            return ReadFailed;
        total += got;
    }
    if (total != size)
        return ReadFailed;
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(context.get(), out, &length) != 1)
        return ReadFailed;
    // length is the size OpenSSL reports for the digest, 64 for SHA-512.
    digest = QByteArray(reinterpret_cast<const char*>(out), static_cast<int>(length));
    return Ok;
}

QString FileHash::sha512Hex(const QString& path)
{
    QByteArray digest;
    if (sha512(path, digest) != Ok)
        return QString();
    // Two lower-case hex digits per byte.
    return QString::fromLatin1(digest.toHex());
}
