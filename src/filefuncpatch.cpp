/*
 * Runs a binary patch step. ApplyEnsemblePatch turns the patch engine's status into a bool and
 * logs why it failed. FileFuncPatch converts its three paths to UTF-8, refuses an output name held
 * by a link, applies the patch, and then starts write-back of the new file so the later sync has
 * less to wait for.
 */
#include "filefuncpatch.h"

#include "durablestorage.h"
#include "folder.h"
#include "nofollowfile.h"

#include "ensembleapplier.h"
#include "patchstatus.h"

#include <QDebug>

bool ApplyEnsemblePatch(const char* oldPath, const char* patchPath, const char* newPath,
                        quint64 maxOutputSize, const voxfs::Folder* newFolder)
{
    // newFolder and maxOutputSize go to the engine unchanged; this function only maps the status
    // it returns.
    const voxpatch::PatchStatus status = voxpatch::ApplyPatchFiles(oldPath, patchPath, newPath,
                                                                   maxOutputSize, newFolder);
    qDebug() << "ApplyEnsemblePatch status =" << status;
    // Only C_OK counts as success; every other status yields false, and the named ones also leave
    // a log line.
    switch (status) {
    case voxpatch::C_OK:
        return true;
    case voxpatch::C_BAD_ENSEMBLE_MAGIC:
        qDebug() << "Not a voxpatch patch";
        break;
    case voxpatch::C_BAD_ENSEMBLE_VERSION:
        qDebug() << "Wrong version patch";
        break;
    case voxpatch::C_BAD_ENSEMBLE_HEADER:
        qDebug() << "Corrupt patch";
        break;
    case voxpatch::C_STREAM_ERROR:
        qDebug() << "Stream error (likely out of memory or disk space)";
        break;
    case voxpatch::C_DISASSEMBLY_FAILED:
        qDebug() << "Disassembly failed (could be because of memory issues)";
        break;
    default:
        break;
    }
    return false;
}

FileFuncPatch::FileFuncPatch(const QString& source, const QString& patch,
                             const QString& destination, quint64 maxOutputSize)
    : SlowFileOpFunc(source, patch, destination)
    , m_MaxOutputSize(maxOutputSize)
{
}

bool FileFuncPatch::run()
{
    // Passes the paths set at construction; patchFile reads m_MaxOutputSize and
    // m_DestinationFolder itself.
    return patchFile(m_Source, m_Patch, m_Destination);
}

bool FileFuncPatch::patchFile(const QString& source, const QString& patch,
                              const QString& destination)
{
    const QByteArray oldPath = source.toUtf8();
    const QByteArray patchPath = patch.toUtf8();
    const QByteArray newPath = destination.toUtf8();
    // A link under the output's name is not the updater's to replace.
    const voxfs::Folder* folder = m_DestinationFolder.get();
    // Checked before the engine runs, so the patch output is never written through a link; this
    // returns false without a log line.
    if (NoFollowFile::isLink(destination, folder))
        return false;
    const bool ok = ApplyEnsemblePatch(oldPath.constData(), patchPath.constData(),
                                       newPath.constData(), m_MaxOutputSize, folder);
    if (ok) // synced with the others before install
        DurableStorage::startWriteBackAt(destination, folder);
    qDebug() << Q_FUNC_INFO << "Patch result" << (ok ? "true" : "false");
    return ok;
}
