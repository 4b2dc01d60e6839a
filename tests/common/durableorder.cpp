#include "common/durableorder.h"

#include <QFileInfo>
#include <QHash>
#include <QSet>

using Call = IoFaultInjector::Call;

QStringList DurableOrder::gaps(const QList<Call>& calls, const QString& bundle, const QString& sessionPrefix,
                               QString* error)
{
    error->clear();
    QStringList missing;
    // A sync that puts something on stable storage (sync_file_range only starts the write-back).
    auto isRealSync = [](const Call& c) {
        return c.kind == QLatin1String("sync") && c.ok() && c.function != QLatin1String("sync_file_range");
    };
    // Walking back from the rename at index `to` through the names the file had since its
    // creation: what comes first, a sync of it (or syncfs on the bundle), its last write, or
    // (when modes count) a change of its mode.
    enum class Last
    {
        Sync,
        Mode,
        Write
    };
    auto lastBefore = [&](int to, bool modes) {
        QString name = calls.at(to).path;
        for (int i = to - 1; i >= 0; --i) {
            const Call& c = calls.at(i);
            if (isRealSync(c)
                && (c.path == name || (c.function == QLatin1String("syncfs") && c.path.startsWith(bundle))))
                return Last::Sync;
            if (modes && c.kind == QLatin1String("chmod") && c.ok() && c.path == name)
                return Last::Mode;
            if ((c.kind == QLatin1String("write") || c.kind == QLatin1String("create")) && c.path == name)
                return Last::Write;
            if ((c.kind == QLatin1String("rename") || c.kind == QLatin1String("link")) && c.ok() && c.path2 == name)
                name = c.path;
        }
        return Last::Write;
    };
    // Whether the file renamed at index `to` was synced after its last write.
    auto syncedBefore = [&](int to) { return lastBefore(to, false) == Last::Sync; };
    // A mode change after the sync could be lost while the rename is kept.
    auto modeAfterSync = [&](int to) { return lastBefore(to, true) == Last::Mode; };
    auto inBundle = [&](const QString& path) { return path.startsWith(bundle + QLatin1Char('/')); };
    auto isRecord = [&](const QString& path) {
        return QFileInfo(path).fileName() == QLatin1String("update.ini")
            && (inBundle(path) || path.startsWith(sessionPrefix));
    };
    // A new file (or record) taking its name: not a partial output taking its "._vxnew_" name,
    // nor an original moved aside.
    auto takesName = [&](const Call& c) {
        return c.kind == QLatin1String("rename") && c.ok() && (inBundle(c.path2) || isRecord(c.path2))
            && !c.path2.endsWith(QLatin1String("._vxold_")) && !c.path2.endsWith(QLatin1String("._vxnew_"));
    };
    auto isInstall = [&](const Call& c) { return takesName(c) && inBundle(c.path2) && !isRecord(c.path2); };
    auto isSyncOf = [&](const Call& c, const QString& folder) {
        return isRealSync(c)
            && (c.path == folder || (c.function == QLatin1String("syncfs") && c.path.startsWith(bundle)));
    };
    auto isSessionFolder = [&](const QString& path) {
        return path.startsWith(sessionPrefix) && !path.mid(sessionPrefix.size()).contains(QLatin1Char('/'));
    };

    // Content: every new file and record synced before it takes its name.
    QHash<qint64, int> firstInstall;
    QHash<qint64, int> lastInstall;
    for (int i = 0; i < calls.size(); ++i) {
        const Call& c = calls.at(i);
        if (!takesName(c))
            continue;
        if (isInstall(c)) {
            if (!firstInstall.contains(c.pid))
                firstInstall.insert(c.pid, i);
            lastInstall.insert(c.pid, i);
        }
        if (!syncedBefore(i))
            missing << QStringLiteral("no fsync of %1 before it was renamed to %2").arg((c.path), (c.path2));
        else if (isInstall(c) && modeAfterSync(i))
            missing << QStringLiteral("mode of %1 set after its sync, before it was renamed to %2")
                           .arg((c.path), (c.path2));
    }

    // Folders a step makes: a session folder, and every folder a record lies in, has its entry
    // on stable storage (the folder holding it synced after it got its name) before a record
    // that lies in it, or names it, takes its name.
    QSet<QString> unsyncedFolders;
    for (int i = 0; i < calls.size(); ++i) {
        const Call& c = calls.at(i);
        if (!takesName(c) || !isRecord(c.path2))
            continue;
        for (int m = i - 1; m >= 0; --m) {
            const Call& d = calls.at(m);
            if (d.pid != c.pid || !d.ok())
                continue;
            QString made;
            if (d.kind == QLatin1String("mkdir"))
                made = d.path;
            else if (d.kind == QLatin1String("rename") && isSessionFolder(d.path2))
                made = d.path2;
            if (made.isEmpty() || unsyncedFolders.contains(made)
                || !(c.path2.startsWith(made + QLatin1Char('/')) || isSessionFolder(made)))
                continue;
            const QString parent = QFileInfo(made).path();
            bool synced = false;
            for (int j = m + 1; j < i && !synced; ++j) {
                const Call& e = calls.at(j);
                synced = isRealSync(e) && (e.path == parent || e.function == QLatin1String("syncfs"));
            }
            if (!synced) {
                unsyncedFolders.insert(made);
                missing << QStringLiteral("new folder %1 not synced in its folder before %2 took its name")
                               .arg(made, c.path2);
            }
        }
    }

    // Names: each original's second name ("._vxold_") on stable storage (its folder synced)
    // before the new file takes the name over, so that neither depends on the other's order.
    for (int i = 0; i < calls.size(); ++i) {
        const Call& c = calls.at(i);
        if (!isInstall(c))
            continue;
        const QString aside = c.path2 + QStringLiteral("._vxold_");
        const QString folder = QFileInfo(c.path2).path();
        for (int l = i - 1; l >= 0; --l) {
            const Call& d = calls.at(l);
            if (d.pid != c.pid || !d.ok() || d.kind != QLatin1String("link") || d.path2 != aside)
                continue;
            bool synced = false;
            for (int j = l + 1; j < i && !synced; ++j)
                synced = isSyncOf(calls.at(j), folder);
            if (!synced)
                missing << QStringLiteral("folder %1 not synced between the link %2 and the rename to %3")
                               .arg(folder, aside, c.path2);
            break;
        }
    }
    if (lastInstall.isEmpty()) {
        *error = QStringLiteral("no file was installed");
        return missing;
    }

    // Names: the folders whose entries a step changed (files taking their names, new folders and
    // links) synced before the step commits: before an original kept aside is removed, and
    // before the record is rewritten or anything of the replacement removed once the last file
    // is in place.
    int commits = 0;
    QSet<QString> reported;
    for (auto step = lastInstall.cbegin(); step != lastInstall.cend(); ++step) {
        const qint64 pid = step.key();
        QHash<QString, int> changed; // folder -> index of its last change
        for (int i = 0; i < calls.size(); ++i) {
            const Call& c = calls.at(i);
            if (c.pid != pid || !c.ok())
                continue;
            const bool commitPoint = i > firstInstall.value(pid)
                                  && ((c.kind == QLatin1String("unlink") && inBundle(c.path)
                                       && c.path.endsWith(QLatin1String("._vxold_")))
                                      || (i > step.value()
                                          && ((takesName(c) && isRecord(c.path2))
                                              || (c.kind == QLatin1String("unlink") && inBundle(c.path)
                                                  && c.path.endsWith(QLatin1String("._vxnew_"))))));
            if (commitPoint) {
                ++commits;
                for (auto it = changed.cbegin(); it != changed.cend(); ++it) {
                    bool synced = false;
                    for (int j = i - 1; j > it.value() && !synced; --j)
                        synced = isSyncOf(calls.at(j), it.key());
                    if (!synced && !reported.contains(it.key())) {
                        reported.insert(it.key());
                        missing << QStringLiteral("folder %1 not synced before %2")
                                       .arg((it.key()), (c.path2.isEmpty() ? c.path : c.path2));
                    }
                }
            }
            if (isInstall(c))
                changed.insert(QFileInfo(c.path2).path(), i);
            else if ((c.kind == QLatin1String("mkdir") || c.kind == QLatin1String("link"))
                     && inBundle(c.path2.isEmpty() ? c.path : c.path2))
                changed.insert(QFileInfo(c.path2.isEmpty() ? c.path : c.path2).path(), i);
        }
    }
    if (commits == 0)
        *error = QStringLiteral("no commit (no original removed, no record written after the last file)");
    missing.removeDuplicates();
    return missing;
}
