#ifndef SESSION_H
#define SESSION_H
// One update session as "update.ini" records it in [current]: the target version, the session
// folder in the temp folder and the client's install folder (the Contents folder of the client
// bundle; empty when the record names none).  An opened session also holds its folders (the
// installation, the session folder and the temp folder), opened once (SessionStore::open).

#include <QString>

#include <memory>

namespace voxfs {
class Roots;
}

struct Session
{
    int version = 0;
    QString folder;
    QString clientFolder;
    std::shared_ptr<const voxfs::Roots> folders;
};

#endif // SESSION_H
