#ifndef SLOWFILEOPSPECIFICATION_H
#define SLOWFILEOPSPECIFICATION_H

#include "asynctaskspecification.h"

#include <QString>

#include <memory>

class RollbackDataList;
class SlowFileOpFunc;
namespace voxfs {
class Folder;
}

// A file operation (copy, patch, unpack) that runs on the pool and creates
// m_Destination.  On success the created file is recorded for rollback; on
// failure m_ErrorText is emitted as message.  The error text is given with %1
// for the source and %2 for the destination.
class SlowFileOpSpecification : public ASyncTaskSpecification
{
    Q_OBJECT

public:
    SlowFileOpSpecification(const QString& errorText, RollbackDataList* rollbackList,
                            const QString& source, const QString& destination, QObject* parent,
                            qreal weight);
    SlowFileOpSpecification(const QString& errorText, RollbackDataList* rollbackList,
                            const QString& source, const QString& patch, const QString& destination,
                            QObject* parent, qreal weight);
    ~SlowFileOpSpecification() override;

    void runFinished(bool ok) override;
    // Names the destination in the error text as the user knows it, where the
    // operation writes to a temporary file first.
    void showDestinationAs(const QString& name);

    RollbackDataList* m_RollbackList; // not owned, may be null
    QString m_Source;
    QString m_Patch; // empty in the two-path form
    QString m_Destination;
    QString m_ErrorFormat;
    QString m_ErrorText;
    // The folder that holds the destination, when the caller holds it: the new file is made
    // there without walking to it.  Null: the destination's path is walked.
    std::shared_ptr<const voxfs::Folder> m_DestinationFolder;

protected:
    // func, given the destination's folder.
    ASyncFunc* withFolder(SlowFileOpFunc* func) const;
};

#endif // SLOWFILEOPSPECIFICATION_H
