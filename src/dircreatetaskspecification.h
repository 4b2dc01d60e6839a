#ifndef DIRCREATETASKSPECIFICATION_H
#define DIRCREATETASKSPECIFICATION_H

#include "fastfileoptaskspecification.h"

// Creates a folder with every missing parent, outermost first, and records each folder it
// created (DIR_CREATE) so that a rollback removes them again, innermost first.
class DirCreateTaskSpecification : public FastFileOpTaskSpecification
{
    Q_OBJECT

public:
    DirCreateTaskSpecification(const QString& path, RollbackDataList* rollbackList, QObject* parent,
                               qreal weight);

    bool doOp() override;
    // Creates p (and its missing parents); true when p is a folder afterwards.
    bool createDir(const QString& p);

    // Where a file, or a link that leads to no folder of the user's, stands at a folder to
    // create: with this set it is kept aside as a replaced file is (the suffix "._vxold_",
    // recorded as a rename, so that a rollback removes the folder again and puts the file back
    // under its name) and the folder takes its name; without it the task fails there.
    bool m_KeepFilesAside = false;

private:
    bool keepAsideAndCreate(const QString& p);
};

#endif // DIRCREATETASKSPECIFICATION_H
