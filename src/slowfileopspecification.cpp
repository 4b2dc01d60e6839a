/*
 * Describes a pool file operation that creates a destination file and keeps its error text ready
 * with source and destination filled in. When the run ends, runFinished either records the created
 * file for rollback or emits that text, then hands the result to the base class. showDestinationAs
 * rebuilds the text from the kept format, and withFolder passes the destination's folder on to the
 * work object.
 */
#include "slowfileopspecification.h"

#include "slowfileopfunc.h"

#include "rollbackdatalist.h"

// m_ErrorFormat keeps the unfilled text so that showDestinationAs can rebuild it; "Cannot copy %1
// to %2" with source a and destination b gives "Cannot copy a to b".
SlowFileOpSpecification::SlowFileOpSpecification(const QString& errorText,
                                                 RollbackDataList* rollbackList,
                                                 const QString& source, const QString& destination,
                                                 QObject* parent, qreal weight)
    : ASyncTaskSpecification(parent, weight)
    , m_RollbackList(rollbackList)
    , m_Source(source)
    , m_Destination(destination)
    , m_ErrorFormat(errorText)
    , m_ErrorText(errorText.arg(source, destination))
{
}

// The patch is not named in the error text: only source and destination fill %1 and %2.
SlowFileOpSpecification::SlowFileOpSpecification(const QString& errorText,
                                                 RollbackDataList* rollbackList,
                                                 const QString& source, const QString& patch,
                                                 const QString& destination, QObject* parent,
                                                 qreal weight)
    : ASyncTaskSpecification(parent, weight)
    , m_RollbackList(rollbackList)
    , m_Source(source)
    , m_Patch(patch)
    , m_Destination(destination)
    , m_ErrorFormat(errorText)
    , m_ErrorText(errorText.arg(source, destination))
{
}

SlowFileOpSpecification::~SlowFileOpSpecification() = default;

void SlowFileOpSpecification::showDestinationAs(const QString& name)
{
    // Built from the kept format, because m_ErrorText no longer holds %2.
    m_ErrorText = m_ErrorFormat.arg(m_Source, name);
}

void SlowFileOpSpecification::runFinished(bool ok)
{
    // The record (or the message) comes before the running check: a file
    // that was created must be undone even when the result itself is dropped.
    if (ok) {
        // With no list given, a created file is not recorded.
        if (m_RollbackList)
            m_RollbackList->append(RollbackData(RollbackData::FILE_CREATE, m_Destination));
    } else {
        emit message(m_ErrorText);
    }
    ASyncTaskSpecification::runFinished(ok);
}

ASyncFunc* SlowFileOpSpecification::withFolder(SlowFileOpFunc* func) const
{
    // A null folder is passed on as well, so the work object then walks the destination's path.
    func->m_DestinationFolder = m_DestinationFolder;
    return func;
}
