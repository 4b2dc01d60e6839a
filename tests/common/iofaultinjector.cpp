/*
 * Reads and writes the files shared with the preloaded injector library. reset() lays down a
 * zeroed counter file, environment() builds the variables that point each program at that file,
 * the log and the fault, and counted(), injected() and calls() read the results back afterwards. A
 * run therefore calls reset() before starting programs with environment(), and reads only after
 * they finish.
 */
#include "common/iofaultinjector.h"

#include "tools/iofault/faultcore.h"

#include <QDir>
#include <QFile>
#include <QtEndian>

#include <algorithm>

QStringList IoFaultInjector::kinds()
{
    QStringList names;
    for (int kind = 0; kind < FC_KINDS; ++kind)
        names << QString::fromLatin1(fc_kindName(kind));
    return names;
}

IoFaultInjector::IoFaultInjector(const QString& library, const QString& folder)
    : m_Library(library)
    , m_Folder(folder)
{
}

bool IoFaultInjector::reset()
{
    QDir().mkpath(m_Folder);
    QFile::remove(logPath());
    // Captures are cleared only when capture is on; a failed delete or re-create of that folder
    // makes the reset fail.
    if (m_Capture && (!QDir(captureDir()).removeRecursively() || !QDir().mkpath(captureDir())))
        return false;
    QFile state(m_Folder + QStringLiteral("/state"));
    if (!state.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    // The counter file must be exactly FC_STATE_SIZE zero bytes; a short write or failed flush
    // reports false.
    return state.write(QByteArray(FC_STATE_SIZE, '\0')) == FC_STATE_SIZE && state.flush();
}

QStringList IoFaultInjector::environment(const QString& program, const Fault& fault, bool record) const
{
    QStringList env{QStringLiteral("LD_PRELOAD=") + m_Library,
                    QStringLiteral("VX_IOFAULT_STATE=") + m_Folder + QStringLiteral("/state"),
                    QStringLiteral("VX_IOFAULT_PROGRAM=") + program};
    if (record)
        env << QStringLiteral("VX_IOFAULT_LOG=") + logPath();
    if (record && m_Capture)
        env << QStringLiteral("VX_IOFAULT_CAPTURE=") + captureDir();
    // Fault variables go out only for nth above 0, so nth 0 gives a run that only loads the
    // injector and, with record, logs calls. Paths are joined with ':', the same list form
    // matches() uses.
    if (fault.nth > 0) {
        env << QStringLiteral("VX_IOFAULT_KIND=") + fault.kind << QStringLiteral("VX_IOFAULT_NTH=%1").arg(fault.nth)
            << QStringLiteral("VX_IOFAULT_ERRNO=") + fault.error
            << QStringLiteral("VX_IOFAULT_FOREVER=") + QLatin1String(fault.forGood ? "1" : "0")
            << QStringLiteral("VX_IOFAULT_PATHS=") + fault.paths.join(QLatin1Char(':'));
    }
    return env;
}

quint64 IoFaultInjector::counter(int index) const
{
    QFile state(m_Folder + QStringLiteral("/state"));
    if (!state.open(QIODevice::ReadOnly))
        return 0;
    // Counters are 8-byte little-endian slots: index 2 reads 24 bytes and decodes bytes 16 to 23.
    // A missing or too short file gives 0.
    const QByteArray bytes = state.read(8 * (index + 1));
    if (bytes.size() < 8 * (index + 1))
        return 0;
    return qFromLittleEndian<quint64>(bytes.constData() + 8 * index);
}

quint64 IoFaultInjector::counted() const
{
    return counter(FC_COUNTED);
}

quint64 IoFaultInjector::injected() const
{
    return counter(FC_FAILED);
}

QString IoFaultInjector::logPath() const
{
    return m_Folder + QStringLiteral("/calls.log");
}

QList<IoFaultInjector::Call> IoFaultInjector::calls() const
{
    QList<Call> out;
    QFile log(logPath());
    if (!log.open(QIODevice::ReadOnly))
        return out;
    for (const QByteArray& line : log.readAll().split('\n')) {
        const QList<QByteArray> fields = line.split('\t');
        // Lines with fewer than six tab-separated fields, such as the empty one after the final
        // newline, are skipped.
        if (fields.size() < 6)
            continue;
        Call call;
        call.seq = fields.at(0).toLongLong();
        call.kind = QString::fromUtf8(fields.at(1));
        call.pid = fields.at(2).toLongLong();
        call.function = QString::fromUtf8(fields.at(3));
        call.result = QString::fromUtf8(fields.at(4));
        call.path = QFile::decodeName(fields.at(5));
        if (fields.size() > 6)
            call.path2 = QFile::decodeName(fields.at(6));
        out << call;
    }
    // File order is not relied on; calls come back sorted by sequence number.
    std::sort(out.begin(), out.end(), [](const Call& a, const Call& b) { return a.seq < b.seq; });
    return out;
}

bool IoFaultInjector::matches(const QString& path, const QStringList& patterns)
{
    return fc_matches(QFile::encodeName(patterns.join(QLatin1Char(':'))).constData(),
                      QFile::encodeName(path).constData());
}
