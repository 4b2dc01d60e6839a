/*
 * Turns the delete list into one delete sub-task per entry and runs them as a composed task; reset
 * drops the sub-tasks, so the next execute builds them again from the list as it is then.
 */
#include "filedeletelisttaskspecification.h"

#include "configuration.h"
#include "filedeletetaskspecification.h"

#include <QDir>
#include <QFileInfo>

FileDeleteListTaskSpecification::FileDeleteListTaskSpecification(QList<DeleteEntry>* deleteList,
                                                                 Configuration* config,
                                                                 QObject* parent, qreal weight)
    : ComposedTaskSpecification(1, parent, weight)
    , m_DeleteList(deleteList)
    , m_Config(config)
{
}

void FileDeleteListTaskSpecification::execute()
{
    emit message(tr("Starting deleting files"));
    makeSubtasksAndStart();
}

void FileDeleteListTaskSpecification::makeSubtasksAndStart()
{
    const QDir base(m_Config->m_InstallDir);
    // Each sub-task weighs 1/n, so together they weigh 1; with an empty list the loop makes no
    // sub-task and the division never runs.
    const int n = m_DeleteList->size();
    for (const DeleteEntry& entry : *m_DeleteList) {
        // A relative entry is joined to the installation folder, e.g. /opt/app and lib/x.so give
        // /opt/app/lib/x.so; an absolute entry is kept as it is.
        const QString path = QFileInfo(base, entry.path).filePath();
        // failOnError false: a failed delete does not fail the list.
        addSubTask(new FileDeleteTaskSpecification(false, path, entry.isDir, this, 1.0 / n));
    }
    m_State = STATE_RUNNING;
    startSubTasks();
}

void FileDeleteListTaskSpecification::reset()
{
    dropSubTasks();
    ComposedTaskSpecification::reset(); // no sub-tasks left: clears the end flags of the last run
}
