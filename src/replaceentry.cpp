/*
 * Finds where a replace entry's file lives in the installation from its target or name, its
 * section and an optional prefix.
 */
#include "replaceentry.h"

#include <QFileInfo>

bool ReplaceEntry::hasTarget() const
{
    return !target.isEmpty();
}

bool ReplaceEntry::hasPatch() const
{
    return !patch.isEmpty();
}

QString ReplaceEntry::targetOrName() const
{
    return target.isEmpty() ? name : target;
}

QString ReplaceEntry::relativePath(const QString& prefix) const
{
    QString path = targetOrName();
    if (!prefix.isEmpty()) {
        const QFileInfo info(path);
        const QString folder = info.path();
        // With prefix "old_", "bin/tool" becomes "bin/old_tool", and a bare "tool" (whose folder
        // is ".") becomes "old_tool".
        path = (folder == QLatin1String(".") ? QString() : folder + QLatin1Char('/')) + prefix
             + info.fileName();
    }
    if (group == QLatin1String("common_client"))
        path = QStringLiteral("SharedSupport/") + path;
    return path;
}
