/*
 * Models what a folder tree may hold after a crash at any point of a recorded run of file calls.
 * setInitial enters each area's snapshot into an inode model, load replays the recorded calls on
 * top of it as a list of operations and works out when each one becomes durable, and build lists
 * crash states: ordered ones that keep every operation up to the crash, and weak ones that drop
 * operations not yet made durable by a sync. The calls go in that order: setInitial for each area,
 * then load, then build. tree and materialise turn a state into a real folder tree, while
 * describe, name and sample label the states and pick one for each kind.
 */
#include "tools/crashstate/crashstatemodel.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

namespace {
using Kind = TreeSnapshot::Node::Kind;
const int kTmpFile = 020000000; // O_TMPFILE without O_DIRECTORY
// Suffix for names gone from every folder: an unlinked or replaced file stays reachable as "<path>
// (deleted)", so later calls through an open descriptor still find it.
const QString kDeleted = QStringLiteral(" (deleted)");

// The extras of the capture folder: sequence number -> what -> value.
QHash<qint64, QHash<QString, QString>> readExtras(const QString& captureDir)
{
    QHash<qint64, QHash<QString, QString>> out;
    QFile file(captureDir + QStringLiteral("/extra.log"));
    // No extra.log leaves the map empty, so every call has no extras.
    if (!file.open(QIODevice::ReadOnly))
        return out;
    // Each line is "seq<tab>what<tab>value"; lines with fewer than two tabs are skipped, and the
    // value may itself hold tabs. Example: "12\tflags\t0100" gives out[12]["flags"] = "0100".
    for (const QByteArray& line : file.readAll().split('\n')) {
        const int first = line.indexOf('\t');
        const int second = first < 0 ? -1 : line.indexOf('\t', first + 1);
        if (second < 0)
            continue;
        out[line.left(first).toLongLong()].insert(QString::fromUtf8(line.mid(first + 1, second - first - 1)),
                                                  QFile::decodeName(line.mid(second + 1)));
    }
    return out;
}

// Base 8 with a fallback on failure: "0644" gives 420, while "" gives fallback.
int octal(const QString& text, int fallback)
{
    bool ok = false;
    const int value = text.toInt(&ok, 8);
    return ok ? value : fallback;
}
} // namespace

// Inode 0 is a made-up root whose entries are the areas' top folders.
CrashStateModel::CrashStateModel(const QString& root, const QStringList& areas)
    : m_Root(root)
    , m_Areas(areas)
{
    m_RootInode = newInode(Kind::Dir, 0755);
}

// An inode's id is its index in m_Inodes; none is ever removed, so ids stay valid.
int CrashStateModel::newInode(Kind kind, int mode)
{
    Inode inode;
    inode.kind = kind;
    inode.mode = mode;
    m_Inodes << inode;
    return m_Inodes.size() - 1;
}

// Adds area as a top folder under the root with the given mode and enters the snapshot's nodes
// into m_Initial; files keep their snapshot path for their content, links their target.
void CrashStateModel::setInitial(const QString& area, const TreeSnapshot& snapshot, int mode)
{
    m_Snapshots.insert(area, snapshot);
    const int top = newInode(Kind::Dir, mode);
    m_Initial[m_RootInode].insert(area, top);
    // Parents come before what they hold in the snapshot's order.
    QHash<QString, int> folders{{QString(), top}};
    for (auto it = snapshot.nodes().cbegin(); it != snapshot.nodes().cend(); ++it) {
        const int slash = it.key().lastIndexOf(QLatin1Char('/'));
        // A node whose parent folder is not known, for example one under a link, is dropped, and
        // so is all it holds.
        const int parent = folders.value(slash < 0 ? QString() : it.key().left(slash), -1);
        if (parent < 0)
            continue;
        const int inode = newInode(it->kind, it->mode);
        if (it->kind == Kind::Dir)
            folders.insert(it.key(), inode);
        else if (it->kind == Kind::Link)
            m_Inodes[inode].target = it->content;
        else
            m_Inodes[inode].initialPath = area + QLatin1Char('/') + it.key();
        m_Initial[parent].insert(slash < 0 ? it.key() : it.key().mid(slash + 1), inode);
    }
}

// Example with root "/r" and areas {"install"}: "/r/install/a" gives "install/a", "/r/other/a"
// gives "". An empty result makes load skip the call.
QString CrashStateModel::relative(const QString& absolute) const
{
    if (!absolute.startsWith(m_Root + QLatin1Char('/')))
        return QString();
    const QString rel = absolute.mid(m_Root.size() + 1);
    return m_Areas.contains(rel.section(QLatin1Char('/'), 0, 0)) ? rel : QString();
}

// Walks one name at a time from the root; -1 as soon as a step has no entries map or lacks the
// name.
int CrashStateModel::resolve(const Entries& entries, const QString& relative) const
{
    int at = m_RootInode;
    for (const QString& part : relative.split(QLatin1Char('/'), Qt::SkipEmptyParts)) {
        const auto folder = entries.constFind(at);
        if (folder == entries.cend())
            return -1;
        at = folder->value(part, -1);
        if (at < 0)
            return -1;
    }
    return at;
}

// A path without a slash has no parent, so an area's top folder cannot be made this way; the
// parent must be a folder in m_Initial.
bool CrashStateModel::parentOf(const QString& relative, int* parent, QString* name) const
{
    const int slash = relative.lastIndexOf(QLatin1Char('/'));
    if (slash < 0)
        return false;
    *name = relative.mid(slash + 1);
    *parent = resolve(m_Initial, relative.left(slash));
    return *parent >= 0 && m_Inodes.at(*parent).kind == Kind::Dir;
}

// Replays each successful call inside the areas in order, changing m_Initial as the live tree so
// later names resolve, and records one Op for each call it models. On a mismatch m_Initial is put
// back and error reads "#seq function path: why".
bool CrashStateModel::load(const QList<IoFaultInjector::Call>& calls, const QString& captureDir, QString* error)
{
    m_CaptureDir = captureDir;
    const auto extras = readExtras(captureDir);
    // The replay works on m_Initial's copy through parentOf/resolve: swap it in while loading.
    const Entries before = m_Initial;
    QHash<QString, int> unnamed; // "<folder>/<name> (deleted)" -> inode
    // Folder into which a record with "committed=true" was renamed or linked; its next sync, or a
    // syncfs, sets m_CommitAt.
    int commitFolder = -1;
    auto fail = [&](const IoFaultInjector::Call& call, const QString& why) {
        *error = QStringLiteral("#%1 %2 %3: %4").arg(call.seq).arg(call.function, call.path, why);
        m_Initial = before;
        return false;
    };
    // A deleted name seen for the first time gets a new 0600 file inode.
    auto lookup = [&](const QString& rel) {
        if (rel.endsWith(kDeleted)) {
            if (!unnamed.contains(rel))
                unnamed.insert(rel, newInode(Kind::File, 0600));
            return unnamed.value(rel);
        }
        return resolve(m_Initial, rel);
    };
    // Capture files are named c<N>; a number of zero or below gives empty bytes.
    auto readCapture = [&](qint64 capture) {
        QFile file(captureDir + QStringLiteral("/c%1").arg(capture));
        return capture > 0 && file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    };
    // The first such tag is kept, even from a failed call; materialise puts the rebuilt Contents
    // folder's device_inode tag in its place.
    static const QRegularExpression lockName(QStringLiteral("/voxtrel_update_([0-9a-f]+_[0-9a-f]+)\\.lock$"));
    for (const IoFaultInjector::Call& call : calls) {
        const QRegularExpressionMatch lock = lockName.match(call.path);
        if (lock.hasMatch() && m_Tag.isEmpty())
            m_Tag = lock.captured(1);
        // A failed call changed nothing.
        if (!call.ok())
            continue;
        const QString rel = relative(call.path);
        const QString rel2 = relative(call.path2);
        // Calls with a path, or a second path, outside the areas are skipped.
        if (rel.isEmpty() || (!call.path2.isEmpty() && rel2.isEmpty()))
            continue;
        const QHash<QString, QString> extra = extras.value(call.seq);
        Op op;
        op.seq = call.seq;
        op.pid = call.pid;
        op.path = rel;
        op.path2 = rel2;
        // For a deleted name, the folder it was in.
        const QString folderOf = rel.endsWith(kDeleted) ? rel.left(rel.lastIndexOf(QLatin1Char('/'))) : rel;
        if (call.kind == QLatin1String("create")) {
            const int flags = octal(extra.value(QStringLiteral("flags")), 0);
            if ((flags & kTmpFile) || resolve(m_Initial, rel) >= 0)
                continue; // an unnamed file (named by its link later), or an existing name
            if (!parentOf(rel, &op.parent, &op.name))
                return fail(call, QStringLiteral("no folder for it"));
            op.type = Type::Create;
            // The recorded creation mode with group and other write bits cleared, 0600 when none
            // is recorded.
            op.inode = newInode(Kind::File, octal(extra.value(QStringLiteral("cmode")), 0600) & ~022);
            m_Initial[op.parent].insert(op.name, op.inode);
        } else if (call.kind == QLatin1String("mkdir")) {
            if (!parentOf(rel, &op.parent, &op.name))
                return fail(call, QStringLiteral("no folder for it"));
            op.type = Type::Mkdir;
            op.inode = newInode(Kind::Dir, octal(extra.value(QStringLiteral("cmode")), 0700) & ~022);
            m_Initial[op.parent].insert(op.name, op.inode);
        } else if (call.kind == QLatin1String("rename")) {
            op.type = Type::Rename;
            op.inode = lookup(rel);
            if (op.inode < 0 || !parentOf(rel, &op.parent, &op.name) || !parentOf(rel2, &op.parent2, &op.name2))
                return fail(call, QStringLiteral("the model does not hold the name"));
            // A rename onto the same inode changes nothing and is not recorded; a file it replaces
            // stays reachable under its deleted name.
            const int replaced = resolve(m_Initial, rel2);
            if (replaced == op.inode)
                continue;
            if (replaced >= 0)
                unnamed.insert(rel2 + kDeleted, replaced);
            m_Initial[op.parent].remove(op.name);
            m_Initial[op.parent2].insert(op.name2, op.inode);
            // The content extra reads like "c12": mid(1) drops the first character, leaving
            // capture 12.
            const qint64 capture = extra.value(QStringLiteral("content")).mid(1).toLongLong();
            if (QFileInfo(rel2).fileName() == QLatin1String("update.ini")
                && readCapture(capture).contains("committed=true") && m_CommitAt < 0)
                commitFolder = op.parent2;
        } else if (call.kind == QLatin1String("link")) {
            if (call.function.startsWith(QLatin1String("symlink"))) {
                op.type = Type::Symlink;
                if (!parentOf(rel, &op.parent, &op.name))
                    return fail(call, QStringLiteral("no folder for it"));
                op.inode = newInode(Kind::Link, 0);
                m_Inodes[op.inode].target = QFile::encodeName(extra.value(QStringLiteral("target")));
                m_Initial[op.parent].insert(op.name, op.inode);
            } else {
                op.type = Type::Link;
                op.inode = lookup(rel);
                if (op.inode < 0 || !parentOf(rel2, &op.parent2, &op.name2))
                    return fail(call, QStringLiteral("the model does not hold the name"));
                // The new name is the one to make durable, so the parent is the folder it was
                // linked into.
                op.parent = op.parent2;
                op.name = op.name2;
                m_Initial[op.parent2].insert(op.name2, op.inode);
                const qint64 capture = extra.value(QStringLiteral("content")).mid(1).toLongLong();
                if (QFileInfo(rel2).fileName() == QLatin1String("update.ini")
                    && readCapture(capture).contains("committed=true") && m_CommitAt < 0)
                    commitFolder = op.parent2;
            }
        } else if (call.kind == QLatin1String("unlink")) {
            op.type = Type::Unlink;
            op.inode = resolve(m_Initial, rel);
            // A file made beside the recorded programs (the test's banner cache) goes unmodelled.
            if (op.inode < 0)
                continue;
            if (!parentOf(rel, &op.parent, &op.name))
                return fail(call, QStringLiteral("the model does not hold the name"));
            m_Initial[op.parent].remove(op.name);
            // Kept under its deleted name, so later chmod or fsync calls on it still resolve.
            unnamed.insert(rel + kDeleted, op.inode);
        } else if (call.kind == QLatin1String("chmod")) {
            op.type = Type::Chmod;
            op.inode = lookup(rel);
            QString name;
            if (op.inode < 0 || !parentOf(folderOf, &op.parent, &name))
                return fail(call, QStringLiteral("the model does not hold the name"));
            // parentOf on the folder of a deleted name gives that folder's parent, so the folder
            // itself is taken instead; either way op.parent is the folder that held the file.
            if (rel.endsWith(kDeleted))
                op.parent = resolve(m_Initial, folderOf);
            op.mode = octal(extra.value(QStringLiteral("mode")), -1) & 07777;
        } else if (call.kind == QLatin1String("sync")) {
            if (call.function == QLatin1String("syncfs")) {
                op.type = Type::FsSync;
            } else if (call.function == QLatin1String("fsync") || call.function == QLatin1String("fdatasync")) {
                op.inode = lookup(rel);
                if (op.inode < 0)
                    return fail(call, QStringLiteral("the model does not hold the name"));
                // A file sync keeps its op index and capture in the inode's syncs, which walk uses
                // to pick the file's data at a crash.
                op.type = m_Inodes.at(op.inode).kind == Kind::Dir ? Type::DirSync : Type::FileSync;
                op.capture = extra.value(QStringLiteral("content")).mid(1).toLongLong();
                if (op.type == Type::FileSync) {
                    m_Inodes[op.inode].syncs << qMakePair(m_Ops.size(), op.capture);
                    // A file synced with nothing captured is noted in m_Uncaptured.
                    if (op.capture == 0)
                        m_Uncaptured << op.path;
                }
            } else {
                continue; // write-back started, nothing made durable
            }
        } else {
            continue;
        }
        // The first modelled call's process counts as step one; sample uses this to tell phases
        // apart.
        if (m_StepOnePid == 0)
            m_StepOnePid = op.pid;
        if (commitFolder >= 0 && m_CommitAt < 0
            && (op.type == Type::FsSync || (op.type == Type::DirSync && op.inode == commitFolder)))
            m_CommitAt = m_Ops.size();
        m_Ops << op;
    }
    m_Initial = before;

    // When each operation becomes durable in the weak model.
    QHash<int, QVector<int>> folderSyncs;
    QVector<int> fsSyncs;
    QHash<int, QVector<int>> fileSyncs;
    // Each list grows in op order and is therefore sorted, which upper_bound in firstAfter needs;
    // every op but a chmod is a crash point.
    for (int i = 0; i < m_Ops.size(); ++i) {
        const Op& op = m_Ops.at(i);
        if (op.type == Type::DirSync)
            folderSyncs[op.inode] << i;
        else if (op.type == Type::FsSync)
            fsSyncs << i;
        else if (op.type == Type::FileSync)
            fileSyncs[op.inode] << i;
        if (op.type != Type::Chmod)
            m_CrashPoints << i;
    }
    auto firstAfter = [](const QVector<int>& list, int k) {
        const auto it = std::upper_bound(list.begin(), list.end(), k);
        // First sync index strictly after k, or INT_MAX when none follows.
        return it == list.end() ? INT_MAX : *it;
    };
    // A name change is durable at the next sync of its folder, a rename only once both folders are
    // synced, a chmod at the earliest sync of the inode as a file or folder or of its folder, and
    // any later syncfs bounds them all. Example: a create at 3, a syncfs at 5 and a sync of its
    // folder at 7 give durableAt 5. Syncs are durable at once; -1 means never within the run.
    for (int k = 0; k < m_Ops.size(); ++k) {
        Op& op = m_Ops[k];
        int at = INT_MAX;
        switch (op.type) {
        case Type::Create:
        case Type::Mkdir:
        case Type::Symlink:
        case Type::Unlink:
        case Type::Link:
            at = firstAfter(folderSyncs.value(op.parent), k);
            break;
        case Type::Rename:
            at = qMax(firstAfter(folderSyncs.value(op.parent), k), firstAfter(folderSyncs.value(op.parent2), k));
            break;
        case Type::Chmod:
            at = qMin(qMin(firstAfter(fileSyncs.value(op.inode), k), firstAfter(folderSyncs.value(op.inode), k)),
                      firstAfter(folderSyncs.value(op.parent), k));
            break;
        default:
            op.durableAt = k;
            continue;
        }
        at = qMin(at, firstAfter(fsSyncs, k));
        op.durableAt = at == INT_MAX ? -1 : at;
    }
    return true;
}

// Linear search; -1 when no op has that seq.
int CrashStateModel::indexOf(qint64 seq) const
{
    for (int i = 0; i < m_Ops.size(); ++i) {
        if (m_Ops.at(i).seq == seq)
            return i;
    }
    return -1;
}

void CrashStateModel::walk(const Entries& entries, const QHash<int, int>& modes, int crash, int folder,
                           const QString& path, QMap<QString, Node>* out, int depth) const
{
    // Stops descending after 64 levels.
    if (depth > 64)
        return;
    const QMap<QString, int> children = entries.value(folder);
    for (auto it = children.cbegin(); it != children.cend(); ++it) {
        const Inode& inode = m_Inodes.at(it.value());
        Node node;
        node.kind = inode.kind;
        node.mode = modes.value(it.value(), inode.mode);
        node.inode = it.value();
        node.target = inode.target;
        if (inode.kind == Kind::File) {
            // Data: as at its last sync before the crash, else as before the run (or empty).
            node.initialPath = inode.initialPath;
            for (const auto& sync : inode.syncs) {
                // The syncs are in op order, so the last one at or before the crash wins, and its
                // capture replaces the snapshot content.
                if (sync.first <= crash)
                    node.capture = sync.second, node.initialPath.clear();
            }
        }
        const QString child = path.isEmpty() ? it.key() : path + QLatin1Char('/') + it.key();
        out->insert(child, node);
        if (inode.kind == Kind::Dir)
            walk(entries, modes, crash, it.value(), child, out, depth + 1);
    }
}

QMap<QString, CrashStateModel::Node> CrashStateModel::tree(const State& state) const
{
    // Starts from the tree before the run and applies ops 0 to crash, except lost ones, to a copy.
    Entries entries = m_Initial;
    QHash<int, int> modes;
    const QSet<int> lost(state.lost.cbegin(), state.lost.cend());
    for (int k = 0; k <= state.crash && k < m_Ops.size(); ++k) {
        if (lost.contains(k))
            continue;
        const Op& op = m_Ops.at(k);
        switch (op.type) {
        case Type::Create:
        case Type::Mkdir:
        case Type::Symlink:
            entries[op.parent].insert(op.name, op.inode);
            break;
        case Type::Rename:
            // The name is only removed if it still points at this inode, since a lost earlier op
            // may have left another inode, or none, there.
            if (entries.value(op.parent).value(op.name, -1) == op.inode)
                entries[op.parent].remove(op.name);
            entries[op.parent2].insert(op.name2, op.inode);
            break;
        case Type::Link:
            entries[op.parent2].insert(op.name2, op.inode);
            break;
        case Type::Unlink:
            if (entries.value(op.parent).value(op.name, -1) == op.inode)
                entries[op.parent].remove(op.name);
            break;
        case Type::Chmod:
            if (op.mode >= 0)
                modes.insert(op.inode, op.mode);
            break;
        default:
            break;
        }
    }
    QMap<QString, Node> out;
    for (const QString& area : m_Areas) {
        const int top = entries.value(m_RootInode).value(area, -1);
        // An area whose top folder is not in the tree is left out.
        if (top < 0)
            continue;
        Node node;
        node.kind = Kind::Dir;
        node.mode = modes.value(top, m_Inodes.at(top).mode);
        node.inode = top;
        out.insert(area, node);
        walk(entries, modes, state.crash, top, area, &out, 0);
    }
    return out;
}

QByteArray CrashStateModel::signatureOf(const QMap<QString, Node>& tree) const
{
    // SHA-1 over each path in key order with its kind, mode, capture, snapshot path, inode and
    // link target, so two trees only match when all of these do, hard link identity included.
    QCryptographicHash hash(QCryptographicHash::Sha1);
    for (auto it = tree.cbegin(); it != tree.cend(); ++it) {
        hash.addData(QStringLiteral("%1\t%2\t%3\t%4\t%5\t%6\n")
                         .arg(it.key())
                         .arg(int(it->kind))
                         .arg(it->mode)
                         .arg(it->capture)
                         .arg(it->initialPath)
                         .arg(it->inode)
                         .toUtf8()
                     + it->target);
    }
    return hash.result();
}

// seen and count belong to one model, while m_Signatures spans both, so a weak state equal to an
// ordered one counts in the weak total but is not stored twice.
void CrashStateModel::addState(State state, QSet<QByteArray>* seen, int* count)
{
    state.signature = signatureOf(tree(state));
    state.afterCommit = m_CommitAt >= 0 && state.crash >= m_CommitAt;
    if (seen->contains(state.signature))
        return;
    seen->insert(state.signature);
    ++*count;
    if (m_Signatures.contains(state.signature))
        return;
    m_Signatures.insert(state.signature);
    m_States << state;
}

void CrashStateModel::build()
{
    // Ordered states go first, so they own any signature a weak state shares.
    m_States.clear();
    m_Signatures.clear();
    m_OrderedCount = m_WeakCount = 0;
    QSet<QByteArray> ordered;
    QSet<QByteArray> weak;
    for (int n : qAsConst(m_CrashPoints)) {
        State state;
        state.model = Model::Ordered;
        state.variant = QStringLiteral("ordered");
        state.crash = n;
        addState(state, &ordered, &m_OrderedCount);
    }
    // Op k has run by crash n, is not durable at once, and is still not durable at n.
    auto pendingAt = [&](int k, int n) {
        const Op& op = m_Ops.at(k);
        return k <= n && op.durableAt != k && (op.durableAt < 0 || op.durableAt > n);
    };
    // For each crash point, lose all pending ops; when some but not all are chmods, also a state
    // losing only the mode changes.
    for (int n : qAsConst(m_CrashPoints)) {
        QList<int> pending;
        QList<int> modes;
        for (int k = 0; k <= n; ++k) {
            if (!pendingAt(k, n))
                continue;
            pending << k;
            if (m_Ops.at(k).type == Type::Chmod)
                modes << k;
        }
        if (pending.isEmpty())
            continue;
        State state;
        state.model = Model::Weak;
        state.crash = n;
        state.variant = QStringLiteral("all lost");
        state.lost = pending;
        addState(state, &weak, &m_WeakCount);
        if (!modes.isEmpty() && modes.size() < pending.size()) {
            state.variant = QStringLiteral("modes lost");
            state.lost = modes;
            addState(state, &weak, &m_WeakCount);
        }
    }
    // Each op that can be lost is lost alone at the first and last crash points where it is
    // pending; when those two coincide the second state is dropped by its signature.
    for (int k = 0; k < m_Ops.size(); ++k) {
        if (m_Ops.at(k).durableAt == k)
            continue;
        int first = -1;
        int last = -1;
        for (int n : qAsConst(m_CrashPoints)) {
            if (!pendingAt(k, n))
                continue;
            if (first < 0)
                first = n;
            last = n;
        }
        for (int n : {first, last}) {
            if (n < 0)
                continue;
            State state;
            state.model = Model::Weak;
            state.crash = n;
            state.variant = QStringLiteral("one lost");
            state.lost = {k};
            addState(state, &weak, &m_WeakCount);
        }
    }
}

// Bytes of the capture if there is one, else of the snapshot, else empty; the old root and tag are
// then replaced, so paths held in a file fit the new place.
QByteArray CrashStateModel::content(const Node& node, const QString& newRoot, const QString& newTag) const
{
    QByteArray bytes;
    if (node.capture > 0) {
        QFile file(m_CaptureDir + QStringLiteral("/c%1").arg(node.capture));
        if (file.open(QIODevice::ReadOnly))
            bytes = file.readAll();
    } else if (!node.initialPath.isEmpty()) {
        const QString area = node.initialPath.section(QLatin1Char('/'), 0, 0);
        bytes = m_Snapshots.value(area).node(node.initialPath.mid(area.size() + 1)).content;
    }
    const QByteArray from = QFile::encodeName(m_Root);
    if (bytes.contains(from))
        bytes.replace(from, QFile::encodeName(newRoot));
    if (!m_Tag.isEmpty() && !newTag.isEmpty() && bytes.contains(m_Tag.toLatin1()))
        bytes.replace(m_Tag.toLatin1(), newTag.toLatin1());
    return bytes;
}

bool CrashStateModel::materialise(const State& state, const QString& newRoot, QString* error) const
{
    const QMap<QString, Node> nodes = tree(state);
    for (const QString& area : m_Areas) {
        QDir dir(newRoot + QLatin1Char('/') + area);
        if (dir.exists() && !dir.removeRecursively()) {
            *error = QStringLiteral("cannot empty ") + dir.path();
            return false;
        }
    }
    // The installation's folders first: the new Contents folder's identity is its tag.
    QSet<QString> folders;
    for (auto it = nodes.cbegin(); it != nodes.cend(); ++it) {
        // Matches m_Contents and each folder above it.
        if (it->kind == Kind::Dir && (it.key() == m_Contents || m_Contents.startsWith(it.key() + QLatin1Char('/')))) {
            if (::mkdir(QFile::encodeName(newRoot + QLatin1Char('/') + it.key()).constData(), 0700) != 0) {
                *error = QStringLiteral("cannot make ") + it.key();
                return false;
            }
            folders.insert(it.key());
        }
    }
    QString newTag;
    struct stat st
    {
    };
    // The new tag is the rebuilt Contents folder's device and inode in hex, joined by '_', the
    // same shape as the lock file tag.
    if (!m_Contents.isEmpty()
        && ::stat(QFile::encodeName(newRoot + QLatin1Char('/') + m_Contents).constData(), &st) == 0)
        newTag = QString::number(quint64(st.st_dev), 16) + QLatin1Char('_') + QString::number(quint64(st.st_ino), 16);
    auto placed = [&](const QString& relative) {
        QString path = relative;
        if (!m_Tag.isEmpty() && !newTag.isEmpty())
            path.replace(m_Tag, newTag);
        return newRoot + QLatin1Char('/') + path;
    };
    QHash<int, QString> made; // inode -> the path it was written to (hard links)
    for (auto it = nodes.cbegin(); it != nodes.cend(); ++it) {
        if (folders.contains(it.key()))
            continue;
        const QByteArray path = QFile::encodeName(placed(it.key()));
        int result = 0;
        if (it->kind == Kind::Dir) {
            // Folders are made 0700 so they can be filled; their real modes are set at the end.
            result = ::mkdir(path.constData(), 0700);
        } else if (it->kind == Kind::Link) {
            result = ::symlink(it->target.constData(), path.constData());
        } else if (made.contains(it->inode)) {
            result = ::link(QFile::encodeName(made.value(it->inode)).constData(), path.constData());
        } else {
            QFile file(QFile::decodeName(path));
            const QByteArray bytes = content(*it, newRoot, newTag);
            if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size() || !file.flush())
                result = -1;
            file.close();
            if (result == 0)
                result = ::chmod(path.constData(), mode_t(it->mode));
            made.insert(it->inode, QFile::decodeName(path));
        }
        if (result != 0) {
            *error = QStringLiteral("cannot make %1: %2").arg(it.key(), QString::fromLocal8Bit(strerror(errno)));
            return false;
        }
    }
    // Folder modes last, the innermost first.
    for (auto it = nodes.cend(); it != nodes.cbegin();) {
        --it;
        if (it->kind == Kind::Dir && ::chmod(QFile::encodeName(placed(it.key())).constData(), mode_t(it->mode)) != 0) {
            *error = QStringLiteral("cannot set the mode of ") + it.key();
            return false;
        }
    }
    return true;
}

// Sorts a path by area and by file role, e.g. "tmp/update.ini.x" gives "record copy record" and
// "install/a/b.part" gives "bundle staged file".
QString CrashStateModel::shape(const QString& path) const
{
    const QString name = QFileInfo(path).fileName();
    QString area;
    if (path.startsWith(QLatin1String("install/")))
        area = QStringLiteral("bundle");
    else if (path.startsWith(QLatin1String("tmp/voxtrel_temp_"))
             || path.startsWith(QLatin1String("tmp/voxtrel_removing_")))
        area = QStringLiteral("session");
    else if (path.startsWith(QLatin1String("tmp/update.ini.")))
        area = QStringLiteral("record copy");
    else if (path.startsWith(QLatin1String("tmp/")))
        area = QStringLiteral("temp");
    else
        area = path.section(QLatin1Char('/'), 0, 0);
    QString what;
    if (name.endsWith(QLatin1String("._vxnew_")))
        what = QStringLiteral("new file");
    else if (name.endsWith(QLatin1String("._vxold_")))
        what = QStringLiteral("original aside");
    else if (name.endsWith(QLatin1String(".part")))
        what = QStringLiteral("staged file");
    else if (name.endsWith(kDeleted))
        what = QStringLiteral("unnamed file");
    else if (name == QLatin1String("update.ini") || name.startsWith(QLatin1String("update.ini.")))
        what = QStringLiteral("record");
    else if (name.endsWith(QLatin1String(".lock")))
        what = QStringLiteral("lock");
    else
        what = QStringLiteral("other");
    return area + QLatin1Char(' ') + what;
}

QString CrashStateModel::opText(int index) const
{
    // Indexed by Type's value, so the table must follow the order of Type's members; a chmod also
    // shows its mode in octal.
    static const char* const types[] = {"create", "mkdir", "rename", "link",  "symlink",
                                        "unlink", "chmod", "fsync",  "fsync", "syncfs"};
    const Op& op = m_Ops.at(index);
    QString text = QStringLiteral("#%1 %2 %3").arg(op.seq).arg(QLatin1String(types[int(op.type)]), op.path);
    if (!op.path2.isEmpty())
        text += QStringLiteral(" -> ") + op.path2;
    if (op.type == Type::Chmod)
        text += QStringLiteral(" %1").arg(op.mode, 0, 8);
    return text;
}

QString CrashStateModel::describe(const State& state) const
{
    // e.g. "weak, all lost, crash after #12 rename a -> b"; at most eight lost ops are listed, the
    // rest counted.
    QString text = QStringLiteral("%1%2, crash after %3")
                       .arg(state.model == Model::Ordered ? QStringLiteral("ordered") : QStringLiteral("weak, "),
                            state.model == Model::Ordered ? QString() : state.variant, opText(state.crash));
    if (state.afterCommit)
        text += QStringLiteral(" (the commit mark synced)");
    if (!state.lost.isEmpty()) {
        QStringList lost;
        for (int k : state.lost.mid(0, 8))
            lost << opText(k);
        text += QStringLiteral("; lost: ") + lost.join(QStringLiteral(", "));
        if (state.lost.size() > 8)
            text += QStringLiteral(" and %1 more").arg(state.lost.size() - 8);
    }
    return text;
}

// "o<seq>" for ordered states, "w<seq>-<seq of the lost op>" for one lost, and "w<seq>-all" or
// "w<seq>-modes" for the others.
QString CrashStateModel::name(const State& state) const
{
    const qint64 seq = m_Ops.at(state.crash).seq;
    if (state.model == Model::Ordered)
        return QStringLiteral("o%1").arg(seq);
    if (state.variant == QLatin1String("one lost"))
        return QStringLiteral("w%1-%2").arg(seq).arg(m_Ops.at(state.lost.value(0)).seq);
    return QStringLiteral("w%1-%2").arg(seq).arg(state.variant == QLatin1String("all lost") ? QStringLiteral("all")
                                                                                            : QStringLiteral("modes"));
}

// Keeps the first state for each key built from its variant or op type, the path's shape and the
// phase, step one, committed or step two, so one state stands for each kind.
QList<int> CrashStateModel::sample() const
{
    static const char* const types[] = {"create", "mkdir", "rename", "link",  "symlink",
                                        "unlink", "chmod", "fsync",  "fsync", "syncfs"};
    QSet<QString> keys;
    QList<int> out;
    for (int i = 0; i < m_States.size(); ++i) {
        const State& state = m_States.at(i);
        const Op& crash = m_Ops.at(state.crash);
        const QString phase = crash.pid == m_StepOnePid ? QStringLiteral("step one")
                            : state.afterCommit         ? QStringLiteral("committed")
                                                        : QStringLiteral("step two");
        QString key;
        if (state.variant == QLatin1String("one lost")) {
            const Op& lost = m_Ops.at(state.lost.first());
            key = QStringLiteral("one|%1|%2|%3").arg(QLatin1String(types[int(lost.type)]), shape(lost.path), phase);
        } else if (state.model == Model::Ordered) {
            // By the shape of the path in the bundle and the session, by the folder elsewhere.
            const QString where = shape(crash.path);
            // Ordered keys keep the whole shape in the bundle and session areas and only the area
            // elsewhere.
            const bool fine = where.startsWith(QLatin1String("bundle")) || where.startsWith(QLatin1String("session"));
            key = QStringLiteral("ordered|%1|%2|%3")
                      .arg(QLatin1String(types[int(crash.type)]), fine ? where : where.section(QLatin1Char(' '), 0, 0),
                           phase);
        } else {
            key = QStringLiteral("%1|%2|%3")
                      .arg(state.variant, shape(crash.path).section(QLatin1Char(' '), 0, 0), phase);
        }
        if (!keys.contains(key)) {
            keys.insert(key);
            out << i;
        }
    }
    return out;
}
