/*
 * Builds real update files for tests: gzip streams through zlib, gzip bombs of zero bytes (cached
 * per size), compressed-file containers made by the engine's LZMA writer over scratch files, and
 * ensemble patches from the patch engine's test builder. Each function stands alone and reports
 * failure by returning an empty byte array, so callers check isEmpty() rather than an error code.
 */
#include "common/updatefiles.h"

#include <QHash>

#include "common/clientbundle.h"

#include "containerwriter.h"
#include "ensemblepatchbuilder.h"
#include "executablekind.h"

#include <zlib.h>

#include <string>

QByteArray UpdateFiles::gzip(const QByteArray& content)
{
    z_stream zs{};
    // 15 window bits plus 16: a gzip header and trailer around the deflate stream.
    if (deflateInit2(&zs, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        return QByteArray();
    // deflateBound gives the worst-case output size for this input, so one deflate call with
    // Z_FINISH can complete the stream; with a smaller buffer rc would not be Z_STREAM_END and the
    // result would be empty.
    QByteArray out(int(deflateBound(&zs, uLong(content.size()))), Qt::Uninitialized);
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(content.constData()));
    zs.avail_in = uInt(content.size());
    zs.next_out = reinterpret_cast<Bytef*>(out.data());
    zs.avail_out = uInt(out.size());
    const int rc = deflate(&zs, Z_FINISH);
    // total_out counts the bytes actually written, which trims the worst-case buffer to the gzip
    // file's real length.
    out.resize(int(zs.total_out));
    deflateEnd(&zs);
    return rc == Z_STREAM_END ? out : QByteArray();
}

QByteArray UpdateFiles::gzipBomb(qint64 inflatedSize)
{
    // Keyed by inflated size and kept for the whole process, so repeated faults of the same size
    // reuse one compression run.
    static QHash<qint64, QByteArray> made;
    const auto known = made.constFind(inflatedSize);
    if (known != made.constEnd())
        return *known;
    z_stream zs{};
    if (deflateInit2(&zs, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        return QByteArray();
    // One mebibyte of zeros is fed again and again, so memory stays bounded whatever inflatedSize
    // is; for 1 << 30 the outer loop runs 1024 times.
    const QByteArray zeros(1 << 20, '\0');
    QByteArray out;
    char buffer[1 << 16];
    qint64 left = inflatedSize;
    int rc = Z_OK;
    do {
        const qint64 now = qMin<qint64>(left, zeros.size());
        left -= now;
        zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(zeros.constData()));
        zs.avail_in = uInt(now);
        // Only the last slice asks for Z_FINISH; earlier slices let zlib keep its state across
        // calls. An inflatedSize of zero still runs once, with an empty Z_FINISH slice, giving an
        // empty gzip stream.
        const int flush = left > 0 ? Z_NO_FLUSH : Z_FINISH;
        // A full output buffer means deflate may hold more output, so the buffer is drained until
        // deflate leaves room free.
        do {
            zs.next_out = reinterpret_cast<Bytef*>(buffer);
            zs.avail_out = sizeof(buffer);
            rc = deflate(&zs, flush);
            out.append(buffer, int(sizeof(buffer) - zs.avail_out));
        } while (zs.avail_out == 0);
    } while (left > 0);
    deflateEnd(&zs);
    // Z_STREAM_END appears only once the final Z_FINISH slice has been fully drained.
    if (rc != Z_STREAM_END)
        return QByteArray();
    made.insert(inflatedSize, out);
    return out;
}

QByteArray UpdateFiles::container(const QByteArray& content, bool executableAware, const QString& scratch)
{
    // The LZMA writer works on paths, so the content goes through two fixed scratch files that
    // each call overwrites.
    const QString in = scratch + QStringLiteral("/container-in");
    const QString out = scratch + QStringLiteral("/container-out");
    if (!ClientBundle::writeFile(in, content)
        || !CompressLzmaFile(in.toUtf8().constData(), out.toUtf8().constData(), executableAware))
        return QByteArray();
    return ClientBundle::readFile(out);
}

QByteArray UpdateFiles::patch(const QByteArray& oldFile, const QByteArray& newFile, bool machO)
{
    // The std::string copies feed the patch builder's std::string interface.
    const std::string oldBytes(oldFile.constData(), size_t(oldFile.size()));
    const std::string newBytes(newFile.constData(), size_t(newFile.size()));
    std::vector<voxpatch_test::ElementSpec> elements;
    if (machO)
        elements.push_back({voxpatch::EXE_MACHO_X64, 0, uint32_t(oldFile.size()), 0, uint32_t(newFile.size())});
    voxpatch_test::EnsemblePatchParts parts;
    if (!voxpatch_test::MakeEnsemblePatch(oldBytes, newBytes, elements, &parts))
        return QByteArray();
    const std::string bytes = voxpatch_test::SerializeEnsemblePatch(parts);
    return QByteArray(bytes.data(), int(bytes.size()));
}

QByteArray UpdateFiles::fixture(const QString& name)
{
    // VX_FIXTURE_DIR is a string literal joined at compile time with the slash.
    return ClientBundle::readFile(QStringLiteral(VX_FIXTURE_DIR "/") + name);
}
