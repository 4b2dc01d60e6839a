/*
 * Unpacks a compressed source into the destination as pool work. run passes both paths to
 * unpackFile, which refuses a link at the output name. unpackFile then decompresses within the
 * size limit, through the destination folder when one is set, and starts write-back of a good
 * output.
 */
#include "fileunpackfunc_lzma2.h"

#include "compressedfile.h"
#include "durablestorage.h"
#include "folder.h"
#include "nofollowfile.h"

#include <QDebug>

FileUnpackFunc_lzma2::FileUnpackFunc_lzma2(const QString& source, const QString& destination,
                                           quint64 maxOutputSize, bool allowExecutableAware)
    : SlowFileOpFunc(source, destination)
    , m_MaxOutputSize(maxOutputSize)
    , m_AllowExecutableAware(allowExecutableAware)
{
}

bool FileUnpackFunc_lzma2::run()
{
    return unpackFile(m_Source, m_Destination);
}

bool FileUnpackFunc_lzma2::unpackFile(const QString& source, const QString& destination)
{
    // Both paths go to the decompressor as UTF-8 C strings.
    const QByteArray src = source.toUtf8();
    const QByteArray dst = destination.toUtf8();
    // A link under the output's name is not the updater's to replace.
    const voxfs::Folder* folder = m_DestinationFolder.get();
    if (NoFollowFile::isLink(destination, folder))
        return false;
    const bool ok = DecompressLzmaFile(src.constData(), dst.constData(), m_MaxOutputSize,
                                       m_AllowExecutableAware, folder);
    // Only a successful output is started on its way to storage; the replace task removes a failed
    // one by its name.
    if (ok) // synced with the others before install
        DurableStorage::startWriteBackAt(destination, folder);
    qDebug() << Q_FUNC_INFO << "unpackFile" << source << destination << (ok ? "true" : "false");
    return ok;
}
