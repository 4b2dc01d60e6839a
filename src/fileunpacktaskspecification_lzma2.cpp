/*
 * Describes one lzma2 unpack step: the constructor stores the output cap and a flag, and
 * createFunc() hands both, with source and destination, to a new FileUnpackFunc_lzma2.
 */
#include "fileunpacktaskspecification_lzma2.h"

#include "fileunpackfunc_lzma2.h"

// The error text takes source and destination through %1 and %2; maxOutputSize and
// allowExecutableAware are stored unchanged for createFunc().
FileUnpackTaskSpecification_lzma2::FileUnpackTaskSpecification_lzma2(
    RollbackDataList* rollbackList, const QString& source, const QString& destination,
    QObject* parent, qreal weight, quint64 maxOutputSize, bool allowExecutableAware)
    : SlowFileOpSpecification(tr("Could not unpack '%1' to '%2'"), rollbackList, source,
                              destination, parent, weight)
    , m_MaxOutputSize(maxOutputSize)
    , m_AllowExecutableAware(allowExecutableAware)
{
}

ASyncFunc* FileUnpackTaskSpecification_lzma2::createFunc()
{
    return withFolder(
        new FileUnpackFunc_lzma2(m_Source, m_Destination, m_MaxOutputSize, m_AllowExecutableAware));
}
