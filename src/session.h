#ifndef SESSION_H
#define SESSION_H
// One update session as "update.ini" records it in [current]: the target version, the session
// folder in the temp folder and the client's install folder (the Contents folder of the client
// bundle; empty when the record names none).

#include <QString>

struct Session {
    int version = 0;
    QString folder;
    QString clientFolder;
};

#endif // SESSION_H
