/*
 * Sets up a patch sub-task: it keeps the output size limit next to the paths and gives the base
 * class a FileFuncPatch built from them as its work.
 */
#include "filetaskspecification_patch.h"

#include "filefuncpatch.h"

#include <QDebug>

FileTaskSpecification_patch::FileTaskSpecification_patch(
    RollbackDataList* rollbackList, const QString& source, const QString& patch,
    const QString& destination, QObject* parent, qreal weight, quint64 maxOutputSize)
    : SlowFileOpSpecification(tr("Could not patch '%1' to '%2'"), rollbackList, source, patch,
                              destination, parent, weight)
    , m_MaxOutputSize(maxOutputSize)
{
    qDebug() << "FileTaskSpecification_patch"
             << "srcFile:" << source << "patchFile:" << patch << "dstFile:" << destination;
}

// A new FileFuncPatch on each call, built from the stored source, patch, destination and limit.
ASyncFunc* FileTaskSpecification_patch::createFunc()
{
    return withFolder(new FileFuncPatch(m_Source, m_Patch, m_Destination, m_MaxOutputSize));
}
