/*
 * Describes one gzip unpack step. The constructor stores the output cap, and createFunc() builds
 * the function object that does the work.
 */
#include "fileunpacktaskspecification_zip.h"

#include "fileunpackfunc_zip.h"

FileUnpackTaskSpecification_zip::FileUnpackTaskSpecification_zip(RollbackDataList* rollbackList,
                                                                 const QString& source,
                                                                 const QString& destination,
                                                                 QObject* parent, qreal weight,
                                                                 quint64 maxOutputSize)
    : SlowFileOpSpecification(tr("Could not unzip '%1' to '%2'"), rollbackList, source, destination,
                              parent, weight)
    , m_MaxOutputSize(maxOutputSize)
{
}

ASyncFunc* FileUnpackTaskSpecification_zip::createFunc()
{
    // Each call makes a fresh FileUnpackFunc_Zip. Its unzipFile() refuses output past
    // m_MaxOutputSize bytes, so exactly that many still succeeds, and it replaces the destination
    // only when complete.
    return withFolder(new FileUnpackFunc_Zip(m_Source, m_Destination, m_MaxOutputSize));
}
