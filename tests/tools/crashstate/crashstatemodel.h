// The states a power loss can leave, built from the recorded calls of one clean update.
//
// Input: the calls the I/O fault injector recorded in a clean run (tests/tools/iofault, record
// mode with VX_IOFAULT_CAPTURE: modes, link targets, create flags and the content of every file
// at each of its syncs), and a snapshot of the run's folders ("areas": the bundle's "install",
// the temp folder "tmp", the configuration folder "config") taken before the run.  The calls are
// replayed on a model of those folders (folders, files, symbolic links, their names by folder
// and inode, hard links kept) and a state is built at every crash point: after every sync
// (fsync, fdatasync, syncfs; sync_file_range starts write-back only and is no sync) and every
// name operation (a new name made by a create, mkdir, link or symlink, a rename, an unlink or
// rmdir) on those folders.  Calls outside the areas, failed calls and reads are left out.
//
// Two models of a journaling file system with delayed allocation:
//   ordered  name and mode operations persist in their order up to the crash point; a file's
//            data is what it held at its last sync (fsync, fdatasync or syncfs) before the crash,
//            so a file written and not synced since is empty (new) or holds its older content
//            (delayed allocation: unsynced data may be missing).
//   weak     data as in ordered; a name operation is durable only once every folder whose
//            entries it changed has been synced (fsync of the folder, or syncfs) after it, a mode
//            change once its file (fsync, fdatasync) or its folder has; until then each may be
//            lost independently of the others.  Built at each crash point: all pending
//            operations lost, all pending mode changes lost, and each pending operation lost on
//            its own right after it was made and at the last crash point before it became
//            durable.  A lost mkdir takes what was made inside the folder with it; a kept rename
//            of a file whose create was lost keeps the file under its new name (inodes are
//            followed as the real run had them).
// States that leave the same tree (names, kinds, modes, contents, hard links) are one state.
//
// A state is materialised by writing its three areas below a new scenario folder; the recorded
// run's folder in file contents (session records, the arguments file) is replaced by the new
// one's, and so is the installation's tag ("<device>_<inode>" of its Contents folder in
// hexadecimal, which names its lock and marks its session folders) in names and contents: a
// power loss keeps the folder's identity, a copy cannot.  The update's own view of its commit: from the first sync of the folder holding a
// session record that says "committed=true" on, the update relies on the commit, so a state
// built at or after that point must never have its new files put back.

#ifndef CRASHSTATEMODEL_H
#define CRASHSTATEMODEL_H

#include "common/iofaultinjector.h"
#include "common/treesnapshot.h"

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QMap>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QVector>

class CrashStateModel
{
public:
    enum class Model
    {
        Ordered,
        Weak
    };

    struct State
    {
        Model model = Model::Ordered;
        QString variant; // "ordered", "all lost", "modes lost", "one lost"
        int crash = -1; // index of the operation after which the power went
        QList<int> lost; // indices of the operations lost (weak)
        bool afterCommit = false; // the update relied on its commit mark at the crash point
        QByteArray signature; // identifies the tree the state leaves
    };

    // One node of a materialised state; path relative to the scenario folder.
    struct Node
    {
        TreeSnapshot::Node::Kind kind = TreeSnapshot::Node::File;
        int mode = 0;
        qint64 capture = 0; // content: the captured copy c<n>; 0: initialPath's or empty
        QString initialPath; // content of this file before the run (empty: none)
        QByteArray target; // links
        int inode = -1; // files with one inode are hard links of one another
    };

    // root: the recorded run's scenario folder; areas: its sub-folders taken into the model.
    CrashStateModel(const QString& root, const QStringList& areas);

    // The snapshot of an area before the run (TreeSnapshot::take(root/area)) and its own mode.
    void setInitial(const QString& area, const TreeSnapshot& snapshot, int mode);
    // The installation's Contents folder, relative to the scenario folder (its tag is translated).
    void setInstallation(const QString& contents) { m_Contents = contents; }
    // Replays the recorded calls with the capture folder's extras; false with error set when the
    // record cannot be followed (a call on a name the model does not hold).
    bool load(const QList<IoFaultInjector::Call>& calls, const QString& captureDir, QString* error);
    // Builds the states of both models (after load).
    void build();

    const QList<State>& states() const { return m_States; }
    // Distinct states each model gives (a weak state that equals an ordered one counts for both;
    // states() holds it once).
    int stateCount(Model model) const { return model == Model::Ordered ? m_OrderedCount : m_WeakCount; }
    int crashPoints() const { return m_CrashPoints.size(); }
    int operations() const { return m_Ops.size(); }
    // The index of the operation recorded with the sequence number; -1 when it is none.
    int indexOf(qint64 seq) const;
    // Files synced whose content the record lacks (they would be materialised empty).
    const QStringList& uncaptured() const { return m_Uncaptured; }

    // The tree a state leaves, by path relative to the scenario folder.
    QMap<QString, Node> tree(const State& state) const;
    // Writes the state's areas below newRoot (what is there is replaced); false with error set.
    bool materialise(const State& state, const QString& newRoot, QString* error) const;
    // The content of a node as materialised below newRoot.
    QByteArray content(const Node& node, const QString& newRoot, const QString& newTag = QString()) const;

    // "ordered, after #2131 rename tmp/... -> ...; lost: #433 mkdir tmp/..."
    QString describe(const State& state) const;
    // A short name: "o2131" or "w2133-433" (lost operations by sequence number; "all", "modes").
    QString name(const State& state) const;
    // The sample for CI: the first state of each kind of crash point (operation and the shape of
    // its path) per step and model variant, and for the weak model each kind of lost operation
    // (at its latest pending point and right after it); indices into states().
    QList<int> sample() const;

private:
    enum class Type
    {
        Create, // a new name for a new file
        Mkdir,
        Rename,
        Link, // a hard link
        Symlink,
        Unlink,
        Chmod,
        FileSync,
        DirSync,
        FsSync
    };
    struct Op
    {
        Type type = Type::Create;
        qint64 seq = 0;
        qint64 pid = 0;
        QString path; // relative to the root
        QString path2;
        int inode = -1;
        int parent = -1; // the folder whose entry changes (rename, link: the source's folder)
        QString name;
        int parent2 = -1; // rename, link: the target's folder
        QString name2;
        int mode = -1; // chmod
        qint64 capture = 0; // FileSync: the content synced
        int durableAt = -1; // weak model: the index from which it cannot be lost (-1: never)
    };
    struct Inode
    {
        TreeSnapshot::Node::Kind kind = TreeSnapshot::Node::File;
        int mode = 0; // before the run, or as created
        QString initialPath; // files that existed before the run
        QByteArray target;
        QVector<QPair<int, qint64>> syncs; // (op index, captured content) of its data syncs
    };
    using Entries = QHash<int, QMap<QString, int>>; // folder inode -> name -> inode

    int newInode(TreeSnapshot::Node::Kind kind, int mode);
    int resolve(const Entries& entries, const QString& relative) const;
    bool parentOf(const QString& relative, int* parent, QString* name) const;
    QString relative(const QString& absolute) const;
    void walk(const Entries& entries, const QHash<int, int>& modes, int crash, int folder, const QString& path,
              QMap<QString, Node>* out, int depth) const;
    void addState(State state, QSet<QByteArray>* seen, int* count);
    QByteArray signatureOf(const QMap<QString, Node>& tree) const;
    QString shape(const QString& path) const;
    QString opText(int index) const;

    QString m_Root;
    QStringList m_Areas;
    QVector<Inode> m_Inodes;
    Entries m_Initial;
    int m_RootInode = -1;
    QHash<QString, TreeSnapshot> m_Snapshots;
    QString m_CaptureDir;
    QString m_Contents;
    QString m_Tag; // the recorded run's installation tag
    QStringList m_Uncaptured;
    QVector<Op> m_Ops;
    QVector<int> m_CrashPoints;
    int m_CommitAt = -1; // the index of the sync that made the commit mark durable
    qint64 m_StepOnePid = 0;
    QList<State> m_States;
    QSet<QByteArray> m_Signatures;
    int m_OrderedCount = 0;
    int m_WeakCount = 0;
};

#endif // CRASHSTATEMODEL_H
