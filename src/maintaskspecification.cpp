/*
 * Builds and runs the sub-tasks of one update run. It fetches the product list, builds the update
 * lists and downloads files. It then either replaces and deletes client files or runs the
 * updater's self-unzip step. reset() drops the sub-tasks, the replace-task pointer and the lists,
 * so makeSubtasksAndStart can build a fresh run.
 */
#include "maintaskspecification.h"

#include "configuration.h"
#include "downloadfilelisttaskspecification.h"
#include "filedeletelisttaskspecification.h"
#include "filereplacelisttaskspecification.h"
#include "inidownloadtaskspecification.h"
#include "makedownloadreplacelisttaskspecification.h"
#include "updateselfunziptaskspecification.h"

MainTaskSpecification::MainTaskSpecification(QNetworkAccessManager* nam, Configuration* config,
                                             QObject* parent, qreal weight)
    : ComposedTaskSpecification(1, parent, weight)
    , m_Manager(nam)
    , m_Config(config)
{
}

void MainTaskSpecification::execute()
{
    emit message(
        QStringLiteral("Starting update process for ")
        + (m_Config->m_ClientUpdate ? QStringLiteral("client") : QStringLiteral("updater")));
    makeSubtasksAndStart();
}

void MainTaskSpecification::makeSubtasksAndStart()
{
    // Weights sum to 1.0 in the client branch (0.1 + 0.05 + 0.4 + 0.4 + 0.05) and to 0.95 in the
    // updater branch.
    addSubTask(new IniDownloadTaskSpecification(m_Manager, m_Config, this, 0.1));
    // This step fills m_Lists. Later steps hold pointers into it, so it must not be cleared while
    // they run.
    addSubTask(new MakeDownloadReplaceListTaskSpecification(m_Config, &m_Lists, this, 0.05));
    addSubTask(new DownloadFileListTaskSpecification(&m_Lists.downloadList, m_Manager, m_Config,
                                                     this, 0.4));
    // Only a value of exactly 1 takes the client branch, while the ini step picks its list name by
    // any non-zero value.
    if (m_Config->m_ClientUpdate == 1) {
        m_ReplaceTask = new FileReplaceListTaskSpecification(&m_Lists.replaceList,
                                                             &m_Lists.deleteList, m_Config, this,
                                                             0.4);
        addSubTask(m_ReplaceTask);
        addSubTask(new FileDeleteListTaskSpecification(&m_Lists.deleteList, m_Config, this, 0.05));
    } else {
        addSubTask(new UpdateSelfUnzipTaskSpecification(&m_Lists.replaceList, m_Config, this, 0.4));
    }
    m_State = STATE_RUNNING;
    startSubTasks();
}

void MainTaskSpecification::reset()
{
    dropSubTasks();
    // Cleared with the dropped sub-tasks, so requestCancel never consults a task from an earlier
    // run.
    m_ReplaceTask = nullptr;
    m_Lists.clear();
    ComposedTaskSpecification::reset(); // no sub-tasks left: clears the end flags of the last run
}

void MainTaskSpecification::requestCancel()
{
    if (m_ReplaceTask && m_ReplaceTask->m_State == STATE_FINISHED)
        return;
    ComposedTaskSpecification::requestCancel();
}

void MainTaskSpecification::subtasksDone()
{
    // Deleting the cached list here makes the next run's ini step download it, since its first
    // attempt would otherwise reuse the files.
    if (aggregateState() == STATE_FAILED)
        IniDownloadTaskSpecification::forgetLocalList(m_Config);
    ComposedTaskSpecification::subtasksDone();
}
