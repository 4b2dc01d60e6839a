/*
 * Collects section, key and value triples in the order they are added and writes them as an INI
 * file. The text is either formatted here or written through QSettings. The helpers build
 * "::"-joined values from the hashes and sizes of given contents. patchValue() forms exactly the
 * same string as packedValue(); only the meaning of its arguments differs.
 */
#include "common/productiniwriter.h"

#include "common/clientbundle.h"

#include <QFile>
#include <QSettings>
#include <QStringList>

QString ProductIniWriter::fileValue(const QByteArray& content)
{
    // The hash from ClientBundle::sha512Hex, then "::" and the byte count; a 5-byte content ends
    // in "::5".
    return ClientBundle::sha512Hex(content) + QStringLiteral("::") + QString::number(content.size());
}

QString ProductIniWriter::packedValue(const QByteArray& download, const QByteArray& installed, const QString& target)
{
    return fileValue(download) + QStringLiteral("::") + fileValue(installed) + QStringLiteral("::") + target;
}

QString ProductIniWriter::patchValue(const QByteArray& patch, const QByteArray& source, const QString& target)
{
    return packedValue(patch, source, target);
}

void ProductIniWriter::add(const QString& section, const QString& key, const QString& value)
{
    m_Entries.append({section, key, value});
}

QByteArray ProductIniWriter::handWritten() const
{
    // Sections are gathered first so each one gets a single header even when its entries were
    // added apart from each other.
    QStringList sections;
    for (const Entry& e : m_Entries) {
        if (!sections.contains(e.section))
            sections << e.section;
    }
    QByteArray text;
    for (const QString& section : sections) {
        text += "[" + section.toUtf8() + "]\n";
        for (const Entry& e : m_Entries) {
            if (e.section == section)
                text += e.key.toUtf8() + "=" + e.value.toUtf8() + "\n";
        }
        // A blank line closes each section, including the last.
        text += "\n";
    }
    return text;
}

bool ProductIniWriter::writeByHand(const QString& path) const
{
    return ClientBundle::writeFile(path, handWritten());
}

bool ProductIniWriter::writeWithQSettings(const QString& path) const
{
    // The old file is removed so QSettings starts empty and no key from an earlier write survives.
    QFile::remove(path);
    {
        // Scoped so the QSettings object is destroyed before the file's existence is checked.
        QSettings ini(path, QSettings::IniFormat);
        for (const Entry& e : m_Entries) {
            ini.beginGroup(e.section);
            ini.setValue(e.key, e.value);
            ini.endGroup();
        }
        ini.sync();
        if (ini.status() != QSettings::NoError)
            return false;
    }
    return QFile::exists(path);
}
