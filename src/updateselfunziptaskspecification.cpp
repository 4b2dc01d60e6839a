/*
 * Builds the new updater in the session folder in two phases: makeSubtasksAndStart queues one
 * UpdateSelfFileTaskSpecification for each entry of the replace list that has a target, and the
 * base class runs them. When they end, subtasksDone finishes the bundle from what they left under
 * m_TempDir and writes the new updater's session record. The replace list and the configuration
 * are read throughout and must outlive the task. Failure to write the record fails the task unless
 * it was cancelled.
 */
#include "updateselfunziptaskspecification.h"

#include "configuration.h"
#include "filereplacetaskspecification.h"
#include "nofollowfile.h"
#include "updateinidata.h"
#include "updateselffiletaskspecification.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <algorithm>

UpdateSelfUnzipTaskSpecification::UpdateSelfUnzipTaskSpecification(QList<ReplaceEntry>* replaceList,
                                                                   Configuration* config,
                                                                   QObject* parent, qreal weight)
    : ComposedTaskSpecification(2, parent, weight)
    , m_ReplaceList(replaceList)
    , m_Config(config)
{
}

void UpdateSelfUnzipTaskSpecification::execute()
{
    makeSubtasksAndStart();
}

void UpdateSelfUnzipTaskSpecification::makeSubtasksAndStart()
{
    const QString temp = m_Config->m_TempDir + QLatin1Char('/');
    // Each sub-task gets an equal share of this task's weight; with 4 entries that have a target,
    // each weighs 1.0 / 4 = 0.25, and with none no sub-task is made, so the divisor is never used.
    const auto extracted = std::count_if(m_ReplaceList->cbegin(), m_ReplaceList->cend(),
                                         [](const ReplaceEntry& e) { return e.hasTarget(); });
    for (const ReplaceEntry& entry : *m_ReplaceList) {
        if (!entry.hasTarget())
            continue;
        const QString rel = entry.relativePath(QString());
        qDebug() << "Extracting updater file" << entry.name << rel << entry.hasPatch();
        const QString folder = QFileInfo(temp + rel).absolutePath();
        // The failure of mkpath is not checked here.
        if (!QFileInfo::exists(folder))
            QDir().mkpath(folder);
        if (entry.hasPatch()) {
            // For a patched entry the installed file's bytes are copied to "<rel>_old" in the
            // session folder; an earlier run's copy is removed first.
            const QString oldCopy = temp + rel + QStringLiteral("_old");
            QFile::remove(oldCopy);
            // Read by descriptor: a link on the way counts only when the user's own.
            NoFollowFile::copyFresh(m_Config->m_InstallDir + QLatin1Char('/') + rel, oldCopy);
            emit message(tr("Patching %1").arg(rel));
        }
        addSubTask(new UpdateSelfFileTaskSpecification(entry, m_Config, this, 1.0 / extracted));
    }
    // The state is set to running before the sub-tasks start.
    m_State = STATE_RUNNING;
    startSubTasks();
}

void UpdateSelfUnzipTaskSpecification::subtasksDone()
{
    const QString temp = m_Config->m_TempDir + QLatin1Char('/');
    for (const ReplaceEntry& entry : *m_ReplaceList) {
        const QString rel = entry.relativePath(QString());
        // This covers every entry, with or without a target, so a file that is only kept also gets
        // its execute bits, e.g. "SharedSupport/update.app/Contents/MacOS/update" or any
        // "….dylib".
        if (rel.endsWith(QLatin1String("/MacOS/update")) || rel.endsWith(QLatin1String(".dylib"))) {
            FileReplaceTaskSpecification::makeExecutable(temp + rel);
            qDebug() << "chmod +x" << rel;
        }
        // No packed file stays inside the new bundle.
        if (entry.hasTarget() && entry.name.startsWith(QLatin1String("SharedSupport/update.app/")))
            QFile::remove(temp + entry.name);
    }
    const QString bundle = temp + QStringLiteral("SharedSupport/update.app/Contents/");
    // The links point from the new bundle's Contents to the session folder's own Frameworks and
    // Plugins; a failed link is only logged, not reported as a failure.
    for (const char* folder : {"Frameworks", "Plugins"}) {
        const QString target = temp + QLatin1String(folder);
        const QString link = bundle + QLatin1String(folder);
        const bool linked = QFile::link(target, link);
        qDebug() << "Create symlink" << target << link << linked;
    }
    const QString sharedSupport = temp + QStringLiteral("SharedSupport");
    // The record is written before the translations are copied, and they are copied even when the
    // record failed.
    const bool recorded = UpdateIniData::modifyTempIni(sharedSupport);
    copyTranslations();
    if (!recorded) {
        // Without its record the new updater would not know this session: it is never started.
        emit message(
            UpdateIniData::writeFailureText(sharedSupport + QStringLiteral("/update.ini")));
        // When the task was cancelled, the failure is only reported and the base class ends the
        // task as usual.
        if (aggregateState() != STATE_CANCELLED) {
            fail();
            return;
        }
    }
    ComposedTaskSpecification::subtasksDone();
}

void UpdateSelfUnzipTaskSpecification::copyTranslations()
{
    // The source is the running updater's translations folder, not the package.
    const QDir source(Configuration::appDirBase() + QStringLiteral("/translations"));
    const QStringList names = source.entryList({QStringLiteral("update_*.qm")}, QDir::Files,
                                               QDir::NoSort);
    const QString destination = m_Config->m_TempDir + QStringLiteral("/SharedSupport/translations");
    if (!QFileInfo::exists(destination))
        QDir().mkdir(destination);
    for (const QString& name : names) {
        const QString to = destination + QLatin1Char('/') + name;
        qDebug() << "Copying qm file" << source.filePath(name) << to;
        // An existing file is never overwritten, so a translation already extracted into the
        // session folder stays.
        if (!QFileInfo::exists(to))
            QFile::copy(source.filePath(name), to);
    }
}

void UpdateSelfUnzipTaskSpecification::reset()
{
    dropSubTasks();
    ComposedTaskSpecification::reset(); // no sub-tasks left: clears the end flags of the last run
}
