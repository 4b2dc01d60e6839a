/*
 * Builds one copy step of the update from a failure text, the rollback list and the two paths; on
 * demand it makes the FileCopyFunc that does the copy.
 */
#include "filecopytaskspecification.h"

#include "filecopyfunc.h"

FileCopyTaskSpecification::FileCopyTaskSpecification(RollbackDataList* rollbackList,
                                                     const QString& source,
                                                     const QString& destination, QObject* parent,
                                                     qreal weight)
    : SlowFileOpSpecification(tr("Could not copy '%1' to '%2'"), rollbackList, source, destination,
                              parent, weight)
{
}

ASyncFunc* FileCopyTaskSpecification::createFunc()
{
    // Each call makes a new func from the same source and destination, handed to withFolder before
    // it is returned.
    return withFolder(new FileCopyFunc(m_Source, m_Destination));
}
